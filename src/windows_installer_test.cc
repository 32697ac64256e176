// The Windows installer under Wine: a silent install, a silent update as the update
// helper runs it, and a silent uninstall, each checked in the files and the registry.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/windows/wide.h"
#include "testing/test_env.h"

namespace quillmark {
namespace {

using namespace std::chrono_literals;

std::string RegString(const wchar_t* key, const wchar_t* value) {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, key, value, RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return "<missing>";
  }
  return platform::Narrow(buf);
}

int RunTool(std::vector<std::string> argv) {
  auto r = platform::RunProcess({.argv = std::move(argv), .timeout = 120s});
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->exit_code : -1;
}

constexpr wchar_t kRun[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kUninstall[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmark";

TEST(WindowsInstaller, InstallsUpdatesAndUninstallsSilently) {
  testing::TempDir tmp;
  const std::string dir = platform::JoinPath(tmp.path(), "Programs\\Quillmark");
  const std::string exe = platform::JoinPath(dir, "Quillmark.exe");
  const std::string language = platform::JoinPath(dir, "installer-language.txt");

  // /D= names the folder instead of %LOCALAPPDATA%\Programs\Quillmark; it comes last.
  ASSERT_EQ(RunTool({INSTALLER, "/S", "/D=" + dir}), 0);
  EXPECT_TRUE(platform::IsRegularFile(exe));
  EXPECT_TRUE(platform::IsRegularFile(platform::JoinPath(dir, "Uninstall.exe")));
  EXPECT_EQ(platform::InstallDirectory().value(), dir) << "the record the update helper reads";
  EXPECT_EQ(RegString(kUninstall, L"DisplayVersion"), QUILLMARK_VERSION);
  const std::string first = testing::ReadAll(language);
  EXPECT_TRUE(first == "zh" || first == "en") << first;

  // The installed program runs: as a relay with nowhere to post, silently.
  auto relay = platform::RunProcess(
      {.argv = {exe, "quillmark-hook-claude"}, .stdin_data = "{}", .timeout = 60s});
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->exit_code, 0);
  EXPECT_EQ(relay->out + relay->err, "");

  // An update keeps the language the user's first install chose.
  testing::WriteAll(language, "en");
  ASSERT_EQ(RunTool({INSTALLER, "/S", "/UPDATE", "/D=" + dir}), 0);
  EXPECT_EQ(testing::ReadAll(language), "en");
  EXPECT_TRUE(platform::IsRegularFile(exe));

  // Start at login, as the preferences set it, goes with the program.
  const std::wstring run = L"\"" + platform::Wide(exe) + L"\" --background";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRun, L"Quillmark", REG_SZ, run.c_str(),
                            static_cast<DWORD>((run.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  // _?= runs the uninstaller in place and waits for it, instead of from a copy.
  ASSERT_EQ(RunTool({platform::JoinPath(dir, "Uninstall.exe"), "/S", "_?=" + dir}), 0);
  EXPECT_FALSE(platform::IsRegularFile(exe));
  EXPECT_FALSE(platform::IsRegularFile(language));
  EXPECT_EQ(platform::InstallDirectory().value(), "");
  EXPECT_EQ(RegString(kRun, L"Quillmark"), "<missing>");
  EXPECT_EQ(RegString(kUninstall, L"DisplayName"), "<missing>");
}

}  // namespace
}  // namespace quillmark
