/*
 * Takes an exclusive lock by opening the lock file and retrying until it is free or time runs out.
 * The open handle carries the lock, so the FileLock owns both.
 */
#include "platform/file_lock.h"

#include <thread>

namespace quillmark {

std::optional<FileLock> AcquireFileLock(const std::string& path,
                                        std::chrono::milliseconds timeout) {
  auto f = platform::OpenFileNoFollow(path, platform::OpenFor::kReadWrite, 0644);
  if (!f) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    switch (platform::TryLockFile(*f)) {
      case platform::LockResult::kLocked:
        return FileLock(std::move(*f));
      case platform::LockResult::kError:
        return std::nullopt;
      case platform::LockResult::kBusy:
        break;
    }
    // Checked after an attempt, so a zero timeout still tries once.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void FileLock::Release() {
  if (!f_.valid()) return;
  platform::UnlockFile(f_);
  (void)f_.Close();
}

}  // namespace quillmark
