// The hook commands the installers write on Windows, into agents' files under the
// profile: PowerShell for Codex, OpenCode, ZCode, Grok Build and Droid, the shell form
// for Claude Code.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/additional.h"
#include "agents/claude/settings.h"
#include "agents/codex/hooks_file.h"
#include "agents/registry.h"
#include "platform/fs.h"
#include "testing/test_env.h"

namespace quillmark::agents {
namespace {

// The expected strings below spell this path out again in their own slash style, so a change here
// has to be repeated in each of them.
constexpr char kExe[] = "C:\\Users\\me\\AppData\\Local\\Programs\\Quillmark\\Quillmark.exe";

// The call operator & makes PowerShell run the quoted path; without it the quoted string would be
// only a value. Single quotes hold the path because double quotes already wrap the whole command.
std::string PowerShell(const std::string& word) {
  return "powershell.exe -NoProfile -NonInteractive -Command \"& "
         "'C:/Users/me/AppData/Local/Programs/Quillmark/Quillmark.exe' " +
         word + "\"";
}

TEST(WindowsHookCommands, ThePlatformChoosesEachAgentsForm) {
  EXPECT_EQ(CodexHookCommand(kExe), PowerShell("quillmark-hook-codex"));
  for (const char* id : {"opencode", "zcode", "grok", "droid"}) {
    EXPECT_EQ(AdditionalCommand(kExe, id), PowerShell(std::string("quillmark-hook-") + id)) << id;
  }
  // Unescaped, the expected text starts "C:\\Users\\me, two backslashes for each one in kExe,
  // since a POSIX shell folds such a pair into one inside double quotes.
  EXPECT_EQ(ClaudeHookCommand(kExe),
            "\"C:\\\\Users\\\\me\\\\AppData\\\\Local\\\\Programs\\\\Quillmark\\\\"
            "Quillmark.exe\" quillmark-hook-claude");
}

TEST(WindowsHookCommands, InstalledIntoTheFilesAndFoundAgain) {
  testing::TempDir home;
  const std::string codex = platform::JoinPath(home.path(), ".codex\\hooks.json");
  ASSERT_TRUE(platform::MakeDirs(platform::DirName(codex), 0700));
  ASSERT_TRUE(InstallCodexHooks(codex, kExe));
  // Every event's hook runs the PowerShell line.
  const auto doc = nlohmann::json::parse(testing::ReadAll(codex));
  // Counted because the loops would also pass over an empty hooks object; the total must equal the
  // number of events.
  size_t commands = 0;
  for (const auto& [event, entries] : doc.at("hooks").items()) {
    for (const auto& entry : entries) {
      for (const auto& hook : entry.at("hooks")) {
        EXPECT_EQ(hook.at("command"), PowerShell("quillmark-hook-codex")) << event;
        ++commands;
      }
    }
  }
  EXPECT_EQ(commands, CodexHookEvents().size());
  EXPECT_TRUE(CodexHooksInstalled(codex).value());
  // Installing also touches config.toml beside hooks.json, where the hooks switch must be on.
  EXPECT_NE(testing::ReadAll(platform::JoinPath(platform::DirName(codex), "config.toml"))
                .find("hooks = true"),
            std::string::npos);
  ASSERT_TRUE(UninstallCodexHooks(codex));
  EXPECT_FALSE(CodexHooksInstalled(codex).value());

  const std::string claude = platform::JoinPath(home.path(), ".claude\\settings.json");
  ASSERT_TRUE(platform::MakeDirs(platform::DirName(claude), 0700));
  ASSERT_TRUE(InstallClaudeHooks(claude, kExe));
  EXPECT_TRUE(ClaudeHooksInstalled(claude).value());
  // Only the bare word is searched for: in the raw JSON the command's quotes and backslashes are
  // escaped once more.
  EXPECT_NE(testing::ReadAll(claude).find("quillmark-hook-claude"), std::string::npos);
}

}  // namespace
}  // namespace quillmark::agents
