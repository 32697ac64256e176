/*
 * Checks the two user lookups of the socket layer against real sockets, first with this process
 * owning them and then with another user on the far side. The other user's part runs in a helper
 * that reports one line through a descriptor; the test reads that line before it goes on, so the
 * helper's sockets exist by then. Where no other user can be had, a test skips after its first
 * half has run.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/other_user.h"
#include "testing/test_env.h"

namespace quillmark::platform {
namespace {

using namespace std::chrono_literals;
using testing::OtherUser;

// Worked out anew for each call, so a connect that gets stuck fails after three seconds and does
// not hold up the run.
Deadline Soon() { return std::chrono::steady_clock::now() + 3s; }

void Report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
}

// A listener of the other user, on 127.0.0.1 or on every address; reports its port.
void ListenAs(int report, bool any) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is still 0, so bind picks a free one and getsockname writes it back
  // into a for the report.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Report(report, "failed");
  }
  Report(report, std::to_string(ntohs(a.sin_port)));
}

// Polls a listener that never blocks: 300 tries with 10 ms between them, about 3 seconds. An
// invalid socket means nothing arrived in that time.
Socket AcceptOne(Socket& listener) {
  for (int i = 0; i < 300; ++i) {
    auto c = TryAccept(listener);
    if (c && *c) return std::move(**c);
    ::usleep(10000);
  }
  return Socket();
}

TEST(PeerUserID, TellsWhoIsAtTheOtherEnd) {
  const uint32_t me = EffectiveUserID();
  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(PeerUserID(pair->first.fd()), me) << "unix socket pair";

  auto tcp = ListenLoopback(0);
  ASSERT_TRUE(tcp);
  auto port = LocalPort(*tcp);
  ASSERT_TRUE(port);
  // The kernel completes the connection in the listener's queue, so one thread can connect first
  // and accept afterwards.
  auto out = ConnectLoopback(*port, Soon());
  ASSERT_TRUE(out);
  auto in = Accept(*tcp);
  ASSERT_TRUE(in);
  auto uid = PeerUserID(in->fd());
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, me) << "loopback TCP";

  if (!OtherUser::Available()) GTEST_SKIP() << "needs root to be another user";
  testing::TempDir dir;
  // The other user has to enter this folder and, further down, needs write permission on the
  // socket file to connect to it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir / "s.sock";
  auto unix_listener = ListenUnix(path);
  ASSERT_TRUE(unix_listener);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  OtherUser other([&](int report) {
    auto a = ConnectLoopback(*port, Soon());
    auto b = ConnectUnix(path, Soon());
    Report(report, a && b ? "connected" : "failed");
    // Held open until the test ends.
    static Socket keep_a, keep_b;
    if (a) keep_a = std::move(*a);
    if (b) keep_b = std::move(*b);
  });
  // Both connections are queued once this line arrives, so the accepts below have something to
  // take.
  ASSERT_EQ(other.ReadLine(), "connected");
  auto theirs = Accept(*tcp);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(PeerUserID(theirs->fd()), OtherUser::kUid) << "loopback TCP";
  Socket theirs_unix = AcceptOne(*unix_listener);
  ASSERT_TRUE(theirs_unix.valid());
  EXPECT_EQ(PeerUserID(theirs_unix.fd()), OtherUser::kUid) << "unix socket";
}

TEST(LoopbackListenerUserID, NamesTheOwnerOfWhatListens) {
  auto mine = ListenLoopback(0);
  ASSERT_TRUE(mine);
  auto port = LocalPort(*mine);
  ASSERT_TRUE(port);
  auto uid = LoopbackListenerUserID(*port);
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, EffectiveUserID());
  // The number in port outlives its listener, so the same port can be asked about again and must
  // now give an error.
  mine->Close();
  EXPECT_FALSE(LoopbackListenerUserID(*port)) << "nobody listens any more";

  if (!OtherUser::Available()) GTEST_SKIP() << "needs root to be another user";
  for (bool any : {false, true}) {
    OtherUser other([any](int report) { ListenAs(report, any); });
    const std::string theirs = other.ReadLine();
    ASSERT_NE(theirs, "failed");
    ASSERT_FALSE(theirs.empty());
    auto owner = LoopbackListenerUserID(static_cast<uint16_t>(std::stoi(theirs)));
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(*owner, OtherUser::kUid) << (any ? "every address" : "127.0.0.1");
  }
}

}  // namespace
}  // namespace quillmark::platform
