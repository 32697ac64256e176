// File primitives. Paths are plain UTF-8 strings; permissions are the nine mode bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmark::platform {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  [[nodiscard]] Status WriteAll(std::string_view data);
  [[nodiscard]] Status Sync();
  [[nodiscard]] Status Close();

 private:
  int fd_ = -1;
};

enum class OpenFor {
  kWriteTruncate,
  kAppend,
  kReadWrite,
  kCreateNew,  // for writing; fails when the file exists
};

// Creates the file with perm when missing.
Result<File> OpenFile(const std::string& path, OpenFor mode, unsigned perm);
// The same, but a symbolic link as the last component is refused instead of followed:
// for files in folders where a planted link would send our writes elsewhere.
Result<File> OpenFileNoFollow(const std::string& path, OpenFor mode, unsigned perm);
// Sets the permission bits through the handle, never through a path.
[[nodiscard]] Status ChmodFile(const File& f, unsigned perm);
// Whether path, its last component not followed, names the file f has open.
bool IsSameFile(const File& f, const std::string& path);

struct TempFile {
  File file;
  std::string path;
};
// A new file named prefix, random decimal digits and suffix, mode 0600.
Result<TempFile> CreateTemp(const std::string& prefix, const std::string& suffix = "");

// A folder of this process's own, mode 0700, under the system's temporary folder; it
// goes with everything in it when the value does.
class ScratchDir {
 public:
  static Result<ScratchDir> Create(const std::string& prefix);
  ScratchDir(ScratchDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Opens an existing file for reading. Opening never waits, not even on a FIFO: the caller
// examines the file (StatFile) before it reads.
Result<File> OpenForReading(const std::string& path);

struct FileInfo {
  bool regular = false;
  uint64_t size = 0;
};
Result<FileInfo> StatFile(const File& f, const std::string& path);

// Reads up to n bytes at offset; fewer only where the file ends.
Result<size_t> ReadAt(const File& f, uint64_t offset, char* buf, size_t n,
                      const std::string& path);

// Reads at most max_bytes; more than that is an error.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes);
// The same, refusing a symbolic link as the last component.
Result<std::string> ReadFileNoFollow(const std::string& path, size_t max_bytes);

// A whole file that may be missing and must not hold more than max_bytes: a missing
// file and an oversized one are outcomes, not errors (the data is then empty).
struct FileContent {
  bool exists = false;
  bool too_large = false;
  std::string data;
};
Result<FileContent> ReadFileLimited(const std::string& path, size_t max_bytes);

[[nodiscard]] Status MakeDirs(const std::string& path, unsigned perm);
// A folder for this user alone, as ssh wants its own: created 0700 with any missing
// parents, set back to 0700 when group or others have any access, and refused when it
// is a symbolic link or belongs to another user.
[[nodiscard]] Status MakePrivateDir(const std::string& path);
// On failure, *cross_device tells whether the paths lie on different file systems.
[[nodiscard]] Status Rename(const std::string& from, const std::string& to, bool* cross_device);
[[nodiscard]] Status SyncDir(const std::string& dir);
[[nodiscard]] Status Chmod(const std::string& path, unsigned perm);
[[nodiscard]] Status Remove(const std::string& path);
// The permission bits of an existing file (links followed).
Result<unsigned> FileMode(const std::string& path);
// The bytes an unprivileged writer may still use on the file system holding path.
Result<uint64_t> FreeBytes(const std::string& path);
// The process's file creation mask (umask): the bits no file it creates will have.
void SetCreationMask(unsigned mask);
bool IsRegularFile(const std::string& path);
// A regular file this user may run.
bool IsExecutableFile(const std::string& path);
bool IsDirectory(const std::string& path);  // links followed

// What stat tells of a path, links followed; a missing path is not an error.
struct PathInfo {
  bool exists = false;
  bool regular = false;
  bool directory = false;
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch
};
Result<PathInfo> StatPath(const std::string& path);

struct DirEntry {
  std::string name;
  bool directory = false;  // links followed
};
// The entries of a directory without "." and "..", in no particular order.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// The first executable regular file called name in the directories of PATH.
std::optional<std::string> LookPath(std::string_view name);

// Exclusive lock over the whole file, held per open handle (not per process).
enum class LockResult { kLocked, kBusy, kError };
LockResult TryLockFile(const File& f);
void UnlockFile(const File& f);

// The absolute path with every symbolic link, "." and ".." resolved.
Result<std::string> RealPath(const std::string& path);

// Whether standard input is a terminal, where a person types.
bool StdinIsTerminal();

// Whether names that differ only in letter case name one file, so that comparing paths
// must fold case: true on Windows, false here.
extern const bool kPathsIgnoreCase;

// Whether c separates a path's elements: '/', and on Windows '\\' too.
bool IsPathSeparator(char c);
// Whether path starts at a root: "/" here; a drive's (C:\) or a share's on Windows.
bool IsAbsolutePath(std::string_view path);

std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace quillmark::platform
