/*
 * Checks the tracker from outside, by sending it protocol messages and comparing the exact payload
 * strings or refusal texts that come back. The fixture-based tests run on a fake clock: Wire or
 * Request builds a message, Send or Refused passes it to the tracker, Advance moves time, and
 * Emitted shows what the attention timers sent. Payloads thus arrive by two paths, as the result
 * of Handle for turns and through the emit callback for attention requests. The last three tests
 * use real time and threads instead, to cover the delay, the wait in the destructor and concurrent
 * calls.
 */
#include "capture/deepseek_tracker.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fake_clock.h"

namespace quillmark::capture {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A message of the protocol with the given members on top of protocol and session.
std::string Wire(std::string_view type, json members = json::object()) {
  // The members are merged last, so they replace the defaults: passing session_id as nullptr sends
  // an explicit null instead of "s1", and passing protocol sends another version.
  json m = {{"protocol", kHarnessProtocol}, {"type", type}, {"session_id", "s1"}};
  m.update(members);
  return m.dump();
}

// The unit may be several bytes long. Repeat("界", 128) is 384 bytes but 128 code points, which
// lets the limit tests tell counting characters from counting bytes.
std::string Repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// tracker_ is declared last and so destroyed first. Its destructor waits for a running emission,
// and the callback uses mu_, emitted_ and on_emit_, which must still exist at that point.
class TrackerTest : public ::testing::Test {
 protected:
  // For messages that must be accepted. A refusal fails the test but does not stop it, and an
  // empty list is returned so that the caller can go on. The error is read only when the
  // expectation fails, since a successful result holds none.
  std::vector<std::string> Send(const std::string& message) {
    auto r = tracker_.Handle(message);
    EXPECT_TRUE(r.has_value()) << message << ": " << r.error().message();
    return r.value_or(std::vector<std::string>{});
  }

  // Gives the refusal text, or "accepted" when there was none, so that tables can compare both
  // outcomes as strings. An accepted message has still taken effect; only its payloads are
  // dropped.
  std::string Refused(const std::string& message) {
    auto r = tracker_.Handle(message);
    if (r) return "accepted";
    return r.error().message();
  }

  // Returns a copy taken under the lock, so the caller can inspect it while the callback appends
  // more.
  std::vector<std::string> Emitted() {
    std::lock_guard lock(mu_);
    return emitted_;
  }

  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::mutex mu_;
  std::vector<std::string> emitted_;
  // Extra step for a test to run on each emission; empty by default. It is read without mu_, so
  // set or clear it between clock advances, not while a timer may fire.
  std::function<void(const std::string&)> on_emit_;
  HarnessTracker tracker_{kHarnessAttentionDelay,
                          [this](std::string p) {
                            {
                              std::lock_guard lock(mu_);
                              emitted_.push_back(p);
                            }
                            // Runs after the inner block has released mu_, so the hook can call
                            // Emitted() or cause another emission without locking mu_ twice.
                            if (on_emit_) on_emit_(p);
                          },
                          clock_};
};

// Each case breaks one rule and expects the exact text. Some are less obvious: a bare null is read
// as a message without members and so fails on the protocol, not as "not an object", and a wrongly
// typed "Prompt" is reported under its lower-case name.
TEST_F(TrackerTest, RefusesMessagesThatFailTheCommonChecks) {
  // One code point over the limit of 128 for session and turn identifiers; the project below is
  // likewise one over its limit of 100.
  const std::string long_id = Repeat("界", 129);
  const std::string long_project = Repeat("p", 101);
  struct Case {
    std::string name, message, want;
  } cases[] = {
      {"not json", "{", "invalid Harness message: not JSON"},
      {"not an object", "[1]", "invalid Harness message: not an object"},
      {"number member", Wire("turn_started", {{"turn_id", 7}}), "cannot read turn_id as text"},
      {"object member", Wire("agent_idle", {{"Prompt", json::object()}}),
       "cannot read prompt as text"},
      {"null message", "null", "invalid DeepSeek Harness protocol"},
      {"other version", Wire("agent_idle", {{"protocol", "quillmark-dsh-v2"}}),
       "invalid DeepSeek Harness protocol"},
      {"other case", Wire("agent_idle", {{"protocol", "Quillmark-DSH-v1"}}),
       "invalid DeepSeek Harness protocol"},
      {"padded", Wire("agent_idle", {{"protocol", " quillmark-dsh-v1"}}),
       "invalid DeepSeek Harness protocol"},
      {"no protocol", R"({"type":"plugin_hello"})", "invalid DeepSeek Harness protocol"},
      {"no session", Wire("agent_idle", {{"session_id", nullptr}}), "invalid Harness session id"},
      {"blank session", Wire("agent_idle", {{"session_id", " \t "}}), "invalid Harness session id"},
      {"line feed in session", Wire("agent_idle", {{"session_id", "a\nb"}}),
       "invalid Harness session id"},
      {"carriage return in session", Wire("agent_idle", {{"session_id", "a\rb"}}),
       "invalid Harness session id"},
      {"nul in session", Wire("agent_idle", {{"session_id", std::string("a\0b", 3)}}),
       "invalid Harness session id"},
      {"session of 129", Wire("agent_idle", {{"session_id", long_id}}),
       "invalid Harness session id"},
      {"project of 101", Wire("agent_idle", {{"project", long_project}}),
       "invalid Harness project"},
      {"blank project", Wire("agent_idle", {{"project", "  "}}), "invalid Harness project"},
      {"line feed in project", Wire("agent_idle", {{"project", "a\nb"}}),
       "invalid Harness project"},
      {"unknown type", Wire("turn_paused"), "unknown Harness event"},
      {"turn without id", Wire("turn_started"), "invalid Harness turn id"},
      {"turn id with line feed", Wire("turn_content", {{"turn_id", "1\n2"}}),
       "invalid Harness turn id"},
      {"turn id of 129", Wire("turn_ended", {{"turn_id", long_id}}), "invalid Harness turn id"},
      {"request without id", Wire("attention_requested", {{"kind", "approval"}}),
       "invalid Harness attention request"},
      {"request of other kind",
       Wire("attention_requested", {{"kind", "Approval"}, {"request_id", "r"}}),
       "invalid Harness attention request"},
      {"request id with line feed",
       Wire("attention_requested", {{"kind", "question"}, {"request_id", "r\n1"}}),
       "invalid Harness attention request"},
      {"resolution without kind", Wire("attention_resolved", {{"request_id", "r"}}),
       "invalid Harness attention resolution"},
      {"resolution without id", Wire("attention_resolved", {{"kind", "question"}}),
       "invalid Harness attention resolution"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refused(c.message), c.want) << c.name;
}

// The accepted side of the same limits. plugin_hello needs no valid session, null members count as
// absent, and line breaks around a session are trimmed before the check, so "\ns1\r\n" passes
// where "a\nb" is refused.
TEST_F(TrackerTest, AcceptsWhatTheChecksAllow) {
  struct Case {
    std::string name, message;
  } cases[] = {
      {"hello without session", R"({"protocol":"quillmark-dsh-v1","type":"plugin_hello"})"},
      {"hello with bad session", Wire("plugin_hello", {{"session_id", "a\nb"}})},
      {"members of any case",
       R"({"PROTOCOL":"quillmark-dsh-v1","Type":"agent_idle","Session_ID":"s"})"},
      {"unknown members of any type", Wire("agent_idle", {{"extra", {1, 2}}, {"n", 3}})},
      {"null members", Wire("agent_idle", {{"project", nullptr}, {"prompt", nullptr}})},
      {"session of 128", Wire("agent_idle", {{"session_id", Repeat("界", 128)}})},
      {"project of 100", Wire("agent_idle", {{"project", Repeat("界", 100)}})},
      {"line feeds around session", Wire("agent_idle", {{"session_id", "\ns1\r\n"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(Refused(c.message), "accepted") << c.name;
}

TEST_F(TrackerTest, TurnMessagesBecomePromptPayloads) {
  // Prompt and output of turn_started pass unchecked; turn_content's prompt is checked and
  // normalised and its output left out.
  EXPECT_EQ(
      Send(Wire("turn_started", {{"turn_id", " 7 "},
                                 {"session_id", " s1 "},
                                 {"project", " my<app> "},
                                 {"prompt", "fix\rit"},
                                 {"output", "o"},
                                 {"ignored", true}})),
      std::vector<std::string>{
          R"({"cwd":"my\u003capp\u003e","hook_event_name":"UserPromptSubmit",)"
          R"("last_assistant_message":"o","prompt":"fix\rit","session_id":"s1","turn_id":"7"})"});
  // Outer white space goes and CRLF becomes LF, but the tab that starts the second line stays,
  // because trimming applies to the whole text and not to its lines.
  EXPECT_EQ(
      Send(Wire("turn_content",
                {{"turn_id", "7"}, {"prompt", "  line 1\r\n\tline 2\n "}, {"output", "dropped"}})),
      std::vector<std::string>{
          R"({"cwd":"","hook_event_name":"UserPromptSubmit","prompt":"line 1\n\tline 2",)"
          R"("session_id":"s1","turn_id":"7"})"});
  // A missing prompt leaves its key out, while a missing project still gives an empty cwd.
  EXPECT_EQ(
      Send(Wire("turn_content", {{"turn_id", "8"}})),
      std::vector<std::string>{
          R"({"cwd":"","hook_event_name":"UserPromptSubmit","session_id":"s1","turn_id":"8"})"});
}

// Content over the limit is refused, not shortened. The limit of 1500 code points applies after
// line ends are normalised: 750 times "a\r\n" is 2250 characters as sent, but no more than 1500
// once each pair is a single LF.
TEST_F(TrackerTest, ChecksContentWithoutCuttingIt) {
  struct Case {
    std::string name, prompt;
    bool ok;
  } cases[] = {
      {"1500 code points", Repeat("界", 1500), true},
      {"1500 after crlf pairs become lf", Repeat("a\r\n", 750), true},
      {"1501 code points", Repeat("界", 1501), false},
      {"lone carriage return", "a\rb", false},
      {"escape", "a\x1b[0mb", false},
      {"delete", "a\x7f", false},
      {"c1 control", "a\u0085b", false},
      {"tabs and line feeds", "a\tb\nc", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refused(Wire("turn_content", {{"turn_id", "1"}, {"prompt", c.prompt}})),
              c.ok ? "accepted" : "invalid Harness prompt")
        << c.name;
  }
}

// turn_ended itself returns nothing; it stores a candidate that the next agent_idle turns into a
// payload. The reason picks the event by exact match, so "Completed" reports nothing while
// "completed" gives Stop.
TEST_F(TrackerTest, IdleAfterAnEndedTurnReportsItOnce) {
  struct Case {
    std::string reason, event;  // event empty: nothing reported
  } cases[] = {
      {"completed", "Stop"},      {"error", "StopFailure"},
      {"blocked", "StopFailure"}, {"max-tokens", "StopFailure"},
      {"cancelled", ""},          {"", ""},
      {"Completed", ""},
  };
  for (const auto& c : cases) {
    Send(Wire("turn_ended", {{"turn_id", "3"},
                             {"reason_kind", c.reason},
                             {"project", "app"},
                             {"prompt", "do it\r\n"},
                             {"output", "done"}}));
    // The idle message names another project on purpose: the expected cwd is "app", so the payload
    // is built from the ended turn and not from the idle message.
    auto first = Send(Wire("agent_idle", {{"project", "other"}}));
    if (c.event.empty()) {
      EXPECT_TRUE(first.empty()) << c.reason;
    } else {
      EXPECT_EQ(first, std::vector<std::string>{R"({"cwd":"app","hook_event_name":")" + c.event +
                                                R"(","last_assistant_message":"done",)"
                                                R"("prompt":"do it","reason":")" +
                                                c.reason + R"(","session_id":"s1","turn_id":"3"})"})
          << c.reason;
    }
    // The first idle used up the candidate. This also leaves the session clean for the next case,
    // which reuses turn 3.
    EXPECT_TRUE(Send(Wire("agent_idle")).empty()) << c.reason << ": second idle";
  }
}

// A session holds at most one candidate. The steps share one tracker and build on each other, so
// each group must leave no candidate that would change the next.
TEST_F(TrackerTest, CandidatesFollowTheSessionsTurns) {
  auto ended = [](std::string session, std::string turn, std::string reason) {
    return Wire("turn_ended",
                {{"session_id", session}, {"turn_id", turn}, {"reason_kind", reason}});
  };
  auto idle = [](std::string session) { return Wire("agent_idle", {{"session_id", session}}); };

  // A new turn drops the candidate; so does an ending that is not reported.
  Send(ended("s1", "1", "completed"));
  Send(Wire("turn_started", {{"turn_id", "2"}}));
  EXPECT_TRUE(Send(idle("s1")).empty());
  Send(ended("s1", "2", "completed"));
  // "interrupted" is not a reported reason, yet it still removes the candidate that the completed
  // ending just stored.
  Send(ended("s1", "2", "interrupted"));
  EXPECT_TRUE(Send(idle("s1")).empty());

  // Sessions keep their own candidates; a later ending replaces an earlier one.
  Send(ended("s1", "3", "error"));
  Send(ended("s1", "4", "completed"));
  Send(ended("s2", "9", "blocked"));
  // Two turns have ended in s1, but only turn 4 is reported, since its ending replaced that of
  // turn 3.
  auto s1 = Send(idle("s1"));
  ASSERT_EQ(s1.size(), 1u);
  // The search relies on sorted keys and on absent ones being left out: an output or prompt would
  // stand between these two members and break the match.
  EXPECT_NE(s1[0].find(R"("hook_event_name":"Stop","reason":"completed")"), std::string::npos)
      << s1[0];
  EXPECT_NE(s1[0].find(R"("turn_id":"4")"), std::string::npos) << s1[0];
  EXPECT_EQ(Send(idle("s2")).size(), 1u);

  // A refused ending leaves the earlier candidate in place.
  Send(ended("s1", "5", "completed"));
  // The explicit length of 4 keeps the NUL in the string; without it the text would end at "bad"
  // and be accepted.
  EXPECT_EQ(Refused(Wire("turn_ended", {{"turn_id", "6"},
                                        {"reason_kind", "completed"},
                                        {"output", std::string("bad\0", 4)}})),
            "invalid Harness output");
  EXPECT_EQ(
      Refused(Wire("turn_ended",
                   {{"turn_id", "6"}, {"reason_kind", "error"}, {"prompt", Repeat("x", 1501)}})),
      "invalid Harness prompt");
  // Both refused endings were for turn 6, one reported as completed and one as error. Turn 5
  // coming out shows that content is checked before the stored candidate is touched.
  auto last = Send(idle("s1"));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find(R"("turn_id":"5")"), std::string::npos) << last[0];

  // Clearing a session or resetting drops candidates.
  Send(ended("s1", "7", "completed"));
  Send(Wire("plugin_bye"));
  EXPECT_TRUE(Send(idle("s1")).empty());
  Send(ended("s1", "8", "completed"));
  tracker_.Reset();
  EXPECT_TRUE(Send(idle("s1")).empty());
  // Unreported endings do not check their content.
  EXPECT_EQ(Refused(Wire("turn_ended", {{"turn_id", "9"},
                                        {"reason_kind", "cancelled"},
                                        {"output", std::string("\0", 1)}})),
            "accepted");
}

// Builds requests and resolutions alike. It sends no turn, project or prompt, so a report made
// from it has empty turn_id and cwd and no prompt.
std::string Request(std::string_view type, std::string kind, std::string id,
                    std::string session = "s1") {
  return Wire(type, {{"kind", kind}, {"request_id", id}, {"session_id", session}});
}

TEST_F(TrackerTest, ReportsAnAttentionRequestStillOpenAfterTheDelay) {
  EXPECT_TRUE(Send(Wire("attention_requested", {{"kind", "approval"},
                                                {"request_id", " r1 "},
                                                {"turn_id", " 4 "},
                                                {"project", "app"},
                                                {"prompt", "run rm?"}}))
                  .empty());
  // With the 2 s delay this stops at 1999 ms, where nothing may have been sent. The further
  // millisecond reaches the due time exactly, which must be enough to fire.
  clock_->Advance(kHarnessAttentionDelay - 1ms);
  EXPECT_TRUE(Emitted().empty());
  clock_->Advance(1ms);
  // The turn as received, the trimmed request identifier, the kind as the reason.
  EXPECT_EQ(Emitted(),
            std::vector<std::string>{
                R"({"cwd":"app","hook_event_name":"Notification",)"
                R"("notification_type":"permission_prompt","prompt":"run rm?",)"
                R"("reason":"approval","request_id":"r1","session_id":"s1","turn_id":" 4 "})"});
  // The request is still unresolved, but its timer fires once and does not repeat.
  clock_->Advance(1h);
  EXPECT_EQ(Emitted().size(), 1u);

  // A question gives the other notification type, elicitation_dialog, where an approval gives
  // permission_prompt.
  Send(Request("attention_requested", "question", "q1"));
  clock_->Advance(kHarnessAttentionDelay);
  ASSERT_EQ(Emitted().size(), 2u);
  EXPECT_EQ(
      Emitted()[1],
      R"({"cwd":"","hook_event_name":"Notification","notification_type":"elicitation_dialog",)"
      R"("reason":"question","request_id":"q1","session_id":"s1","turn_id":""})");
}

// Session, kind and identifier together name a request, and a resolution must match all three to
// cancel it.
TEST_F(TrackerTest, AResolvedRequestIsNeverReported) {
  Send(Request("attention_requested", "approval", "r1"));
  clock_->Advance(1s);
  // Another kind or session is another request.
  Send(Request("attention_resolved", "question", "r1"));
  Send(Request("attention_resolved", "approval", "r1", "s2"));
  // The fake clock's pending count stands for armed timers, so the two resolutions above cancelled
  // nothing.
  EXPECT_EQ(clock_->Pending(), 1u);
  // The padded identifier is trimmed before the lookup and so finds "r1".
  Send(Request("attention_resolved", "approval", " r1 "));
  EXPECT_EQ(clock_->Pending(), 0u);
  clock_->Advance(1h);
  EXPECT_TRUE(Emitted().empty());
}

TEST_F(TrackerTest, ARepeatedRequestHasOneTimerAndOneReport) {
  Send(Request("attention_requested", "approval", "r1"));
  clock_->Advance(1s);
  // Sent 1 s after the first. If it restarted the timer, the report would be due at 3 s and the
  // count checked at 2 s would still be 0.
  Send(Request("attention_requested", "approval", "r1"));
  EXPECT_EQ(clock_->Pending(), 1u);
  clock_->Advance(1s);
  EXPECT_EQ(Emitted().size(), 1u) << "the timer is not restarted by the repeat";

  // Still pending after it fired: a repeat stays quiet until it is resolved.
  Send(Request("attention_requested", "approval", "r1"));
  clock_->Advance(1h);
  EXPECT_EQ(Emitted().size(), 1u);
  // Resolving ends the request even after it was reported, so the same identifier then counts as
  // new and gets a full delay.
  Send(Request("attention_resolved", "approval", "r1"));
  Send(Request("attention_requested", "approval", "r1"));
  clock_->Advance(kHarnessAttentionDelay);
  EXPECT_EQ(Emitted().size(), 2u);
}

// Session "s10" begins with "s1" and has a request of the same kind and identifier, so clearing by
// text prefix would wrongly cancel its timer too.
TEST_F(TrackerTest, ClearingASessionStopsOnlyItsTimers) {
  for (std::string type : {"session_disposed", "plugin_bye"}) {
    Send(Request("attention_requested", "approval", "r1", "s1"));
    Send(Request("attention_requested", "question", "r2", "s1"));
    Send(Request("attention_requested", "approval", "r1", "s10"));
    Send(Wire(type, {{"session_id", "s1"}}));
    EXPECT_EQ(clock_->Pending(), 1u) << type;
    clock_->Advance(kHarnessAttentionDelay);
    auto emitted = Emitted();
    ASSERT_EQ(emitted.size(), 1u) << type;
    EXPECT_NE(emitted[0].find(R"("session_id":"s10")"), std::string::npos) << emitted[0];
    // The s10 request stays pending after its report. Without this reset the second pass would
    // send it as a repeat, which arms no timer, and the pending count of 1 would fail.
    tracker_.Reset();
    emitted_.clear();
  }
}

TEST_F(TrackerTest, IdentifiersWithColonsAreKeptApart) {
  // Joined with ":" these two would share the key "a:approval:question:x".
  Send(Request("attention_requested", "approval", "question:x", "a"));
  Send(Request("attention_requested", "question", "x", "a:approval"));
  EXPECT_EQ(clock_->Pending(), 2u);
  // Must drop only the first request. The other session's name starts with "a:", so its timer
  // would be lost if sessions were matched by the start of a joined key.
  Send(Wire("session_disposed", {{"session_id", "a"}}));
  clock_->Advance(kHarnessAttentionDelay);
  auto emitted = Emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_NE(emitted[0].find(R"("session_id":"a:approval")"), std::string::npos) << emitted[0];
}

// The cap counts unresolved requests, and a refused one takes neither a place nor a timer.
TEST_F(TrackerTest, PendingRequestsAreCapped) {
  for (size_t i = 0; i < kHarnessMaxPending; ++i) {
    ASSERT_EQ(Refused(Request("attention_requested", "approval", std::to_string(i))), "accepted");
  }
  EXPECT_EQ(Refused(Request("attention_requested", "approval", "new")),
            "too many pending Harness requests");
  // Request 17 is already pending, so repeating it adds nothing and is accepted even at the cap.
  EXPECT_EQ(Refused(Request("attention_requested", "approval", "17")), "accepted");
  EXPECT_EQ(clock_->Pending(), kHarnessMaxPending);
  Send(Request("attention_resolved", "approval", "17"));
  EXPECT_EQ(Refused(Request("attention_requested", "approval", "new")), "accepted");
  // 4096 requests were accepted, one was resolved and one took its place, so 4096 reports are due
  // again.
  clock_->Advance(kHarnessAttentionDelay);
  EXPECT_EQ(Emitted().size(), kHarnessMaxPending);
}

// After a reset the same identifier counts as new. Had the entry survived, the second request
// would be a quiet repeat and nothing would be emitted.
TEST_F(TrackerTest, ResetForgetsPendingRequests) {
  Send(Request("attention_requested", "approval", "r1"));
  tracker_.Reset();
  EXPECT_EQ(clock_->Pending(), 0u);
  clock_->Advance(1h);
  EXPECT_TRUE(Emitted().empty());
  Send(Request("attention_requested", "approval", "r1"));
  clock_->Advance(kHarnessAttentionDelay);
  EXPECT_EQ(Emitted().size(), 1u);
}

TEST_F(TrackerTest, CloseStopsEverything) {
  Send(Request("attention_requested", "approval", "r1"));
  // Leaves a completion candidate behind, so that the idle sent after Close has something it could
  // wrongly report.
  Send(Wire("turn_ended", {{"turn_id", "1"}, {"reason_kind", "completed"}}));
  tracker_.Close();
  EXPECT_EQ(clock_->Pending(), 0u);
  clock_->Advance(1h);
  EXPECT_TRUE(Emitted().empty());

  // Messages are still checked but have no effect, whatever their type.
  EXPECT_TRUE(Send(Wire("turn_content", {{"turn_id", "2"}, {"prompt", "hi"}})).empty());
  EXPECT_TRUE(Send(Wire("agent_idle")).empty());
  // An open tracker refuses this type. A closed one accepts it, so the closed state is looked at
  // after the protocol and session checks but before the type.
  EXPECT_TRUE(Send(Wire("turn_paused")).empty());
  EXPECT_EQ(Refused(Wire("agent_idle", {{"protocol", "quillmark-dsh-v0"}})),
            "invalid DeepSeek Harness protocol");
  EXPECT_EQ(Refused(Wire("agent_idle", {{"session_id", ""}})), "invalid Harness session id");
  // Neither a request that arrives after Close nor a later Reset may leave a timer armed.
  Send(Request("attention_requested", "approval", "r2"));
  tracker_.Reset();
  EXPECT_EQ(clock_->Pending(), 0u);
}

// The callback resolves the request being reported and opens r2, whose delay starts at that
// moment. The first advance therefore emits r1 alone, and r2 needs a second full delay.
TEST_F(TrackerTest, TheEmitterMayCallTheTrackerAgain) {
  // Emitting under the tracker's lock would deadlock here.
  on_emit_ = [this](const std::string&) {
    EXPECT_TRUE(tracker_.Handle(Request("attention_resolved", "approval", "r1")).has_value());
    EXPECT_TRUE(tracker_.Handle(Request("attention_requested", "approval", "r2")).has_value());
  };
  Send(Request("attention_requested", "approval", "r1"));
  clock_->Advance(kHarnessAttentionDelay);
  EXPECT_EQ(Emitted().size(), 1u);
  // The second report goes out without calls back into the tracker, so it depends only on the
  // timer armed from inside the first.
  on_emit_ = nullptr;
  clock_->Advance(kHarnessAttentionDelay);
  EXPECT_EQ(Emitted().size(), 2u);
}

// Counts payloads from any thread and lets a test wait for a number of them.
class Inbox {
 public:
  void Add(std::string p) {
    std::lock_guard lock(mu_);
    payloads_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Waits for a total of n payloads, not for n new ones. Those added before the call count,
  // because the predicate is tested before sleeping. Returns false if the limit passes first.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return payloads_.size() >= n; });
  }
  std::vector<std::string> Payloads() {
    std::lock_guard lock(mu_);
    return payloads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> payloads_;
};

TEST(TrackerRealClock, NotifiesAfterTheDelayAndNothingRunsAfterDestruction) {
  // Shared with the callback, which keeps its own reference, so the inbox outlives the tracker and
  // can still be read after the tracker is gone.
  auto inbox = std::make_shared<Inbox>();
  {
    HarnessTracker tracker(50ms, [inbox](std::string p) { inbox->Add(std::move(p)); });
    // Taken before the request is sent, so the time measured cannot come out shorter than the
    // delay merely because the clock was read late.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(tracker.Handle(Request("attention_requested", "question", "q1")).has_value());
    ASSERT_TRUE(inbox->WaitFor(1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    // Destroyed before this one falls due.
    ASSERT_TRUE(tracker.Handle(Request("attention_requested", "question", "q2")).has_value());
  }
  // Three times the delay: if the timer of q2 had survived the destructor, its payload would
  // normally have arrived by now and made the count 2.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(inbox->Payloads().size(), 1u);
}

TEST(TrackerRealClock, DestructionWaitsForAPayloadBeingEmitted) {
  // Declared outside the block because the callback holds them by reference and they are read
  // after the tracker is destroyed.
  std::atomic<bool> started = false, finished = false;
  {
    HarnessTracker tracker(1ms, [&](std::string) {
      started = true;
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    // The loop that follows holds back the end of the block until the callback has begun, so the
    // destructor meets an emission that still has most of its 100 ms to sleep.
    ASSERT_TRUE(tracker.Handle(Request("attention_requested", "approval", "r1")).has_value());
    while (!started) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(finished);
}

// Four threads share session s1 while 1 ms timers fire between their calls. How the calls
// interleave is unknown, so the checks at the end rest only on what holds for each possible order.
TEST(TrackerRealClock, ConcurrentMessagesOnOneSessionWhileTimersFire) {
  constexpr int kThreads = 4, kRounds = 200;
  std::mutex mu;
  std::map<std::string, int> notified;  // request id → notifications
  HarnessTracker* self = nullptr;
  std::atomic<int> stops = 0;
  // Declared after mu, notified and stops, so it is destroyed before them; the callback uses all
  // three and may run until the tracker's destructor returns.
  HarnessTracker tracker(1ms, [&](std::string p) {
    auto j = json::parse(p);
    {
      // Held for the count alone and released before Handle is called, so that no thread enters
      // the tracker while holding mu.
      std::lock_guard lock(mu);
      ++notified[j["request_id"].get<std::string>()];
    }
    // Like the intake, the emitter may come back into the tracker.
    auto idle = self->Handle(Wire("agent_idle"));
    ASSERT_TRUE(idle.has_value());
    // This idle may take a candidate stored by one of the worker threads, so both places add to
    // the same total.
    stops += static_cast<int>(idle->size());
  });
  // Set before the first message is sent, and so before a timer exists that could run the callback
  // and follow the pointer.
  self = &tracker;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads are already running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(tracker.Handle(Request("attention_requested", "approval", id)).has_value());
        EXPECT_TRUE(tracker.Handle(Wire("turn_started", {{"turn_id", id}})).has_value());
        EXPECT_TRUE(
            tracker.Handle(Wire("turn_ended", {{"turn_id", id}, {"reason_kind", "completed"}}))
                .has_value());
        auto idle = tracker.Handle(Wire("agent_idle"));
        ASSERT_TRUE(idle.has_value());
        stops += static_cast<int>(idle->size());
        // Even rounds are resolved and odd ones stay open, which leaves 100 open requests per
        // thread. The check below walks the same odd numbers and must change along with this
        // condition.
        if (i % 2 == 0) {
          EXPECT_TRUE(tracker.Handle(Request("attention_resolved", "approval", id)).has_value());
        }
        // Churn on another session: cleared requests must not disturb these.
        EXPECT_TRUE(tracker.Handle(Request("attention_requested", "question", "o" + id, "other"))
                        .has_value());
        EXPECT_TRUE(
            tracker.Handle(Wire("session_disposed", {{"session_id", "other"}})).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();

  // Every request left open is reported exactly once; a resolved one at most once (it may
  // have fired before its resolution arrived).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Takes mu itself, so it must not be called with the lock held; that is why the lock for the
  // final counts comes after the last call.
  auto open_reported = [&] {
    std::lock_guard lock(mu);
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 1; i < kRounds; i += 2) {
        if (!notified.contains(std::to_string(t) + "-" + std::to_string(i))) return false;
      }
    }
    return true;
  };
  // Joining the threads does not mean the last timers have fired, so this polls for up to 10 s and
  // stops as soon as the open requests have all been seen.
  while (!open_reported() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(open_reported());
  std::lock_guard lock(mu);
  // Thread and round make each identifier unique and it is requested once, so a count of 2 would
  // mean a double report.
  for (const auto& [id, n] : notified) EXPECT_EQ(n, 1) << id;
  // One stop is certain: a thread starts its turn before ending it, so no start can follow the
  // last ending of all, and that candidate waits for an idle. The upper bound is 4 × 200 = 800, as
  // each ending stores one candidate and a report uses it up. The total is usually lower, because
  // threads drop or replace each other's candidates.
  EXPECT_GE(stops.load(), 1);
  EXPECT_LE(stops.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace quillmark::capture
