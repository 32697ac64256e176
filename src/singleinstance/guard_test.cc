/*
 * Exercises the guard over real loopback sockets within one process. AcquireFor plays both
 * launches, while Exchange plays a raw peer that can send lines the guard's own client would not.
 * The socket tests each take a new identifier, so no test depends on a port held by another.
 */
#include "singleinstance/guard.h"

#include <chrono>

#include <gtest/gtest.h>

#include "platform/net.h"

namespace quillmark::singleinstance {
namespace {

using namespace std::chrono_literals;

// A per-run identifier so parallel test runs do not meet on one port.
std::string TestInstance() {
  return "quillmark-test-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Returns what arrived before the connection ended or the time ran out, so an empty string means
// no answer. Failing to connect or send gives its own text and cannot pass for silence.
std::string Exchange(uint16_t port, const std::string& line) {
  auto deadline = std::chrono::steady_clock::now() + 3s;
  auto s = platform::ConnectLoopback(port, deadline);
  if (!s) return "connect failed";
  if (!platform::SendAll(*s, line, {}, deadline)) return "send failed";
  std::string got;
  char buf[64];
  for (;;) {
    auto n = platform::Recv(*s, buf, sizeof buf, deadline);
    if (!n || *n == 0) return got;
    got.append(buf, *n);
  }
}

TEST(Guard, DerivesKeyAndPort) {
  // Fixed numbers catch a change to the hash or port range, which would send two builds to
  // different ports for the same key.
  EXPECT_EQ(Fnv1a32("abc"), 0x1A47E90Bu);
  EXPECT_EQ(GuardPort("abc"), 57483);
  EXPECT_EQ(GuardKey("quillmark-desktop-v1", "1000"), "quillmark-desktop-v1:1000");
  EXPECT_EQ(GuardKey("quillmark-desktop-v1", ""), "quillmark-desktop-v1");
  EXPECT_NE(GuardKey("id", "1000"), GuardKey("id", "1001"));
}

TEST(Guard, SecondLaunchActivatesTheFirstAndExits) {
  const std::string id = TestInstance();
  auto first = Guard::AcquireFor(id, "1000");
  ASSERT_TRUE(first.guard);
  EXPECT_TRUE(first.start);

  auto second = Guard::AcquireFor(id, "1000");
  EXPECT_FALSE(second.guard);
  EXPECT_FALSE(second.start);
  // The holder answers "ok" before it sets the flag, so the second launch may return first.
  // Waiting covers that gap, where TakeActivation could still find nothing.
  EXPECT_TRUE(first.guard->WaitActivation());
  EXPECT_FALSE(first.guard->TakeActivation()) << "exactly one activation";

  EXPECT_TRUE(first.guard->Close());
  EXPECT_TRUE(first.guard->Close());  // twice is harmless
  EXPECT_FALSE(first.guard->WaitActivation()) << "a closed guard wakes its waiter";

  auto again = Guard::AcquireFor(id, "1000");
  EXPECT_TRUE(again.guard) << "closing released the port";
}

TEST(Guard, RefusesBadRequestsWithoutActivating) {
  const std::string id = TestInstance();
  auto g = Guard::AcquireFor(id, "1000");
  ASSERT_TRUE(g.guard);
  const uint16_t port = g.guard->port();
  EXPECT_EQ(Exchange(port, "quillmark-activate:" + GuardKey(id, "1001") + "\n"), "");
  // 600 bytes without a line feed exceed the 512 the holder reads, so it gives up without
  // answering.
  EXPECT_EQ(Exchange(port, std::string(600, 'x')), "");
  EXPECT_EQ(Exchange(port, "hello\n"), "");
  EXPECT_FALSE(g.guard->TakeActivation());

  // The holder answers a wrong key with silence, so that launch starts unguarded.
  auto other_user = Guard::AcquireFor(id + "-x", "1000");
  // This holds whichever port the other identifier hashes to: a free one gives a guard, and g's
  // own gives no "ok".
  EXPECT_TRUE(other_user.start);
}

TEST(Guard, ForeignKeyOnTheSamePortStartsWithoutGuard) {
  const std::string id = TestInstance();
  auto g = Guard::AcquireFor(id, "1000");
  ASSERT_TRUE(g.guard);
  // Another user whose key happens to land on this port gets no "ok".
  auto stranger = Exchange(g.guard->port(), "quillmark-activate:" + id + ":1001\n");
  EXPECT_EQ(stranger, "");
}

TEST(Guard, RapidActivationsLeaveAtMostOnePending) {
  const std::string id = TestInstance();
  auto g = Guard::AcquireFor(id, "1000");
  ASSERT_TRUE(g.guard);
  const std::string line = "quillmark-activate:" + g.guard->key() + "\n";
  // The handler sets the flag before it lets go of the connection, and Exchange reads until that
  // end, so TakeActivation below needs no wait. Three requests still collapse into one flag.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(g.guard->port(), line), "ok\n");
  EXPECT_TRUE(g.guard->TakeActivation());
  EXPECT_FALSE(g.guard->TakeActivation());
}

}  // namespace
}  // namespace quillmark::singleinstance
