/*
 * Checks that the lock excludes other handles and other processes, that waiting ends once the
 * holder is gone, and that an unusable path gives no lock. The two-process test uses a pipe so
 * that the parent starts only after the child has reported its result.
 */
#include "platform/file_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace quillmark {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, ExcludesOtherHandlesInTheSameProcess) {
  testing::TempDir tmp;
  const std::string path = tmp / "settings.json.quillmark.lock";
  auto first = AcquireFileLock(path, 0ms);
  ASSERT_TRUE(first);
  // The lock belongs to the open handle, so a second open in this same process finds it busy.
  EXPECT_FALSE(AcquireFileLock(path, 60ms));
  first->Release();
  first->Release();  // twice is harmless
  EXPECT_TRUE(AcquireFileLock(path, 0ms));
}

TEST(FileLock, WaitsForAnotherProcess) {
  testing::TempDir tmp;
  const std::string path = tmp / "x.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = AcquireFileLock(path, 0ms);
    char c = held ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    std::this_thread::sleep_for(300ms);
    _exit(0);  // the lock goes with the process
  }
  char c = 0;
  // Blocks until the child has tried the lock; without it the parent could get there first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  // 50 ms ends well inside the child's 300 ms sleep, while the next call's 5 s outlasts it.
  EXPECT_FALSE(AcquireFileLock(path, 50ms)) << "taken while another process holds it";
  EXPECT_TRUE(AcquireFileLock(path, 5s)) << "not taken after the holder ended";
  int status;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(FileLock, UnopenableFileGivesNoLock) {
  EXPECT_FALSE(AcquireFileLock("/nonexistent-dir/x.lock", 0ms));
}

// A link planted at the lock's path is not followed: no lock, and its target is not made.
TEST(FileLock, ALinkAtTheLockPathIsNotFollowed) {
  testing::TempDir dir;
  const std::string target = dir / "elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), (dir / "x.lock").c_str()), 0);
  EXPECT_FALSE(AcquireFileLock(dir / "x.lock", 0ms));
  EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the link's target was created";
}

}  // namespace
}  // namespace quillmark
