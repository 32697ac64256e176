// The real quillmark-server's HTTP front against idle, slow and oversized connections:
// what they cost must stay theirs, and real requests keep being answered.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/http_client.h"
#include "server/test_server.h"
#include "testing/test_env.h"

namespace quillmark::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class HttpFrontTest : public ::testing::Test {
 protected:
  // A connection to the server from source (any 127.x.y.z: all of them are this computer).
  std::unique_ptr<tcp::socket> Connect(const std::string& source = "127.0.0.1") {
    auto s = std::make_unique<tcp::socket>(ioc_);
    boost::system::error_code ec;
    s->open(tcp::v4(), ec);
    if (!ec) s->bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    if (!ec) s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    EXPECT_FALSE(ec) << ec.message();
    return s;
  }

  // The status of the answer to request, or 0 when the server closed without one.
  static int Exchange(tcp::socket& s, const std::string& request) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(request), ec);
    return ec && ec != asio::error::broken_pipe && ec != asio::error::connection_reset
               ? 0
               : ReadStatus(s);
  }

  static int ReadStatus(tcp::socket& s) {
    std::string head;
    boost::system::error_code ec;
    asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec || !head.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(head.substr(9, 3));
  }

  int RealRequest() {
    auto r = platform::NewHttpClient()->Do(
        {"POST", "http://127.0.0.1:" + std::to_string(port_) + "/v1/auth/refresh", {},
         std::string("{\"refresh_token\":\"qmr_unknown\"}")},
        1 << 16);
    return r ? r->status : 0;
  }

  void Start(std::vector<std::string> args = {}) {
    auto port = server_.Start(dir_.path(), args);
    ASSERT_TRUE(port) << port.error().message();
    port_ = static_cast<unsigned short>(*port);
  }

  testing::TempDir dir_;
  TestServer server_;
  asio::io_context ioc_;
  unsigned short port_ = 0;
};

// Hundreds of idle connections and a few that send their head a byte at a time take no
// thread each: every real request in between is still answered.
TEST_F(HttpFrontTest, IdleAndSlowConnectionsLeaveRoomForRealRequests) {
  Start();
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 240; ++i) idle.push_back(Connect("127.0.1." + std::to_string(1 + i / 40)));
  std::vector<std::unique_ptr<tcp::socket>> slow;
  for (int i = 0; i < 16; ++i) slow.push_back(Connect("127.0.2." + std::to_string(1 + i)));
  std::atomic<bool> done = false;
  std::thread trickle([&] {
    const std::string head = "POST /v1/auth/code HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    for (size_t i = 0; !done; ++i) {
      for (auto& s : slow) {
        boost::system::error_code ec;
        asio::write(*s, asio::buffer(&head[i % head.size()], 1), ec);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  int answered = 0;
  for (int i = 0; i < 20; ++i) answered += RealRequest() == 401;
  done = true;
  trickle.join();
  EXPECT_EQ(answered, 20);
}

// One request has one deadline for its head and body, however steadily its bytes come.
TEST_F(HttpFrontTest, ATricklingRequestIsClosedAtItsDeadline) {
  Start();
  auto s = Connect();
  const std::string head = "POST /v1/auth/code HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  bool closed = false;
  // A byte every 250 ms: 120 of them would be half a minute, three times the deadline.
  for (int i = 0; i < 120 && !closed; ++i) {
    boost::system::error_code ec;
    asio::write(*s, asio::buffer(&head[i % head.size()], 1), ec);
    if (ec) closed = true;
    if (s->available(ec) > 0 || ec) closed = true;
    std::this_thread::sleep_for(250ms);
  }
  if (!closed) {
    char c;
    boost::system::error_code ec;
    s->non_blocking(true);
    s->read_some(asio::buffer(&c, 1), ec);
    closed = ec == asio::error::eof;
  }
  EXPECT_TRUE(closed) << "the server kept a request open that never finished";
  EXPECT_EQ(RealRequest(), 401);
}

TEST_F(HttpFrontTest, OversizedHeadsAndBodiesAreRefused) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool or_reset = false;  // the refusal may be lost in a reset while the client still writes
  };
  std::string many_fields = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 100; ++i) many_fields += "X-F" + std::to_string(i) + ": 1\r\n";
  many_fields += "\r\n";
  std::string long_line = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Long: " +
                          std::string(20 * 1024, 'a') + "\r\n\r\n";
  // Megabytes of header lines: refused at the cap, not read to their end.
  std::string flood = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 2500; ++i) flood += "X-Flood: " + std::string(8 * 1024, 'b') + "\r\n";
  const std::vector<Case> cases = {
      {"ordinary", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"100 fields", many_fields, 431},
      {"a 20 KB line", long_line, 431},
      {"20 MB of lines", flood, 431, true},
      {"a body over the limit",
       "POST /v1/events HTTP/1.1\r\nHost: x\r\nContent-Length: 307200\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Connect();
    const int status = Exchange(*s, c.request);
    if (!(c.or_reset && status == 0)) EXPECT_EQ(status, c.status);
  }
  EXPECT_EQ(RealRequest(), 401);
}

// Pipelined requests answered in turn on the I/O thread (/healthz) and from the service's
// workers, read late through a small window: every answer comes whole and in the order
// asked, none written over another.
TEST_F(HttpFrontTest, PipelinedAnswersComeWholeAndInOrder) {
  Start();
  tcp::socket s(ioc_);
  s.open(tcp::v4());
  s.set_option(asio::socket_base::receive_buffer_size(4096));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  constexpr int kPairs = 1500;
  const std::string pair =
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /v1/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer qma_unknown\r\n\r\n";
  std::thread writer([&] {
    std::string all;
    for (int i = 0; i < kPairs; ++i) all += pair;
    boost::system::error_code ec;
    asio::write(s, asio::buffer(all), ec);
    EXPECT_FALSE(ec) << ec.message();
  });
  std::this_thread::sleep_for(200ms);
  std::string in;
  int answers = 0, out_of_order = 0;
  for (; answers < 2 * kPairs; ++answers) {
    boost::system::error_code ec;
    const size_t head = asio::read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", ec);
    if (ec) break;
    const std::string h = in.substr(0, head);
    const auto at = h.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos) << h;
    const size_t length = std::stoul(h.substr(at + 16));
    if (in.size() < head + length) {
      asio::read(s, asio::dynamic_buffer(in), asio::transfer_exactly(head + length - in.size()),
                 ec);
      if (ec) break;
    }
    const std::string want = answers % 2 == 0 ? "HTTP/1.1 200" : "HTTP/1.1 401";
    const std::string body = in.substr(head, length);
    if (!h.starts_with(want) || !body.ends_with("}")) {
      if (out_of_order++ == 0) ADD_FAILURE() << "answer " << answers << ":\n" << h << body;
    }
    in.erase(0, head + length);
  }
  writer.join();
  EXPECT_EQ(answers, 2 * kPairs);
  EXPECT_EQ(out_of_order, 0);
}

// One client holds at most its share of connections; others are still served, and the
// client's own next connection once one of its own closed.
TEST_F(HttpFrontTest, ConnectionsAreCappedPerClient) {
  Start({"--max-connections-per-client", "4"});
  const std::string ping = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(Connect("127.0.3.1"));
    EXPECT_EQ(Exchange(*held.back(), ping), 200);
  }
  auto fifth = Connect("127.0.3.1");
  EXPECT_EQ(Exchange(*fifth, ping), 0) << "a fifth connection of one client";
  auto other = Connect("127.0.3.2");
  EXPECT_EQ(Exchange(*other, ping), 200) << "another client";

  held.front()->close();
  held.erase(held.begin());
  // The server learns of the close when it reads; a few tries cover that moment.
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    auto again = Connect("127.0.3.1");
    status = Exchange(*again, ping);
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace quillmark::server
