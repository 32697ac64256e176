// File primitives on Windows. Files are opened sharing read, write and delete, so that,
// as on POSIX, a file may be renamed over or removed while another handle has it open.
// Windows has no permission bits: the owner's write bit maps to the read-only attribute,
// and the profile's folders are the user's own already.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>

#include "platform/fs.h"
#include "platform/windows/wide.h"

namespace quillmark::platform {

// Implements the file layer over Win32 handles: opening, reading, writing, locking, renaming,
// listing, access control and path arithmetic. Paths arrive as narrow strings and are widened for
// the system call, while a File carries its HANDLE as an int, negative when it holds none. The
// whole-file readers share one route: OpenRegular opens the file and checks the handle, then
// ReadUpTo drains it under a size limit. MakeDirs and MakePrivateDir build on the attribute
// queries and on DirName, whose idea of a root comes from RootLength. The temporary file and
// folder makers leave uniqueness to the system's exclusive creation and retry with another name on
// a clash.
const bool kPathsIgnoreCase = true;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Borrows the handle; the File still owns it and closes it.
HANDLE H(const File& f) { return IntToHandle(f.fd()); }

bool IsSep(char c) { return c == '/' || c == '\\'; }

// The length of a path's root ("C:", "C:/", "//server/share/", "/"), which DirName keeps.
size_t RootLength(const std::string& p) {
  // "C:/a" has the root "C:/" (3), while the drive-relative "C:a" has only "C:" (2).
  if (p.size() >= 2 && p[1] == ':') return p.size() >= 3 && IsSep(p[2]) ? 3 : 2;
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    size_t i = 2;
    // Steps over two parts, server and share, each with one separator after it. For
    // "//server/share/x" i goes from 2 to 9 and then to 15, the length of "//server/share/". A
    // shorter path such as "//server" is all root.
    for (int parts = 0; parts < 2 && i < p.size(); ++parts) {
      while (i < p.size() && !IsSep(p[i])) ++i;
      if (i < p.size()) ++i;
    }
    return i;
  }
  return !p.empty() && IsSep(p[0]) ? 1 : 0;
}

DWORD Attributes(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()); }

// An invalid name counts as missing too, since no file can exist under a name the system refuses.
bool Missing(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME;
}

Result<File> Open(const std::string& path, OpenFor mode, unsigned perm, bool no_follow) {
  // The defaults, write access and open-or-create, stand wherever the switch does not override
  // them: appending and read-write keep OPEN_ALWAYS, so they create a file that is absent.
  DWORD access = GENERIC_WRITE, disposition = OPEN_ALWAYS;
  switch (mode) {
    case OpenFor::kWriteTruncate:
      disposition = CREATE_ALWAYS;
      break;
    case OpenFor::kAppend:
      // Append access without the general right to write data makes the system put each write at
      // the current end of the file, even with several writers.
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      break;
    case OpenFor::kReadWrite:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    case OpenFor::kCreateNew:
      disposition = CREATE_NEW;
      break;
  }
  // With this flag a link is opened itself rather than its target, which is what lets the
  // attribute test further down recognise it.
  DWORD flags = FILE_ATTRIBUTE_NORMAL | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  if (mode == OpenFor::kWriteTruncate) {
    // CREATE_ALWAYS would drop the attributes an existing file has; truncate instead.
    if (DWORD a = Attributes(path); a != INVALID_FILE_ATTRIBUTES) disposition = TRUNCATE_EXISTING;
  }
  HANDLE h =
      CreateFileW(Wide(path).c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(WinError("open", path));
  // Must come straight after the open: on success CreateFileW reports through the last error
  // whether OPEN_ALWAYS or CREATE_ALWAYS met an existing file, and a later call could overwrite
  // that. Truncation needs its own test, as it only succeeds on a file that exists.
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS || disposition == TRUNCATE_EXISTING;
  // The File owns the handle from here on, so the early returns below close it.
  File f(HandleToInt(h));
  if (no_follow) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return Fail("open " + path + ": it is a symbolic link");
    }
  }
  // The permission applies only to a file made by this call, as with open on POSIX. For 0400 the
  // write bit 0200 is clear and the file becomes read-only; this handle keeps the write access it
  // was already granted.
  if (!existed && (perm & 0200) == 0) {
    if (auto s = ChmodFile(f, perm); !s) return std::unexpected(s.error());
  }
  return f;
}

// Appends to out until the end of the data. True means everything was read, false that the limit
// was passed, and an error that a read failed.
Result<bool> ReadUpTo(HANDLE h, const std::string& path, size_t max_bytes, std::string& out) {
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      // A pipe whose writer has closed reports this error instead of a zero-byte read; it is the
      // normal end of data.
      if (GetLastError() == ERROR_BROKEN_PIPE) return true;
      return std::unexpected(WinError("read", path));
    }
    if (n == 0) return true;
    // Tested before appending, so out never grows beyond the limit. Exactly max_bytes is still
    // accepted, and on excess the partial data is dropped so that nobody takes it for the whole.
    if (out.size() + n > max_bytes) {
      out.clear();
      return false;
    }
    out.append(buf, n);
  }
}

Result<File> OpenForReadingImpl(const std::string& path, bool no_follow);

// Checks are made on the open handle rather than on the name, so they describe the very file that
// will be read.
Result<File> OpenRegular(const std::string& path, bool no_follow) {
  auto f = OpenForReadingImpl(path, no_follow);
  if (!f) return f;
  if (no_follow) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(H(*f), &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return Fail("open " + path + ": it is a symbolic link");
    }
  }
  auto st = StatFile(*f, path);
  if (!st) return std::unexpected(st.error());
  // StatFile reports pipes and consoles as not regular without an error, so they are turned away
  // here before a read could block on them.
  if (!st->regular) return Fail("open " + path + ": not a regular file");
  return f;
}

// Opens without checking what kind of file it is; OpenRegular adds that for the whole-file
// readers, and OpenForReading passes the handle on as it is.
Result<File> OpenForReadingImpl(const std::string& path, bool no_follow) {
  HANDLE h =
      CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(WinError("open", path));
  return File(HandleToInt(h));
}

Result<std::string> ReadWhole(const std::string& path, size_t max_bytes, bool no_follow) {
  auto opened = OpenRegular(path, no_follow);
  if (!opened) return std::unexpected(opened.error());
  std::string out;
  auto whole = ReadUpTo(H(*opened), path, max_bytes, out);
  if (!whole) return std::unexpected(whole.error());
  // Here an oversized file is an error, whereas ReadFileLimited reports it as a flag.
  if (!*whole) return Fail("read " + path + ": file too large");
  return out;
}

int64_t UnixNanos(FILETIME t) {
  // 100 ns ticks since 1601-01-01.
  const int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // Subtracts the ticks between 1601 and 1970, then turns 100 ns units into nanoseconds. A time
  // one second after the Unix epoch leaves 10,000,000 ticks and gives 1,000,000,000.
  return (ticks - 116444736000000000LL) * 100;
}

// Builds a POSIX-like mode from two attributes: 0666 for a plain file, 0444 when read-only, and
// the execute bits added for a folder, giving 0777 or 0555.
unsigned ModeOf(DWORD attributes) {
  unsigned mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) mode |= 0111;
  return mode;
}

// Only the owner's write bit counts: 0600 clears read-only and 0400 sets it, while the other
// attributes are kept.
DWORD WithPerm(DWORD attributes, unsigned perm) {
  // NORMAL is valid only on its own, so it is taken out before other bits may join it.
  attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
  if (perm & 0200) {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  // Zero would mean "leave the attributes alone" in FILE_BASIC_INFO, so clearing read-only from a
  // file with no other attribute would have no effect. NORMAL states the empty set explicitly.
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

}  // namespace

File& File::operator=(File&& o) noexcept {
  // Without this test a self-move would close the handle and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) CloseHandle(IntToHandle(fd_));
    fd_ = o.fd_;
    // Ownership has moved; the source must not close the handle in its destructor.
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) CloseHandle(IntToHandle(fd_));
}

Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!WriteFile(IntToHandle(fd_), data.data(), chunk, &n, nullptr)) {
      return std::unexpected(WinError("write", ""));
    }
    // Advances by what was really written, so a short write is continued with the rest.
    data.remove_prefix(n);
  }
  return Ok();
}

Status File::Sync() {
  if (!FlushFileBuffers(IntToHandle(fd_))) return std::unexpected(WinError("fsync", ""));
  return Ok();
}

Status File::Close() {
  int fd = fd_;
  // Cleared before closing, so that the destructor does not close the handle a second time, even
  // when this close fails. Closing an already closed File succeeds.
  fd_ = -1;
  if (fd >= 0 && !CloseHandle(IntToHandle(fd))) return std::unexpected(WinError("close", ""));
  return Ok();
}

Result<File> OpenFile(const std::string& path, OpenFor mode, unsigned perm) {
  return Open(path, mode, perm, false);
}

Result<File> OpenFileNoFollow(const std::string& path, OpenFor mode, unsigned perm) {
  return Open(path, mode, perm, true);
}

Status ChmodFile(const File& f, unsigned perm) {
  FILE_BASIC_INFO info;
  if (!GetFileInformationByHandleEx(H(f), FileBasicInfo, &info, sizeof info)) {
    return std::unexpected(WinError("chmod", ""));
  }
  // The structure was filled from the file first, so its time stamps go back unchanged and only
  // the attributes differ.
  info.FileAttributes = WithPerm(info.FileAttributes, perm);
  if (!SetFileInformationByHandle(H(f), FileBasicInfo, &info, sizeof info)) {
    return std::unexpected(WinError("chmod", ""));
  }
  return Ok();
}

// Tells whether the path still names the file behind f, for example after another process has
// replaced it. A path that cannot be opened counts as a different file.
bool IsSameFile(const File& f, const std::string& path) {
  // Access 0 is enough to query identity. Backup semantics allow a folder to be opened, and a link
  // is compared as itself, not as its target.
  HANDLE h = CreateFileW(Wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  const bool ok = GetFileInformationByHandle(H(f), &a) && GetFileInformationByHandle(h, &b);
  CloseHandle(h);
  // Volume serial number and file index together identify a file; an index alone may recur on
  // another volume.
  return ok && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

Result<TempFile> CreateTemp(const std::string& prefix, const std::string& suffix) {
  static std::atomic<unsigned> counter{0};
  // Process id and uptime make clashes between processes unlikely; the shared counter separates
  // calls within one process. The names need not be unpredictable for correctness, because
  // CREATE_NEW fails on a name already taken.
  unsigned seed = GetCurrentProcessId() * 2654435761u ^ static_cast<unsigned>(GetTickCount64());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    seed = seed * 1103515245u + 12345u + counter.fetch_add(1);
    std::string path = prefix + std::to_string(seed % 2147483647u) + suffix;
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return TempFile{File(HandleToInt(h)), std::move(path)};
    // Only a name clash is worth another attempt; an error such as a missing folder would recur
    // with each new name.
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::unexpected(WinError("open", path));
    }
  }
  return Fail("open " + prefix + "*" + suffix + ": too many attempts");
}

Result<ScratchDir> ScratchDir::Create(const std::string& prefix) {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string base = n > 0 ? Narrow(std::wstring_view(buf, n)) : std::string("C:\\Windows\\Temp\\");
  // The system returns the folder with a trailing separator, which is dropped because one is added
  // when the name is built.
  if (!base.empty() && IsSep(base.back())) base.pop_back();
  unsigned seed = GetCurrentProcessId() ^ static_cast<unsigned>(GetTickCount64() * 2654435761u);
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    seed = seed * 1103515245u + 12345u + counter.fetch_add(1);
    std::string path = base + "\\" + prefix + std::to_string(seed % 1000000000u);
    // CreateDirectoryW fails if the name exists, so success means that this call made the folder
    // and the object may delete it later.
    if (CreateDirectoryW(Wide(path).c_str(), nullptr)) return ScratchDir(std::move(path));
    if (GetLastError() != ERROR_ALREADY_EXISTS) return std::unexpected(WinError("mkdir", path));
  }
  return Fail("mkdir " + base + "\\" + prefix + "*: too many attempts");
}

ScratchDir::~ScratchDir() {
  // An empty path means there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ec;
  // The error code overload keeps file system errors from being thrown out of a destructor; what
  // cannot be deleted is left behind.
  std::filesystem::remove_all(std::filesystem::path(Wide(path_)), ec);
}

Result<File> OpenForReading(const std::string& path) { return OpenForReadingImpl(path, false); }

Result<FileInfo> StatFile(const File& f, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info;
  // Pipes and consoles have no file information to query, so they are answered first, as not
  // regular and of size 0.
  if (GetFileType(H(f)) != FILE_TYPE_DISK) return FileInfo{false, 0};
  if (!GetFileInformationByHandle(H(f), &info)) return std::unexpected(WinError("stat", path));
  const bool dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return FileInfo{!dir, (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
}

Result<size_t> ReadAt(const File& f, uint64_t offset, char* buf, size_t n,
                      const std::string& path) {
  // Collects short reads until n bytes are in the buffer or the file ends, so a result below n
  // means the end was reached.
  size_t done = 0;
  while (done < n) {
    // The offset travels with the request in two 32-bit halves, so the read does not depend on
    // where the handle's file pointer stands. An offset of 0x100000005 becomes Offset 5 and
    // OffsetHigh 1.
    OVERLAPPED ov = {};
    const uint64_t at = offset + done;
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD r = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
    if (!::ReadFile(H(f), buf + done, want, &r, &ov)) {
      // A positioned read that starts at or beyond the end reports this error instead of zero
      // bytes.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return std::unexpected(WinError("read", path));
    }
    if (r == 0) break;
    done += r;
  }
  return done;
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  return ReadWhole(path, max_bytes, false);
}

Result<std::string> ReadFileNoFollow(const std::string& path, size_t max_bytes) {
  return ReadWhole(path, max_bytes, true);
}

Result<FileContent> ReadFileLimited(const std::string& path, size_t max_bytes) {
  FileContent content;
  auto opened = OpenRegular(path, false);
  if (!opened) {
    // The attributes are asked for again so that the last error belongs to this path and not to an
    // earlier step. A missing file is returned as content with exists false; a file that is there
    // but cannot be opened stays an error.
    if (Attributes(path) == INVALID_FILE_ATTRIBUTES && Missing(GetLastError())) return content;
    return std::unexpected(opened.error());
  }
  content.exists = true;
  auto whole = ReadUpTo(H(*opened), path, max_bytes, content.data);
  if (!whole) return std::unexpected(whole.error());
  // A file beyond the limit is returned as existing and too large, with empty data.
  content.too_large = !*whole;
  return content;
}

// Creates missing parents first by calling itself on DirName, and ends at the first folder that
// exists. The permission is only passed along; it has no effect on the folders made here.
Status MakeDirs(const std::string& path, unsigned perm) {
  const DWORD a = Attributes(path);
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return Ok();
    return Fail("mkdir " + path + ": not a directory");
  }
  // A root cannot be created, so recursion stops here: for "Q:/a/b" without a drive Q the calls go
  // through "Q:/a" to "Q:/" and fail there.
  if (path.size() <= RootLength(path)) return Fail("mkdir " + path + ": no such drive");
  std::string parent = DirName(path);
  if (parent != path && !parent.empty()) {
    if (auto s = MakeDirs(parent, perm); !s) return s;
  }
  // Another process may make the same folder after the check above, and that is as good as having
  // made it here.
  if (!CreateDirectoryW(Wide(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::unexpected(WinError("mkdir", path));
  }
  return Ok();
}

namespace {

// The current user's SID, in a buffer that holds it.
std::string CurrentUserSid() {
  HANDLE token = nullptr;
  std::string buf;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return buf;
  DWORD size = 0;
  // The first call is expected to fail and only supplies the buffer size, as a SID varies in
  // length.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string user(size, '\0');
  if (size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    // The SID lies inside the user buffer, which ends with this function, so its bytes are copied
    // out. An empty result means failure.
    buf.assign(static_cast<const char*>(sid), GetLengthSid(sid));
  }
  CloseHandle(token);
  return buf;
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  // The text serves only error messages, so a failed conversion yields a placeholder and not an
  // error.
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

// Whether the DACL is already this user's alone: protected from inheritance, one entry.
bool OwnerOnly(PSECURITY_DESCRIPTOR sd, PACL dacl, PSID me) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // A missing DACL grants everyone access, so it never counts as the owner's alone.
  if (!dacl || !GetSecurityDescriptorControl(sd, &control, &revision) ||
      (control & SE_DACL_PROTECTED) == 0 || dacl->AceCount != 1) {
    return false;
  }
  void* ace = nullptr;
  if (!GetAce(dacl, 0, &ace)) return false;
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  // The SID is stored inline in the entry, beginning at SidStart; the type is compared first
  // because other kinds of entry are laid out differently.
  return allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
         EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), me);
}

}  // namespace

// The folder's access list becomes this user's alone (what 0700 is on POSIX), inherited
// by what is made inside; a folder another user owns is refused.
Status MakePrivateDir(const std::string& path) {
  if (auto s = MakeDirs(path, 0700); !s) return s;
  const DWORD a = Attributes(path);
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail("unsafe folder " + path + ": it is a symbolic link");
  }
  // Backup semantics are required to open a folder at all. The owner is read and the access list
  // set through this one handle, so both concern the same folder even if the path is renamed
  // meanwhile.
  HANDLE h =
      CreateFileW(Wide(path).c_str(), READ_CONTROL | WRITE_DAC, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(WinError("open", path));
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  std::string me = CurrentUserSid();
  if (me.empty()) return std::unexpected(WinError("user", path));
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return std::unexpected(WinError("stat", path));
  }
  // The owner and dacl pointers lead into sd, so it is freed only when the function returns, after
  // their last use.
  struct Freer {
    PSECURITY_DESCRIPTOR sd;
    ~Freer() { LocalFree(sd); }
  } freer{sd};
  PSID my_sid = me.data();
  if (owner && !EqualSid(owner, my_sid)) {
    return Fail("bad ownership of folder " + path + ": owned by " + SidText(owner) +
                ", not by this user (" + SidText(my_sid) + ")");
  }
  // Nothing is rewritten when the list already has the wanted form, so repeated calls stay cheap.
  if (OwnerOnly(sd, dacl, my_sid)) return Ok();
  EXPLICIT_ACCESSW access = {};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  // Files and subfolders made inside take over this entry.
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  // With TRUSTEE_IS_SID the name field carries a pointer to the SID, hence the cast to a string
  // type.
  access.Trustee.ptstrName = static_cast<LPWSTR>(my_sid);
  PACL mine = nullptr;
  if (DWORD r = SetEntriesInAclW(1, &access, nullptr, &mine); r != ERROR_SUCCESS) {
    // These security functions return their error code instead of setting the last error, so it is
    // passed on explicitly.
    return std::unexpected(WinError("chmod", path, r));
  }
  // The PROTECTED flag stops entries of the parent folder from being inherited; without it they
  // would be added beside the single entry given here.
  const DWORD r = SetSecurityInfo(h, SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, mine, nullptr);
  // Freed before the result is looked at, so success and failure both release it.
  LocalFree(mine);
  if (r != ERROR_SUCCESS) return std::unexpected(WinError("chmod", path, r));
  return Ok();
}

namespace {

// Not declared by this mingw-w64 for Windows 10 targets.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// A rename with POSIX semantics (Windows 10 1607 and later): the target is replaced even
// while another handle has it open, as other programs' readers often do.
bool RenamePosix(const std::wstring& from, const std::wstring& target) {
  // The call takes a full path in the system's own form: backslashes only.
  std::wstring to(32768, L'\0');
  const DWORD n =
      GetFullPathNameW(target.c_str(), static_cast<DWORD>(to.size()), to.data(), nullptr);
  if (n == 0 || n >= to.size()) return false;
  to.resize(n);
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The structure already holds one character of the name, so the buffer has room for the whole
  // path and a terminating zero.
  const size_t bytes = sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t);
  std::string buf(bytes, '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  // The length is in bytes, not characters: a path of 10 characters gives 20.
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  to.copy(info->FileName, to.size());
  const BOOL ok = SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(bytes));
  // Saved because the calls that follow may change it, then restored for Rename, which reports it.
  const DWORD err = GetLastError();
  if (ok) FlushFileBuffers(h);
  CloseHandle(h);
  SetLastError(err);
  return ok;
}

}  // namespace

Status Rename(const std::string& from, const std::string& to, bool* cross_device) {
  if (cross_device) *cross_device = false;
  const std::wstring wfrom = Wide(from), wto = Wide(to);
  // The ordinary move is tried first. Access denied is what it reports when the target is held
  // open, so only then does the POSIX form get its turn.
  if (!MoveFileExW(wfrom.c_str(), wto.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) &&
      !(GetLastError() == ERROR_ACCESS_DENIED && RenamePosix(wfrom, wto))) {
    // Comes from whichever attempt failed last. As the move may not copy, a target on another
    // volume fails with ERROR_NOT_SAME_DEVICE, which the caller can learn through the optional
    // flag.
    const DWORD err = GetLastError();
    if (cross_device) *cross_device = err == ERROR_NOT_SAME_DEVICE;
    return std::unexpected(WinError("rename", from + " " + to, err));
  }
  return Ok();
}

// A folder cannot be flushed on Windows; MOVEFILE_WRITE_THROUGH made the rename durable.
Status SyncDir(const std::string& dir) {
  if (!IsDirectory(dir)) return Fail("open " + dir + ": not a directory");
  return Ok();
}

Status Chmod(const std::string& path, unsigned perm) {
  const DWORD a = Attributes(path);
  if (a == INVALID_FILE_ATTRIBUTES) return std::unexpected(WinError("chmod", path));
  if (!SetFileAttributesW(Wide(path).c_str(), WithPerm(a, perm))) {
    return std::unexpected(WinError("chmod", path));
  }
  return Ok();
}

Status Remove(const std::string& path) {
  if (!DeleteFileW(Wide(path).c_str())) return std::unexpected(WinError("remove", path));
  return Ok();
}

Result<uint64_t> FreeBytes(const std::string& path) {
  ULARGE_INTEGER avail;
  // The query needs a folder, so for a file, or a path not made yet, its parent is asked.
  std::string dir = IsDirectory(path) ? path : DirName(path);
  if (!GetDiskFreeSpaceExW(Wide(dir).c_str(), &avail, nullptr, nullptr)) {
    return std::unexpected(WinError("statvfs", path));
  }
  return static_cast<uint64_t>(avail.QuadPart);
}

// Does nothing, as there is no process-wide creation mask to set here.
void SetCreationMask(unsigned) {}

Result<unsigned> FileMode(const std::string& path) {
  const DWORD a = Attributes(path);
  if (a == INVALID_FILE_ATTRIBUTES) return std::unexpected(WinError("stat", path));
  return ModeOf(a);
}

bool IsRegularFile(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsExecutableFile(const std::string& path) {
  if (!IsRegularFile(path)) return false;
  // The search covers the whole path, yet a dot in a folder name does no harm: "C:\v1.2\tool"
  // yields ".2\tool", which matches no extension. "run.CMD" is lowered to ".cmd" and matches.
  auto dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".exe" || ext == ".com" || ext == ".bat" || ext == ".cmd";
}

bool IsDirectory(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<PathInfo> StatPath(const std::string& path) {
  PathInfo info;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    // A missing path is a successful answer with exists left unset; other failures are errors.
    if (Missing(GetLastError())) return info;
    return std::unexpected(WinError("stat", path));
  }
  info.exists = true;
  info.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !info.directory;
  info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.mtime_ns = UnixNanos(data.ftLastWriteTime);
  return info;
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(Wide(JoinPath(path, "*")).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    // Ordinary folders always list "." and "..", but the root of an empty drive has neither and
    // reports no match, which is an empty listing and not an error.
    if (GetLastError() == ERROR_FILE_NOT_FOUND && IsDirectory(path)) return std::vector<DirEntry>();
    return std::unexpected(WinError("open", path));
  }
  std::vector<DirEntry> out;
  do {
    std::string name = Narrow(found.cFileName);
    if (name == "." || name == "..") continue;
    out.push_back({name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return out;
}

bool StdinIsTerminal() {
  DWORD mode;
  // The mode can be queried only for a console, so the call fails for a file or a pipe, and that
  // failure is the answer.
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::optional<std::string> LookPath(std::string_view name) {
  // A name with a separator or a drive colon is a path already and is not searched for.
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(L"PATH", buf, 32768);
  std::string all = n > 0 && n < 32768 ? Narrow(std::wstring_view(buf, n)) : std::string();
  const bool has_ext = name.find('.') != std::string_view::npos;
  static const char* const kExts[] = {".exe", ".com", ".bat", ".cmd"};
  std::string_view dirs = all;
  while (true) {
    size_t semi = dirs.find(';');
    std::string dir(dirs.substr(0, semi));
    if (!dir.empty()) {
      std::string candidate = JoinPath(dir, std::string(name));
      // A name with a dot is tried as it stands, then with each extension: "python3.11" ends in no
      // known extension, but "python3.11.exe" can still be found.
      if (has_ext && IsExecutableFile(candidate)) return candidate;
      for (const char* ext : kExts) {
        if (IsExecutableFile(candidate + ext)) return candidate + ext;
      }
    }
    // The last folder has no semicolon after it, so the test comes after that folder was searched.
    if (semi == std::string_view::npos) break;
    dirs.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

LockResult TryLockFile(const File& f) {
  OVERLAPPED ov = {};
  // The whole range, however long the file grows.
  if (LockFileEx(H(f), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                 &ov)) {
    return LockResult::kLocked;
  }
  const DWORD err = GetLastError();
  // Both codes mean that someone else holds the lock, which callers can tell from a real failure.
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return LockResult::kBusy;
  return LockResult::kError;
}

void UnlockFile(const File& f) {
  OVERLAPPED ov = {};
  // The range must be the same as the one locked in TryLockFile, since Windows does not release
  // part of a lock.
  UnlockFileEx(H(f), 0, MAXDWORD, MAXDWORD, &ov);
}

Result<std::string> RealPath(const std::string& path) {
  // Opened without the reparse flag, so links are followed and the handle stands for the final
  // target.
  HANDLE h = CreateFileW(Wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(WinError("realpath", path));
  std::wstring buf(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (n == 0 || n >= buf.size()) return std::unexpected(WinError("realpath", path, err));
  buf.resize(n);
  // The network form is tested first, since it also begins with the shorter prefix.
  // "\\?\UNC\srv\share" becomes "\\srv\share", and "\\?\C:\a" becomes "C:\a".
  if (buf.starts_with(L"\\\\?\\UNC\\")) {
    buf = L"\\\\" + buf.substr(8);
  } else if (buf.starts_with(L"\\\\?\\")) {
    buf = buf.substr(4);
  }
  return Narrow(buf);
}

bool IsPathSeparator(char c) { return IsSep(c); }

bool IsAbsolutePath(std::string_view path) {
  // "C:\a" is absolute; "C:a" and "\a" are not, as they depend on the current folder or drive.
  if (path.size() >= 3 && path[1] == ':' && IsSep(path[2])) return true;
  return path.size() >= 2 && IsSep(path[0]) && IsSep(path[1]);
}

std::string DirName(const std::string& path) {
  const size_t root = RootLength(path);
  size_t end = path.size();
  while (end > root && IsSep(path[end - 1])) --end;
  // Nothing but the root is left, so the root is its own parent; a path without one, such as an
  // empty string, gives ".".
  if (end <= root) return root > 0 ? path.substr(0, root) : ".";
  size_t slash = end;
  while (slash > root && !IsSep(path[slash - 1])) --slash;
  if (slash <= root) return root > 0 ? path.substr(0, root) : ".";
  // Drops the separators before the last part too, but never cuts into the root: "a//b" gives "a"
  // and "C:/a/b" gives "C:/a".
  size_t keep = slash - 1;
  while (keep > root && IsSep(path[keep - 1])) --keep;
  return path.substr(0, std::max(keep, root));
}

std::string BaseName(const std::string& path) {
  const size_t root = RootLength(path);
  size_t end = path.size();
  while (end > root && IsSep(path[end - 1])) --end;
  // A bare root is returned whole, so "C:/" stays "C:/", while "C:/a/b/" goes on below to give
  // "b".
  if (end <= root) return root > 0 ? path.substr(0, root) : ".";
  size_t start = end;
  while (start > root && !IsSep(path[start - 1])) --start;
  return path.substr(start, end - start);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (IsSep(a.back())) return a + b;
  return a + "\\" + b;
}

}  // namespace quillmark::platform
