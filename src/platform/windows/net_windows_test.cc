// Winsock loopback: deadlines, wake-ups and the socket pair, as the endpoint uses them.
#include <winsock2.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "platform/process.h"
#include "testing/test_env.h"

namespace quillmark::platform {
namespace {

using namespace std::chrono_literals;

// Deadlines are fixed points on the steady clock, so a loop that calls In on each turn gives each
// read its own full allowance.
Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(WindowsNet, LoopbackExchangeWithDeadlines) {
  auto listener = ListenLoopback(0);
  ASSERT_TRUE(listener) << listener.error().message();
  const uint16_t port = LocalPort(*listener).value();
  // ListenLoopback asks for exclusive use of the address, so a second bind fails while the first
  // listener is open.
  EXPECT_FALSE(ListenLoopback(port)) << "another listener took the port";

  auto client = ConnectLoopback(port, In(5s));
  ASSERT_TRUE(client) << client.error().message();
  auto server = Accept(*listener);
  ASSERT_TRUE(server);

  const std::string big(1 << 20, 'x');
  // A megabyte can exceed what the socket buffers hold: SendAll then waits for room, which only
  // the reads below make. Sending on this thread could run into the deadline.
  std::thread sender([&] { EXPECT_TRUE(SendAll(*client, "head\r\n", big, In(10s))); });
  std::string got;
  char buf[65536];
  while (got.size() < big.size() + 6) {
    auto n = Recv(*server, buf, sizeof buf, In(10s));
    ASSERT_TRUE(n) << n.error().message();
    // Zero means end of stream. Without this check the loop would spin, as got would never grow.
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  sender.join();
  EXPECT_EQ(got.substr(0, 6), "head\r\n");
  EXPECT_EQ(got.size(), big.size() + 6);

  auto idle = Recv(*server, buf, sizeof buf, In(100ms));
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message(), kTimedOut);
  // The outer result succeeds and the optional inside is empty. At end of stream it would hold 0
  // and count as true.
  EXPECT_FALSE(TryRecv(*server, buf, sizeof buf).value()) << "nothing waits";
  client->Close();
  EXPECT_EQ(Recv(*server, buf, sizeof buf, In(5s)).value(), 0u) << "end of stream";
}

TEST(WindowsNet, RefusedConnectionFailsAtOnce) {
  uint16_t port;
  {
    auto l = ListenLoopback(0);
    ASSERT_TRUE(l);
    port = LocalPort(*l).value();
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ConnectLoopback(port, In(10s)));
  // Windows may retry a refused loopback connect for a while before reporting it, so the bound
  // only tells a refusal from the 10 s deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s) << "waited for the deadline";
}

TEST(WindowsNet, ShutdownWakesABlockedAcceptAndWaitReadableSeesThePair) {
  auto listener = ListenLoopback(0);
  ASSERT_TRUE(listener);
  std::thread acceptor([&] { EXPECT_FALSE(Accept(*listener)); });
  // Lets Accept reach its poll first. Shutdown then records the listener, and Accept finds it
  // there after at most one 100 ms slice.
  std::this_thread::sleep_for(100ms);
  listener->Shutdown();
  acceptor.join();

  auto pair = SocketPair();
  ASSERT_TRUE(pair) << pair.error().message();
  Socket* both[] = {&pair->first, &pair->second};
  EXPECT_TRUE(WaitReadable(both, In(50ms)).value().empty());
  ASSERT_TRUE(SendAll(pair->first, "!", {}, In(1s)));
  // WaitReadable returns indices into both: the byte sent on first (0) arrives at second (1).
  EXPECT_EQ(WaitReadable(both, In(5s)).value(), std::vector<size_t>{1});
}

TEST(WindowsNet, TryAcceptNeverBlocks) {
  auto listener = ListenLoopback(0);
  ASSERT_TRUE(listener);
  EXPECT_FALSE(TryAccept(*listener).value());
  auto client = ConnectLoopback(LocalPort(*listener).value(), In(5s));
  ASSERT_TRUE(client);
  Socket* l[] = {&*listener};
  ASSERT_EQ(WaitReadable(l, In(5s)).value().size(), 1u);
  EXPECT_TRUE(TryAccept(*listener).value());
}

// AF_UNIX in Winsock (Windows 10 1803 and later): the relay's transport where the
// folder's access decides who may connect.
TEST(WindowsNet, UnixSocketRoundTrip) {
  // The bare socket call below needs WSAStartup to have run. It stays in effect after this
  // temporary listener is gone.
  ASSERT_TRUE(ListenLoopback(0));  // starts Winsock
  const SOCKET probe = socket(AF_UNIX, SOCK_STREAM, 0);
  if (probe == INVALID_SOCKET && WSAGetLastError() == WSAEAFNOSUPPORT) {
    GTEST_SKIP() << "no AF_UNIX sockets on this system (Wine 8)";
  }
  closesocket(probe);
  testing::TempDir tmp;
  // The whole path must be shorter than sun_path, or ListenUnix and ConnectUnix refuse it.
  const std::string path = tmp / "hook.sock";
  auto listener = ListenUnix(path);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_FALSE(TryAccept(*listener).value()) << "nobody connected yet";
  auto client = ConnectUnix(path, In(5s));
  ASSERT_TRUE(client) << client.error().message();
  Socket* l[] = {&*listener};
  ASSERT_EQ(WaitReadable(l, In(5s)).value().size(), 1u);
  auto server = TryAccept(*listener);
  // Checks two layers: the accept did not fail, and it did return a connection. Hence the double
  // dereference below.
  ASSERT_TRUE(server && *server) << "the waiting connection";
  ASSERT_TRUE(SendAll(*client, "POST", " /hook", In(5s)));
  std::string got;
  char buf[64];
  while (got.size() < 10) {
    auto n = Recv(**server, buf, sizeof buf, In(5s));
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "POST /hook");
  // ConnectUnix retries a refusal until its deadline and returns other errors at once, so the
  // short deadline bounds both cases.
  EXPECT_FALSE(ConnectUnix(tmp / "missing.sock", In(100ms)));
}

// The first line a test child prints.
std::string FirstLine(PipedChild& child) {
  std::string line;
  char c;
  // One deadline covers the whole line, not each byte.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (line.find('\n') == std::string::npos) {
    auto r = child.Read(&c, 1, deadline);
    // An error or an empty read ends the loop, and the caller gets what came so far, perhaps
    // nothing.
    if (!r || r->n == 0) break;
    line += c;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Another user's sockets cannot be made under Wine: these are ours, in this process and
// in a child.
TEST(WindowsNet, OwnersOfLoopbackSocketsAreThisUser) {
  const uint32_t me = EffectiveUserID();
  // FoldSid turns a hash of 0 into 1, so 0 can only mean failure.
  EXPECT_NE(me, 0u) << "our token was not read";

  auto listener = ListenLoopback(0);
  ASSERT_TRUE(listener);
  const uint16_t port = LocalPort(*listener).value();
  auto owner = LoopbackListenerUserID(port);
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, me) << "our listener";

  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(PeerUserID(pair->second.fd()), me) << "a connection of this process";

  auto connector = PipedChild::Start({.argv = {TEST_CHILD, "connect", std::to_string(port)}});
  ASSERT_TRUE(connector) << connector.error().message();
  // Accept has no deadline of its own. Waiting for this line first means a child that fails to
  // connect fails the test instead of hanging it.
  ASSERT_EQ(FirstLine(*connector), "connected");
  auto in = Accept(*listener);
  ASSERT_TRUE(in);
  auto peer = PeerUserID(in->fd());
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(*peer, me) << "a child's connection";

  auto lister = PipedChild::Start({.argv = {TEST_CHILD, "listen"}});
  ASSERT_TRUE(lister) << lister.error().message();
  const std::string theirs = FirstLine(*lister);
  ASSERT_FALSE(theirs.empty());
  owner = LoopbackListenerUserID(static_cast<uint16_t>(std::stoi(theirs)));
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, me) << "a child's listener";

  // The accepted connection still uses this local port, but the lookup considers listeners only.
  listener->Close();
  EXPECT_FALSE(LoopbackListenerUserID(port)) << "nobody listens any more";
  connector->CloseInput();
  lister->CloseInput();
}

}  // namespace
}  // namespace quillmark::platform
