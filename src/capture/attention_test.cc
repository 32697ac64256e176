/*
 * Checks the group keys first, then AttentionTracker alone, and finally the tracker together with
 * TurnStore under eight threads. The sequence test replays tables of offers, closes and resolves
 * against a fresh tracker for each case, comparing the notify flag and the group id after each
 * offer. The tests after it look at what the table cannot express: the fields of a snapshot, the
 * number of groups left and the sweep of old groups. Times are offsets from one fixed instant, so
 * bucket names and expiry do not depend on the clock of the machine.
 */
#include "capture/attention.h"

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/barrier.h"

namespace quillmark::capture {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-01-02T03:04:00Z.
const Time kBase = sys_days{year{2026} / 1 / 2} + 3h + 4min;

// kBase lies on a half-minute boundary, so an offset of 29s stays in its 30-second bucket and one
// of 31s lands in the next.
Time At(nanoseconds offset) { return kBase + offset; }

// With its defaults this is an offer strong enough to notify, provided its group has not done so
// yet. Agent and session are fixed; a test that needs another session overwrites session_id
// afterwards.
CanonicalEvent Wait(EventKind kind, std::string turn, Time ts,
                    Confidence confidence = Confidence::kHigh, bool confirmed = true,
                    std::string request = "") {
  CanonicalEvent e;
  e.agent = "claude";
  e.session_id = "s1";
  e.kind = kind;
  e.turn_id = std::move(turn);
  e.request_id = std::move(request);
  e.timestamp = ts;
  e.confidence = confidence;
  e.confirmed = confirmed;
  return e;
}

TEST(AttentionGroup, KeysAndIdentifiers) {
  const std::string key =
      AttentionGroupKey("claude", "s1", "t1", EventKind::kPermissionWait, kBase);
  // The explicit length keeps the embedded NULs, where a plain C string would end after "claude".
  // It adds up as 6 + 1 + 2 + 1 + 2 + 1 + 10 = 23.
  EXPECT_EQ(key, std::string("claude\0s1\0t1\0permission", 23));
  // A literal digest pins the key layout and the hash together: a change to either gives the same
  // wait a different identifier.
  EXPECT_EQ(AttentionGroupID(key), "attn_278d7350f4706279dd23df5a");

  struct Case {
    nanoseconds at;
    const char* bucket;
  };
  // Buckets round down: 29.999s still belongs to 03:04:00, exactly 30s opens 03:04:30, and one
  // nanosecond before the base falls back to 03:03:30.
  for (const Case& c :
       {Case{0s, "legacy_20260102T030400Z"}, Case{29s + 999ms, "legacy_20260102T030400Z"},
        Case{30s, "legacy_20260102T030430Z"}, Case{31s, "legacy_20260102T030430Z"},
        Case{-1ns, "legacy_20260102T030330Z"}}) {
    EXPECT_EQ(AttentionGroupKey("claude", "s1", "", EventKind::kInputWait, At(c.at)),
              std::string("claude\0s1\0", 10) + c.bucket + std::string("\0input", 6))
        << c.bucket;
  }
  // Every kind other than an input wait counts as a permission wait.
  EXPECT_TRUE(
      AttentionGroupKey("a", "s", "t", EventKind::kTurnCompleted, kBase).ends_with("permission"));
}

// One step of a sequence: an offer, or a close or resolve between offers.
enum class Op { kOffer, kCloseTurn, kCloseSession, kResolve };

// A step holds both the input and the expected result. notify and same_group_as are looked at for
// offers alone, and a same_group_as of -1 is a check too: the offer's group id must differ from
// that of every earlier offer in the case.
struct Step {
  Op op;
  EventKind kind = EventKind::kInputWait;
  const char* turn = "";       // the event's turn id; for kCloseTurn the turn to close
  const char* snap_turn = "";  // the active turn the store found, "" for none
  nanoseconds at = 0s;
  Confidence confidence = Confidence::kHigh;
  bool confirmed = true;
  const char* request = "";  // for kResolve the request to resolve
  const char* session = "s1";
  bool notify = false;
  int same_group_as = -1;  // index of an earlier step whose group this offer joins
};

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(AttentionTracker, OfferSequences) {
  using K = EventKind;
  using C = Confidence;
  // session keeps its default "s1", so this closes t1 in that session and leaves t10 open,
  // although its name begins with the same characters.
  const Step close_t1{.op = Op::kCloseTurn, .turn = "t1"};
  // Steps build on the state left by the ones before, so their order matters. For example, r1
  // offered at 29s is filed under bucket 03:04:00; offered again at 31s it would compute 03:04:30,
  // yet it must stay in the first group, even when the third offer names turn t2. In the expiry
  // case a group aged exactly 30 minutes still suppresses the notice, and one second more lets it
  // notify again.
  const std::vector<SequenceCase> cases = {
      {"two input waits in one turn notify once",
       {{.op = Op::kOffer, .turn = "t1", .notify = true},
        {.op = Op::kOffer, .turn = "t1", .at = 5s, .same_group_as = 0}}},
      {"a permission wait and an input wait are separate groups",
       {{.op = Op::kOffer, .kind = K::kPermissionWait, .turn = "t1", .notify = true},
        {.op = Op::kOffer, .kind = K::kInputWait, .turn = "t1", .notify = true},
        {.op = Op::kOffer, .kind = K::kPermissionWait, .turn = "t1", .same_group_as = 0},
        {.op = Op::kOffer, .kind = K::kInputWait, .turn = "t1", .same_group_as = 1}}},
      {"only a confirmed high-confidence offer notifies",
       {{.op = Op::kOffer, .turn = "t1", .confidence = C::kMedium},
        {.op = Op::kOffer, .turn = "t1", .confirmed = false, .same_group_as = 0},
        {.op = Op::kOffer, .turn = "t1", .confidence = C::kNone, .same_group_as = 0},
        {.op = Op::kOffer,
         .turn = "t1",
         .confidence = C::kMedium,
         .confirmed = true,
         .same_group_as = 0},
        {.op = Op::kOffer, .turn = "t1", .notify = true, .same_group_as = 0},
        {.op = Op::kOffer, .turn = "t1", .same_group_as = 0}}},
      {"without turn ids, half minutes are separate groups",
       {{.op = Op::kOffer, .at = 29s, .notify = true},
        {.op = Op::kOffer, .at = 31s, .notify = true},
        {.op = Op::kOffer, .at = 59s, .same_group_as = 1}}},
      {"a request seen before stays in its first group",
       {{.op = Op::kOffer, .at = 29s, .request = "r1", .notify = true},
        {.op = Op::kOffer, .at = 31s, .request = "r1", .same_group_as = 0},
        {.op = Op::kOffer, .turn = "t2", .at = 32s, .request = "r1", .same_group_as = 0}}},
      {"a permission request without a turn id joins the turn's group",
       {{.op = Op::kOffer,
         .kind = K::kPermissionWait,
         .turn = "t1",
         .confidence = C::kMedium,
         .confirmed = false,
         .request = "r1"},
        {.op = Op::kOffer,
         .kind = K::kPermissionWait,
         .at = 40s,
         .request = "r1",
         .notify = true,
         .same_group_as = 0}}},
      {"the active turn stands in for a missing turn id",
       {{.op = Op::kOffer, .turn = "t1", .notify = true},
        {.op = Op::kOffer, .snap_turn = "t1", .at = 40s, .same_group_as = 0},
        {.op = Op::kOffer, .turn = "t1", .snap_turn = "t9", .at = 41s, .same_group_as = 0}}},
      {"a group older than 30 minutes is dropped and notifies again",
       {{.op = Op::kOffer, .turn = "t1", .notify = true},
        {.op = Op::kOffer, .turn = "t1", .at = 30min, .same_group_as = 0},
        {.op = Op::kOffer, .turn = "t1", .at = 30min + 1s, .notify = true, .same_group_as = 0}}},
      {"a closed turn notifies again, other turns are untouched",
       {{.op = Op::kOffer, .turn = "t1", .notify = true},
        {.op = Op::kOffer, .turn = "t10", .notify = true},
        {.op = Op::kOffer, .turn = "t1", .at = 1s, .request = "r1", .same_group_as = 0},
        close_t1,
        {.op = Op::kOffer, .turn = "t1", .at = 2s, .notify = true, .same_group_as = 0},
        {.op = Op::kOffer, .turn = "t10", .at = 2s, .same_group_as = 1},
        // r1's entry went with its group, so it may now land elsewhere.
        {.op = Op::kOffer, .turn = "t2", .at = 3s, .request = "r1", .notify = true}}},
      {"a closed session notifies again, other sessions are untouched",
       {{.op = Op::kOffer, .turn = "t1", .notify = true},
        {.op = Op::kOffer, .turn = "t1", .session = "s10", .notify = true},
        {.op = Op::kOffer, .at = 1s, .notify = true},
        {.op = Op::kCloseSession},
        {.op = Op::kOffer, .turn = "t1", .at = 2s, .notify = true, .same_group_as = 0},
        {.op = Op::kOffer, .at = 3s, .notify = true, .same_group_as = 2},
        {.op = Op::kOffer, .turn = "t1", .at = 2s, .session = "s10", .same_group_as = 1}}},
      {"an answered request that emptied an unsent group removes it",
       {{.op = Op::kOffer, .turn = "t1", .confidence = C::kMedium, .request = "r1"},
        {.op = Op::kResolve, .request = "r1"},
        {.op = Op::kOffer, .turn = "t2", .at = 1s, .request = "r1", .notify = true}}},
      {"an answered request leaves a notified group in place",
       {{.op = Op::kOffer, .turn = "t1", .request = "r1", .notify = true},
        {.op = Op::kResolve, .request = "r1"},
        {.op = Op::kOffer, .turn = "t1", .at = 1s, .request = "r2", .same_group_as = 0},
        {.op = Op::kResolve, .request = "unknown"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttentionTracker tracker;
    // Sized to all steps so that same_group_as can be a plain step index. Closes and resolves
    // leave their slot empty.
    std::vector<std::string> groups(c.steps.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // The continue statements go on to the next step of the loop, past the checks below; only an
      // offer breaks out of the switch and reaches them.
      switch (s.op) {
        case Op::kCloseTurn:
          tracker.CloseTurn("claude", s.session, s.turn);
          continue;
        case Op::kCloseSession:
          tracker.CloseSession("claude", s.session);
          continue;
        case Op::kResolve:
          tracker.Resolve("claude", s.session, s.request);
          continue;
        case Op::kOffer:
          break;
      }
      CanonicalEvent e = Wait(s.kind, s.turn, At(s.at), s.confidence, s.confirmed, s.request);
      e.session_id = s.session;
      TurnSnapshot turn;
      // Without snap_turn the snapshot stays empty, which is how the tracker is told that no turn
      // is active.
      if (*s.snap_turn != '\0') {
        turn.agent = "claude";
        turn.session_id = s.session;
        turn.turn_id = s.snap_turn;
        turn.revision = 1;
      }
      const auto [snap, notify] = tracker.Offer(e, turn);
      EXPECT_EQ(notify, s.notify);
      EXPECT_EQ(snap.state, s.notify ? "notified" : "");
      groups[i] = snap.attention_group_id;
      // "attn_" is 5 characters and 12 digest bytes make 24 hex digits, 29 together.
      EXPECT_TRUE(groups[i].starts_with("attn_") && groups[i].size() == 29) << groups[i];
      if (s.same_group_as >= 0) {
        // This compares identifiers, not stored groups. A group that was closed or expired and
        // then created anew has the same key and therefore the same id, which is why such steps
        // can expect notify and same_group_as together.
        EXPECT_EQ(groups[i], groups[s.same_group_as]);
      } else {
        for (size_t j = 0; j < i; ++j) {
          // An empty slot belongs to a close or resolve step and has no group to compare with.
          if (!groups[j].empty()) {
            EXPECT_NE(groups[i], groups[j]) << "step " << j;
          }
        }
      }
    }
  }
}

// Covers both sources of context: an offer whose turn comes from the snapshot, then one with no
// turn at all.
TEST(AttentionTracker, SnapshotCarriesTheTurnsContext) {
  AttentionTracker tracker;
  TurnSnapshot turn;
  turn.agent = "claude";
  turn.session_id = "s1";
  turn.turn_id = "t1";
  turn.user_text = "deploy it";
  turn.assistant_progress = "checking";
  turn.input_complete = true;
  turn.revision = 4;
  // The event names no turn, so t1 in the results below can only come from the snapshot. The odd
  // 5ms show that raised_at is kept exactly and not rounded to a bucket.
  CanonicalEvent e = Wait(EventKind::kPermissionWait, "", At(7s + 5ms));
  e.tool = "Bash";
  auto [snap, notify] = tracker.Offer(e, turn);
  EXPECT_TRUE(notify);
  EXPECT_EQ(snap.agent, "claude");
  EXPECT_EQ(snap.session_id, "s1");
  EXPECT_EQ(snap.turn_id, "t1");
  EXPECT_EQ(snap.request_id, "") << "the anonymous request id stays internal";
  EXPECT_EQ(snap.kind, "permission");
  EXPECT_EQ(snap.tool, "Bash");
  EXPECT_EQ(snap.raised_at, At(7s + 5ms));
  EXPECT_EQ(snap.confidence, Confidence::kHigh);
  EXPECT_EQ(snap.user_text, "deploy it");
  EXPECT_EQ(snap.assistant_progress, "checking");
  EXPECT_EQ(snap.context_revision, 4u);
  EXPECT_EQ(snap.context_source, "turn_store");
  EXPECT_TRUE(snap.context_complete);
  // The key is built with kBase although the offer came 7.005s later: once a turn id is present,
  // the time has no part in the key.
  EXPECT_EQ(snap.attention_group_id, AttentionGroupID(AttentionGroupKey(
                                         "claude", "s1", "t1", EventKind::kPermissionWait, kBase)));

  // Without an active turn: a time-bucket group and no context.
  e = Wait(EventKind::kInputWait, "", At(40s), Confidence::kMedium, false, "r9");
  // Medium confidence and no confirmation, so the offer is grouped but does not notify.
  const auto bare = tracker.Offer(e, TurnSnapshot{});
  EXPECT_FALSE(bare.notify);
  snap = bare.snapshot;
  EXPECT_EQ(snap.turn_id, "");
  EXPECT_EQ(snap.request_id, "r9");
  EXPECT_EQ(snap.kind, "input");
  EXPECT_EQ(snap.context_source, "");
  EXPECT_EQ(snap.context_revision, 0u);
  EXPECT_FALSE(snap.context_complete);
  // No turn id is left to group by, so the key falls back to the time bucket: 40s lies in the one
  // that starts at 03:04:30.
  EXPECT_EQ(snap.attention_group_id, AttentionGroupID(AttentionGroupKey(
                                         "claude", "s1", "", EventKind::kInputWait, At(40s))));
}

TEST(AttentionTracker, ResolveDropsOnlyEmptyUnsentGroups) {
  AttentionTracker tracker;
  // Every offer is confirmed, made at the same instant and without an active turn, so confidence
  // alone decides whether a fresh group notifies.
  auto offer = [&](const char* turn, const char* request, Confidence confidence) {
    return tracker
        .Offer(Wait(EventKind::kPermissionWait, turn, At(0s), confidence, true, request), {})
        .notify;
  };
  // Medium confidence keeps the group unsent, the state in which losing its last request removes
  // it.
  offer("t1", "r1", Confidence::kMedium);
  offer("t1", "r2", Confidence::kMedium);
  ASSERT_EQ(tracker.GroupCount(), 1u);
  tracker.Resolve("claude", "s1", "r1");
  EXPECT_EQ(tracker.GroupCount(), 1u) << "r2 still waits in the group";
  tracker.Resolve("claude", "s1", "r2");
  EXPECT_EQ(tracker.GroupCount(), 0u);

  EXPECT_TRUE(offer("t2", "r3", Confidence::kHigh));
  tracker.Resolve("claude", "s1", "r3");
  // Resolving a request twice, or one never offered in that session, must change nothing.
  tracker.Resolve("claude", "s1", "r3");
  tracker.Resolve("claude", "s2", "r4");
  EXPECT_EQ(tracker.GroupCount(), 1u) << "a notified group outlives its requests";
  // r4 is new, but it joins t2's group, which has already notified for r3.
  EXPECT_FALSE(offer("t2", "r4", Confidence::kHigh));
}

TEST(AttentionTracker, ExpiredGroupsAreDroppedOnOffer) {
  AttentionTracker tracker;
  tracker.Offer(Wait(EventKind::kInputWait, "t1", At(0s)), {});
  tracker.Offer(Wait(EventKind::kInputWait, "t2", At(10min)), {});
  // The offer comes from another session, so the old group can only disappear if an offer sweeps
  // all groups and not just its own. At 30min + 1s the t1 group is past its lifetime while t2,
  // raised at 10min, is 20min 1s old and stays, next to the new group of s2.
  CanonicalEvent other = Wait(EventKind::kInputWait, "t1", At(30min + 1s));
  other.session_id = "s2";
  tracker.Offer(other, {});
  EXPECT_EQ(tracker.GroupCount(), 2u) << "the first group is more than 30 minutes old";
}

// Hooks of one session from several threads, each running the store and tracker calls
// the normaliser makes. Whatever the interleaving, a turn finishes once and a wait
// notifies once.
TEST(CaptureConcurrency, OneSessionFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kTurns = 200;
  TurnStore store;
  AttentionTracker tracker;
  // Guards the two maps and the failure list below. Threads only collect failures; the main thread
  // checks them after the join.
  std::mutex mu;
  std::map<std::string, int> completions;  // turn id -> applied terminal events
  std::map<std::string, int> notices;      // group id -> notifying offers
  std::vector<std::string> failures;
  // Every thread starts each turn together, so the calls for one turn really collide.
  testing::Barrier sync(kThreads);

  auto worker = [&](int thread) {
    // Kept per thread, because only the calls of one thread have a fixed order. Snapshots taken by
    // different threads may be compared in another order than they were made.
    std::map<std::string, uint64_t> last_revision;
    auto note_revision = [&](const TurnSnapshot& t) {
      // Revision 0 is the empty snapshot, which says nothing about a turn's progress.
      if (t.revision == 0) return;
      uint64_t& last = last_revision[t.turn_id];
      if (t.revision < last) {
        std::lock_guard lock(mu);
        failures.push_back(t.String() + " went back from revision " + std::to_string(last));
      }
      last = t.revision;
    };
    auto record = [&](std::map<std::string, int>& counts, const std::string& key) {
      std::lock_guard lock(mu);
      ++counts[key];
    };
    for (int k = 0; k < kTurns; ++k) {
      sync.arrive_and_wait();
      // One second per turn: the 200 turns span 200 seconds, well inside the 30-minute group
      // lifetime, so no group can expire during the run and notify twice.
      const Time ts = At(seconds(k));
      const std::string id = "t" + std::to_string(k);
      const std::string nth = std::to_string(thread);

      // Agent with turn ids (Codex): prompt, progress, a wait, a stop.
      CanonicalEvent e;
      e.agent = "codex";
      e.session_id = "s1";
      e.turn_id = id;
      e.timestamp = ts;
      e.kind = EventKind::kUserInput;
      e.starts_turn = true;
      e.text = "prompt " + id;
      note_revision(store.Apply(e).turn);
      e.kind = EventKind::kAssistantProgress;
      e.starts_turn = false;
      e.text = "progress from " + nth;
      note_revision(store.Apply(e).turn);

      // Another thread may already have completed this turn. The wait below carries its own turn
      // id, which takes precedence over the snapshot's, so its group does not depend on that race.
      const auto active = store.ResolveActive("codex", "s1", id, ts);
      note_revision(active.turn);
      CanonicalEvent wait = e;
      wait.kind = EventKind::kPermissionWait;
      wait.confidence = Confidence::kHigh;
      wait.confirmed = true;
      // One request per thread, so the eight waits of a turn are distinct requests that must still
      // share one group.
      wait.request_id = "r" + nth;
      const auto offered = tracker.Offer(wait, active.turn);
      if (offered.notify) record(notices, offered.snapshot.attention_group_id);
      // The request ids are reused in the next turn. Without this resolve the tracker would keep
      // the request in the group of the earlier turn and the next turn's wait would never notify.
      // The emptied group stays because it has already notified, so slower threads stay quiet.
      tracker.Resolve("codex", "s1", wait.request_id);

      e.kind = EventKind::kTurnCompleted;
      e.text.clear();
      const auto done = store.Apply(e);
      note_revision(done.turn);
      // All eight threads send the same stop, and applied marks the one that really ended the
      // turn.
      if (done.applied) record(completions, "codex/" + done.turn.turn_id);

      // Agent without turn ids that reuses finished turns (OpenCode), same shape.
      CanonicalEvent o;
      o.agent = "opencode";
      o.session_id = "s1";
      o.timestamp = ts;
      o.kind = EventKind::kUserInput;
      o.starts_turn = true;
      const auto opened = store.Apply(o);
      note_revision(opened.turn);
      o.kind = EventKind::kTurnCompleted;
      o.starts_turn = false;
      // Lets a stop that arrives after another thread's stop count towards the finished turn
      // instead of opening a new one, which would add a completion.
      o.reuse_finished = true;
      const auto stopped = store.Apply(o);
      note_revision(stopped.turn);
      if (stopped.applied) {
        record(completions, "opencode/" + stopped.turn.turn_id);
        if (stopped.turn.status != TurnStatus::kCompleted || !stopped.turn.finished_at) {
          std::lock_guard lock(mu);
          failures.push_back("applied stop left " + stopped.turn.String() + " unfinished");
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  // After the joins the maps and the failure list are read without the mutex.
  for (auto& t : threads) t.join();

  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  for (int k = 0; k < kTurns; ++k) {
    const std::string id = "t" + std::to_string(k);
    // operator[] inserts a zero for a missing turn, so a completion that never came is reported as
    // 0 against 1.
    EXPECT_EQ(completions["codex/" + id], 1) << id;
    const std::string group =
        AttentionGroupID(AttentionGroupKey("codex", "s1", id, EventKind::kPermissionWait, At(0s)));
    EXPECT_EQ(notices[group], 1) << id;
    const auto turn = store.ResolveActive("codex", "s1", id, At(seconds(kTurns)));
    EXPECT_EQ(turn.turn.status, TurnStatus::kCompleted) << id;
    EXPECT_EQ(turn.turn.user_text, "prompt " + id);
  }
  int opencode_turns = 0;
  for (const auto& [key, count] : completions) {
    if (!key.starts_with("opencode/")) continue;
    ++opencode_turns;
    EXPECT_EQ(count, 1) << key;
  }
  // Without turn ids the interleaving decides how many turns are opened, so only the bounds are
  // fixed: at least one, and no more than one per round.
  EXPECT_GE(opencode_turns, 1);
  EXPECT_LE(opencode_turns, kTurns);
  // Each expected group was found above with a count of 1, so an equal size proves that no other
  // group notified.
  EXPECT_EQ(notices.size(), static_cast<size_t>(kTurns));
  EXPECT_FALSE(store.ResolveActive("opencode", "s1", "", At(seconds(kTurns))).found)
      << "every opened turn was stopped";
}

}  // namespace
}  // namespace quillmark::capture
