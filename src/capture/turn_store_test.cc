/*
 * Feeds hand-built agent events into a TurnStore and checks the snapshot that comes back, the
 * store's size and what a later lookup finds. Events are stamped relative to one fixed instant, so
 * ids derived from a timestamp can be written out as literals. No store is shared between tests or
 * table cases, so sizes start from zero, but steps within one case build on each other and their
 * order matters. The tests go from plain event sequences, through revisions and time handling, to
 * the limits on age and count, active-turn lookup and closing a session.
 */
#include "capture/turn_store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmark::capture {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-01-02T03:04:05Z: synthetic ids below are prompt_20260102T0304<05+offset>.000000000Z.
const Time kBase = sys_days{year{2026} / 1 / 2} + 3h + 4min + 5s;

// Takes whole seconds; a test that needs a fraction adds it to the result, as in At(9s) + 250ms.
Time At(seconds offset) { return kBase + offset; }

// Fixes the agent to codex and the session to s1, so a test about another session or agent must
// overwrite those fields before Apply. The starts_turn and reuse_finished flags keep their
// defaults here.
CanonicalEvent Ev(EventKind kind, std::string turn, Time ts, std::string text = "") {
  CanonicalEvent e;
  e.agent = "codex";
  e.session_id = "s1";
  e.kind = kind;
  e.turn_id = std::move(turn);
  e.timestamp = ts;
  e.text = std::move(text);
  return e;
}

// A user input that opens a turn. The flag is what makes the store record started_at; the same
// input built with Ev leaves the start unset.
CanonicalEvent Prompt(std::string turn, Time ts, std::string text = "") {
  CanonicalEvent e = Ev(EventKind::kUserInput, std::move(turn), ts, std::move(text));
  e.starts_turn = true;
  return e;
}

TEST(TurnSnapshot, TextForms) {
  TurnSnapshot s;
  s.agent = "codex";
  s.session_id = "s1";
  s.turn_id = "t1";
  s.revision = 3;
  EXPECT_EQ(s.String(), "codex/s1/t1@3");

  // The fraction has nine digits even when it is zero, so 120ms becomes .120000000 and 1ns becomes
  // .000000001. Two turns opened a nanosecond apart therefore still get different ids.
  EXPECT_EQ(SyntheticTurnID(kBase + 120ms), "prompt_20260102T030405.120000000Z");
  EXPECT_EQ(SyntheticTurnID(kBase), "prompt_20260102T030405.000000000Z");
  EXPECT_EQ(SyntheticTurnID(kBase + 1ns), "prompt_20260102T030405.000000001Z");

  EXPECT_EQ(EncodeContentSources({}), "{}");
  // The empty middle source is progress; it is left out of the JSON instead of being written as an
  // empty string.
  EXPECT_EQ(EncodeContentSources({"official_hook", "", "official_hook"}),
            R"({"user":"official_hook","final":"official_hook"})");

  EXPECT_EQ(EventKindName(EventKind::kTurnInterrupted), "turn_interrupted");
  EXPECT_EQ(EventKindName(EventKind::kInputWait), "input_wait");
  EXPECT_EQ(ConfidenceName(Confidence::kHigh), "high");
  EXPECT_EQ(TurnStatusName(TurnStatus::kRunning), "running");
  EXPECT_EQ(TurnStatusName(TurnStatus::kNone), "");
}

// Sequences of hooks of one session; each step says whether the event reached a
// running turn and which turn answered ("" for the empty snapshot).
struct Step {
  EventKind kind;
  const char* turn;
  int at;  // seconds after kBase
  bool starts = false;
  // Copied to reuse_finished: lets a terminal event without a turn id land on the session's
  // finished turn instead of opening a new one.
  bool reuse = false;
  const char* text = "";
  // Whether Apply reports the event as accepted. It can be false while a turn is still returned,
  // as for a second stop on a completed turn.
  bool applied = false;
  const char* want_turn = "";
  TurnStatus status = TurnStatus::kNone;
};

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
  // Expected Size() after the last step. Finished turns stay in the store and are counted.
  size_t turns_after;
};

// Ids the store must derive for turns opened without an agent id at offsets 0 and 20: 03:04:05
// plus 20 seconds gives 030425.
constexpr const char* kSynth0 = "prompt_20260102T030405.000000000Z";
constexpr const char* kSynth20 = "prompt_20260102T030425.000000000Z";

TEST(TurnStore, ApplySequences) {
  using K = EventKind;
  using S = TurnStatus;
  // The reuse flag separates two otherwise equal sequences. A prompt at 0 and a stop at 10 finish
  // the first synthetic turn in both. Without reuse, the stop at 20 finds nothing running, opens
  // the turn named after second 25 and finishes it, leaving two turns. With reuse it gets the
  // first turn back unapplied, and one turn remains. When the second stop has the same timestamp
  // as the prompt, the derived id is that of the finished turn, so it is refused even without
  // reuse.
  const std::vector<SequenceCase> cases = {
      {"agent turn id: one completion per turn",
       {{K::kUserInput, "t1", 0, true, false, "fix it", true, "t1", S::kRunning},
        {K::kAssistantProgress, "t1", 1, false, false, "working", true, "t1", S::kRunning},
        {K::kAssistantFinal, "t1", 2, false, false, "done", true, "t1", S::kRunning},
        {K::kTurnCompleted, "t1", 3, false, false, "", true, "t1", S::kCompleted},
        {K::kTurnCompleted, "t1", 4, false, false, "", false, "t1", S::kCompleted},
        {K::kTurnFailed, "t1", 5, false, true, "", false, "t1", S::kCompleted},
        {K::kAssistantFinal, "t1", 6, false, false, "late", false, "t1", S::kCompleted}},
       1},
      {"a stop hook may name a turn never seen before",
       {{K::kTurnCompleted, "t7", 0, false, false, "", true, "t7", S::kCompleted},
        {K::kTurnCompleted, "t7", 1, false, false, "", false, "t7", S::kCompleted}},
       1},
      {"no turn id, no reuse: a second stop opens and finishes a new turn",
       {{K::kUserInput, "", 0, true, false, "", true, kSynth0, S::kRunning},
        {K::kTurnCompleted, "", 10, false, false, "", true, kSynth0, S::kCompleted},
        {K::kTurnCompleted, "", 20, false, false, "", true, kSynth20, S::kCompleted}},
       2},
      {"no turn id, reuse: a second stop lands on the finished turn",
       {{K::kUserInput, "", 0, true, false, "", true, kSynth0, S::kRunning},
        {K::kTurnCompleted, "", 10, false, true, "", true, kSynth0, S::kCompleted},
        {K::kTurnCompleted, "", 20, false, true, "", false, kSynth0, S::kCompleted},
        {K::kTurnFailed, "", 21, false, true, "", false, kSynth0, S::kCompleted}},
       1},
      {"a stop with no earlier hook opens and finishes a turn",
       {{K::kTurnFailed, "", 0, false, false, "", true, kSynth0, S::kFailed}},
       1},
      {"a second stop at the same instant finds its synthetic turn finished",
       {{K::kUserInput, "", 0, true, false, "", true, kSynth0, S::kRunning},
        {K::kTurnCompleted, "", 0, false, false, "", true, kSynth0, S::kCompleted},
        {K::kTurnCompleted, "", 0, false, false, "", false, kSynth0, S::kCompleted}},
       1},
      {"content after the end of a turn opens nothing",
       {{K::kUserInput, "", 0, true, false, "", true, kSynth0, S::kRunning},
        {K::kTurnCompleted, "", 10, false, false, "", true, kSynth0, S::kCompleted},
        {K::kAssistantFinal, "", 20, false, false, "late", false, "", S::kNone},
        {K::kAssistantProgress, "", 21, false, false, "late", false, "", S::kNone},
        {K::kUserInput, "", 22, false, false, "late", false, "", S::kNone}},
       1},
      {"a new prompt after the end opens a new turn",
       {{K::kUserInput, "", 0, true, false, "", true, kSynth0, S::kRunning},
        {K::kTurnCompleted, "", 10, false, false, "", true, kSynth0, S::kCompleted},
        {K::kUserInput, "", 20, true, false, "again", true, kSynth20, S::kRunning},
        {K::kTurnCompleted, "", 30, false, false, "", true, kSynth20, S::kCompleted}},
       2},
      {"content without a turn id joins the running turn",
       {{K::kTurnStarted, "", 0, false, false, "", true, kSynth0, S::kRunning},
        {K::kUserInput, "", 5, true, false, "p", true, kSynth0, S::kRunning},
        {K::kAssistantFinal, "", 6, false, false, "r", true, kSynth0, S::kRunning},
        {K::kTurnInterrupted, "", 7, false, false, "", true, kSynth0, S::kInterrupted},
        {K::kTurnCompleted, "", 8, false, true, "", false, kSynth0, S::kInterrupted}},
       1},
      {"waits are not turn events",
       {{K::kPermissionWait, "", 0, false, false, "", false, "", S::kNone},
        {K::kInputWait, "t1", 0, false, false, "", false, "", S::kNone}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case, kept across its steps, so the final size counts this sequence
    // alone.
    TurnStore store;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      CanonicalEvent e = Ev(s.kind, s.turn, At(seconds(s.at)), s.text);
      e.starts_turn = s.starts;
      e.reuse_finished = s.reuse;
      const auto [turn, applied] = store.Apply(e);
      EXPECT_EQ(applied, s.applied);
      EXPECT_EQ(turn.turn_id, s.want_turn);
      EXPECT_EQ(turn.status, s.status);
      if (*s.want_turn == '\0') {
        // The whole snapshot is compared here, since a stray agent, session or text would pass the
        // checks on id and status.
        EXPECT_EQ(turn, TurnSnapshot{});
      }
    }
    EXPECT_EQ(store.Size(), c.turns_after);
  }
}

// Follows one turn from prompt to completion. The first input ends at revision 2; new progress, a
// new final text and the completion then add one each, which gives 5. Repeated or empty input adds
// nothing, so the revision tells a reader whether the turn's content or status moved on.
TEST(TurnStore, StoresTextsOnceAndCountsRevisions) {
  TurnStore store;
  CanonicalEvent first = Prompt("t1", At(0s), "fix the bug");
  first.project = "app";
  first.origin = "cli";
  auto r = store.Apply(first);
  ASSERT_TRUE(r.applied);
  EXPECT_EQ(r.turn.started_at, At(0s));
  EXPECT_EQ(r.turn.project, "app");
  EXPECT_EQ(r.turn.origin, "cli");
  EXPECT_EQ(r.turn.user_text, "fix the bug");
  EXPECT_TRUE(r.turn.input_complete);
  EXPECT_TRUE(r.turn.has_user_input);
  EXPECT_EQ(r.turn.content_source.user, "official_hook");
  EXPECT_EQ(r.turn.revision, 2u);

  // The same text again changes nothing; a later opening input keeps the first start.
  r = store.Apply(Prompt("t1", At(10s), "fix the bug"));
  EXPECT_EQ(r.turn.revision, 2u);
  EXPECT_EQ(r.turn.started_at, At(0s));
  // An input without text neither clears the stored one nor counts.
  r = store.Apply(Ev(EventKind::kUserInput, "t1", At(11s)));
  EXPECT_EQ(r.turn.user_text, "fix the bug");
  EXPECT_EQ(r.turn.revision, 2u);

  r = store.Apply(Ev(EventKind::kAssistantProgress, "t1", At(12s), "reading files"));
  EXPECT_TRUE(r.turn.has_progress);
  EXPECT_TRUE(r.turn.progress_available);
  // Progress is credited to an event source, while the user and final texts are credited to a
  // hook.
  EXPECT_EQ(r.turn.content_source.progress, "official_event");
  EXPECT_EQ(r.turn.revision, 3u);
  r = store.Apply(Ev(EventKind::kAssistantFinal, "t1", At(13s), "fixed"));
  EXPECT_TRUE(r.turn.output_complete);
  EXPECT_EQ(r.turn.content_source.final, "official_hook");
  EXPECT_EQ(r.turn.revision, 4u);
  // Receiving the final text does not end the turn. It stays open until the completion event
  // below, whose timestamp becomes finished_at.
  EXPECT_FALSE(r.turn.finished_at);

  r = store.Apply(Ev(EventKind::kTurnCompleted, "t1", At(14s)));
  EXPECT_EQ(r.turn.status, TurnStatus::kCompleted);
  EXPECT_EQ(r.turn.finished_at, At(14s));
  EXPECT_EQ(r.turn.revision, 5u);
  EXPECT_EQ(r.turn.String(), "codex/s1/t1@5");

  // A finished turn refuses content, yet still follows the project and origin.
  CanonicalEvent late = Ev(EventKind::kAssistantFinal, "t1", At(15s), "other");
  late.project = "app2";
  late.origin = "desktop";
  r = store.Apply(late);
  EXPECT_FALSE(r.applied);
  EXPECT_EQ(r.turn.final_assistant_text, "fixed");
  EXPECT_EQ(r.turn.project, "app2");
  EXPECT_EQ(r.turn.origin, "desktop");
  // Project and origin changed but the revision did not, so comparing revisions does not reveal
  // such a change.
  EXPECT_EQ(r.turn.revision, 5u);
  // Empty values mean that the event does not know them, not that they should be erased: app2 must
  // survive the next Apply.
  late.project.clear();
  late.origin.clear();
  r = store.Apply(late);
  EXPECT_EQ(r.turn.project, "app2");
}

// Separates having seen an input from having its text. The bare input creates the turn at revision
// 1 and sets has_user_input, but with no text there is nothing to call complete and no source to
// record.
TEST(TurnStore, InputWithoutTextMarksInputButNotCompleteness) {
  TurnStore store;
  auto r = store.Apply(Ev(EventKind::kUserInput, "t1", At(0s)));
  ASSERT_TRUE(r.applied);
  EXPECT_TRUE(r.turn.has_user_input);
  EXPECT_FALSE(r.turn.input_complete);
  EXPECT_FALSE(r.turn.started_at) << "only an opening input sets the start";
  EXPECT_EQ(r.turn.revision, 1u);
  EXPECT_EQ(r.turn.content_source, ContentSources{});
}

// A prompt without an id after a finished turn must not reopen it. The new id comes from the
// prompt's own time, 03:04:05 plus 9.25 seconds, hence 030414.250000000, and the revision counts
// from the start again for the new turn.
TEST(TurnStore, NewPromptAfterFinishedTurnStartsAtItsTimestamp) {
  TurnStore store;
  store.Apply(Prompt("", At(0s)));
  store.Apply(Ev(EventKind::kTurnCompleted, "", At(5s)));
  const Time ts = At(9s) + 250ms;
  auto r = store.Apply(Prompt("", ts, "next"));
  ASSERT_TRUE(r.applied);
  EXPECT_EQ(r.turn.turn_id, "prompt_20260102T030414.250000000Z");
  EXPECT_EQ(r.turn.started_at, ts);
  EXPECT_EQ(r.turn.revision, 2u);
}

// Both an unset timestamp and kZeroTime are replaced by the current time.
TEST(TurnStore, UnsetTimestampMeansNow) {
  TurnStore store;
  // Read before Apply to serve as a lower bound, because the exact time the store will pick cannot
  // be known here.
  const Time before = Now();
  CanonicalEvent e = Prompt("", At(0s));
  e.timestamp.reset();
  auto r = store.Apply(e);
  ASSERT_TRUE(r.applied);
  ASSERT_TRUE(r.turn.started_at);
  EXPECT_GE(*r.turn.started_at, before);
  // The id and the start must come from one reading of the clock; two readings could differ by
  // nanoseconds and break this equality.
  EXPECT_EQ(r.turn.turn_id, SyntheticTurnID(*r.turn.started_at));

  e.timestamp = kZeroTime;
  // Naming a turn makes the second event open one of its own. Without an id it would join the
  // synthetic turn still running, whose earlier start is kept, and the check on kZeroTime would
  // prove nothing.
  e.turn_id = "t1";
  r = store.Apply(e);
  ASSERT_TRUE(r.turn.started_at);
  EXPECT_GE(*r.turn.started_at, before);
}

// The limit is exclusive: a turn aged exactly 24 hours stays, and one nanosecond more drops it.
// The time compared is the one handed in with the call, not the system clock, so no waiting is
// needed.
TEST(TurnStore, DropsTurnsMoreThanADayOld) {
  struct Case {
    const char* name;
    nanoseconds age;
    bool survives;
  };
  const Case cases[] = {
      {"a day and a second", 24h + 1s, false},
      {"a day and a nanosecond", 24h + 1ns, false},
      {"exactly a day", 24h, true},
      {"an hour", 1h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Old turns must go on either path, a lookup or an applied event. Both use a session unrelated
    // to the old turn, which shows that the sweep covers the whole store.
    for (bool via_resolve : {false, true}) {
      TurnStore store;
      store.Apply(Prompt("old", At(0s)));
      store.Apply(Ev(EventKind::kTurnCompleted, "old", At(0s)));
      const Time now = At(0s) + c.age;
      if (via_resolve) {
        store.ResolveActive("claude", "other", "", now);
      } else {
        CanonicalEvent other = Prompt("x", now);
        // Keeps "old" as the latest turn of s1; the reusing stop at the end depends on that.
        other.session_id = "other";
        store.Apply(other);
      }
      // The Apply path adds its own turn x, the lookup adds none. At exactly a day this expects 2
      // turns through Apply and 1 through ResolveActive.
      EXPECT_EQ(store.Size(), (c.survives ? 1u : 0u) + (via_resolve ? 0u : 1u));
      // Compares the id and not found, since a finished turn looked up by name is returned with
      // found false.
      EXPECT_EQ(store.ResolveActive("codex", "s1", "old", now).turn.turn_id,
                c.survives ? "old" : "");
      // The session's latest entry goes with its turn: a reusing stop then opens a new turn.
      CanonicalEvent stop = Ev(EventKind::kTurnCompleted, "", now);
      stop.reuse_finished = true;
      // If "old" survived, the stop lands on that finished turn and is refused; if it was dropped,
      // the stop opens a turn and is applied.
      EXPECT_EQ(store.Apply(stop).applied, !c.survives);
    }
  }
}

// Fills the store to its limit and checks which turn makes room for the next one. Starts are one
// second apart, so t0 is the oldest, and the 4096 seconds they span, a little over 68 minutes,
// stay far below the one-day limit. Whatever disappears is therefore gone because of the count.
TEST(TurnStore, BoundedAt4096TurnsEvictingOne) {
  TurnStore store;
  for (size_t i = 0; i < kMaxTurns; ++i) {
    CanonicalEvent e = Prompt("t" + std::to_string(i), At(seconds(i)));
    // Spreads the turns over seven sessions, since the bound holds for the store as a whole.
    e.session_id = "s" + std::to_string(i % 7);
    ASSERT_TRUE(store.Apply(e).applied);
  }
  ASSERT_EQ(store.Size(), kMaxTurns);
  // Looks a turn up by name, which works for running turns of any age and for finished ones; an
  // unknown turn gives the empty snapshot with revision 0. The session must be computed as in the
  // filling loop.
  auto exists = [&](size_t i) {
    return store
               .ResolveActive("codex", "s" + std::to_string(i % 7), "t" + std::to_string(i),
                              At(seconds(kMaxTurns)))
               .turn.revision != 0;
  };

  // A finished turn goes before any running one, even an older one.
  CanonicalEvent done = Ev(EventKind::kTurnCompleted, "t100", At(seconds(kMaxTurns)));
  // 100 % 7 is 2, so t100 belongs to s2. Left at s1, the stop would name an unknown turn and
  // create one instead of finishing the intended one.
  done.session_id = "s" + std::to_string(100 % 7);
  ASSERT_TRUE(store.Apply(done).applied);
  CanonicalEvent extra = Prompt("new1", At(seconds(kMaxTurns + 1)));
  ASSERT_TRUE(store.Apply(extra).applied);
  EXPECT_EQ(store.Size(), kMaxTurns);
  EXPECT_FALSE(exists(100));
  EXPECT_TRUE(exists(0));

  // All running: the oldest goes, and only it.
  extra.turn_id = "new2";
  ASSERT_TRUE(store.Apply(extra).applied);
  EXPECT_EQ(store.Size(), kMaxTurns);
  EXPECT_FALSE(exists(0));
  EXPECT_TRUE(exists(1));
  // The newest of the original turns is checked as well, so evicting from the wrong end would
  // show.
  EXPECT_TRUE(exists(kMaxTurns - 1));

  // Events for a turn already present never evict.
  ASSERT_TRUE(
      store.Apply(Ev(EventKind::kAssistantProgress, "new1", At(seconds(kMaxTurns + 2)), "p"))
          .applied);
  EXPECT_TRUE(exists(1));
  EXPECT_EQ(store.Size(), kMaxTurns);
}

// Without a turn id, a lookup succeeds when exactly one running turn of the session is fresh
// enough; none or several give the empty snapshot. With an id, age does not matter and a finished
// turn is still returned, but found is false.
TEST(TurnStore, ResolveActive) {
  struct Turn {
    const char* session;
    const char* id;       // "" opens a synthetic turn
    int started_min_ago;  // < 0: no start time
    bool finished = false;
  };
  struct Case {
    const char* name;
    std::vector<Turn> turns;
    const char* ask_turn;
    // Expected found flag, kept apart from want_turn because a named completed turn is returned
    // without being active.
    bool found;
    const char* want_turn;
    TurnStatus status = TurnStatus::kNone;
  };
  const std::vector<Case> cases = {
      {"one running turn without a start",
       {{"s1", "t1", -1}},
       "",
       true,
       "t1",
       TurnStatus::kRunning},
      {"started exactly 30 minutes ago", {{"s1", "t1", 30}}, "", true, "t1", TurnStatus::kRunning},
      {"started 31 minutes ago", {{"s1", "t1", 31}}, "", false, ""},
      {"an agent id turn and a synthetic one are ambiguous",
       {{"s1", "", 1}, {"s1", "t1", 1}},
       "",
       false,
       ""},
      {"a stale turn does not make the session ambiguous",
       {{"s1", "t1", 40}, {"s1", "t2", 1}},
       "",
       true,
       "t2",
       TurnStatus::kRunning},
      {"finished turns do not count",
       {{"s1", "t1", 1, true}, {"s1", "t2", 1}},
       "",
       true,
       "t2",
       TurnStatus::kRunning},
      {"turns of other sessions do not count",
       {{"s10", "t1", 1}, {"s", "t3", 1}, {"s1", "t2", 1}},
       "",
       true,
       "t2",
       TurnStatus::kRunning},
      {"no turn at all", {}, "", false, ""},
      {"a named completed turn is returned but not active",
       {{"s1", "t1", 1, true}},
       "t1",
       false,
       "t1",
       TurnStatus::kCompleted},
      {"a named running turn is active whatever its age",
       {{"s1", "t1", 60}},
       "t1",
       true,
       "t1",
       TurnStatus::kRunning},
      {"an unknown named turn", {{"s1", "t1", 1}}, "t2", false, ""},
  };
  // One hour after the base, so the turn started 60 minutes ago falls exactly on kBase.
  const Time now = At(1h);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnStore store;
    for (const Turn& t : c.turns) {
      // A negative age sends an input that opens nothing, so started_at stays unset. Its event is
      // 45 minutes old, past the 30-minute limit, and the turn is still expected to resolve: the
      // limit looks at the start, not at the event's time.
      CanonicalEvent e = t.started_min_ago < 0 ? Ev(EventKind::kUserInput, t.id, now - 45min)
                                               : Prompt(t.id, now - minutes(t.started_min_ago));
      e.session_id = t.session;
      ASSERT_TRUE(store.Apply(e).applied);
      if (t.finished) {
        // The same event is sent again as a completion, so it reaches the turn through the same
        // session and id.
        e.kind = EventKind::kTurnCompleted;
        ASSERT_TRUE(store.Apply(e).applied);
      }
    }
    const auto [turn, found] = store.ResolveActive("codex", "s1", c.ask_turn, now);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(turn.turn_id, c.want_turn);
    EXPECT_EQ(turn.status, c.status);
  }
}

// The session names s, s1 and s10 are prefixes of one another, so matching by prefix instead of
// the full name would remove too much.
TEST(TurnStore, CloseSessionRemovesOnlyThatSession) {
  TurnStore store;
  for (const char* session : {"s1", "s10", "s"}) {
    for (const char* turn : {"", "t1"}) {
      CanonicalEvent e = Prompt(turn, At(0s));
      e.session_id = session;
      store.Apply(e);
    }
  }
  CanonicalEvent claude = Prompt("t1", At(0s));
  claude.agent = "claude";
  store.Apply(claude);
  // Three sessions with a synthetic and a named turn each make 6, and the claude turn makes 7.
  // Closing codex/s1 takes two of them, leaving 5.
  ASSERT_EQ(store.Size(), 7u);

  store.CloseSession("codex", "s1");
  EXPECT_EQ(store.Size(), 5u);
  EXPECT_EQ(store.ResolveActive("codex", "s1", "t1", At(1s)).turn.revision, 0u);
  EXPECT_TRUE(store.ResolveActive("codex", "s10", "t1", At(1s)).found);
  // Same session and turn names under another agent: the agent is part of what identifies a
  // session.
  EXPECT_TRUE(store.ResolveActive("claude", "s1", "t1", At(1s)).found);

  EXPECT_FALSE(store.ResolveActive("codex", "s1", "", At(1s)).found);

  // The session starts afresh: a stop opens a new synthetic turn.
  auto r = store.Apply(Ev(EventKind::kTurnCompleted, "", At(3s)));
  EXPECT_TRUE(r.applied);
  EXPECT_EQ(r.turn.turn_id, "prompt_20260102T030408.000000000Z");
  store.CloseSession("codex", "nobody");
  // Closing an unknown session is a no-op: the 5 turns left plus the one just opened make 6.
  EXPECT_EQ(store.Size(), 6u);
}

}  // namespace
}  // namespace quillmark::capture
