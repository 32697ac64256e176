// A whole instance in one process for tests: real settings, outbox, normaliser and
// HTTP, a fake clock, an in-memory keyring and the fake notification service.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/recording_context.h"
#include "delivery/fake_service.h"
#include "platform/memory_credential_store.h"
#include "testing/fake_clock.h"
#include "testing/test_env.h"

namespace quillmark::app {

struct Options {
  bool signed_in = true;
  bool privacy = false;
  std::vector<std::string> enabled = {"claude", "codex", "deepseek"};
  bool window = true;
  bool hide_secrets = true;  // as stored in settings.json
  std::vector<std::string> codex_homes;
};

class AppTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void Start(Options o = {}) {
    const std::string device = "0123456789abcdef0123456789abcdef";
    json cfg = {{"api_url", service_.url()}, {"device_uid", device}, {"enabled", json::object()}};
    for (const auto& a : o.enabled) cfg["enabled"][a] = true;
    cfg["preferences"] = {{"privacy_mode", o.privacy}};
    if (!o.hide_secrets) cfg["hide_secrets"] = false;
    if (!o.codex_homes.empty()) cfg["codex_homes"] = o.codex_homes;
    if (o.signed_in) {
      auto session = service_.SignIn("dev@example.com", device);
      owner_ = session.user_id;
      cfg["owner_id"] = owner_;
      delivery::Tokens t{session.access_token, session.refresh_token, session.expires_at,
                         session.device_id};
      ASSERT_TRUE(credentials_->Write("Quillmark", service_.url() + "/" + device,
                                      delivery::EncodeTokens(t)));
    }
    std::filesystem::create_directories(home_ / ".config/Quillmark");
    testing::WriteAll(home_ / ".config/Quillmark/settings.json", cfg.dump());
    auto app = App::NewApp({clock_, credentials_, nullptr, codex_, update_, relay_});
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    if (o.window) app_->Startup(ctx_);
  }
  void TearDown() override {
    if (app_) app_->Shutdown(ctx_);
  }
  // A clean stop and a new start on the same files.
  void Restart() {
    app_->Shutdown(ctx_);
    app_.reset();
    auto app = App::NewApp({clock_, credentials_, nullptr, codex_, update_, relay_});
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    app_->Startup(ctx_);
  }

  Status Hook(const std::string& agent, json payload) {
    if (!payload.contains("session_id")) payload["session_id"] = "s1";
    if (!payload.contains("cwd")) payload["cwd"] = "/home/dev/src/shop";
    return app_->intake().Handle(agent, payload.dump());
  }
  // One whole turn of Claude Code.
  void ClaudeTurn(const std::string& reply = "All tests pass.") {
    ASSERT_TRUE(Hook("claude", {{"hook_event_name", "SessionStart"}, {"source", "startup"}}));
    ASSERT_TRUE(
        Hook("claude", {{"hook_event_name", "UserPromptSubmit"}, {"prompt", "run the tests"}}));
    clock_->Advance(std::chrono::seconds(2));
    ASSERT_TRUE(Hook("claude", {{"hook_event_name", "Stop"},
                                {"last_assistant_message", reply},
                                {"stop_hook_active", false}}));
  }
  std::vector<json> Posted() { return service_.Events(owner_); }

  CodexOps codex_;    // unset members: the real Codex functions
  UpdateOps update_;  // unset members: this build's
  std::string relay_;  // the executable hooks run; empty: "quillmark" beside this one
  testing::TempDir home_;
  testing::ScopedHome env_home_{home_.path()};
  testing::ScopedConfigHome env_config_{home_ / ".config"};
  testing::ScopedEnv env_dev_{"QUILLMARK_DEV", "1"};
  // The system's locale is the last say on the language: the tests' own is neither.
  testing::ScopedEnv env_lc_all_{"LC_ALL", ""};
  testing::ScopedEnv env_lc_messages_{"LC_MESSAGES", ""};
  testing::ScopedEnv env_lang_{"LANG", "C.UTF-8"};
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>(Now());
  std::shared_ptr<platform::MemoryCredentialStore> credentials_ =
      std::make_shared<platform::MemoryCredentialStore>();
  delivery::FakeService service_;
  RecordingContext ctx_;
  std::unique_ptr<App> app_;
  std::string owner_;
};

}  // namespace quillmark::app
