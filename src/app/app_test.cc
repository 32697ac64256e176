// The instance in one process: real settings, outbox, normaliser and HTTP, a fake clock,
// an in-memory keyring and the fake notification service.
#include "app/app.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "cloud/fake_service.h"
#include "hooks/hooks.h"
#include "common/json_encode.h"
#include "platform/memory_credential_store.h"
#include "testing/fake_clock.h"
#include "testing/test_env.h"

namespace quillmark::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class RecordingContext final : public shell::Context {
 public:
  void WindowShow() override { ++shows; }
  void WindowHide() override {}
  void WindowUnminimise() override {}
  void WindowMinimise() override {}
  void WindowToggleMaximise() override {}
  void WindowSetDarkTheme(bool) override {}
  void WindowSetBackground(uint8_t, uint8_t, uint8_t, uint8_t) override {}
  void Emit(const std::string&, const std::string&) override {}
  Status ClipboardSetText(const std::string&) override { return Ok(); }
  Status OpenURL(const std::string&) override { return Ok(); }
  void Quit() override { ++quits; }
  int shows = 0, quits = 0;
};

struct Options {
  bool signed_in = true;
  bool privacy = false;
  std::vector<std::string> enabled = {"claude", "codex", "deepseek"};
};

class AppTest : public ::testing::Test {
 protected:
  void Start(Options o = {}) {
    const std::string device = "0123456789abcdef0123456789abcdef";
    json cfg = {{"api_url", service_.url()}, {"device_uid", device}, {"enabled", json::object()}};
    for (const auto& a : o.enabled) cfg["enabled"][a] = true;
    cfg["preferences"] = {{"privacy_mode", o.privacy}};
    if (o.signed_in) {
      auto session = service_.SignIn("dev@example.com", device);
      owner_ = session.user_id;
      cfg["owner_id"] = owner_;
      cloud::Tokens t{session.access_token, session.refresh_token, session.expires_at, session.device_id};
      ASSERT_TRUE(credentials_->Write("Quillmark", service_.url() + "/" + device, cloud::EncodeTokens(t)));
    }
    std::filesystem::create_directories(home_ / ".config/Quillmark");
    testing::WriteAll(home_ / ".config/Quillmark/settings.json", cfg.dump());
    auto app = App::NewApp({clock_, credentials_, nullptr});
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    app_->Startup(ctx_);
  }
  void TearDown() override {
    if (app_) app_->Shutdown(ctx_);
  }

  Status Hook(const std::string& agent, json payload) {
    if (!payload.contains("session_id")) payload["session_id"] = "s1";
    if (!payload.contains("cwd")) payload["cwd"] = "/home/dev/src/shop";
    return app_->handleHook(agent, payload.dump());
  }
  // One whole turn of Claude Code.
  void ClaudeTurn(const std::string& reply = "All tests pass.") {
    ASSERT_TRUE(Hook("claude", {{"hook_event_name", "SessionStart"}, {"source", "startup"}}));
    ASSERT_TRUE(Hook("claude", {{"hook_event_name", "UserPromptSubmit"}, {"prompt", "run the tests"}}));
    clock_->Advance(2s);
    ASSERT_TRUE(Hook("claude", {{"hook_event_name", "Stop"}, {"last_assistant_message", reply},
                                {"stop_hook_active", false}}));
  }
  std::vector<json> Posted() { return service_.Events(owner_); }

  testing::TempDir home_;
  testing::ScopedEnv env_home_{"HOME", home_.path()};
  testing::ScopedEnv env_config_{"XDG_CONFIG_HOME", home_ / ".config"};
  testing::ScopedEnv env_dev_{"QUILLMARK_DEV", "1"};
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>(Now());
  std::shared_ptr<platform::MemoryCredentialStore> credentials_ =
      std::make_shared<platform::MemoryCredentialStore>();
  cloud::FakeService service_;
  RecordingContext ctx_;
  std::unique_ptr<App> app_;
  std::string owner_;
};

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
  EXPECT_TRUE(app_->LastSeen("claude"));
}

TEST_F(AppTest, PrivacyBlanksWhatIsPostedButNotWhatIsQueued) {
  Start();
  ClaudeTurn();
  ASSERT_EQ(app_->queue().Recent().at(0).event.input, "run the tests");
  // Privacy switched on (on another device) before the event went out: the next instance
  // pulls that preference at start and posts the event blank.
  app_->Shutdown(ctx_);
  app_.reset();
  service_.Script("GET", "/v1/me",
                  cloud::FakeService::Answer::JSON(
                      200, {{"user", {{"id", owner_}}},
                            {"preferences", {{"completed", true}, {"privacy_mode", true}}}}));
  auto app = App::NewApp({clock_, credentials_, nullptr});
  ASSERT_TRUE(app);
  app_ = std::move(*app);
  app_->Startup(ctx_);
  ASSERT_EQ(app_->queue().Recent().at(0).event.input, "run the tests") << "the queued copy keeps its texts";
  clock_->Advance(3s);
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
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
  EXPECT_TRUE(app_->LastSeen("claude")) << "the hook still counts as seen";
  ASSERT_TRUE(Hook("opencode", {{"hook_event_name", "Stop"}}));
  EXPECT_FALSE(app_->LastSeen("opencode")) << "a disabled agent leaves no trace";
  EXPECT_FALSE(app_->handleHook("claude", "[]")) << "a malformed payload is refused";
}

TEST_F(AppTest, RetriesOnlyWhatMaySucceedLater) {
  Start();
  struct Case {
    int status;
    bool kept;
  } cases[] = {{422, false}, {429, true}, {503, true}, {400, false}};
  for (const auto& c : cases) {
    service_.Script("POST", "/v1/events", cloud::FakeService::Answer::Error(c.status, "x", "服务拒绝"));
    ClaudeTurn("reply " + std::to_string(c.status));
    ASSERT_EQ(app_->queue().Count(), 1u);
    clock_->Advance(3s);
    EXPECT_EQ(app_->queue().Count(), c.kept ? 1u : 0u) << c.status;
    EXPECT_NE(app_->LastError(), "") << c.status;
    ASSERT_TRUE(app_->queue().Clear());
  }
  ClaudeTurn("fine");
  clock_->Advance(3s);
  EXPECT_EQ(app_->LastError(), "") << "a delivery clears the last error";
}

TEST_F(AppTest, DropsStaleEventsWithoutPosting) {
  Start();
  ASSERT_TRUE(Hook("claude", {{"hook_event_name", "UserPromptSubmit"}, {"prompt", "wait for me"}}));
  ASSERT_TRUE(Hook("claude", {{"hook_event_name", "Notification"}, {"notification_type", "permission_prompt"},
                              {"tool_name", "Bash"}}));
  ASSERT_EQ(app_->queue().Count(), 1u);
  // The service stays away longer than a wait is worth mailing (15 minutes).
  service_.AnswerAll(cloud::FakeService::Answer::Error(503, "down", "维护中"));
  clock_->Advance(3s);
  ASSERT_EQ(app_->queue().Count(), 1u);
  clock_->Advance(16min);
  service_.AnswerAll(std::nullopt);
  const size_t tries = service_.Count("POST", "/v1/events");
  clock_->Advance(3s);
  EXPECT_EQ(app_->queue().Count(), 0u);
  EXPECT_EQ(service_.Count("POST", "/v1/events"), tries) << "a stale event is dropped unposted";
  EXPECT_TRUE(Posted().empty());
}

TEST_F(AppTest, HeldBackCodexStopWaitsForTheTranscript) {
  Start();
  testing::ScopedEnv codex_home("CODEX_HOME", home_ / "codex");
  const std::string session = "0199a1b2-c3d4-7e5f-8091-a2b3c4d5e6f7";
  auto hook = [&](json h) {
    h["session_id"] = session;
    h["turn_id"] = "turn-1";
    return Hook("codex", h);
  };
  ASSERT_TRUE(hook({{"hook_event_name", "UserPromptSubmit"}, {"prompt", "refactor the parser"}}));
  ASSERT_TRUE(hook({{"hook_event_name", "Stop"}, {"last_assistant_message", ""}}));
  EXPECT_EQ(app_->queue().Count(), 0u) << "held back, answered at once";

  clock_->Advance(700ms);  // three attempts find no transcript yet
  const std::string dir = home_ / "codex/sessions/2026/12/15";
  std::filesystem::create_directories(dir);
  testing::WriteAll(dir + "/rollout-2026-12-15T04-00-00-" + session + ".jsonl",
                    R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"refactor the parser"}]}})" "\n"
                    R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Parser refactored."}]}})" "\n");
  clock_->Advance(1s);
  ASSERT_EQ(app_->queue().Count(), 1u);
  auto items = app_->queue().Recent();
  EXPECT_EQ(items[0].event.output, "Parser refactored.");
  EXPECT_EQ(items[0].event.task_id, "turn-1");
  const std::string trace = testing::ReadAll(home_ / ".quillmark/run/hook-debug.jsonl");
  EXPECT_NE(trace.find("\"stage\":\"fallback-final\""), std::string::npos);
  EXPECT_NE(trace.find("\"stage\":\"enqueue\""), std::string::npos);
  EXPECT_EQ(trace.find("Parser refactored"), std::string::npos) << "the trace never holds text";
}

TEST_F(AppTest, HarnessWaitsAreMailedOnlyWhenLeftOpen) {
  Start();
  auto msg = [&](json m) {
    m["protocol"] = "quillmark-dsh-v1";
    m["session_id"] = "h1";
    m["project"] = "shop";
    return app_->handleHook("deepseek", m.dump());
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
  app_->Show();
  EXPECT_EQ(ctx_.shows, 0);
  app_->Startup(ctx_);
  EXPECT_EQ(ctx_.shows, 1);
  app_->Quit();
  EXPECT_EQ(ctx_.quits, 1);
  EXPECT_EQ(app_->InitialLanguage(), "");
}


TEST_F(AppTest, CodexHooksReinstalledAtStartAndHomeRemembered) {
  testing::ScopedEnv codex_home("CODEX_HOME", "");
  Start();
  const std::string hooks = testing::ReadAll(home_ / ".codex/hooks.json");
  EXPECT_NE(hooks.find("quillmark-hook-codex"), std::string::npos) << hooks;
  EXPECT_EQ(app_->Config().codex_homes, std::vector<std::string>{home_ / ".codex"});
  EXPECT_EQ(app_->LastError(), "");
}

TEST_F(AppTest, CodexOriginRecording) {
  Start();
  const std::string id = "0123456789abcdef01234567";
  auto payload = [](json origin) {
    return json{{"hook_event_name", "Stop"}, {"_quillmark_origin", origin}}.dump();
  };
  struct Case {
    const char* name;
    json origin;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"upper-case id", {{"runtime_id", "0123456789ABCDEF01234567"}, {"edition", "cli"}, {"cli", "/c"}, {"home", "/h"}}, true},
      {"22 digits", {{"runtime_id", id.substr(0, 22)}, {"edition", "cli"}, {"cli", "/c"}, {"home", "/h"}}, false},
      {"26 digits", {{"runtime_id", id + "ab"}, {"edition", "cli"}, {"cli", "/c"}, {"home", "/h"}}, false},
      {"web edition", {{"runtime_id", id}, {"edition", "web"}, {"cli", "/c"}, {"home", "/h"}}, false},
      {"relative home", {{"runtime_id", id}, {"edition", "cli"}, {"cli", "/c"}, {"home", "h"}}, false},
      {"not an object", "x", false},
      {"wrong member type", {{"runtime_id", 5}, {"edition", "cli"}, {"cli", "/c"}, {"home", "/h"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->recordCodexOrigin(payload(c.origin));
    EXPECT_EQ(app_->CodexRuntimesSeen().size(), c.recorded ? 1u : 0u);
    app_->recordCodexOrigin("{}");
    if (c.recorded) ASSERT_TRUE(app_->setCodexHomes(home_ / "none/hooks.json", false));
  }

  // Sixteen runtimes fill the map; a seventeenth waits until one is a day old.
  auto idFor = [](int i) {
    char buf[25];
    snprintf(buf, sizeof buf, "%024x", i);
    return std::string(buf);
  };
  for (int i = 0; i < 16; ++i) {
    app_->recordCodexOrigin(payload({{"runtime_id", idFor(i)}, {"edition", "cli"}, {"cli", "/c"}, {"home", "/h"}}));
    clock_->Advance(1h);
  }
  const json seventeenth = {{"runtime_id", idFor(16)}, {"edition", "cli"}, {"cli", "/c"}, {"home", "/h"}};
  app_->recordCodexOrigin(payload(seventeenth));
  EXPECT_EQ(app_->CodexRuntimesSeen().size(), 16u);
  EXPECT_FALSE(app_->CodexRuntimesSeen().contains(idFor(16)));
  clock_->Advance(9h);  // the first is now older than a day
  app_->recordCodexOrigin(payload(seventeenth));
  EXPECT_TRUE(app_->CodexRuntimesSeen().contains(idFor(16)));
  EXPECT_FALSE(app_->CodexRuntimesSeen().contains(idFor(0)));

  // A relayed Codex hook goes through the same recording.
  clock_->Advance(25h);
  ASSERT_TRUE(Hook("codex", {{"hook_event_name", "SessionStart"},
                             {"_quillmark_origin", {{"runtime_id", idFor(99)}, {"edition", "cli"}, {"cli", "/c"}, {"home", "/h"}}}}));
  EXPECT_TRUE(app_->CodexRuntimesSeen().contains(idFor(99)));
}

TEST_F(AppTest, DisablingCodexWithABrokenHomeKeepsItForLater) {
  testing::ScopedEnv codex_home("CODEX_HOME", "");
  Start();
  const std::string other = home_ / "other-codex";
  std::filesystem::create_directories(other);
  ASSERT_TRUE(app_->rememberCodexHome(other));
  ASSERT_TRUE(app_->setCodexHomes(other + "/hooks.json", true));
  ASSERT_EQ(app_->Config().codex_homes.size(), 2u);
  // A hooks.json that cannot be read (here a folder; for users, permissions).
  std::filesystem::create_directories(other + "/hooks.json");
  Status st = app_->disableCodex(home_ / ".codex/hooks.json");
  std::filesystem::remove(other + "/hooks.json");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Codex 监听已停用，部分配置未能清理，请检查文件权限。");
  EXPECT_FALSE(app_->Config().enabled["codex"]);
  EXPECT_EQ(app_->Config().codex_homes.size(), 2u);
  EXPECT_EQ(testing::ReadAll(home_ / ".codex/hooks.json").find("quillmark-hook-codex"), std::string::npos);

  ASSERT_TRUE(app_->disableCodex(home_ / ".codex/hooks.json"));
  EXPECT_TRUE(app_->Config().codex_homes.empty());
}

}  // namespace
}  // namespace quillmark::app
