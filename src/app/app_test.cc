// The instance in one process: real settings, outbox, normaliser and HTTP, a fake clock,
// an in-memory keyring and the fake notification service.
#include "app/app.h"

#include "app/test_app.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agents/registry.h"
#include "app/recording_context.h"
#include "base/json_encode.h"
#include "delivery/fake_service.h"
#include "platform/fs.h"
#include "platform/memory_credential_store.h"
#include "testing/fake_clock.h"
#include "testing/test_env.h"

namespace quillmark::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST_F(AppTest, DeliversOneCompletedEventPerTurnOnTheNextTick) {
  Start();
  ClaudeTurn();
  EXPECT_EQ(app_->queue().Count(), 1u);
  EXPECT_TRUE(Posted().empty()) << "nothing is posted before the worker's first tick";
  clock_->Advance(3s);
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  const json& e = posted[0];
  EXPECT_EQ(e["event_type"], "completed");
  EXPECT_EQ(e["agent"], "claude");
  EXPECT_EQ(e["project"], "shop");
  EXPECT_EQ(e["session_id"], "s1");
  EXPECT_EQ(e["duration_seconds"], 2);
  EXPECT_EQ(e["input"], "run the tests");
  EXPECT_EQ(e["output"], "All tests pass.");
  EXPECT_EQ(e["content_complete"], true);
  EXPECT_EQ(app_->queue().Count(), 0u);
  EXPECT_EQ(app_->LastError(), "");
  EXPECT_TRUE(app_->intake().LastSeen("claude"));
}

TEST_F(AppTest, PrivacyBlanksWhatIsPostedButNotWhatIsQueued) {
  Start();
  ClaudeTurn();
  ASSERT_EQ(app_->queue().Recent().at(0).event.input, "run the tests");
  // Privacy switched on (on another device) before the event went out: the next instance
  // pulls that preference at start and posts the event blank.
  app_->Shutdown(ctx_);
  // The next instance opens the same data directory, so the event it finds must have come from
  // disk, as after a restart.
  app_.reset();
  // The answer has to be scripted before the second Startup, which schedules the preference sync
  // with no delay.
  service_.Script("GET", "/v1/me",
                  delivery::FakeService::Answer::JSON(
                      200, {{"user", {{"id", owner_}}},
                            {"preferences", {{"completed", true}, {"privacy_mode", true}}}}));
  // The fields are clock, credentials and http. Sharing the fixture's clock lets Advance drive the
  // new instance too, and the null http selects the default client.
  auto app = App::NewApp({clock_, credentials_, nullptr});
  ASSERT_TRUE(app);
  app_ = std::move(*app);
  app_->Startup(ctx_);
  ASSERT_EQ(app_->queue().Recent().at(0).event.input, "run the tests") << "the queued copy keeps its texts";
  clock_->Advance(3s);
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  // The texts are taken out on the way to the service. content_complete stays true, so the empty
  // texts are not reported as an incomplete capture.
  EXPECT_EQ(posted[0]["input"], "");
  EXPECT_EQ(posted[0]["output"], "");
  EXPECT_EQ(posted[0]["content_complete"], true);
  EXPECT_TRUE(app_->Config().preferences.privacy);
  EXPECT_NE(testing::ReadAll(home_ / ".config/Quillmark/settings.json").find("\"privacy_mode\": true"),
            std::string::npos) << "the pulled preferences are saved";

  ClaudeTurn();  // with privacy on, the texts are never captured at all
  EXPECT_EQ(app_->queue().Recent().at(0).event.input, "");
}

TEST_F(AppTest, SignedOutOrDisabledAgentsQueueNothing) {
  Start({.signed_in = false});
  ClaudeTurn();
  EXPECT_EQ(app_->queue().Count(), 0u);
  EXPECT_TRUE(app_->intake().LastSeen("claude")) << "the hook still counts as seen";
  ASSERT_TRUE(Hook("opencode", {{"hook_event_name", "Stop"}}));
  EXPECT_FALSE(app_->intake().LastSeen("opencode")) << "a disabled agent leaves no trace";
  EXPECT_FALSE(app_->intake().Handle("claude", "[]")) << "a malformed payload is refused";
}

TEST_F(AppTest, RetriesOnlyWhatMaySucceedLater) {
  Start();
  // 422 and 400 reject the event itself, so posting it again would bring the same answer and it is
  // dropped. 429 and 503 describe a passing condition, so the event stays queued.
  struct Case {
    int status;
    bool kept;
  } cases[] = {{422, false}, {429, true}, {503, true}, {400, false}};
  for (const auto& c : cases) {
    service_.Script("POST", "/v1/events", delivery::FakeService::Answer::Error(c.status, "x", "服务拒绝"));
    ClaudeTurn("reply " + std::to_string(c.status));
    ASSERT_EQ(app_->queue().Count(), 1u);
    clock_->Advance(3s);
    EXPECT_EQ(app_->queue().Count(), c.kept ? 1u : 0u) << c.status;
    EXPECT_NE(app_->LastError(), "") << c.status;
    // Kept events must go before the next round: with the 429 event still queued, the 503 round
    // would count two where it expects one.
    ASSERT_TRUE(app_->queue().Clear());
  }
  ClaudeTurn("fine");
  clock_->Advance(3s);
  EXPECT_EQ(app_->LastError(), "") << "a delivery clears the last error";
}

// An account over its limit is told how long to wait: the event waits that long without
// the service being asked again and without using up its attempts, however often it
// happens.
TEST_F(AppTest, ARateLimitIsWaitedOutWithoutSpendingAttempts) {
  Start();
  for (int i = 0; i < 15; ++i) {
    service_.Script("POST", "/v1/events",
                    delivery::FakeService::Answer::JSON(
                        429, {{"error", "rate_limited"}, {"message", "慢一点"}, {"retry_after", 30}}));
  }
  ClaudeTurn("limited");
  // Asked at most once each 30 seconds: fifteen refusals take seven minutes.
  for (int t = 0; t < 140; ++t) {
    clock_->Advance(3s);
    ASSERT_EQ(app_->queue().Count(), 1u) << t;
    EXPECT_EQ(app_->queue().Recent().at(0).attempts, 0) << t;
  }
  EXPECT_LE(service_.Count("POST", "/v1/events"), 15u);
  for (int t = 0; t < 30; ++t) clock_->Advance(3s);
  EXPECT_EQ(app_->queue().Count(), 0u);
  ASSERT_EQ(Posted().size(), 1u);
}

TEST_F(AppTest, DropsStaleEventsWithoutPosting) {
  Start();
  ASSERT_TRUE(Hook("claude", {{"hook_event_name", "UserPromptSubmit"}, {"prompt", "wait for me"}}));
  ASSERT_TRUE(Hook("claude", {{"hook_event_name", "Notification"}, {"notification_type", "permission_prompt"},
                              {"tool_name", "Bash"}}));
  ASSERT_EQ(app_->queue().Count(), 1u);
  // The service stays away longer than a wait is worth mailing (15 minutes).
  service_.AnswerAll(delivery::FakeService::Answer::Error(503, "down", "维护中"));
  clock_->Advance(3s);
  ASSERT_EQ(app_->queue().Count(), 1u);
  // This makes the event 16 minutes and 3 seconds old, past the limit of 15 minutes.
  clock_->Advance(16min);
  // With the outage lifted a post would be accepted and show up in Posted, so the checks below
  // cannot pass merely because the service is down.
  service_.AnswerAll(std::nullopt);
  const size_t tries = service_.Count("POST", "/v1/events");
  clock_->Advance(3s);
  EXPECT_EQ(app_->queue().Count(), 0u);
  EXPECT_EQ(service_.Count("POST", "/v1/events"), tries) << "a stale event is dropped unposted";
  EXPECT_TRUE(Posted().empty());
}

// A relay that missed the answer posts its hook again from the spool: the same identity
// is taken once, whether its event is still queued or already delivered, and also by the
// next instance.
TEST_F(AppTest, AHookThatComesAgainIsTakenOnce) {
  Start();
  auto stop = [&](const std::string& reply, const std::string& hook_id) {
    return app_->intake().Handle("claude",
                                 json{{"hook_event_name", "Stop"},
                                      {"session_id", "s-" + reply},
                                      {"cwd", "/home/dev/src/shop"},
                                      {"last_assistant_message", reply}}
                                     .dump(),
                                 hook_id);
  };
  ASSERT_TRUE(stop("first", "01767323045000000000-7"));
  clock_->Advance(1s);
  ASSERT_TRUE(stop("first", "01767323045000000000-7")) << "queued: answered as taken";
  EXPECT_EQ(app_->queue().Count(), 1u);
  clock_->Advance(3s);
  ASSERT_EQ(Posted().size(), 1u);
  ASSERT_TRUE(stop("first", "01767323045000000000-7")) << "delivered: answered as taken";
  Restart();
  ASSERT_TRUE(stop("first", "01767323045000000000-7")) << "after a restart as well";
  ASSERT_TRUE(stop("second", "01767323046000000000-7")) << "another hook";
  clock_->Advance(3s);
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1]["output"], "second");
}

TEST_F(AppTest, HeldBackCodexStopWaitsForTheTranscript) {
  Start();
  // Set after Start, so the transcript search has to use the value current when an attempt runs.
  testing::ScopedEnv codex_home("CODEX_HOME", home_ / "codex");
  const std::string session = "0199a1b2-c3d4-7e5f-8091-a2b3c4d5e6f7";
  // Both hooks carry the same session and turn, so the prompt and the stop belong to one task.
  auto hook = [&](json h) {
    h["session_id"] = session;
    h["turn_id"] = "turn-1";
    return Hook("codex", h);
  };
  ASSERT_TRUE(hook({{"hook_event_name", "UserPromptSubmit"}, {"prompt", "refactor the parser"}}));
  // The empty last_assistant_message leaves the reply unknown. The call returns success at once
  // and the hook is held in memory while timed attempts look for the transcript.
  ASSERT_TRUE(hook({{"hook_event_name", "Stop"}, {"last_assistant_message", ""}}));
  EXPECT_EQ(app_->queue().Count(), 0u) << "held back, answered at once";

  clock_->Advance(700ms);  // three attempts find no transcript yet
  const std::string dir = home_ / "codex/sessions/2026/12/15";
  std::filesystem::create_directories(dir);
  // The search goes by session id, which ends the file name. The user line repeats the prompt, and
  // the assistant line after it is the reply that the queued event must carry.
  testing::WriteAll(dir + "/rollout-2026-12-15T04-00-00-" + session + ".jsonl",
                    R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"refactor the parser"}]}})" "\n"
                    R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Parser refactored."}]}})" "\n");
  clock_->Advance(1s);
  ASSERT_EQ(app_->queue().Count(), 1u);
  auto items = app_->queue().Recent();
  EXPECT_EQ(items[0].event.output, "Parser refactored.");
  EXPECT_EQ(items[0].event.task_id, "turn-1");
  // The two stages show that the hook went through the fallback and on to the outbox; an event
  // queued directly would lack the first.
  const std::string trace = testing::ReadAll(home_ / ".quillmark/run/hook-debug.jsonl");
  EXPECT_NE(trace.find("\"stage\":\"fallback-final\""), std::string::npos);
  EXPECT_NE(trace.find("\"stage\":\"enqueue\""), std::string::npos);
  EXPECT_EQ(trace.find("Parser refactored"), std::string::npos) << "the trace never holds text";
}

// A hook's transcript is read only inside the agent's folders, among them the sessions of
// a Codex home the instance knows besides its own: the prompt comes from there, and from
// nowhere else a payload names.
TEST_F(AppTest, TranscriptsAreReadOnlyInTheAgentsFolders) {
  const std::string other_home = home_ / "work-codex";
  Start({.codex_homes = {other_home}});
  testing::ScopedEnv codex_home("CODEX_HOME", "");
  const std::string rollout =
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"from the rollout"}]}})"
      "\n";
  std::filesystem::create_directories(other_home + "/sessions");
  std::filesystem::create_directories(home_ / "elsewhere");
  struct Case {
    std::string path, input;
  } cases[] = {
      {other_home + "/sessions/rollout-a.jsonl", "from the rollout"},
      {home_ / "elsewhere/rollout-b.jsonl", ""},
  };
  int turn = 0;
  for (const auto& c : cases) {
    testing::WriteAll(c.path, rollout);
    ASSERT_TRUE(
        Hook("codex", {{"hook_event_name", "Stop"},
                       {"session_id", "019a0000-0000-7000-8000-00000000000" + std::to_string(turn)},
                       {"turn_id", "t" + std::to_string(turn)},
                       {"transcript_path", c.path},
                       {"last_assistant_message", "done"}}));
    const std::string task = "t" + std::to_string(turn++);
    ASSERT_EQ(app_->queue().Count(), static_cast<size_t>(turn)) << c.path;
    int found = 0;
    for (const auto& item : app_->queue().Recent()) {
      if (item.event.task_id != task) continue;
      ++found;
      EXPECT_EQ(item.event.input, c.input) << c.path;
    }
    EXPECT_EQ(found, 1) << c.path;
  }
}

// A turn that was running when the instance stopped keeps its prompt: the next instance
// mails it with the reply.
TEST_F(AppTest, TheRunningTurnsPromptsOutliveARestart) {
  Start();
  ASSERT_TRUE(
      Hook("claude", {{"hook_event_name", "UserPromptSubmit"}, {"prompt", "run the tests"}}));
  clock_->Advance(2s);
  Restart();
  ASSERT_TRUE(Hook("claude", {{"hook_event_name", "Stop"},
                              {"last_assistant_message", "All tests pass."},
                              {"stop_hook_active", false}}));
  clock_->Advance(3s);
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["input"], "run the tests");
  EXPECT_EQ(posted[0]["output"], "All tests pass.");
  EXPECT_EQ(posted[0]["duration_seconds"], 2) << "and when it started";
  EXPECT_TRUE(app_->queue().Notes().empty()) << "an ended turn is not kept";
}

// A clean stop keeps a held-back stop on disk, and the next start takes it up: one that
// came a moment ago waits for the transcript again, one that has waited all the pauses is
// captured at once with what the transcript holds then.
TEST_F(AppTest, HeldBackStopsOutliveAStop) {
  struct Case {
    const char* name;
    std::string session;
    std::chrono::seconds down;  // between the stop and the next start
    bool transcript_before;     // written while no instance ran
  } cases[] = {{"back at once", "0199a1b2-c3d4-7e5f-8091-a2b3c4d5e6f7", 0s, false},
               {"back after a while", "0199a1b2-c3d4-7e5f-8091-a2b3c4d5e6f8", 30s, true}};
  testing::ScopedEnv codex_home("CODEX_HOME", home_ / "codex");
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& session = c.session;
    auto hook = [&](json h) {
      h["session_id"] = session;
      h["turn_id"] = "turn-1";
      return Hook("codex", h);
    };
    ASSERT_TRUE(hook({{"hook_event_name", "UserPromptSubmit"}, {"prompt", "refactor the parser"}}));
    ASSERT_TRUE(hook({{"hook_event_name", "Stop"}, {"last_assistant_message", ""}}));
    app_->Shutdown(ctx_);
    app_.reset();
    clock_->Advance(c.down);
    auto write = [&] {
      const std::string dir = home_ / "codex/sessions/2026/12/15";
      std::filesystem::create_directories(dir);
      testing::WriteAll(
          dir + "/rollout-2026-12-15T04-00-00-" + session + ".jsonl",
          R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"refactor the parser"}]}})"
          "\n"
          R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Parser refactored."}]}})"
          "\n");
    };
    if (c.transcript_before) write();
    auto app = App::NewApp({clock_, credentials_, nullptr, codex_, update_, relay_});
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    app_->Startup(ctx_);
    if (!c.transcript_before) {
      clock_->Advance(700ms);
      EXPECT_EQ(app_->queue().Count(), 0u) << "waiting again";
      write();
    }
    clock_->Advance(1s);
    ASSERT_EQ(app_->queue().Count(), 1u);
    EXPECT_EQ(app_->queue().Recent()[0].event.output, "Parser refactored.");
    EXPECT_TRUE(app_->queue().HeldHooks().empty());
    clock_->Advance(3s);  // delivered
    ASSERT_EQ(app_->queue().Count(), 0u);
  }
}

TEST_F(AppTest, HeldBackStopOfAFailedTurnIsCapturedOnceTheTranscriptRecordsItsEnd) {
  Start({.enabled = {"droid"}});
  std::filesystem::create_directories(home_ / ".factory/sessions");
  const std::string path = home_ / ".factory/sessions/droid-session.jsonl";
  // A refused model request: Droid's transcript has the prompt and the outcome, never a reply.
  testing::WriteAll(
      path,
      R"({"type":"message","id":"a9e3","message":{"role":"user","content":[{"type":"text","text":"deploy it"}]}})"
      "\n"
      R"({"type":"agent_turn_outcome","turnId":"a9e3","reason":"model_request_rejected","resultKind":"text"})"
      "\n");
  ASSERT_TRUE(Hook("droid", {{"hook_event_name", "Stop"},
                             {"session_id", "3df0"},
                             {"transcript_path", path},
                             {"stop_hook_active", false}}));
  clock_->Advance(10ms);  // the first attempt, not the 19.5 s of all of them
  ASSERT_EQ(app_->queue().Count(), 1u);
  const auto e = app_->queue().Recent()[0].event;
  EXPECT_EQ(e.type, protocol::kFailed);
  EXPECT_EQ(e.input, "deploy it");
  EXPECT_EQ(e.output, "model_request_rejected");
}

TEST_F(AppTest, HarnessWaitsAreMailedOnlyWhenLeftOpen) {
  Start();
  auto msg = [&](json m) {
    m["protocol"] = "quillmark-dsh-v1";
    m["session_id"] = "h1";
    m["project"] = "shop";
    return app_->intake().Handle("deepseek", m.dump());
  };
  ASSERT_TRUE(msg({{"type", "turn_started"}, {"turn_id", "1"}, {"prompt", "ship it"}}));
  ASSERT_TRUE(msg({{"type", "attention_requested"}, {"request_id", "r1"}, {"kind", "approval"}}));
  clock_->Advance(1s);
  ASSERT_TRUE(msg({{"type", "attention_resolved"}, {"request_id", "r1"}, {"kind", "approval"}}));
  clock_->Advance(2s);
  EXPECT_EQ(app_->queue().Count(), 0u) << "answered within the delay";

  ASSERT_TRUE(msg({{"type", "attention_requested"}, {"request_id", "r2"}, {"kind", "question"}}));
  clock_->Advance(2s);
  ASSERT_EQ(app_->queue().Count(), 1u);
  EXPECT_EQ(app_->queue().Recent()[0].event.type, "needs_input");
  EXPECT_FALSE(msg({{"type", "nonsense"}}));
}

TEST_F(AppTest, ShowBeforeStartupShowsOnceTheWindowExists) {
  const std::string device = "0123456789abcdef0123456789abcdef";
  std::filesystem::create_directories(home_ / ".config/Quillmark");
  auto app = App::NewApp({clock_, credentials_, nullptr});
  ASSERT_TRUE(app);
  app_ = std::move(*app);
  // The App has no context yet, so Show only sets show_pending_. Startup stores the context,
  // clears the flag and calls Show again, which takes the count from 0 to 1.
  app_->Show();
  EXPECT_EQ(ctx_.shows, 0);
  app_->Startup(ctx_);
  EXPECT_EQ(ctx_.shows, 1);
  app_->Quit();
  EXPECT_EQ(ctx_.quits, 1);
  // Without an installer-language.txt beside the entry executable the read fails, and that gives
  // an empty string rather than an error.
  EXPECT_EQ(app_->InitialLanguage(), "");
}

}  // namespace
}  // namespace quillmark::app
