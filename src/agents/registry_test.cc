/*
 * Runs the registry against real files in temporary folders, with the environment redirected where
 * agents look up their own paths. The first tests cover command lines and installing, including
 * the size limit and a lock held by a second process. Detect is then checked row by row, and the
 * CheckHooks tests install first and alter the result to move between states. Expected error texts
 * are compared word for word, so rewording a message means changing it here as well.
 */
#include "agents/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/file_lock.h"
#include "testing/test_env.h"

namespace quillmark::agents {
namespace {

using testing::ReadAll;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteAll;

const std::string kExe = "/opt/q/quillmark";

TEST(HooksCommand, ValidatesPathFirst) {
  // The last entry passes its length, 4, because a plain literal would be cut at the NUL and
  // become the harmless path "/a".
  for (const std::string& bad : std::vector<std::string>{"relative/q", "", "/a\"b", "/a`b", "/a$b", "/a%b", "/a!b", "/a\nb",
                          "/a\rb", std::string("/a\0b", 4)}) {
    // "deepseek" needs no command line and "nobody" is not an agent, yet both must give the path
    // error, which proves the path is checked before the agent.
    for (const char* agent : {"claude", "deepseek", "nobody"}) {
      auto r = Command(bad, agent);
      ASSERT_FALSE(r) << bad << " " << agent;
      EXPECT_EQ(r.error().message(),
                "install Quillmark at an absolute path without shell expansion characters");
    }
  }
  EXPECT_EQ(Command(kExe, "nobody").error().message(), "unsupported agent");
  // Success with an empty line, unlike the error for an unknown agent just above.
  EXPECT_EQ(*Command(kExe, "deepseek"), "");
  struct Row {
    const char* agent;
    const char* line;
  };
  for (const Row& r : std::vector<Row>{
           {"claude", "\"/opt/q/quillmark\" quillmark-hook-claude"},
           {"codex", "\"/opt/q/quillmark\" quillmark-hook-codex"},
           {"opencode", "\"/opt/q/quillmark\" quillmark-hook-opencode"},
           {"grok", "\"/opt/q/quillmark\" quillmark-hook-grok"},
       }) {
    EXPECT_EQ(*Command(kExe, r.agent), r.line);
  }
}

TEST(HooksInstall, DisablingMissingFileTouchesNothing) {
  TempDir dir;
  const std::string path = dir / "sub/settings.json";
  ASSERT_TRUE(Install(path, kExe, "claude", false));
  // Looks at the folder and not just the file, since an install that went too far would have
  // created it for the lock.
  EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
}

TEST(HooksInstall, ConnectAndDisconnectClaude) {
  TempDir dir;
  const std::string path = dir / "claude/settings.json";
  ASSERT_TRUE(Install(path, kExe, "claude", true));
  // The folder did not exist before, so these are the permissions Install gave it.
  EXPECT_EQ(std::filesystem::status(dir / "claude").permissions(), std::filesystem::perms(0700));
  EXPECT_TRUE(std::filesystem::exists(path + ".quillmark.lock"));
  EXPECT_NE(ReadAll(path).find("quillmark-hook-claude"), std::string::npos);
  ASSERT_TRUE(Install(path, kExe, "claude", false));
  // The file may remain after disconnecting; only the hook entry has to be gone.
  EXPECT_EQ(ReadAll(path).find("quillmark-hook-claude"), std::string::npos);
  EXPECT_EQ(Install(path, "q", "claude", true).error().message(),
            "install Quillmark at an absolute path without shell expansion characters");
  EXPECT_EQ(Install(path, kExe, "nobody", true).error().message(), "unsupported agent");
}

TEST(HooksInstall, SizeLimit) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  // Two bytes of JSON plus 2097150 spaces make exactly 2097152, the largest size accepted. One
  // more space, added below, must be refused and the file left as it was.
  std::string exact = "{}" + std::string(2097152 - 2, ' ');
  WriteAll(path, exact);
  ASSERT_TRUE(Install(path, kExe, "claude", true));
  // Written again in full because the successful install above has changed the file.
  WriteAll(path, exact + " ");
  EXPECT_EQ(Install(path, kExe, "claude", true).error().message(), "hook config exceeds 2 MB");
  EXPECT_EQ(ReadAll(path), exact + " ");
}

// The lock is taken in a forked child so that the contention is between two processes, as it would
// be between two running copies of the program.
TEST(HooksInstall, BusyWhileAnotherProcessHoldsTheLock) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  WriteAll(path, "{}");
  // The child reports through this pipe once it has tried the lock. Without that wait the parent
  // could call Install first and succeed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    auto lock = AcquireFileLock(path + ".quillmark.lock", std::chrono::seconds(1));
    (void)!write(ready[1], lock ? "y" : "n", 1);
    // Longer than the one second Install allows for the lock, so the child still holds it when
    // Install gives up.
    sleep(3);
    // Skips the exit handlers the child inherited from the test process.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(Install(path, kExe, "claude", true).error().message(), "hook config is busy");
  EXPECT_EQ(ReadAll(path), "{}");
  // Ends the child without waiting out its sleep; waitpid then reaps it.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

// HOME and the agents' own variables point away from the real account, and PATH names a folder
// that does not exist, so agents installed on the machine running the test do not show up.
TEST(HooksDetect, SevenRowsInOrder) {
  TempDir home;
  ScopedEnv h("HOME", home.path());
  ScopedEnv x("XDG_CONFIG_HOME", home / ".config");
  ScopedEnv p("PATH", home / "nothing");
  ScopedEnv c("CLAUDE_CONFIG_DIR", "");
  ScopedEnv cx("CODEX_HOME", "");
  ScopedEnv d("DSH_HOME", "");
  // Only the folders are made, with no settings files in them, so rows 1 and 5 are detected from a
  // folder alone.
  std::filesystem::create_directories(home / ".claude");
  std::filesystem::create_directories(home / ".factory");
  auto rows = Detect(home.path(), kExe);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"codex", "claude", "opencode", "zcode", "grok", "droid",
                                           "deepseek"}));
  EXPECT_FALSE(rows[0].detected);
  EXPECT_TRUE(rows[1].detected) << "the .claude folder counts for Claude Code";
  EXPECT_TRUE(rows[5].detected) << "Droid's own presence test";
  EXPECT_EQ(rows[1].config_path, home / ".claude/settings.json");
  EXPECT_EQ(rows[3].capabilities, std::vector<std::string>{"completed"});
  EXPECT_EQ(EncodeAgent(rows[4]),
            R"({"id":"grok","name":"Grok","detected":false,"installed":false,"config_path":")" +
                home / ".grok/hooks/quillmark.json" +
                R"(","capabilities":["completed","failed","permission_required"],"note":"适用于 xAI Grok Build；仅在权限界面实际等待时提醒。连接后重启会话。"})");

  // The empty home is fine because ConfigPath ignores it; the path comes from the HOME set above.
  ASSERT_TRUE(Install(*ConfigPath("", "claude"), kExe, "claude", true));
  EXPECT_TRUE(Detect("", "")[1].installed);

  // A relative DSH_HOME makes the path lookup fail for DeepSeek Harness. Its row must still be
  // there, with an empty path and installed false.
  ScopedEnv bad("DSH_HOME", "relative");
  rows = Detect("", "");
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[6].config_path, "");
  EXPECT_FALSE(rows[6].installed);
}

// The file an agent's check looks at, in each state a user or an agent update leaves.
TEST(CheckHooks, TellsExactChangedAndMissing) {
  for (const char* agent : {"claude", "codex", "opencode", "droid"}) {
    SCOPED_TRACE(agent);
    TempDir dir;
    // The agent's subfolder does not exist yet, so the first check also covers a missing folder.
    const std::string path = dir / (std::string(agent) + "/" + (std::string(agent) == "opencode" ? "quillmark.js" : "hooks.json"));
    auto state = [&](const std::string& exe = kExe) {
      auto s = CheckHooks(path, exe, agent);
      EXPECT_TRUE(s) << s.error().message();
      // The error text above is evaluated only when the expectation fails, so error() is not
      // called on a success.
      return s.value_or(HookState::kExact);
    };
    EXPECT_EQ(state(), HookState::kMissing) << "no file";
    ASSERT_TRUE(Install(path, kExe, agent, true));
    const std::string installed = ReadAll(path);
    EXPECT_EQ(state(), HookState::kExact);
    // Connecting the scratch copy for this other path rewrites the command in it, so the bytes
    // differ from the file on disk.
    EXPECT_EQ(state("/usr/local/bin/quillmark"), HookState::kChanged) << "another executable's";
    EXPECT_EQ(ReadAll(path), installed) << "checking changes nothing";
    ASSERT_TRUE(Install(path, "/usr/local/bin/quillmark", agent, true));
    EXPECT_EQ(state(), HookState::kChanged) << "written for another executable";
    ASSERT_TRUE(Install(path, kExe, agent, false));
    EXPECT_EQ(state(), HookState::kMissing) << "removed";
  }
}

// The user's own Stop hook is there before connecting and must not stop the result from being
// exact.
TEST(CheckHooks, SeesOneEventGoneAndTheUsersOwnHooksStay) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  WriteAll(path, R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"say done"}]}]}})");
  ASSERT_TRUE(Install(path, kExe, "claude", true));
  EXPECT_EQ(*CheckHooks(path, kExe, "claude"), HookState::kExact) << ReadAll(path);
  auto doc = nlohmann::json::parse(ReadAll(path));
  // Hooks for other events remain, so this reads as kChanged and not as kMissing.
  doc["hooks"].erase("Notification");
  WriteAll(path, doc.dump(2));
  EXPECT_EQ(*CheckHooks(path, kExe, "claude"), HookState::kChanged);
}

TEST(CheckHooks, CodexNeedsItsHooksFeatureOn) {
  TempDir dir;
  const std::string path = dir / "hooks.json";
  ASSERT_TRUE(Install(path, kExe, "codex", true));
  ASSERT_EQ(*CheckHooks(path, kExe, "codex"), HookState::kExact) << ReadAll(dir / "config.toml");
  // hooks.json is left untouched here. Connecting the copy would alter config.toml, and that alone
  // is enough for kChanged.
  WriteAll(dir / "config.toml", "[features]\nhooks = false\n");
  EXPECT_EQ(*CheckHooks(path, kExe, "codex"), HookState::kChanged);
}

}  // namespace
}  // namespace quillmark::agents
