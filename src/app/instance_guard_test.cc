/*
 * Plays several launches inside one process against a temporary run folder and checks who gets the
 * lock, who is told to exit and whether the holder learns of it. Most tests take a guard with
 * AcquireIn, then either launch again with the same key or speak to the socket directly through
 * Exchange. TakeActivation shows afterwards whether a request was recorded; it does not wait,
 * which works because the holder records an activation before it answers "ok".
 */
#include "app/instance_guard.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/net.h"
#include "testing/test_env.h"

namespace quillmark::app {
namespace {

using namespace std::chrono_literals;
constexpr const char* kID = "quillmark-desktop-test-v1";

// What the holder answers to one connection that sends data and then waits.
std::string Exchange(const std::string& socket_path, const std::string& data) {
  // One deadline covers the whole exchange. It is longer than the 2 s the holder gives a
  // connection, so a request without a full line is ended by the holder and not by this side.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  auto s = platform::ConnectUnix(socket_path, deadline);
  if (!s) return "connect failed";
  if (!platform::SendAll(*s, data, {}, deadline)) return "send failed";
  std::string got;
  char buf[64];
  for (;;) {
    auto n = platform::Recv(*s, buf, sizeof buf, deadline);
    // A close, an error and a timeout all end the answer, so an empty result means that the holder
    // sent nothing.
    if (!n || *n == 0) return got;
    got.append(buf, *n);
  }
}

// Linux lists one entry per thread of the process in this folder.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class GuardTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(GuardTest, SecondLaunchActivatesTheFirstAndExits) {
  auto first = Guard::AcquireIn(dir_.path(), kID, "1000");
  ASSERT_TRUE(first.guard) << first.error;
  EXPECT_TRUE(first.start);
  EXPECT_EQ(first.error, "");

  // The lock is refused even to a second handle in the same process, which is what lets one test
  // play both launches.
  auto second = Guard::AcquireIn(dir_.path(), kID, "1000");
  EXPECT_FALSE(second.guard);
  EXPECT_FALSE(second.start);
  EXPECT_EQ(second.error, "") << "the holder confirmed the activation";
  EXPECT_TRUE(first.guard->WaitActivation());
  EXPECT_FALSE(first.guard->TakeActivation()) << "exactly one activation";

  EXPECT_TRUE(first.guard->Close());
  EXPECT_TRUE(first.guard->Close());  // twice is harmless
  // Closing wins over anything pending, so this returns at once instead of blocking the test.
  EXPECT_FALSE(first.guard->WaitActivation()) << "a closed guard wakes its waiter";
  EXPECT_FALSE(std::filesystem::exists(first.guard->socket_path())) << "the socket goes with it";

  // The first guard object still exists here, so it must be Close, not the destructor, that gave
  // up the lock.
  auto again = Guard::AcquireIn(dir_.path(), kID, "1000");
  EXPECT_TRUE(again.guard) << "closing released the lock";
  EXPECT_TRUE(again.start);
}

// User and instance are both part of the key and so of the file names: the first guard uses
// quillmark-desktop-test-v1_1000, with the colon replaced. All three are held at the same time.
TEST_F(GuardTest, EachKeyHasItsOwnLock) {
  auto normal = Guard::AcquireIn(dir_.path(), kID, "1000");
  auto other_user = Guard::AcquireIn(dir_.path(), kID, "1001");
  auto dev = Guard::AcquireIn(dir_.path(), "quillmark-desktop-dev-v1", "1000");
  for (auto* r : {&normal, &other_user, &dev}) {
    EXPECT_TRUE(r->guard) << r->error;
    EXPECT_TRUE(r->start);
  }
  EXPECT_NE(normal.guard->socket_path(), other_user.guard->socket_path());
  EXPECT_NE(normal.guard->socket_path(), dev.guard->socket_path());
}

TEST_F(GuardTest, RefusesBadRequestsWithoutActivating) {
  auto g = Guard::AcquireIn(dir_.path(), kID, "1000");
  ASSERT_TRUE(g.guard);
  const std::string path = g.guard->socket_path();
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"another user's key", "quillmark-activate:" + GuardKey(kID, "1001") + "\n"},
      {"another instance's key",
       "quillmark-activate:" + GuardKey("quillmark-desktop-dev-v1", "1000") + "\n"},
      {"right key, then more on the line", "quillmark-activate:" + g.guard->key() + " x\n"},
      {"no line feed within 512 bytes", std::string(600, 'x')},
      {"the right line only after 512 bytes",
       std::string(600, ' ') + "quillmark-activate:" + g.guard->key() + "\n"},
      {"something else", "hello\n"},
      {"nothing", ""},
  };
  // The whole trimmed line is compared, so a right key followed by " x" fails. Reading stops at
  // 512 bytes, so the line behind 600 spaces is never seen, although trimming would have made it
  // match. The empty request is closed only when its 2 s run out, which makes this loop slow.
  for (const auto& c : cases) EXPECT_EQ(Exchange(path, c.data), "") << c.name;
  EXPECT_FALSE(g.guard->TakeActivation());

  // The right line, padded with white space, is accepted.
  EXPECT_EQ(Exchange(path, "  quillmark-activate:" + g.guard->key() + " \r\n"), "ok\n");
  EXPECT_TRUE(g.guard->TakeActivation());
}

TEST_F(GuardTest, RapidActivationsLeaveAtMostOnePending) {
  auto g = Guard::AcquireIn(dir_.path(), kID, "1000");
  ASSERT_TRUE(g.guard);
  const std::string line = "quillmark-activate:" + g.guard->key() + "\n";
  // Each request is answered "ok", even when one is already waiting: the pending activation is a
  // flag and not a count, so a single take clears all three.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(g.guard->socket_path(), line), "ok\n");
  EXPECT_TRUE(g.guard->TakeActivation());
  EXPECT_FALSE(g.guard->TakeActivation());
}

// Idle connections must neither cost a thread each nor keep a real launch out.
TEST_F(GuardTest, FloodOfIdleConnectionsDoesNotStopAnActivation) {
  auto g = Guard::AcquireIn(dir_.path(), kID, "1000");
  ASSERT_TRUE(g.guard);
  // Counted once the guard is running, so its serving thread is already included.
  const size_t threads = ThreadCount();
  std::vector<platform::Socket> idle;
  for (int i = 0; i < 300; ++i) {
    auto s = platform::ConnectUnix(g.guard->socket_path(), std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(s) << i << ": " << s.error().message();
    // Keeping the sockets holds this side of every connection open. The holder keeps at most 32 of
    // the 300 waiting and drops the oldest beyond that.
    idle.push_back(std::move(*s));
  }
  auto second = Guard::AcquireIn(dir_.path(), kID, "1000");
  EXPECT_FALSE(second.start);
  EXPECT_EQ(second.error, "") << "the activation got through";
  EXPECT_TRUE(g.guard->TakeActivation());
  EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(GuardTest, ReplacesTheSocketOfADeadInstance) {
  // A folder path too long for a socket address is reached another way.
  std::string dir = dir_.path();
  while (dir.size() < 120) dir += "/deeper-folder";
  // Each step adds 14 characters, so a path of 20 ends at 132. A Unix socket address on Linux has
  // room for 108 bytes.
  ASSERT_TRUE(platform::MakeDirs(dir, 0700));

  std::string socket_path;
  {
    // This guard serves only to learn the socket path. Leaving the block closes it, which frees
    // the lock and removes the socket.
    auto g = Guard::AcquireIn(dir, kID, "1000");
    ASSERT_TRUE(g.guard) << g.error;
    ASSERT_EQ(g.error, "");
    socket_path = g.guard->socket_path();
  }
  // A crash leaves the socket file; its lock went with the process.
  ASSERT_TRUE(platform::ListenUnix(socket_path)) << "a listener that then dies";
  // The listener was a temporary and is gone by now, yet its file remains, just as the next guard
  // must find it.
  ASSERT_TRUE(std::filesystem::exists(socket_path));

  auto g = Guard::AcquireIn(dir, kID, "1000");
  ASSERT_TRUE(g.guard);
  EXPECT_EQ(g.error, "");
  // An empty error from the new guard shows only that it listens; a second launch proves that it
  // also answers on the replaced socket.
  auto second = Guard::AcquireIn(dir, kID, "1000");
  EXPECT_FALSE(second.start);
  EXPECT_EQ(second.error, "");
  EXPECT_TRUE(g.guard->TakeActivation());
}

TEST_F(GuardTest, HolderThatDoesNotAnswerStillCountsAsRunning) {
  auto g = Guard::AcquireIn(dir_.path(), kID, "1000");
  ASSERT_TRUE(g.guard);
  // Both files share one stem, so cutting the five characters of ".sock" and adding ".lock" gives
  // the lock's path.
  const std::string lock_path =
      g.guard->socket_path().substr(0, g.guard->socket_path().size() - 5) + ".lock";
  // Removes the socket but leaves the lock file, which is then locked again below.
  ASSERT_TRUE(g.guard->Close());

  // Another handle holds the lock, and nobody listens.
  auto holder = platform::OpenFile(lock_path, platform::OpenFor::kReadWrite, 0600);
  ASSERT_TRUE(holder);
  ASSERT_EQ(platform::TryLockFile(*holder), platform::LockResult::kLocked);
  // Takes about 2 s, because a launch keeps trying to reach the holder for that long before it
  // reports that one is running.
  auto second = Guard::AcquireIn(dir_.path(), kID, "1000");
  EXPECT_FALSE(second.guard);
  EXPECT_FALSE(second.start);
  EXPECT_EQ(second.error, kAlreadyRunning);
}

TEST_F(GuardTest, UnusableRunFolderStartsWithoutGuard) {
  testing::WriteAll(dir_ / ".quillmark", "");  // a file where the folder should be
  testing::ScopedHome home(dir_.path());
  // Unlike AcquireIn, this looks up the run folder itself, so the changed home takes effect.
  // Failing to get a folder must not keep the program from starting, hence start is true beside an
  // error.
  auto r = Guard::AcquireFor(kID, "1000");
  EXPECT_FALSE(r.guard);
  EXPECT_TRUE(r.start);
  EXPECT_NE(r.error, "");
}

}  // namespace
}  // namespace quillmark::app
