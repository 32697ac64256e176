#include "endpoint/http_session.h"

#include <boost/beast/http/status.hpp>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "testing/raw_http.h"

namespace quillmark::endpoint {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using testing::RawExchange;

HttpResponse NoContent() {
  HttpResponse res;
  res.result(http::status::no_content);
  return res;
}

// Routes given as a function; a bad head gets its bare status.
class TestRoutes : public HttpHandler {
 public:
  explicit TestRoutes(std::function<void(const std::shared_ptr<HttpSession>&)> route)
      : route_(std::move(route)) {}

  void OnRequest(const std::shared_ptr<HttpSession>& session) override { route_(session); }

  HttpResponse OnBadHead(http::status status) override {
    HttpResponse res;
    res.result(status);
    return res;
  }

 private:
  std::function<void(const std::shared_ptr<HttpSession>&)> route_;
};

std::unique_ptr<HttpListener> Serve(HttpOptions options,
                                    std::function<void(const std::shared_ptr<HttpSession>&)> route,
                                    int threads = 2) {
  auto listener = HttpListener::Open(0, threads, options);
  EXPECT_TRUE(listener) << listener.error().message();
  if (!listener) return nullptr;
  auto served =
      (*listener)->Serve(std::make_shared<TestRoutes>(std::move(route)), "the test server");
  EXPECT_TRUE(served) << served.error().message();
  return std::move(*listener);
}

platform::Deadline Soon() { return std::chrono::steady_clock::now() + 3s; }

// The body's deadline is the whole request's, not each read's: a client that sends one
// byte now and then, each well within any per-read limit, is cut off unanswered.
TEST(HttpSession, ABodyThatTricklesMissesTheWholeRequestsDeadline) {
  HttpOptions options;
  options.max_body_bytes = 1024;
  options.read_timeout = 500ms;
  std::atomic<int> read{0};
  auto server = Serve(options, [&](const std::shared_ptr<HttpSession>& session) {
    session->ReadBody([&](const std::shared_ptr<HttpSession>& s, HttpSession::Body body) {
      if (body != HttpSession::Body::kRead) return s->Close();
      ++read;
      s->Respond(NoContent());
    });
  });
  ASSERT_TRUE(server);

  constexpr int kBody = 40;  // at 100 ms a byte, far longer than the deadline
  auto conn = platform::ConnectLoopback(static_cast<uint16_t>(server->port()), Soon());
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(platform::SendAll(
      *conn, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n",
      {}, Soon()));
  bool closed = false;
  for (int i = 0; i < kBody && !closed; ++i) {
    if (!platform::SendAll(*conn, "x", {}, Soon())) break;
    char c;
    auto n = platform::Recv(*conn, &c, 1, std::chrono::steady_clock::now() + 100ms);
    ASSERT_FALSE(n && *n == 1) << "answered a request that never finished";
    closed = n && *n == 0;
  }
  EXPECT_TRUE(closed) << "the whole body arrived: the deadline was per read";
  EXPECT_EQ(read.load(), 0);
}

// Beyond max_sessions, or max_sessions_per_peer of one user's, a connection is closed
// unanswered; a session that ends gives its place back.
TEST(HttpSession, ConnectionsBeyondTheCapAreClosed) {
  for (bool per_peer : {false, true}) {
    SCOPED_TRACE(per_peer ? "per peer" : "in total");
    HttpOptions options;
    (per_peer ? options.max_sessions_per_peer : options.max_sessions) = 1;
    // The held connection stays open for the whole test.
    options.read_timeout = 60s;
    auto server = Serve(options, [](const std::shared_ptr<HttpSession>& session) {
      session->Respond(NoContent());
    });
    ASSERT_TRUE(server);
    const auto port = static_cast<uint16_t>(server->port());

    auto held = platform::ConnectLoopback(port, Soon());
    ASSERT_TRUE(held);
    // Answered and kept: the session is under way before the next connection comes.
    ASSERT_TRUE(platform::SendAll(*held, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {}, Soon()));
    const auto answer = testing::ReadRequest(*held, 3s);
    ASSERT_NE(answer.head.find(" 204 "), std::string::npos) << answer.head;

    const std::string one = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(RawExchange(port, one).status, 0) << "a second session beyond the cap";
    held->Close();
    // The server notices the close on its own time; the place comes back soon after.
    int status = 0;
    for (int i = 0; i < 50 && status != 204; ++i) {
      status = RawExchange(port, one).status;
      if (status != 204) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 204);
  }
}

// Routes that throw lose their own connection, never an io thread: more throws than
// threads, and the server still answers.
TEST(HttpSession, ThrowingRoutesLoseOnlyTheirConnection) {
  std::atomic<int> requests{0};
  auto server = Serve(
      {},
      [&](const std::shared_ptr<HttpSession>& session) {
        if (requests++ < 3) throw std::runtime_error("routes threw");
        session->Respond(NoContent());
      },
      2);
  ASSERT_TRUE(server);
  const std::string one = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RawExchange(server->port(), one).status, 0) << i;
  EXPECT_EQ(RawExchange(server->port(), one).status, 204);
}

}  // namespace
}  // namespace quillmark::endpoint
