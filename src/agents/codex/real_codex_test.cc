// Our own Codex hook entries, installed, reviewed and trusted by the real Codex.
#include <filesystem>

#include <gtest/gtest.h>

#include "agents/codex/hooks_file.h"
#include "codex/consent.h"
#include "codex/inspect.h"
#include "platform/env.h"
#include "testing/test_env.h"

namespace quillmark::agents {
namespace {

// The real Codex, driven through our own Codex client.
using namespace quillmark::codex;

using namespace std::chrono_literals;

// The real Codex, pinned in tests/agents.
std::string RealCodex(const std::string& modules) {
  // Tries two layouts below each directory in vendor and returns the first regular file found, or
  // an empty string.
  const std::filesystem::path vendor = modules + "/@openai/codex-linux-x64/vendor";
  // With an error code, a missing vendor directory gives an empty loop instead of an exception,
  // and the caller can report it.
  std::error_code ec;
  for (const auto& triple : std::filesystem::directory_iterator(vendor, ec)) {
    for (const char* rel : {"bin/codex", "codex/codex"}) {
      if (std::filesystem::is_regular_file(triple.path() / rel)) return triple.path() / rel;
    }
  }
  return "";
}

TEST(RealCodex, TrustsInstalledHooksAndNoticesAnEdit) {
  auto modules = platform::Getenv("QUILLMARK_TEST_AGENTS");
  if (!modules) GTEST_SKIP() << "QUILLMARK_TEST_AGENTS is not set (scripts/install-agents)";
  const std::string codex = RealCodex(*modules);
  ASSERT_FALSE(codex.empty()) << "no native codex under " << *modules;

  // Offline: no proxy reaches anything, and the plugin sync (the one thing the server
  // fetches at start) is switched off.
  testing::ScopedEnv https("HTTPS_PROXY", "http://127.0.0.1:9");
  testing::ScopedEnv http("HTTP_PROXY", "http://127.0.0.1:9");
  testing::ScopedEnv all("ALL_PROXY", "http://127.0.0.1:9");
  testing::ScopedEnv no_proxy("NO_PROXY", "");
  testing::TempDir dir;
  const std::string exe = "/opt/quillmark/quillmark";
  const std::string command = CodexHookCommand(exe);
  struct Home {
    std::string home, codex_home, hooks_path;
  };
  auto make_home = [&](const std::string& name) {
    Home h{dir / name, dir / name + "/.codex", dir / name + "/.codex/hooks.json"};
    std::filesystem::create_directories(h.codex_home);
    testing::WriteAll(h.codex_home + "/config.toml", "[features]\nplugins = false\n");
    EXPECT_TRUE(InstallCodexHooks(h.hooks_path, exe));
    return h;
  };
  const auto deadline = [] { return Deadline::After(60s); };

  {
    Home h = make_home("trusting");
    testing::ScopedEnv home_env("HOME", h.home);
    auto before = Inspect(deadline(), codex, h.home, h.hooks_path, command);
    EXPECT_EQ(before.state, kStateNeedsReview) << before.detail;
    EXPECT_EQ(before.hooks.size(), 5u);

    auto consent = PrepareConsent(deadline(), codex, h.home, h.hooks_path, command);
    ASSERT_TRUE(consent) << consent.error().message();
    EXPECT_EQ((*consent)->config_path, h.codex_home + "/config.toml");
    ASSERT_EQ((*consent)->hooks.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ((*consent)->hooks[i].event, RequiredEvents()[i]);
      EXPECT_EQ((*consent)->hooks[i].trust, "untrusted");
    }

    auto st = ConfirmConsent(deadline(), consent->get());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->state, kStateReady);
    EXPECT_EQ(st->detail, kDetailConfirmed);

    auto after = Inspect(deadline(), codex, h.home, h.hooks_path, command);
    EXPECT_EQ(after.state, kStateReady) << after.detail;
    EXPECT_NE(testing::ReadAll(h.codex_home + "/config.toml").find("[hooks.state."),
              std::string::npos);
  }
  {
    Home h = make_home("edited");
    testing::ScopedEnv home_env("HOME", h.home);
    auto consent = PrepareConsent(deadline(), codex, h.home, h.hooks_path, command);
    ASSERT_TRUE(consent) << consent.error().message();
    const std::string config = h.codex_home + "/config.toml";
    testing::WriteAll(config, "check_for_update_on_startup = false\n" + testing::ReadAll(config));
    auto st = ConfirmConsent(deadline(), consent->get());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kConsentChanged);
    auto after = Inspect(deadline(), codex, h.home, h.hooks_path, command);
    EXPECT_EQ(after.state, kStateNeedsReview) << after.detail;
  }
}

}  // namespace
}  // namespace quillmark::agents
