// Handing an update over to the installer. A running instance cannot overwrite its own
// executable, so it starts a copy of itself in the apply-helper mode and quits; the
// helper waits for it to end, runs the verified installer silently, records the result
// for the next start and starts the installed executable again.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillmark::updater {

// The first argument of the helper mode.
inline constexpr const char* kApplyUpdateMode = "quillmark-apply-update";
inline constexpr const char* kInstalledName = "Quillmark.exe";
// The installed program the helper copy is made of: the one that takes the helper mode
// itself. The entry and the desktop executable hand that mode on to it beside them, which
// a copy in the update folder has not.
#ifdef _WIN32
inline constexpr const char* kHelperProgram = "quillmark-headless.exe";
#else
inline constexpr const char* kHelperProgram = "quillmark-headless";
#endif

inline constexpr const char* kNoInstallDir = "未找到安装位置";
inline constexpr const char* kPortable = "当前为便携版或安装位置无法确认，请从官网下载页更新";
inline constexpr const char* kNoHelperCopy = "无法准备更新程序";
inline constexpr const char* kHelperNotStarted = "无法启动更新程序";
inline constexpr const char* kBadPaths = "更新路径无效";
inline constexpr const char* kBadInstallerPlace = "更新文件位置无效";
inline constexpr const char* kInstallerChanged = "更新文件校验失败";
inline constexpr const char* kOldVersionStays = "等待旧版本退出超时";
inline constexpr const char* kInstallerFailed = "安装程序执行失败";
inline constexpr const char* kNotInstalled = "更新后未找到 Quillmark.exe";
inline constexpr const char* kUpdateFailed = "自动更新失败";  // ：<cause>

// What the helper needs, in the order of its command line after the mode word.
struct HandOff {
  int pid = 0;             // the instance being replaced
  std::string installer;   // the downloaded installer, inside the update folder
  std::string executable;  // the installed executable
  std::string data_dir;
  std::string current_version;
  std::string new_version;
  std::string sha256;  // the installer's expected hash, hex
};

// The installed executable recorded by the installer.
Result<std::string> InstalledExecutable();

// Copies source to target, which must not exist yet (created 0700); on failure the
// target is removed.
Status CopyFile(const std::string& source, const std::string& target);

// Lower-case hex SHA-256 of a file's content, read in pieces.
Result<std::string> FileSHA256(const std::string& path);

// From the running instance: checks that it runs from the installation (the installed
// executable or a program installed beside it), copies the installed kHelperProgram into
// the update folder and starts the copy in the helper mode, without waiting for it.
// h.pid is this process; when the installed executable started it and waits for it, the
// helper waits for that one instead.
Status LaunchUpdateInstaller(const HandOff& h, const std::string& running_executable);

// The helper's work: the paths checked, the installer's hash checked, the old instance
// waited for (at most wait), the installer run with "/S /UPDATE", the result recorded.
Status ApplyUpdate(const HandOff& h, std::chrono::milliseconds wait = std::chrono::seconds(120));

// The process entry's first question: whether args (without the program name) ask for
// the helper mode. When they do, the update is applied (a failure recorded for the next
// start), the installed executable is started whatever happened, and the process should
// end at once.
bool RunUpdateHelper(const std::vector<std::string>& args,
                     std::chrono::milliseconds wait = std::chrono::seconds(120));

}  // namespace quillmark::updater
