/*
 * Moves an update from the running instance to the installer across two processes.
 * LaunchUpdateInstaller works in the old instance: it copies the helper program and starts it with
 * the hand-off as arguments. In that copy RunUpdateHelper turns the arguments back into a HandOff
 * and ApplyUpdate does the checks, the wait and the install. The two sides agree only by argument
 * position, so a change to one needs the same change in the other. Nobody waits for the helper, so
 * its outcome reaches the user through the recorded result.
 */
#include "updater/handoff.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "base/hex.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "updater/update_result.h"

namespace quillmark::updater {

namespace {

namespace fs = std::filesystem;

// Compares text only: "." and ".." are folded, but links are not resolved and the disk is not
// asked.
bool SamePath(const std::string& a, const std::string& b) {
  std::string x = fs::path(a).lexically_normal().string();
  std::string y = fs::path(b).lexically_normal().string();
  if (platform::kPathsIgnoreCase) return ToLowerText(x) == ToLowerText(y);
  return x == y;
}

// Detached, in a session of its own, nobody waiting: it must outlive this process.
Status StartDetached(std::vector<std::string> argv) {
  platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  auto started = platform::StartWatched(spec, std::chrono::milliseconds(0));
  if (!started) return std::unexpected(started.error());
  return Ok();
}

// The process the helper waits for: pid, or the outermost of the installed programs that
// started it and wait for it. Where a program cannot hand its process over (Windows), the
// entry starts quillmark-desktop, which may start quillmark-headless, and each holds its
// own file until the one it started has ended.
int ProcessToWaitFor(int pid, const std::string& installed) {
  const std::string dir = platform::DirName(installed);
  const std::string launchers[] = {platform::BaseName(installed),
                                   std::string("quillmark-desktop") + platform::kExecutableSuffix};
  // Climbs at most three parents. If headless 30 was started by desktop 20, and that by the entry
  // 10, pid goes 30, 20, 10; the next parent, outside the installation, ends the loop and 10 is
  // returned.
  for (int depth = 0; depth < 3; ++depth) {
    auto parent = platform::ParentProcessID(pid);
    if (!parent || *parent <= 0) break;
    auto image = platform::ProcessImagePath(*parent);
    if (!image || !SamePath(platform::DirName(*image), dir)) break;
    const std::string name = platform::BaseName(*image);
    // Both folder and name must match before pid moves up, so a failed lookup or a foreign parent
    // leaves the last confirmed process.
    if (std::ranges::none_of(launchers, [&](const std::string& l) { return SamePath(l, name); }))
      break;
    pid = *parent;
  }
  return pid;
}

}  // namespace

Result<std::string> InstalledExecutable() {
  auto dir = platform::InstallDirectory();
  if (!dir) return std::unexpected(dir.error());
  // An empty directory is a successful read that found no record, hence its own message.
  if (dir->empty()) return Fail(kNoInstallDir);
  return platform::JoinPath(*dir, kInstalledName);
}

Status CopyFile(const std::string& source, const std::string& target) {
  // A target that already exists fails here, before the cleanup below, so a file this call did not
  // create is not removed.
  auto out = platform::OpenFile(target, platform::OpenFor::kCreateNew, 0700);
  if (!out) return std::unexpected(out.error());
  auto copy = [&]() -> Status {
    auto in = platform::OpenForReading(source);
    if (!in) return std::unexpected(in.error());
    std::string buf(1 << 16, '\0');
    for (uint64_t offset = 0;;) {
      auto n = platform::ReadAt(*in, offset, buf.data(), buf.size(), source);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      if (auto s = out->WriteAll(std::string_view(buf.data(), *n)); !s) return s;
      offset += *n;
    }
    // Sync and Close count as part of the copy: a write error that shows up only here still
    // removes the target.
    if (auto s = out->Sync(); !s) return s;
    return out->Close();
  };
  // The handle is let go before the removal, since Windows may refuse to delete a file that is
  // still open.
  if (auto s = copy(); !s) {
    *out = platform::File();
    (void)platform::Remove(target);
    return s;
  }
  return Ok();
}

Result<std::string> FileSHA256(const std::string& path) {
  auto in = platform::OpenForReading(path);
  if (!in) return std::unexpected(in.error());
  Sha256Hasher hasher;
  std::string buf(1 << 16, '\0');
  for (uint64_t offset = 0;;) {
    auto n = platform::ReadAt(*in, offset, buf.data(), buf.size(), path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    hasher.Update(std::string_view(buf.data(), *n));
    offset += *n;
  }
  const auto digest = hasher.Finish();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Status LaunchUpdateInstaller(const HandOff& h, const std::string& running_executable) {
  auto installed = InstalledExecutable();
  // Folders are compared, not files, so the desktop and headless programs beside the entry pass
  // too. An unreadable install record is answered like a portable copy.
  if (!installed ||
      !SamePath(platform::DirName(*installed), platform::DirName(running_executable))) {
    return Fail(kPortable);
  }

  // Gives each attempt a name of its own, because CopyFile refuses a target that exists.
  const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string helper = platform::JoinPath(
      platform::JoinPath(h.data_dir, kUpdateDir), "Quillmark-updater-" + std::to_string(stamp) + ".exe");
  const std::string source = platform::JoinPath(platform::DirName(*installed), kHelperProgram);
  if (!CopyFile(source, helper)) return Fail(kNoHelperCopy);

  // Looked up while this process and its launchers still run; once they have ended, the chain
  // could no longer be followed.
  const int wait_for = ProcessToWaitFor(h.pid, *installed);
  if (!StartDetached({helper, kApplyUpdateMode, std::to_string(wait_for), h.installer, *installed,
                      h.data_dir, h.current_version, h.new_version, h.sha256})) {
    (void)platform::Remove(helper);
    return Fail(kHelperNotStarted);
  }
  return Ok();
}

Status ApplyUpdate(const HandOff& h, std::chrono::milliseconds wait) {
  const fs::path installer = fs::path(h.installer).lexically_normal();
  const fs::path executable = fs::path(h.executable).lexically_normal();
  const fs::path data_dir = fs::path(h.data_dir).lexically_normal();
  // The paths come from a command line, so they are checked before any file is opened.
  if (!installer.is_absolute() || !executable.is_absolute() || !data_dir.is_absolute() ||
      ToLowerText(executable.filename().string()) != ToLowerText(kInstalledName)) {
    return Fail(kBadPaths);
  }
  // Only a file the instance downloaded itself is ever run.
  const fs::path inside = installer.lexically_relative(data_dir / kUpdateDir);
  // With the update folder as base, "updates/a.exe" gives "a.exe" and passes; a file beside the
  // folder gives "../a.exe", the folder itself ".", and another drive an empty path, all refused.
  // Normalising first keeps a ".." inside the path from hiding this.
  if (inside.empty() || inside == "." || *inside.begin() == ".." || inside.is_absolute()) {
    return Fail(kBadInstallerPlace);
  }
  // A file that cannot be read is reported like one with the wrong hash. The expected hash is
  // lowered because FileSHA256 returns lower-case digits.
  auto hash = FileSHA256(installer.string());
  if (!hash || *hash != ToLowerText(h.sha256)) return Fail(kInstallerChanged);

  // Only a timeout stops the update: the installer must not run while the old program still holds
  // its files.
  auto waited = platform::WaitForProcessEnd(h.pid, wait);
  if (!waited || *waited == platform::ProcessWait::kNotFound) {
    // Gone already, or not ours to watch: give its files a moment to close.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  } else if (*waited == platform::ProcessWait::kTimedOut) {
    return Fail(kOldVersionStays);
  }

  platform::ProcessSpec spec;
  spec.argv = {installer.string(), "/S", "/UPDATE"};
  spec.discard_output = true;
  auto ran = platform::RunProcess(spec);
  if (!ran || ran->exit_code != 0) return Fail(kInstallerFailed);
  // Exit code 0 alone is not taken as success; the executable must also be there.
  if (!platform::IsRegularFile(executable.string())) return Fail(kNotInstalled);

  WriteUpdateResult(data_dir.string(),
                    {"Quillmark 已从 v" + h.current_version + " 更新到 v" + h.new_version + "。",
                     false});
  (void)platform::Remove(installer.string());
  return Ok();
}

bool RunUpdateHelper(const std::vector<std::string>& args, std::chrono::milliseconds wait) {
  // False lets the caller go on with a normal start; every later return is true.
  if (args.empty() || args[0] != kApplyUpdateMode) return false;
  // Checked before args[1] to args[7] are read.
  if (args.size() != 8) return true;
  HandOff h{.installer = args[2],
            .executable = args[3],
            .data_dir = args[4],
            .current_version = args[5],
            .new_version = args[6],
            .sha256 = args[7]};
  uint32_t pid = 0;
  const std::string& text = args[1];
  // from_chars stops at the first character that is no digit, so "412x" yields 412 with end at the
  // "x"; comparing end with the end of the text refuses it. The unsigned type refuses "-5".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  Status applied = ec != std::errc() || end != text.data() + text.size() || text.empty()
                       ? Status(Fail("invalid process id: " + text))
                       : Status(Ok());
  if (applied) {
    h.pid = static_cast<int>(pid);
    applied = ApplyUpdate(h, wait);
  }
  // Only failures are recorded here; ApplyUpdate has already written the message for a success.
  if (!applied) WriteUpdateResult(h.data_dir, {Error::Wrap(kUpdateFailed, applied.error()).message(), true});
  // Whatever happened, the user gets an instance back.
  (void)StartDetached({h.executable});
  return true;
}

}  // namespace quillmark::updater
