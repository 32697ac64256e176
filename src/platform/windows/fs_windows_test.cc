// Files, locks and paths on Windows: what differs from POSIX and what must not.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/windows/wide.h"
#include "testing/test_env.h"

namespace quillmark::platform {
namespace {

using namespace std::chrono_literals;

TEST(WindowsPaths, SplitAndJoinWithEitherSeparatorAndKeepTheRoot) {
  struct Case {
    std::string path, dir, base;
  } cases[] = {
      {"C:\\Users\\me\\.codex\\config.toml", "C:\\Users\\me\\.codex", "config.toml"},
      {"C:/Users/me/file", "C:/Users/me", "file"},
      {"C:\\Users\\me\\dir\\\\", "C:\\Users\\me", "dir"},
      {"C:\\file", "C:\\", "file"},
      {"C:\\", "C:\\", "C:\\"},
      {"\\\\server\\share\\a\\b", "\\\\server\\share\\a", "b"},
      {"\\\\server\\share\\a", "\\\\server\\share\\", "a"},
      {"relative\\name", "relative", "name"},
      {"name", ".", "name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
  // A backslash is added only where the left part does not already end in a separator, and slashes
  // that are already there stay as written.
  EXPECT_EQ(JoinPath("C:\\Users\\me", "AppData"), "C:\\Users\\me\\AppData");
  EXPECT_EQ(JoinPath("C:\\", "x"), "C:\\x");
  EXPECT_EQ(JoinPath("C:/dir/", "x"), "C:/dir/x");
  EXPECT_TRUE(kPathsIgnoreCase);
}

// A path counts as absolute only with both a volume and a separator after it. C:relative depends
// on the current folder of drive C, and \rooted-on-no-drive on the current drive.
TEST(WindowsPaths, AbsoluteFromADriveOrAShare) {
  struct Case {
    std::string path;
    bool absolute;
  } cases[] = {
      {"C:\\Users\\me\\x.jsonl", true},
      {"c:/Users/me", true},
      {"\\\\server\\share\\a", true},
      {"//server/share/a", true},
      {"C:relative", false},
      {"C:", false},
      {"\\rooted-on-no-drive", false},
      {"/rooted", false},
      {"relative\\x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
  for (char c : {'/', '\\'}) EXPECT_TRUE(IsPathSeparator(c)) << c;
  EXPECT_FALSE(IsPathSeparator(':'));
}

// Windows refuses to replace a file another handle has open unless every opener shares
// delete access: readers such as the agents' own must not make our writes fail.
TEST(WindowsFiles, AtomicReplaceWhileAnotherHandleReadsIt) {
  testing::TempDir tmp;
  const std::string path = tmp / "settings.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0600));
  // This handle stays open across both replacements below, which is the condition under test.
  auto reader = OpenForReading(path);
  ASSERT_TRUE(reader) << reader.error().message();
  auto two = WriteFileAtomic(path, "two", 0600);
  // Only this one error text leads to a skip; with any other failure the assertion after it fails
  // the test.
  if (!two && two.error().message().ends_with(": Invalid parameter")) {
    GTEST_SKIP() << "no rename with POSIX semantics on this system (Wine 8): "
                 << two.error().message();
  }
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_TRUE(WriteFileAtomicReplace(path, "three", 0600));
  EXPECT_EQ(ReadFile(path, 100).value(), "three");
  char buf[8];
  // An open handle follows the file and not its name: the reader still gets the 3 bytes of "one"
  // while the path already gives "three".
  EXPECT_EQ(ReadAt(*reader, 0, buf, sizeof buf, path).value(), 3u) << "the old file stays readable";
  EXPECT_EQ(std::string(buf, 3), "one");
  EXPECT_EQ(ListDir(tmp.path()).value().size(), 1u) << "temporary file left behind";
}

TEST(WindowsFiles, ReadOnlyIsTheOwnersWriteBitAndIsKept) {
  testing::TempDir tmp;
  const std::string path = tmp / "hooks.json";
  ASSERT_TRUE(WriteFileAtomic(path, "v1", 0644));
  // Only the owner's write bit survives, and it is reported for everyone: 0644 reads back as 0666,
  // and 0444 stays 0444.
  EXPECT_EQ(FileMode(path).value(), 0666u);
  ASSERT_TRUE(Chmod(path, 0444));
  EXPECT_EQ(FileMode(path).value(), 0444u);
  ASSERT_TRUE(Chmod(path, 0644));
  ASSERT_TRUE(WriteFileAtomicWithBackup(path, "v2", 0644));
  // The backup holds what the file contained before the write, so v1 and not v2.
  EXPECT_EQ(ReadFile(path + std::string(kBackupSuffix), 100).value(), "v1");
  EXPECT_EQ(FileMode(tmp.path()).value(), 0777u);
}

TEST(WindowsFiles, OpenModesReadLimitsAndFolders) {
  testing::TempDir tmp;
  const std::string path = tmp / "a\\b\\log.txt";
  ASSERT_TRUE(MakeDirs(DirName(path), 0755));
  ASSERT_TRUE(MakeDirs(DirName(path), 0755)) << "an existing folder is a success";
  {
    // The first append also has to create the file. The block closes the handle, so the second
    // open starts on an existing file and must continue at its end.
    auto f = OpenFile(path, OpenFor::kAppend, 0600);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->WriteAll("one\r\n"));
  }
  {
    auto f = OpenFile(path, OpenFor::kAppend, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->WriteAll("two"));
    ASSERT_TRUE(f->Sync());
  }
  // 5 bytes and then 3: the line ending passes through untranslated, which the size of 8 further
  // down confirms.
  EXPECT_EQ(ReadFile(path, 100).value(), "one\r\ntwo") << "bytes unchanged, appended";
  EXPECT_FALSE(OpenFile(path, OpenFor::kCreateNew, 0600)) << "an existing file is not new";
  EXPECT_FALSE(ReadFile(path, 4)) << "over the limit";

  // The same 8-byte file and limit of 4 that fail in ReadFile are a success here, with too_large
  // set. A missing file is a success too, with exists false.
  auto limited = ReadFileLimited(path, 4);
  ASSERT_TRUE(limited);
  EXPECT_TRUE(limited->exists);
  EXPECT_TRUE(limited->too_large);
  auto missing = ReadFileLimited(tmp / "missing", 4);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->exists);
  EXPECT_FALSE(ReadFile(tmp / "a", 100)) << "a folder is not a regular file";

  auto info = StatPath(path);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->size, 8u);
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Windows counts file times from 1601, so an unconverted value would be centuries off. The 600
  // seconds, written in nanoseconds, leave room for clock differences.
  EXPECT_LT(std::abs(now.count() - info->mtime_ns), int64_t{600} * 1000000000) << "Unix epoch";
  // Here the parent folder is missing as well, which Windows reports with a different error code
  // than a missing file; both must mean "does not exist".
  EXPECT_FALSE(StatPath(tmp / "missing\\x").value().exists);

  auto entries = ListDir(tmp / "a");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "b");
  EXPECT_TRUE((*entries)[0].directory);
  // The path names a file, not a folder, and the query must still find its volume.
  EXPECT_GT(FreeBytes(path).value_or(0), 0u);

  // The dots resolve to a\b\LOG.TXT, and the last part must then come back in the case stored on
  // disk.
  auto real = RealPath(tmp / "a\\.\\b\\..\\b\\LOG.TXT");
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_EQ(BaseName(*real), "log.txt") << "the name as stored";
  EXPECT_TRUE(RealPath(tmp / "missing").error().message().starts_with("realpath "));

  auto a = OpenForReading(path), b = OpenForReading(path);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(IsSameFile(*a, path));
  EXPECT_FALSE(IsSameFile(*a, tmp / "a\\b"));
}

// Wine's ntdll exports this function and the one in Windows does not. The module is loaded in
// every process, so its handle needs no LoadLibrary.
bool RunsUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The folder for runtime.json and the tokens file: this user's alone, as 0700 is.
TEST(WindowsFiles, PrivateFolderHasAnAccessListOfTheUserAlone) {
  testing::TempDir tmp;
  const std::string dir = tmp / "private";
  ASSERT_TRUE(MakePrivateDir(dir));
  ASSERT_TRUE(MakePrivateDir(dir)) << "a second call finds it private";
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The call returns its error code directly. dacl points into the block that sd owns, so sd is
  // freed only after the last look at the entries.
  ASSERT_EQ(GetNamedSecurityInfoW(Wide(dir).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  // The skip returns from the test at once, so sd has to be freed before it.
  if ((control & SE_DACL_PROTECTED) == 0 && RunsUnderWine()) {
    LocalFree(sd);
    GTEST_SKIP() << "Wine 8 accepts a folder's access list but does not keep it";
  }
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inherits the parent's entries";
  // A null list would grant everyone full access, unlike an empty one, which grants nothing.
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1u);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  wchar_t* sid = nullptr;
  // The SID lies inside the entry itself, beginning at SidStart, so the address of that field
  // serves as the pointer to it.
  ASSERT_TRUE(ConvertSidToStringSidW(
      reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart), &sid));
  EXPECT_EQ(Narrow(sid), UserID());
  LocalFree(sid);
  LocalFree(sd);
}

// LockFileEx is per handle: a second handle in the same process is refused.
TEST(WindowsFiles, LockIsHeldPerHandle) {
  testing::TempDir tmp;
  const std::string path = tmp / "settings.json.quillmark.lock";
  auto first = AcquireFileLock(path, 0ms);
  ASSERT_TRUE(first);
  // The wait has to run out with a refusal, since first holds the lock throughout.
  EXPECT_FALSE(AcquireFileLock(path, 60ms));
  auto raw = OpenFile(path, OpenFor::kReadWrite, 0600);
  ASSERT_TRUE(raw);
  EXPECT_EQ(TryLockFile(*raw), LockResult::kBusy);
  // Releasing must free the lock at once, although first itself lives on to the end of the test.
  first->Release();
  EXPECT_EQ(TryLockFile(*raw), LockResult::kLocked);
  // Without this the last acquire, which does not wait, would be refused by the lock that raw
  // holds.
  UnlockFile(*raw);
  EXPECT_TRUE(AcquireFileLock(path, 0ms));
}

TEST(WindowsFiles, LookPathAddsTheProgramExtensions) {
  testing::TempDir tmp;
  testing::WriteAll(tmp / "codex.exe", "MZ");
  testing::WriteAll(tmp / "notes.txt", "");
  // The first folder does not exist and must be passed over, not end the search.
  testing::ScopedEnv path("PATH", "C:\\nonexistent;" + tmp.path());
  const std::string exe = JoinPath(tmp.path(), "codex.exe");
  EXPECT_EQ(LookPath("codex").value_or(""), exe);
  EXPECT_EQ(LookPath("codex.exe").value_or(""), exe);
  EXPECT_FALSE(LookPath("notes"));
  EXPECT_FALSE(LookPath("notes.txt")) << "not a program";
  // A name that carries a folder must not be searched for along PATH, where codex.exe would match.
  EXPECT_FALSE(LookPath("C:\\codex"));
  EXPECT_TRUE(IsExecutableFile(tmp / "codex.exe"));
  EXPECT_FALSE(IsExecutableFile(tmp / "notes.txt"));
}

TEST(WindowsFiles, ErrorsNameTheOperationAndAFullDiskIsLater) {
  auto r = ReadFile("C:\\nonexistent\\file", 10);
  ASSERT_FALSE(r);
  // The message is made of the operation, the path and then the system's reason.
  EXPECT_TRUE(r.error().message().starts_with("open C:\\nonexistent\\file: "))
      << r.error().message();
  // A full disk may clear up, so its error is marked later; a denied access is not.
  EXPECT_TRUE(WinError("write", "x", ERROR_DISK_FULL).later());
  EXPECT_FALSE(WinError("write", "x", ERROR_ACCESS_DENIED).later());
}

}  // namespace
}  // namespace quillmark::platform
