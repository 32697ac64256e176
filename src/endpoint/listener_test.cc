/*
 * Checks over real loopback connections that a listener outlives throwing handlers, ends open
 * connections on Close and refuses bad port numbers. Greeting reads a connection to its end, which
 * lets the first test tell a dropped connection from a served one; the second test leaves a read
 * pending to hold its connection open. Port 0 gives the working listeners free ports, so that
 * tests running side by side do not collide.
 */
#include "endpoint/listener.h"

#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/net.h"

namespace quillmark::endpoint {
namespace {

using namespace std::chrono_literals;
using Socket = Listener::Socket;

platform::Deadline Soon() { return std::chrono::steady_clock::now() + 3s; }

// What a connection is told before it is closed, or an error.
Result<std::string> Greeting(int port) {
  auto conn = platform::ConnectLoopback(static_cast<uint16_t>(port), Soon());
  if (!conn) return std::unexpected(conn.error());
  std::string out;
  char buf[64];
  for (;;) {
    auto n = platform::Recv(*conn, buf, sizeof buf, Soon());
    if (!n) return std::unexpected(n.error());
    // Zero bytes is the peer's orderly close, so a connection dropped unanswered gives an empty
    // string, while a failed read gives an error.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// A handler that throws loses only its connection: the ones after it are still
// accepted, whatever it threw.
TEST(Listener, AcceptsOnAfterAHandlerThrows) {
  // The thrown int has no std::exception base, so a catch of that type alone would miss it.
  const struct {
    const char* name;
    void (*raise)();
  } cases[] = {
      {"exception", [] { throw std::runtime_error("handler threw"); }},
      {"out of memory", [] { throw std::bad_alloc(); }},
      {"not an exception", [] { throw 7; }},
  };
  for (const auto& c : cases) {
    auto listener = Listener::Open(0, 2);
    ASSERT_TRUE(listener) << listener.error().message();
    std::atomic<int> accepted{0};
    auto served = (*listener)->Serve(
        [&](Socket socket) {
          // Only the first connection sees 0 and throws. The socket is the handler's own
          // parameter, so it closes both when the throw unwinds and after the greeting is written.
          if (accepted++ == 0) c.raise();
          boost::asio::write(socket, boost::asio::buffer(std::string_view("hello")));
        },
        "the test listener");
    ASSERT_TRUE(served) << served.error().message();

    auto first = Greeting((*listener)->port());
    ASSERT_TRUE(first) << c.name << ": " << first.error().message();
    EXPECT_EQ(*first, "") << c.name << ": the throwing handler's connection is closed";
    auto second = Greeting((*listener)->port());
    ASSERT_TRUE(second) << c.name << ": " << second.error().message();
    EXPECT_EQ(*second, "hello") << c.name;
  }
}

// Close ends the connections that wait on a pending operation and stops listening;
// calling it again does nothing.
TEST(Listener, CloseEndsOpenConnections) {
  auto opened = Listener::Open(0, 1);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& listener = **opened;
  std::promise<void> reading;
  auto served = listener.Serve(
      [&](Socket socket) {
        // The completion handler owns the socket and its buffer, so the pending read alone keeps
        // the connection open once this handler returns, and destroying the read closes it.
        auto s = std::make_shared<Socket>(std::move(socket));
        auto buf = std::make_shared<char>();
        s->async_read_some(boost::asio::buffer(buf.get(), 1),
                           [s, buf](boost::system::error_code, size_t) {});
        reading.set_value();
      },
      "the test listener");
  ASSERT_TRUE(served) << served.error().message();

  const auto port = static_cast<uint16_t>(listener.port());
  auto conn = platform::ConnectLoopback(port, Soon());
  ASSERT_TRUE(conn) << conn.error().message();
  // Without this wait Close could come before the accept, and no pending read would be tested.
  ASSERT_EQ(reading.get_future().wait_for(3s), std::future_status::ready);

  listener.Close();
  char c;
  auto n = platform::Recv(*conn, &c, 1, Soon());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u) << "the connection ends with the listener";
  EXPECT_FALSE(platform::ConnectLoopback(port, Soon())) << "nothing listens any more";
  listener.Close();
}

TEST(Listener, RefusesPortsOutOfRange) {
  // One step beyond each end of the valid range, 0 to 65535.
  for (int port : {-1, 65536}) {
    auto listener = Listener::Open(port, 1);
    ASSERT_FALSE(listener) << port;
    EXPECT_EQ(listener.error().message(), "invalid port " + std::to_string(port));
  }
}

}  // namespace
}  // namespace quillmark::endpoint
