// A lock file that serialises edits of one file across processes and handles.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/fs.h"

namespace quillmark {

class FileLock {
 public:
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;
  ~FileLock() { Release(); }

  // Releasing twice, or a moved-from lock, does nothing. The lock file stays.
  void Release();

 private:
  friend std::optional<FileLock> AcquireFileLock(const std::string&, std::chrono::milliseconds);
  explicit FileLock(platform::File f) : f_(std::move(f)) {}
  platform::File f_;
};

// Polls every 20 ms until the timeout; nothing when the lock was not had.
std::optional<FileLock> AcquireFileLock(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace quillmark
