/*
 * Implements files, folders and path handling over POSIX calls; an error that comes from errno
 * names the operation and carries the system's text. The whole-file readers share one route:
 * OpenRegular opens and checks a descriptor, then ReadUpTo collects its bytes up to a limit.
 * OpenRegular and MakePrivateDir examine the open descriptor and not the path, so what was checked
 * is what gets used. A File owns its descriptor, which is why early returns need no close of their
 * own.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "platform/fs.h"
#include "platform/posix/errno_error.h"

namespace quillmark::platform {

const bool kPathsIgnoreCase = false;

// The old descriptor is closed before the new one is taken, and o is left with -1, so neither is
// closed twice. Without the self-check, moving a file onto itself would close the descriptor it is
// meant to keep.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// write may take only part of the data: if 4 of 10 bytes go out, the next round starts at the
// fifth. After an error some of the data may already be in the file.
Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write", ""));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status File::Sync() {
  if (::fsync(fd_) != 0) return std::unexpected(ErrnoError("fsync", ""));
  return Ok();
}

// The descriptor is forgotten before close runs, because Linux releases it even when close reports
// an error, and the destructor must not close a number that may be in use again. A second call
// does nothing and succeeds.
Status File::Close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(ErrnoError("close", ""));
  return Ok();
}

namespace {

// O_CREAT is set in every mode, so kAppend and kReadWrite also make a missing file; perm counts
// only then, less the umask. kCreateNew alone fails when something is already at path.
Result<File> Open(const std::string& path, OpenFor mode, unsigned perm, int extra) {
  int flags = O_CLOEXEC | O_CREAT | extra;
  switch (mode) {
    case OpenFor::kWriteTruncate: flags |= O_WRONLY | O_TRUNC; break;
    case OpenFor::kAppend: flags |= O_WRONLY | O_APPEND; break;
    case OpenFor::kReadWrite: flags |= O_RDWR; break;
    case OpenFor::kCreateNew: flags |= O_WRONLY | O_EXCL; break;
  }
  int fd = ::open(path.c_str(), flags, perm);
  if (fd < 0) return std::unexpected(ErrnoError("open", path));
  return File(fd);
}

// Reads fd to its end into out; false (out emptied) once more than max_bytes arrive.
Result<bool> ReadUpTo(int fd, const std::string& path, size_t max_bytes, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("read", path));
    }
    if (n == 0) return true;
    // Tested before the append, so out stays within the limit. With max_bytes at 100, a file of
    // exactly 100 bytes ends with a read of 0 and gives true; one of 101 gives false.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      out.clear();
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// Opened without blocking and refused unless a regular file: a FIFO or a device planted
// at an agent's configuration path would otherwise hold the reader until a restart.
Result<File> OpenRegular(const std::string& path, int extra) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra);
  if (fd < 0) return std::unexpected(ErrnoError("open", path));
  // Owns the descriptor from here on, so the refusals below close it.
  File f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(ErrnoError("stat", path));
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  // Only the open had to be nonblocking; later reads get the ordinary mode back.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return f;
}

Result<std::string> ReadWhole(const std::string& path, size_t max_bytes, int extra) {
  auto opened = OpenRegular(path, extra);
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->fd();
  std::string out;
  auto whole = ReadUpTo(fd, path, max_bytes, out);
  if (!whole) return std::unexpected(whole.error());
  if (!*whole) return Fail("read " + path + ": file too large");
  return out;
}

}  // namespace

Result<File> OpenFile(const std::string& path, OpenFor mode, unsigned perm) {
  return Open(path, mode, perm, 0);
}

// O_NOFOLLOW refuses a symbolic link as the last part of path only; links among the folders before
// it are still followed.
Result<File> OpenFileNoFollow(const std::string& path, OpenFor mode, unsigned perm) {
  return Open(path, mode, perm, O_NOFOLLOW);
}

Status ChmodFile(const File& f, unsigned perm) {
  if (::fchmod(f.fd(), perm) != 0) return std::unexpected(ErrnoError("chmod", ""));
  return Ok();
}

// Tells whether path still names the open file, which may have been renamed or replaced meanwhile.
// Device and inode together identify a file. lstat looks at a link itself, so a symbolic link to
// the file does not count as the file, and a failed lookup counts as different.
bool IsSameFile(const File& f, const std::string& path) {
  struct stat open_st, path_st;
  if (::fstat(f.fd(), &open_st) != 0 || ::lstat(path.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

Result<TempFile> CreateTemp(const std::string& prefix, const std::string& suffix) {
  // Each thread keeps its own seed, mixed from the time, the process and the variable's address,
  // so that threads started in the same second are likely to try different names.
  static thread_local unsigned seed =
      static_cast<unsigned>(::time(nullptr)) ^ static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(reinterpret_cast<uintptr_t>(&seed));
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = prefix + std::to_string(rand_r(&seed)) + suffix;
    // O_EXCL makes a taken name fail, even a dangling link, so a clash costs another try and never
    // opens an existing file. Other errors end the search, since a new name would not help.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{File(fd), std::move(path)};
    if (errno != EEXIST) return std::unexpected(ErrnoError("open", path));
  }
  return Fail("open " + prefix + "*" + suffix + ": too many attempts");
}

Result<ScratchDir> ScratchDir::Create(const std::string& prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six X in place and creates the folder for this user alone, so tmpl holds
  // the final path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(ErrnoError("mkdtemp", tmpl));
  return ScratchDir(std::move(tmpl));
}

ScratchDir::~ScratchDir() {
  // An object without a path has no folder to delete. Errors of the removal are dropped, as a
  // destructor cannot return them.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Result<File> OpenForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(ErrnoError("open", path));
  File f(fd);
  // Regular files never block anyway; others are refused after StatFile.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return f;
}

// The answer comes from the open file; path serves the error text alone.
Result<FileInfo> StatFile(const File& f, const std::string& path) {
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return std::unexpected(ErrnoError("stat", path));
  return FileInfo{S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size)};
}

// pread carries its own offset and leaves the file position alone, so readers sharing f do not
// disturb each other. A result below n means the file ended: 10 bytes read from offset 8 with n at
// 4 give 2, then 0, and 2 is returned.
Result<size_t> ReadAt(const File& f, uint64_t offset, char* buf, size_t n,
                      const std::string& path) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(f.fd(), buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("read", path));
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  return ReadWhole(path, max_bytes, 0);
}

Result<std::string> ReadFileNoFollow(const std::string& path, size_t max_bytes) {
  return ReadWhole(path, max_bytes, O_NOFOLLOW);
}

Result<FileContent> ReadFileLimited(const std::string& path, size_t max_bytes) {
  FileContent content;
  auto opened = OpenRegular(path, 0);
  if (!opened) {
    // A missing file is an answer here, not an error, and returns before exists is set. access
    // asks again because the failed open left only an Error, without its errno.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return content;
    return std::unexpected(opened.error());
  }
  const int fd = opened->fd();
  content.exists = true;
  auto whole = ReadUpTo(fd, path, max_bytes, content.data);
  if (!whole) return std::unexpected(whole.error());
  // ReadUpTo has emptied data when the limit was passed, so the caller gets the flag and no
  // partial content.
  content.too_large = !*whole;
  return content;
}

// Works from the top down by making the parent first: for /a/b/c where only /a exists, it calls
// itself for /a/b and then /a, and makes b and c on the way back. perm applies to the folders it
// creates, not to those it finds.
Status MakeDirs(const std::string& path, unsigned perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail("mkdir " + path + ": not a directory");
  }
  std::string parent = DirName(path);
  // DirName returns "/" for "/" and "." for ".", so the comparison is what ends the recursion
  // there.
  if (parent != path && !parent.empty()) {
    if (auto s = MakeDirs(parent, perm); !s) return s;
  }
  // Another process may have created the folder since the stat above, so EEXIST is not a failure.
  if (::mkdir(path.c_str(), perm) != 0 && errno != EEXIST) {
    return std::unexpected(ErrnoError("mkdir", path));
  }
  return Ok();
}

// Leaves path as a folder of this user that nobody else may enter. One found at 0755 has group and
// other bits (0755 & 077 is 055) and is narrowed to 0700; one already at 0700 is not touched.
Status MakePrivateDir(const std::string& path) {
  if (auto s = MakeDirs(path, 0700); !s) return s;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Kept before lstat can overwrite it. The lstat only picks a clearer message; the folder is
    // refused either way.
    const int err = errno;
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return Fail("unsafe folder " + path + ": it is a symbolic link");
    }
    return std::unexpected(ErrnoError("open", path, err));
  }
  File dir(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(ErrnoError("stat", path));
  const uid_t me = ::geteuid();
  // Checked before the mode, because the owner of a folder can widen its mode again at will.
  if (st.st_uid != me) {
    return Fail("bad ownership of folder " + path + ": owned by user " + std::to_string(st.st_uid) +
                ", not by this user (" + std::to_string(me) + ")");
  }
  // Through the handle we checked, so a folder swapped in meanwhile is not the one changed.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    return std::unexpected(ErrnoError("chmod", path));
  }
  return Ok();
}

// EXDEV means the two paths lie on different file systems, where rename cannot work and the data
// has to be copied. The flag is cleared first, so it can be read after a success too.
Status Rename(const std::string& from, const std::string& to, bool* cross_device) {
  if (cross_device) *cross_device = false;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    if (cross_device) *cross_device = err == EXDEV;
    return std::unexpected(ErrnoError("rename", from + " " + to, err));
  }
  return Ok();
}

// A new or renamed file survives a crash for certain only when the folder holding its entry has
// been synced as well.
Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", dir));
  File f(fd);
  return f.Sync();
}

Status Chmod(const std::string& path, unsigned perm) {
  if (::chmod(path.c_str(), perm) != 0) return std::unexpected(ErrnoError("chmod", path));
  return Ok();
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(ErrnoError("remove", path));
  return Ok();
}

// f_bavail leaves out the blocks reserved for root and counts in units of f_frsize: 1000 blocks of
// 4096 give 4096000 bytes. The cast comes first so that the product is worked out in 64 bits.
Result<uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(ErrnoError("statvfs", path));
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

void SetCreationMask(unsigned mask) { ::umask(static_cast<mode_t>(mask)); }

Result<unsigned> FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(ErrnoError("stat", path));
  return static_cast<unsigned>(st.st_mode & 0777);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// access alone would accept folders too, whose execute bit means permission to enter.
bool IsExecutableFile(const std::string& path) {
  return IsRegularFile(path) && ::access(path.c_str(), X_OK) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<PathInfo> StatPath(const std::string& path) {
  PathInfo info;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR counts as missing as well: with a plain file at /a, nothing can exist at /a/b.
    if (errno == ENOENT || errno == ENOTDIR) return info;
    return std::unexpected(ErrnoError("stat", path));
  }
  info.exists = true;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  // Widened before the multiplication; 2 s and 5 ns give 2000000005.
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return std::unexpected(ErrnoError("open", path));
  std::vector<DirEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // IsDirectory follows links, so a link to a folder is listed as a folder. Entries keep the
    // order of readdir, which is not sorted.
    out.push_back({name, IsDirectory(JoinPath(path, name))});
  }
  ::closedir(d);
  return out;
}

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* env = ::getenv("PATH");
  std::string_view dirs = env ? env : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry means the current folder: "/bin::/usr/bin" is searched as /bin, . and
    // /usr/bin. An unset PATH becomes a single empty entry, so only the current folder is
    // searched.
    if (dir.empty()) dir = ".";
    std::string candidate = JoinPath(dir, std::string(name));
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Takes the lock without waiting. It belongs to the open file and not to the process, so two
// separate opens in one process exclude each other, and closing another descriptor of the same
// file does not drop it. A write lock needs f open for writing.
LockResult TryLockFile(const File& f) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, however long it grows
  for (;;) {
    if (::fcntl(f.fd(), F_OFD_SETLK, &fl) == 0) return LockResult::kLocked;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return LockResult::kBusy;
    return LockResult::kError;
  }
}

void UnlockFile(const File& f) {
  // Start and length stay 0, which covers the same whole-file range that TryLockFile locks.
  struct flock fl = {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  ::fcntl(f.fd(), F_OFD_SETLK, &fl);
}

Result<std::string> RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result, so it is freed below once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(ErrnoError("realpath", path));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool IsPathSeparator(char c) { return c == '/'; }

bool IsAbsolutePath(std::string_view path) { return path.starts_with('/'); }

// Slashes at the end and runs of them are skipped: in "/a//b/" the last name is b, the slash
// before it is at 3, and the last other character before that is at 1, which leaves "/a". "a"
// gives "." and "/a" gives "/".
std::string DirName(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  auto slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  auto keep = path.find_last_not_of('/', slash);
  if (keep == std::string::npos) return "/";
  return path.substr(0, keep + 1);
}

// Cuts out the text between the last slash before the name and the name's end, so "/a/b//" gives
// "b".
std::string BaseName(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  auto slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// b is appended as it stands, even when absolute: "/a" and "/b" give "/a//b".
std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace quillmark::platform
