// The whole hook path on Windows, with real processes under Wine: the relay (quillmark.exe)
// starts the headless instance beside it, a Claude Code turn is relayed to it and delivered
// to the fake notification service with the session's tokens in the Credential Manager,
// and the command line reads the instance's state.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/client.h"
#include "delivery/fake_service.h"
#include "platform/credentials.h"
#include "platform/env.h"
#include "platform/process.h"
#include "protocol/runtime_file.h"
#include "relay/http_request.h"
#include "testing/test_env.h"

namespace quillmark {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// SetUp gives each test its settings file, a signed-in user on the fake service and stored tokens,
// but starts no process. A test calls StartInstance first, then Relay and Run. All three launch
// the same executable with Env(), so every process works in the one profile under home_.
class WindowsInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown still runs after a skip. Leaving here keeps account_ empty and instance_ unset, so
    // it then has nothing to stop or delete.
    if (platform::Getenv("QUILLMARK_KEYRING_TESTS") != "1") {
      GTEST_SKIP() << "needs the Wine prefix of scripts/wine-session";
    }
    json cfg = {
        {"api_url", service_.url()}, {"device_uid", device_}, {"enabled", {{"claude", true}}}};
    auto session = service_.SignIn("dev@example.com", device_);
    owner_ = session.user_id;
    cfg["owner_id"] = owner_;
    delivery::Tokens t{session.access_token, session.refresh_token, session.expires_at,
                       session.device_id};
    // Set before the write, so TearDown attempts the deletion even if the assertion below fails.
    // The credential is not a file in home_, so it needs its own removal.
    account_ = service_.url() + "/" + device_;
    ASSERT_TRUE(
        platform::SystemCredentialStore()->Write("Quillmark", account_, delivery::EncodeTokens(t)));
    std::filesystem::create_directories(home_ / "roaming/Quillmark");
    // This path must agree with the APPDATA value in Env(), which is home_/roaming.
    testing::WriteAll(home_ / "roaming/Quillmark/settings.json", cfg.dump());
  }

  void TearDown() override {
    if (instance_ && instance_->running()) {
      instance_->Terminate();
      // An empty result from Wait fails the expectation just as a nonzero exit code does.
      auto code = instance_->Wait(20s);
      EXPECT_TRUE(code && *code == 0) << "a stop ends the instance cleanly";
    }
    if (!account_.empty()) (void)platform::SystemCredentialStore()->Delete("Quillmark", account_);
  }

  // This process's environment with the profile and the roaming folder in home_.
  std::vector<std::string> Env() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      bool replaced = false;
      // The equals sign is part of each name, so HOME= does not also drop HOMEPATH=. Windows
      // variable names ignore case, hence the comparison that lets APPDATA= match an inherited
      // AppData= entry. Dropping the old entries leaves one value for each name after the
      // additions below.
      for (const char* name : {"HOME=", "USERPROFILE=", "APPDATA=", "QUILLMARK_DEV="}) {
        if (v.size() >= std::strlen(name) && _strnicmp(v.data(), name, std::strlen(name)) == 0) {
          replaced = true;
        }
      }
      if (!replaced) env.emplace_back(v);
    }
    env.push_back("HOME=" + home_.path());
    env.push_back("USERPROFILE=" + home_.path());
    env.push_back("APPDATA=" + (home_ / "roaming"));
    env.push_back("QUILLMARK_DEV=1");
    return env;
  }

  std::string RunDir() { return home_ / ".quillmark/run"; }

  // `quillmark.exe --headless`, which starts quillmark-headless.exe; ready once the
  // endpoint answers.
  void StartInstance() {
    auto child = platform::Child::Start({.argv = {QUILLMARK_EXE, "--headless"}, .env = Env()},
                                        home_ / "instance.log");
    ASSERT_TRUE(child) << child.error().message();
    // Stored before the wait, so TearDown can stop the process even when it never becomes ready.
    instance_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A readable endpoint file alone is not enough: only a 204 from /health ends the wait. A
      // missing file or a failed request just leads to another try after 100 ms.
      if (auto e = protocol::ReadEndpoint(RunDir())) {
        auto st = relay::Exchange(*e, "GET", "/health", "", 2s);
        if (st && *st == 204) return;
      }
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "instance did not start: " << testing::ReadAll(home_ / "instance.log");
  }

  // Takes the arguments without the program name. If the process can't be run, the test is marked
  // failed and the caller gets a default result, so it can go on reading fields.
  platform::ProcessResult Run(std::vector<std::string> args, const std::string& in = "") {
    args.insert(args.begin(), QUILLMARK_EXE);
    auto r = platform::RunProcess({.argv = args, .env = Env(), .stdin_data = in, .timeout = 60s});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : platform::ProcessResult{};
  }

  void Relay(json payload) {
    auto r = Run({"quillmark-hook-claude"}, payload.dump());
    EXPECT_EQ(r.exit_code, 0);
    // Joining the two streams checks with one comparison that both are empty.
    EXPECT_EQ(r.out + r.err, "") << "a hook's relay says nothing";
  }

  testing::TempDir home_;
  std::string device_ = "0123456789abcdef0123456789abcdef";
  std::string account_;
  delivery::FakeService service_;
  std::optional<platform::Child> instance_;
  std::string owner_;
};

TEST_F(WindowsInstanceTest, RelayedClaudeTurnIsDeliveredAndTheCommandLineSeesIt) {
  StartInstance();
  const json base = {{"session_id", "c1"},
                     {"cwd", "C:\\Users\\dev\\src\\shop"},
                     {"transcript_path", ""},
                     {"permission_mode", "default"}};
  // Merges the extra fields into a copy of base, so both hooks carry session c1 and the same cwd.
  auto with = [&](json extra) {
    json p = base;
    p.update(extra);
    return p;
  };
  // The order matters: the prompt sent here becomes the event's input, and the Stop hook after it
  // supplies the output.
  Relay(with({{"hook_event_name", "UserPromptSubmit"}, {"prompt", "run the tests"}}));
  Relay(with({{"hook_event_name", "Stop"},
              {"stop_hook_active", false},
              {"last_assistant_message", "All 12 tests pass."}}));

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The relay's exit does not mean the event has arrived, so the service is polled until one shows
  // up or the deadline passes.
  while (service_.Events(owner_).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  const auto events = service_.Events(owner_);
  // Two hooks must yield exactly one event. The check is fatal because events[0] would be out of
  // range on an empty list.
  ASSERT_EQ(events.size(), 1u) << testing::ReadAll(home_ / "instance.log");
  const json& e = events[0];
  EXPECT_EQ(e["event_type"], "completed");
  EXPECT_EQ(e["agent"], "claude");
  // The last component of the cwd, C:\Users\dev\src\shop.
  EXPECT_EQ(e["project"], "shop");
  EXPECT_EQ(e["session_id"], "c1");
  EXPECT_EQ(e["input"], "run the tests");
  EXPECT_EQ(e["output"], "All 12 tests pass.");

  auto status = Run({"status", "--json"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // With exceptions turned off, malformed output gives a discarded value, which the object check
  // below rejects while printing the raw text.
  json snapshot = json::parse(status.out, nullptr, false);
  ASSERT_TRUE(snapshot.is_object()) << status.out << status.err;
  EXPECT_EQ(snapshot["logged_in"], true);
  EXPECT_TRUE(snapshot["last_seen"].contains("claude")) << snapshot["last_seen"];
}

}  // namespace
}  // namespace quillmark
