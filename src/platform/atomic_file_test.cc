/*
 * Runs the atomic writers against real files in a temporary folder and checks three things after
 * each step: the bytes, the permission bits and the number of entries left in the folder. The
 * count exposes a leftover temporary file, since that is created beside the target. Failures are
 * provoked through a read-only folder and through a directory standing where the target should go.
 */
#include "platform/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace quillmark {
namespace {

using testing::ReadAll;
using testing::TempDir;

// Masks off the file type, so the result compares directly with modes such as 0640.
unsigned Mode(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Counts direct entries only, and a subfolder counts as one.
size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileAtomic, CreatesParentsAndKeepsAnExistingFilesMode) {
  TempDir tmp;
  const std::string path = tmp / "a/b/settings.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0600));
  EXPECT_EQ(ReadAll(path), "one");
  EXPECT_EQ(Mode(path), 0600u);

  ::chmod(path.c_str(), 0640);
  // Passes 0600 although the file now has 0640: the existing mode must win over the argument.
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(ReadAll(path), "two");
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_EQ(FilesIn(tmp / "a/b"), 1u) << "temporary file left behind";
}

TEST(WriteFileAtomic, FailureLeavesTheTargetAndNoTemporaryFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir tmp;
  const std::string path = tmp / "f";
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0644));
  ::chmod(tmp.path().c_str(), 0500);
  // With the folder at 0500 no temporary file can be created, so the write stops before the target
  // is involved.
  EXPECT_FALSE(WriteFileAtomic(path, "new", 0644));
  ::chmod(tmp.path().c_str(), 0700);
  EXPECT_EQ(ReadAll(path), "old");
  EXPECT_EQ(FilesIn(tmp.path()), 1u);
}

TEST(WriteFileAtomic, RenameOntoADirectoryFailsWithoutTouchingIt) {
  TempDir tmp;
  const std::string path = tmp / "dir";
  std::filesystem::create_directories(path + "/inner");
  EXPECT_FALSE(WriteFileAtomic(path, "x", 0644));
  EXPECT_TRUE(std::filesystem::is_directory(path + "/inner"));
  // The one entry is the directory itself; the temporary file was written before the rename failed
  // and has to be gone.
  EXPECT_EQ(FilesIn(tmp.path()), 1u);
}

TEST(WriteFileAtomicWithBackup, KeepsOneGenerationAndSkipsEqualBytes) {
  TempDir tmp;
  const std::string path = tmp / "hooks.json";
  const std::string bak = path + ".quillmark.bak";

  ASSERT_TRUE(WriteFileAtomicWithBackup(path, "v1", 0644));
  EXPECT_FALSE(std::filesystem::exists(bak)) << "a new file has nothing to back up";

  ::chmod(path.c_str(), 0604);
  const auto before = std::filesystem::last_write_time(path);
  // The mode 0604 differs from the 0644 passed here, so the later checks can tell a kept mode from
  // the argument.
  ASSERT_TRUE(WriteFileAtomicWithBackup(path, "v1", 0644));
  EXPECT_FALSE(std::filesystem::exists(bak));
  EXPECT_EQ(std::filesystem::last_write_time(path), before);

  ASSERT_TRUE(WriteFileAtomicWithBackup(path, "v2", 0644));
  EXPECT_EQ(ReadAll(path), "v2");
  EXPECT_EQ(ReadAll(bak), "v1");
  EXPECT_EQ(Mode(bak), 0604u);
  EXPECT_EQ(Mode(path), 0604u);

  ASSERT_TRUE(WriteFileAtomicWithBackup(path, "v3", 0644));
  EXPECT_EQ(ReadAll(bak), "v2");
}

}  // namespace
}  // namespace quillmark
