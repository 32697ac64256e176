/*
 * Runs the Claude hooks through a full cycle on a real file in a temporary folder and checks the
 * settings path for each scope. The cycle depends on its order: each step works on the file the
 * one before left behind.
 */
#include "agents/claude/settings.h"

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace quillmark::agents {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

TEST(ClaudeSettings, InstallCheckUninstall) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  // The 1.50 catches a rewrite that passes numbers through a double, which would come back as 1.5
  // and break the comparison after uninstall.
  const std::string original = "{\n  \"model\": \"opus\",\n  \"n\": 1.50\n}";
  WriteAll(path, original);
  EXPECT_FALSE(*ClaudeHooksInstalled(path));
  ASSERT_TRUE(InstallClaudeHooks(path, "/opt/my q/quillmark"));
  EXPECT_TRUE(*ClaudeHooksInstalled(path));
  EXPECT_EQ(ReadAll(path + ".quillmark.bak"), original);
  const std::string installed = ReadAll(path);
  // The space in "my q" forces shell quotes around the path, which JSON then escapes as \".
  EXPECT_NE(installed.find(R"("command": "\"/opt/my q/quillmark\" quillmark-hook-claude")"),
            std::string::npos)
      << installed;
  for (const auto& event : ClaudeHookEvents()) {
    EXPECT_NE(installed.find("\"" + event + "\""), std::string::npos) << event;
  }
  ASSERT_TRUE(UninstallClaudeHooks(path));
  EXPECT_EQ(ReadAll(path), original);
  EXPECT_FALSE(*ClaudeHooksInstalled(path));

  WriteAll(path, R"({"hooks": 5})");
  EXPECT_FALSE(*ClaudeHooksInstalled(path)) << "a malformed hooks member reads as not installed";
  // Uninstall succeeds here without repairing or dropping the malformed member.
  ASSERT_TRUE(UninstallClaudeHooks(path));
  EXPECT_EQ(ReadAll(path), R"({"hooks": 5})");
  ASSERT_TRUE(UninstallClaudeHooks(dir / "missing.json"));
}

TEST(ClaudeSettings, Paths) {
  testing::ScopedEnv env("CLAUDE_CONFIG_DIR", "/cfg/claude");
  EXPECT_EQ(testing::Slashes(*ClaudeSettingsPath("user")), "/cfg/claude/settings.json");
  EXPECT_EQ(testing::Slashes(*ClaudeSettingsPath("project")), ".claude/settings.json");
  EXPECT_EQ(ClaudeSettingsPath("global").error().message(), "unsupported scope: global");
}

}  // namespace
}  // namespace quillmark::agents
