// The Windows installer under Wine: a silent install, a silent update as the update
// helper runs it, and a silent uninstall, each checked in the files, the Start menu and
// the registry.
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string_view>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/windows/registry.h"
#include "platform/windows/wide.h"
#include "testing/test_env.h"

namespace quillmark {
namespace {

using namespace std::chrono_literals;

std::string ToLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int RunTool(std::vector<std::string> argv) {
  auto r = platform::RunProcess({.argv = std::move(argv), .timeout = 120s});
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->exit_code : -1;
}

// The build's programs as the installer names them (INSTALLED_PROGRAMS, comma-separated).
std::vector<std::string> Programs() {
  std::vector<std::string> out;
  std::string_view rest = INSTALLED_PROGRAMS;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

std::string StartMenuEntry() {
  PWSTR programs = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_Programs, 0, nullptr, &programs))) return "";
  std::string path = platform::JoinPath(platform::Narrow(programs), "Quillmark.lnk");
  CoTaskMemFree(programs);
  return path;
}

// The program a shortcut starts; empty when it cannot be read.
std::string ShortcutTarget(const std::string& lnk) {
  std::string target;
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return target;
  }
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    wchar_t buf[MAX_PATH];
    if (SUCCEEDED(file->Load(platform::Wide(lnk).c_str(), STGM_READ)) &&
        SUCCEEDED(link->GetPath(buf, MAX_PATH, nullptr, 0))) {
      target = platform::Narrow(buf);
    }
    file->Release();
  }
  link->Release();
  return target;
}

constexpr char kUninstall[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmark";

TEST(WindowsInstaller, InstallsUpdatesAndUninstallsSilently) {
  testing::TempDir tmp;
  const std::string dir = platform::JoinPath(tmp.path(), "Programs\\Quillmark");
  const std::string exe = platform::JoinPath(dir, "Quillmark.exe");
  const std::string language = platform::JoinPath(dir, "installer-language.txt");

  // /D= names the folder instead of %LOCALAPPDATA%\Programs\Quillmark; it comes last.
  ASSERT_EQ(RunTool({INSTALLER, "/S", "/D=" + dir}), 0);
  const std::vector<std::string> programs = Programs();
  ASSERT_FALSE(programs.empty());
  for (const auto& program : programs) {
    EXPECT_TRUE(platform::IsRegularFile(platform::JoinPath(dir, program))) << program;
  }
  EXPECT_TRUE(platform::IsRegularFile(exe));
  const std::string entry = StartMenuEntry();
  ASSERT_FALSE(entry.empty());
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  EXPECT_TRUE(platform::IsRegularFile(entry));
  EXPECT_EQ(ToLower(ShortcutTarget(entry)), ToLower(platform::JoinPath(dir, MENU_PROGRAM)))
      << "the Start menu opens the desktop instance";
  EXPECT_TRUE(platform::IsRegularFile(platform::JoinPath(dir, "Uninstall.exe")));
  EXPECT_EQ(platform::InstallDirectory().value(), dir) << "the record the update helper reads";
  EXPECT_EQ(platform::ReadUserString(kUninstall, "DisplayVersion").value(), QUILLMARK_VERSION);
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
  ASSERT_TRUE(
      platform::WriteUserString(platform::kRunKey, "Quillmark", "\"" + exe + "\" --background"));
  // The user's data is not the program's: the roaming folder stays.
  auto config = platform::ConfigDir();
  ASSERT_TRUE(config);
  const std::string data = platform::JoinPath(*config, "Quillmark");
  ASSERT_TRUE(platform::MakeDirs(data, 0700));
  const std::string kept = platform::JoinPath(data, "installer-test-kept.txt");
  testing::WriteAll(kept, "mine");

  // _?= runs the uninstaller in place and waits for it, instead of from a copy.
  ASSERT_EQ(RunTool({platform::JoinPath(dir, "Uninstall.exe"), "/S", "_?=" + dir}), 0);
  for (const auto& program : programs) {
    EXPECT_FALSE(platform::IsRegularFile(platform::JoinPath(dir, program))) << program;
  }
  EXPECT_FALSE(platform::IsRegularFile(language));
  // Run in place, the uninstaller cannot delete itself; a user's run from its copy does.
  auto left = platform::ListDir(dir);
  ASSERT_TRUE(left);
  std::vector<std::string> names;
  for (const auto& e : *left) names.push_back(e.name);
  EXPECT_EQ(names, std::vector<std::string>{"Uninstall.exe"}) << "nothing else left behind";
  EXPECT_FALSE(platform::IsRegularFile(entry));
  EXPECT_EQ(testing::ReadAll(kept), "mine");
  (void)platform::Remove(kept);
  EXPECT_EQ(platform::InstallDirectory().value(), "");
  EXPECT_EQ(platform::ReadUserString(platform::kRunKey, "Quillmark").value(), std::nullopt);
  EXPECT_EQ(platform::ReadUserString(kUninstall, "DisplayName").value(), std::nullopt);
}

}  // namespace
}  // namespace quillmark
