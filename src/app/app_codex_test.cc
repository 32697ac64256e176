// The instance and Codex: its hooks installed in the homes found and remembered, the origin
// of its hooks, the Codex manager's scans and repairs.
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
// CODEX_HOME is emptied before Start, so a value in the developer's own environment cannot decide
// which home is used. The start then has to fall back on .codex under the test home, put the hooks
// into its hooks.json and save that one home in the configuration.
TEST_F(AppTest, CodexHooksReinstalledAtStartAndHomeRemembered) {
  testing::ScopedEnv codex_home("CODEX_HOME", "");
  Start();
  const std::string hooks = testing::ReadAll(home_ / ".codex/hooks.json");
  EXPECT_NE(hooks.find("quillmark-hook-codex"), std::string::npos) << hooks;
  EXPECT_EQ(app_->Config().codex_homes, std::vector<std::string>{home_ / ".codex"});
  EXPECT_EQ(app_->LastError(), "");
}

// Hooks are first installed with the path of an earlier executable, then the instance starts with
// relay_ at another path. The start has to rewrite the entries of the agents that still have
// hooks, and leave alone both foreign hooks and agents without any.
TEST_F(AppTest, AStartFromAnotherPathPointsTheHooksAtIt) {
  const std::string moved_from = home_ / "src/quillmark/build/quillmark";
  relay_ = home_ / "usr/bin/quillmark";
  std::filesystem::create_directories(home_ / ".claude");
  const std::string own = "notify-send done";
  // The user's own Stop hook is in the file before Install runs, so it has to survive two
  // rewrites: the install with the old path and the repointing at start.
  testing::WriteAll(
      home_ / ".claude/settings.json",
      json{{"hooks", {{"Stop", {{{"hooks", {{{"type", "command"}, {"command", own}}}}}}}}}}.dump());
  const std::vector<std::string> moved = {"claude", "opencode"};
  for (const auto& id : moved) {
    auto path = agents::ConfigPath(home_.path(), id);
    ASSERT_TRUE(path);
    ASSERT_TRUE(agents::Install(*path, moved_from, id, true));
  }
  // Connected, but the user took the hooks out since: a start does not put them back.
  Start({.enabled = {"claude", "opencode", "droid"}});
  EXPECT_EQ(app_->LastError(), "");
  for (const auto& id : moved) {
    auto path = agents::ConfigPath(home_.path(), id);
    // The path is dereferenced unchecked because the loop above has already asserted it for the
    // same ids.
    auto state = agents::CheckHooks(*path, relay_, id);
    ASSERT_TRUE(state) << id;
    EXPECT_EQ(*state, agents::HookState::kExact) << id;
  }
  const std::string claude = testing::ReadAll(home_ / ".claude/settings.json");
  // kExact speaks for the hooks with the new path. This search adds that no entry with the old
  // path stayed beside them, which would run the hook twice.
  EXPECT_EQ(claude.find(moved_from), std::string::npos) << claude;
  EXPECT_NE(claude.find(own), std::string::npos) << claude;
  auto droid = agents::CheckHooks(*agents::ConfigPath(home_.path(), "droid"), relay_, "droid");
  ASSERT_TRUE(droid);
  EXPECT_EQ(*droid, agents::HookState::kMissing);
}

// RecordOrigin takes a whole hook payload and reads the origin from its _quillmark_origin member.
// The test goes through what counts as a valid origin, then the limit on remembered runtimes, then
// the way in through a real hook.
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
  // Apart from "not an object", each refused row spoils a single member of an otherwise valid
  // origin, so a failure points at one check. A runtime id has 24 hex digits; the rows with 22 and
  // 26 sit on either side of that.
  const std::vector<Case> cases = {
      {"upper-case id",
       {{"runtime_id", "0123456789ABCDEF01234567"},
        {"edition", "cli"},
        {"cli", "/c"},
        {"home", "/h"}},
       true},
      {"22 digits",
       {{"runtime_id", id.substr(0, 22)}, {"edition", "cli"}, {"cli", "/c"}, {"home", "/h"}},
       false},
      {"26 digits",
       {{"runtime_id", id + "ab"}, {"edition", "cli"}, {"cli", "/c"}, {"home", "/h"}},
       false},
      {"web edition",
       {{"runtime_id", id}, {"edition", "web"}, {"cli", "/c"}, {"home", "/h"}},
       false},
      {"relative home",
       {{"runtime_id", id}, {"edition", "cli"}, {"cli", "/c"}, {"home", "h"}},
       false},
      {"not an object", "x", false},
      {"wrong member type",
       {{"runtime_id", 5}, {"edition", "cli"}, {"cli", "/c"}, {"home", "/h"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->codex().RecordOrigin(payload(c.origin));
    EXPECT_EQ(app_->codex().RuntimesSeen().size(), c.recorded ? 1u : 0u);
    // A payload without an origin must add nothing. After a refused row, the next row's expected
    // count of 0 would show it if it did.
    app_->codex().RecordOrigin("{}");
    if (c.recorded) {
      // SetHomes forgets the runtimes seen. Without it the entry of the accepted first row would
      // remain and the counts of 0 in the later rows would fail.
      ASSERT_TRUE(app_->codex().SetHomes(home_ / "none/hooks.json", false));
    }
  }

  // Sixteen runtimes fill the map; a seventeenth waits until one is a day old.
  auto idFor = [](int i) {
    // 24 digits and the terminating NUL. The number is padded with zeros, so 16 becomes 22 zeros
    // followed by "10".
    char buf[25];
    snprintf(buf, sizeof buf, "%024x", i);
    return std::string(buf);
  };
  for (int i = 0; i < 16; ++i) {
    app_->codex().RecordOrigin(
        payload({{"runtime_id", idFor(i)}, {"edition", "cli"}, {"cli", "/c"}, {"home", "/h"}}));
    // Runtime i is recorded at hour i, so the ages differ by an hour each and the clock stands at
    // hour 16 after the loop.
    clock_->Advance(1h);
  }
  const json seventeenth = {
      {"runtime_id", idFor(16)}, {"edition", "cli"}, {"cli", "/c"}, {"home", "/h"}};
  app_->codex().RecordOrigin(payload(seventeenth));
  EXPECT_EQ(app_->codex().RuntimesSeen().size(), 16u);
  EXPECT_FALSE(app_->codex().RuntimesSeen().contains(idFor(16)));
  // The clock moves from hour 16 to 25: runtime 0 is now 25 hours old and runtime 1 exactly 24.
  clock_->Advance(9h);  // the first is now older than a day
  app_->codex().RecordOrigin(payload(seventeenth));
  EXPECT_TRUE(app_->codex().RuntimesSeen().contains(idFor(16)));
  EXPECT_FALSE(app_->codex().RuntimesSeen().contains(idFor(0)));

  // A relayed Codex hook goes through the same recording.
  clock_->Advance(25h);
  // The 25 hours that just passed make every earlier entry older than a day, so a full map cannot
  // be the reason if this runtime is missing.
  ASSERT_TRUE(Hook(
      "codex", {{"hook_event_name", "SessionStart"},
                {"_quillmark_origin",
                 {{"runtime_id", idFor(99)}, {"edition", "cli"}, {"cli", "/c"}, {"home", "/h"}}}}));
  EXPECT_TRUE(app_->codex().RuntimesSeen().contains(idFor(99)));
}

// Disabling is not all or nothing: Codex is switched off and the readable home is cleaned even
// though the call returns an error. The homes stay in the list so that a second call can finish
// the work.
TEST_F(AppTest, DisablingCodexWithABrokenHomeKeepsItForLater) {
  testing::ScopedEnv codex_home("CODEX_HOME", "");
  Start();
  const std::string other = home_ / "other-codex";
  std::filesystem::create_directories(other);
  ASSERT_TRUE(app_->codex().RememberHome(other));
  ASSERT_TRUE(app_->codex().SetHomes(other + "/hooks.json", true));
  ASSERT_EQ(app_->Config().codex_homes.size(), 2u);
  // A hooks.json that cannot be read (here a folder; for users, permissions).
  std::filesystem::create_directories(other + "/hooks.json");
  Status st = app_->codex().Disable(home_ / ".codex/hooks.json");
  // The obstacle goes away at once, so the second Disable below finds nothing in its way. remove
  // also deletes a folder, provided it is empty.
  std::filesystem::remove(other + "/hooks.json");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Codex 监听已停用，部分配置未能清理，请检查文件权限。");
  EXPECT_FALSE(app_->Config().enabled["codex"]);
  // Both homes are kept, including the one already cleaned; the list is emptied only by a Disable
  // that succeeds.
  EXPECT_EQ(app_->Config().codex_homes.size(), 2u);
  EXPECT_EQ(testing::ReadAll(home_ / ".codex/hooks.json").find("quillmark-hook-codex"),
            std::string::npos);

  // Codex is already off here, yet the call must still do the remaining cleaning instead of
  // returning early with the list untouched.
  ASSERT_TRUE(app_->codex().Disable(home_ / ".codex/hooks.json"));
  EXPECT_TRUE(app_->Config().codex_homes.empty());
}

// Codex runtimes and configuration servers played by the test.
class CodexManagerTest : public AppTest {
 protected:
  // The fakes are in place before a test body runs, and each test calls Start itself after setting
  // runtimes_ and states_.
  void SetUp() override {
    codex_.discover = [this] {
      // Callers on several threads can reach discover and inspect, so the lock covers the counters
      // and the tables they read.
      std::lock_guard lock(m_);
      ++discovers_;
      return runtimes_;
    };
    codex_.inspect = [this](const codex::Deadline&, const std::string& cli, const std::string&,
                            const std::string& hooks_path, const std::string& command) {
      std::lock_guard lock(m_);
      ++inspections_;
      codex::Status s;
      s.cli = cli;
      s.command = command;
      // A path that is not listed counts as ready, so tests name only the homes that differ.
      s.state = states_.contains(hooks_path) ? states_[hooks_path] : "ready";
      // The file is read at each inspection, so the answer for one home changes from needs_setup
      // to needs_review as soon as the manager has installed the hooks.
      if (s.state == "needs_setup" &&
          testing::ReadAll(hooks_path).find("quillmark-hook-codex") != std::string::npos) {
        s.state = "needs_review";  // the hooks are there now, not yet trusted
      }
      return s;
    };
    codex_.prepare = [this](const codex::Deadline&, const std::string& cli, const std::string&,
                            const std::string& hooks_path,
                            const std::string& command) -> Result<std::shared_ptr<codex::Consent>> {
      auto c = std::make_shared<codex::Consent>();
      // The token is one letter 64 times: the first preparation gives all "a", the second all "b".
      // Tokens repeat from the seventh on, so a test must not compare more than six.
      c->token = std::string(64, static_cast<char>('a' + prepared_++ % 6));
      c->cli = cli;
      c->command = command;
      c->config_path = platform::JoinPath(platform::DirName(hooks_path), "config.toml");
      return c;
    };
    codex_.confirm = [this](const codex::Deadline&, codex::Consent* c) -> Result<codex::Status> {
      // Only tokens that reach this call are noted; an empty list therefore proves that the
      // manager refused before asking Codex.
      confirmed_.push_back(c->token);
      codex::Status s;
      s.state = "ready";
      return s;
    };
  }
  codex::Runtime Runtime(const std::string& id, const std::string& home) {
    // The id is part of the CLI path, so two runtimes never share an executable.
    return {id, "cli", "/usr/bin/codex-" + id, home};
  }

  std::mutex m_;
  std::vector<codex::Runtime> runtimes_;
  std::map<std::string, std::string> states_;  // hooks path → state word
  int discovers_ = 0, inspections_ = 0, prepared_ = 0;
  std::vector<std::string> confirmed_;
};

TEST_F(CodexManagerTest, OneScanForConcurrentCallersThenTheCache) {
  testing::ScopedEnv codex_home("CODEX_HOME", home_ / ".codex");
  runtimes_ = {Runtime("aaaaaaaaaaaaaaaaaaaaaaaa", home_ / ".codex")};
  Start();
  std::vector<codex::Status> got(4);
  {
    // The inner block matters: the threads are joined when the vector is destroyed at its end, so
    // got and discovers_ are read only after all four callers are done. Each thread writes its own
    // element.
    std::vector<std::jthread> callers;
    for (auto& g : got) callers.emplace_back([&] { g = app_->CodexConnection(); });
  }
  // The count runs from before Start, so the start and the four callers together may cause just
  // one scan.
  EXPECT_EQ(discovers_, 1);
  for (const auto& g : got) EXPECT_EQ(g.state, "ready");
  EXPECT_EQ(got[0].runtime_id, "aaaaaaaaaaaaaaaaaaaaaaaa");
  app_->CodexConnection();
  EXPECT_EQ(discovers_, 1) << "answered from the cache";
  // The explicit check goes past the cache and scans again.
  app_->CheckCodexConnection();
  EXPECT_EQ(discovers_, 2);
  EXPECT_EQ(app_->CodexRuntimeConnection("nope").detail, "该版本已变化，请关闭后重新选择。");
}

TEST_F(CodexManagerTest, NewHomesAreAdoptedAndSetUp) {
  testing::ScopedEnv codex_home("CODEX_HOME", home_ / ".codex");
  const std::string fresh = home_ / "fresh-codex", broken = home_ / "broken-codex";
  std::filesystem::create_directories(fresh);
  std::filesystem::create_directories(broken);
  runtimes_ = {Runtime("aaaaaaaaaaaaaaaaaaaaaaaa", fresh),
               Runtime("bbbbbbbbbbbbbbbbbbbbbbbb", broken)};
  // The fresh home is first reported as needs_setup, which makes the manager adopt it and install.
  // The unknown state gives no such ground, so the other home is left as it is.
  states_[fresh + "/hooks.json"] = "needs_setup";
  states_[broken + "/hooks.json"] = "unknown";
  Start();
  auto s = app_->CodexConnection();
  ASSERT_EQ(s.runtimes.size(), 2u);
  EXPECT_EQ(s.runtimes[0].state, "needs_review") << "installed and asked again in the same scan";
  EXPECT_NE(testing::ReadAll(fresh + "/hooks.json").find("quillmark-hook-codex"),
            std::string::npos);
  EXPECT_EQ(s.runtimes[1].state, "unknown");
  const auto homes = app_->Config().codex_homes;
  EXPECT_NE(std::find(homes.begin(), homes.end(), fresh), homes.end());
  EXPECT_EQ(std::find(homes.begin(), homes.end(), broken), homes.end()) << "not adopted";
  // With one runtime at needs_review and one at unknown, the summary takes the state the user can
  // act on.
  EXPECT_EQ(s.state, "needs_review");
}

TEST_F(CodexManagerTest, CodexOffInspectsNothing) {
  runtimes_ = {Runtime("aaaaaaaaaaaaaaaaaaaaaaaa", home_ / ".codex")};
  Start({.enabled = {"claude"}});
  auto s = app_->CodexConnection();
  // Discovery still runs and the runtime is listed below, but Codex is not asked about it while
  // the agent is off.
  EXPECT_EQ(inspections_, 0);
  EXPECT_EQ(s.runtimes[0].state, "not_configured");
  EXPECT_EQ(app_->PrepareCodexConsent().error().message(), "请先登录并完成 Codex 自动配置。");
  EXPECT_EQ(app_->OpenCodexReview().error().message(), "请先在 Quillmark 中连接 Codex");
}

// At most one consent is pending. A new preparation replaces it, a confirmation attempt consumes
// it whether or not the token fits, and a cancel with a foreign token leaves it alone.
TEST_F(CodexManagerTest, OnlyTheLastTokenConfirms) {
  const std::string id = "aaaaaaaaaaaaaaaaaaaaaaaa";
  runtimes_ = {Runtime(id, home_ / ".codex")};
  Start();
  auto first = app_->PrepareCodexRuntimeConsent(id);
  ASSERT_TRUE(first) << first.error().message();
  auto second = app_->PrepareCodexRuntimeConsent(id);
  ASSERT_TRUE(second);
  app_->CancelCodexConsent((*first)->token);  // a wrong token leaves the pending one
  auto stale = app_->ConfirmCodexConsent((*first)->token);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "本次确认已过期或已使用，请重新查看授权内容。");
  EXPECT_FALSE(app_->ConfirmCodexConsent((*second)->token)) << "the attempt used it up";
  EXPECT_TRUE(confirmed_.empty());

  auto third = app_->PrepareCodexRuntimeConsent(id);
  ASSERT_TRUE(third);
  // The runtime is marked as seen first; otherwise the check after the confirmation, that it is no
  // longer seen, would hold without proving anything.
  app_->codex().RecordOrigin(
      json{{"_quillmark_origin",
            {{"runtime_id", id}, {"edition", "cli"}, {"cli", "/c"}, {"home", "/h"}}}}
          .dump());
  auto ok = app_->ConfirmCodexConsent((*third)->token);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->state, "ready");
  EXPECT_EQ(confirmed_, std::vector<std::string>{(*third)->token});
  EXPECT_FALSE(app_->codex().RuntimesSeen().contains(id)) << "seen again only after a new hook";

  // Codex updated between preparation and confirmation: a new runtime id.
  auto fourth = app_->PrepareCodexRuntimeConsent(id);
  ASSERT_TRUE(fourth);
  // The home stays the same and only the id changes, so the confirmation has to look at the
  // current runtimes and not just at the token.
  runtimes_ = {Runtime("cccccccccccccccccccccccc", home_ / ".codex")};
  EXPECT_EQ(app_->ConfirmCodexConsent((*fourth)->token).error().message(),
            "配置或回调已变化，请重新查看授权内容并确认。");
  EXPECT_EQ(app_->PrepareCodexRuntimeConsent(id).error().message(),
            "该 Codex 版本已变化或不再存在，请等待重新检测。");
}

// The test never creates the other folder, so the hooks can be read there only if the app makes
// it. The repair is given just a runtime id and has to find the home from it.
TEST_F(CodexManagerTest, RepairRemembersTheHomeAndInstalls) {
  const std::string other = home_ / "other";
  runtimes_ = {Runtime("aaaaaaaaaaaaaaaaaaaaaaaa", other)};
  Start();
  ASSERT_TRUE(app_->RepairCodexRuntime("aaaaaaaaaaaaaaaaaaaaaaaa"));
  const auto homes = app_->Config().codex_homes;
  EXPECT_NE(std::find(homes.begin(), homes.end(), other), homes.end());
  EXPECT_NE(testing::ReadAll(other + "/hooks.json").find("quillmark-hook-codex"),
            std::string::npos);
}

TEST_F(CodexManagerTest, WithoutWindow) {
  runtimes_ = {Runtime("aaaaaaaaaaaaaaaaaaaaaaaa", home_ / ".codex")};
  Start({.window = false});
  EXPECT_EQ(app_->CopyCodexReviewCommand().error().message(), "桌面窗口尚未就绪");
  // The repair is refused with the same message as a consent requested while Codex is off.
  EXPECT_EQ(app_->RepairCodexRuntime("aaaaaaaaaaaaaaaaaaaaaaaa").error().message(),
            "请先登录并完成 Codex 自动配置。");
}

}  // namespace
}  // namespace quillmark::app
