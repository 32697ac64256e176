/*
 * Runs the hook endpoint on real sockets and checks its answers, its limits and the files it
 * leaves in the run directory. The ServerTest fixture starts a server in a temporary folder, once
 * per transport, and learns the address and secret from the runtime file, as a relay would. Its
 * handler runs on the server's threads and picks its result from the hook's body, so one server
 * can show success, refusal and failure; what it records is shared with the test under a mutex.
 * Other tests start servers of their own, among them those for replacing the runtime file and for
 * running out of descriptors.
 */
#include "endpoint/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rfc3339.h"
#include "platform/net.h"
#include "protocol/runtime_file.h"
#include "relay/forward.h"
#include "testing/raw_http.h"
#include "testing/test_env.h"

namespace quillmark::endpoint {
namespace {

using namespace std::chrono_literals;
using testing::BuildRequest;
using testing::RawExchange;

// A running endpoint whose handler records what it gets, fails on "fail" and takes
// nothing for now on "full"; on a Unix socket and on TCP, both ways relays reach it.
class ServerTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    auto s = Server::Listen(
        dir_.path(),
        [this](const std::string& agent, const std::string& body) -> quillmark::Status {
          std::lock_guard lock(mu_);
          // Recorded before the outcome is chosen, so refused and throwing bodies are listed in
          // received_ too.
          received_.push_back({agent, body});
          if (body == "fail") return Fail("handler failed");
          // FailLater sets later() on the error, which the endpoint answers with 503; a plain Fail
          // gives 400 and a throw 500.
          if (body == "full") return FailLater("disk full");
          if (body == "throw") throw std::runtime_error("handler threw");
          if (body == "oom") throw std::bad_alloc();
          return Ok();
        },
        GetParam());
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    auto e = protocol::ReadEndpoint(dir_.path());
    ASSERT_TRUE(e);
    endpoint_ = *e;
  }

  std::string Bearer() const { return "Bearer " + endpoint_.secret; }

  Result<platform::Socket> Connect(platform::Deadline deadline) {
    // A Unix endpoint carries a socket path and port 0, a TCP one a port and no path, so the path
    // tells which to dial.
    if (!endpoint_.socket.empty()) return platform::ConnectUnix(endpoint_.socket, deadline);
    return platform::ConnectLoopback(static_cast<uint16_t>(endpoint_.port), deadline);
  }
  testing::RawResponse Raw(const std::string& request) {
    if (!endpoint_.socket.empty()) return testing::RawExchangeUnix(endpoint_.socket, request);
    return RawExchange(endpoint_.port, request);
  }

  nlohmann::json GetStatus() {
    auto r = Raw(BuildRequest("GET", "/status", {{"Authorization", Bearer()}}));
    EXPECT_EQ(r.status, 200);
    return nlohmann::json::parse(r.body);
  }

  // Declared before server_ and so destroyed after it: the server's destructor still reads and
  // removes the runtime file here.
  testing::TempDir dir_;
  std::unique_ptr<Server> server_;
  protocol::Endpoint endpoint_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> received_;
};

TEST(Server, HandsOnTheIdentityTheRelayGaveTheHook) {
  testing::TempDir dir;
  std::mutex mu;
  std::vector<std::string> ids;
  // A handler of three arguments gets the hook's id; the two-argument form goes through an adapter
  // that drops it. No transport is named, so the platform's default applies and raw below looks at
  // the socket path.
  auto server =
      Server::Listen(dir.path(), IdentifiedHookHandler([&](const std::string&, const std::string&,
                                                           const std::string& hook_id) {
                       std::lock_guard lock(mu);
                       ids.push_back(hook_id);
                       return Ok();
                     }));
  ASSERT_TRUE(server) << server.error().message();
  auto e = protocol::ReadEndpoint(dir.path());
  ASSERT_TRUE(e);
  const std::string auth = "Bearer " + e->secret;
  auto raw = [&](const std::string& request) {
    if (!e->socket.empty()) return testing::RawExchangeUnix(e->socket, request);
    return RawExchange(e->port, request);
  };
  auto with = raw(BuildRequest("POST", "/hook?agent=claude",
                               {{"Authorization", auth},
                                {"X-Quillmark-Hook", "01767323045000000000-42"}},
                               "{}"));
  EXPECT_EQ(with.status, 204);
  auto without =
      raw(BuildRequest("POST", "/hook?agent=claude", {{"Authorization", auth}}, "{}"));
  EXPECT_EQ(without.status, 204);
  std::lock_guard lock(mu);
  // The order is fixed because the handler has finished before an answer is sent, and the second
  // request waits for the first answer.
  EXPECT_EQ(ids, (std::vector<std::string>{"01767323045000000000-42", ""}));
}

TEST_P(ServerTest, WritesRuntimeFileOwnerOnly) {
  struct stat st;
  ASSERT_EQ(::stat((dir_ / protocol::kRuntimeFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(endpoint_.port, server_->port());
  EXPECT_EQ(endpoint_.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_P(ServerTest, AnswersEachRequestAsTheProtocolSays) {
  const std::string good = Bearer();
  // The rows run in order against one server, and the checks after the loop count on that order.
  // The Origin row has a good bearer, which shows that the origin alone is refused. The row one
  // byte off swaps the last digit for a different one (a becomes b, anything else a), so it cannot
  // match by chance. The two size rows sit on either side of kMaxPayload.
  struct Case {
    const char* name;
    std::string method, target;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"origin with a good bearer",
       "POST",
       "/hook?agent=claude",
       {{"Authorization", good}, {"Origin", "http://evil.example"}},
       "{}",
       401,
       "unauthorized\n"},
      {"no bearer", "GET", "/health", {}, "", 401, "unauthorized\n"},
      {"bearer one byte off",
       "GET",
       "/health",
       {{"Authorization", good.substr(0, good.size() - 1) + (good.back() == 'a' ? "b" : "a")}},
       "",
       401,
       "unauthorized\n"},
      {"bearer one byte longer",
       "GET",
       "/health",
       {{"Authorization", good + "0"}},
       "",
       401,
       "unauthorized\n"},
      {"bearer lower-case scheme",
       "GET",
       "/health",
       {{"Authorization", "bearer " + endpoint_.secret}},
       "",
       401,
       "unauthorized\n"},
      {"health", "GET", "/health", {{"Authorization", good}}, "", 204, ""},
      {"health by POST",
       "POST",
       "/health",
       {{"Authorization", good}},
       "",
       404,
       "404 page not found\n"},
      {"hook by GET",
       "GET",
       "/hook?agent=claude",
       {{"Authorization", good}},
       "",
       404,
       "404 page not found\n"},
      {"unknown path", "GET", "/nope", {{"Authorization", good}}, "", 404, "404 page not found\n"},
      {"capitalised agent",
       "POST",
       "/hook?agent=Claude",
       {{"Authorization", good}},
       "{}",
       400,
       "invalid agent\n"},
      {"no agent", "POST", "/hook", {{"Authorization", good}}, "{}", 400, "invalid agent\n"},
      {"handler error",
       "POST",
       "/hook?agent=codex",
       {{"Authorization", good}},
       "fail",
       400,
       "invalid hook\n"},
      // A status the relay keeps the hook on.
      {"hook not taken for now",
       "POST",
       "/hook?agent=codex",
       {{"Authorization", good}},
       "full",
       503,
       "hook not taken\n"},
      {"exactly 256 KiB",
       "POST",
       "/hook?agent=claude",
       {{"Authorization", good}},
       std::string(protocol::kMaxPayload, 'x'),
       204,
       ""},
      {"one byte more",
       "POST",
       "/hook?agent=claude",
       {{"Authorization", good}},
       std::string(protocol::kMaxPayload + 1, 'x'),
       413,
       "payload too large\n"},
      {"escaped agent",
       "POST",
       "/hook?x=1&agent=%6fpencode&agent=claude",
       {{"Authorization", good}},
       "{}",
       204,
       ""},
  };
  for (const auto& c : cases) {
    auto r = Raw(BuildRequest(c.method, c.target, c.headers, c.body));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
    if (!c.answer.empty()) {
      EXPECT_NE(r.head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << c.name;
    }
  }
  std::lock_guard lock(mu_);
  // Only authorised hooks with a valid agent and size reach the handler.
  ASSERT_EQ(received_.size(), 4u);
  // Four rows get this far: fail, full, the largest allowed body and the escaped agent. The
  // oversized body is refused when it is read, and the bad agents before the handler is called.
  EXPECT_EQ(received_[0].first, "codex");
  EXPECT_EQ(received_[1].second, "full");
  EXPECT_EQ(received_[2].second.size(), protocol::kMaxPayload);
  // %6f decodes to (6 << 4) | 15 = 111, the letter o, which gives opencode; the search ends at the
  // first agent parameter, so the later claude has no effect.
  EXPECT_EQ(received_[3].first, "opencode");
}

// A handler that throws costs its own request an error answer, never the endpoint.
TEST_P(ServerTest, AThrowingHandlerLeavesTheEndpointServing) {
  // Nine throws against the server's eight io threads: if a throw ended its thread, none would be
  // left for the last of them or for the request after the loop.
  for (const char* body : {"throw", "oom", "throw", "oom", "throw", "oom", "throw", "oom", "throw"}) {
    auto r = Raw(BuildRequest("POST", "/hook?agent=claude", {{"Authorization", Bearer()}}, body));
    EXPECT_EQ(r.status, 500) << body;
  }
  auto r = Raw(BuildRequest("POST", "/hook?agent=claude", {{"Authorization", Bearer()}}, "{}"));
  EXPECT_EQ(r.status, 204) << "more throws than serving threads, and still serving";
}

TEST_P(ServerTest, StatusReportsLastAcceptedHookPerAgent) {
  auto before = GetStatus();
  EXPECT_TRUE(before["last_received"].empty());
  ASSERT_TRUE(ParseRFC3339(before["started_at"].get<std::string>()));

  auto post = [&](const std::string& agent, const std::string& body) {
    return Raw(BuildRequest("POST", "/hook?agent=" + agent, {{"Authorization", Bearer()}}, body));
  };
  EXPECT_EQ(post("claude", "{}").status, 204);
  // The endpoint stamps the time only after the handler succeeds, so codex stays out of the
  // status.
  EXPECT_EQ(post("codex", "fail").status, 400);

  auto raw = Raw(BuildRequest("GET", "/status", {{"Authorization", Bearer()}}));
  EXPECT_NE(raw.head.find("Content-Type: application/json"), std::string::npos);
  // Checked on the raw text, since parsing loses the order of the members. rfind from position 0
  // can match only at the start, so a result of 0 means the body begins with this text.
  EXPECT_EQ(raw.body.rfind("{\"last_received\":", 0), 0u);
  EXPECT_EQ(raw.body.back(), '\n');
  auto after = nlohmann::json::parse(raw.body);
  EXPECT_TRUE(after["last_received"].contains("claude"));
  EXPECT_FALSE(after["last_received"].contains("codex")) << "a failed hook must not count";
}

TEST_P(ServerTest, ClosesConnectionsWhoseHeadersTrickle) {
  auto s = Connect(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(s);
  const std::string head = BuildRequest("GET", "/health", {{"Authorization", Bearer()}});
  // One byte every 300 ms: the whole head would take far longer than the header limit.
  bool closed = false;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < head.size() && !closed; ++i) {
    if (!platform::SendAll(*s, head.substr(i, 1), {}, std::chrono::steady_clock::now() + 1s)) {
      closed = true;
      break;
    }
    char c;
    // The read is also the pause between bytes: it waits up to 300 ms, and running out of time is
    // an error that the loop passes over. Zero bytes is the server's close.
    auto n = platform::Recv(*s, &c, 1, std::chrono::steady_clock::now() + 300ms);
    if (n && *n == 0) closed = true;
    ASSERT_FALSE(n && *n == 1) << "answered a request that never finished";
  }
  EXPECT_TRUE(closed);
  // The 64 hex digits of the secret alone would take 64 x 0.3 = 19.2 s at this pace, so an end
  // within 10 s cannot come from a finished head.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_P(ServerTest, RejectsOversizedHeaders) {
  // The 5000-byte pad alone exceeds the 4096 bytes the endpoint allows a head, so the good bearer
  // does not help.
  auto r = Raw(BuildRequest("GET", "/health",
                            {{"Authorization", Bearer()}, {"X-Pad", std::string(5000, 'p')}}));
  EXPECT_EQ(r.status, 431);
}

TEST_P(ServerTest, KeepsConnectionsAliveBetweenRequests) {
  const std::string one = "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: " + Bearer() + "\r\n\r\n";
  auto r = Raw(one + one + BuildRequest("GET", "/health", {{"Authorization", Bearer()}}));
  // The first two requests have no Connection header, so HTTP/1.1 keeps the connection open after
  // them. The status is the first answer's; a 204 has no body, so what follows its head is the
  // next answer's status line, found here in r.body.
  EXPECT_EQ(r.status, 204);
  EXPECT_NE(r.body.find("HTTP/1.1 204"), std::string::npos) << "later answers on the same connection";
}

TEST_P(ServerTest, ConcurrentForwardsAreAllDelivered) {
  constexpr int kClients = 48;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      // The payload is small enough for the pipe's buffer, so writing it all before Forward reads
      // does not block. Closing the write end then marks the end of the input, without which a
      // read to the end would wait forever.
      const std::string payload = "{\"n\":" + std::to_string(i) + "}";
      (void)!::write(fds[1], payload.data(), payload.size());
      ::close(fds[1]);
      if (relay::Forward(dir_.path(), i % 2 ? "claude" : "codex", fds[0])) ++ok;
      ::close(fds[0]);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kClients);
  // Each payload carries its own number, so one that is lost or replaced by another's leaves fewer
  // than 48 distinct bodies.
  std::set<std::string> bodies;
  {
    std::lock_guard lock(mu_);
    for (auto& [agent, body] : received_) bodies.insert(body);
  }
  EXPECT_EQ(bodies.size(), static_cast<size_t>(kClients));
  auto st = GetStatus();
  EXPECT_TRUE(st["last_received"].contains("claude"));
  EXPECT_TRUE(st["last_received"].contains("codex"));
}

TEST_P(ServerTest, CloseRemovesOnlyItsOwnRuntimeFile) {
  const std::string file = dir_ / protocol::kRuntimeFile;
  server_->Close();
  server_->Close();  // twice is harmless
  EXPECT_FALSE(std::filesystem::exists(file)) << "a stale file would point relays at a stranger";

  auto ok = [](const std::string&, const std::string&) { return Ok(); };
  auto older = Server::Listen(dir_.path(), ok, GetParam());
  ASSERT_TRUE(older);
  // The newer server replaces the runtime file and, on a Unix socket, the socket at the same path.
  // Closing the older one must then read the file, find a secret that is not its own and leave
  // both; on a Unix socket the ports are both 0, so the secret alone tells the two apart.
  auto newer = Server::Listen(dir_.path(), ok, GetParam());
  ASSERT_TRUE(newer);
  (*older)->Close();
  auto e = protocol::ReadEndpoint(dir_.path());
  ASSERT_TRUE(e) << "the newer server's file stays";
  EXPECT_EQ(e->port, (*newer)->port());
  EXPECT_EQ(e->socket, (*newer)->socket_path());
  if (!e->socket.empty()) {
    endpoint_ = *e;
    EXPECT_EQ(Raw(BuildRequest("GET", "/health", {{"Authorization", Bearer()}})).status, 204)
        << "and so does its socket";
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerTest,
                         ::testing::Values(Transport::kUnixSocket, Transport::kTcp),
                         [](const auto& info) {
                           return info.param == Transport::kUnixSocket ? "UnixSocket" : "Tcp";
                         });

// Whatever sits at runtime.json before, the secret ends up in a new owner-only file and
// nothing else is read, changed or written through.
TEST(ServerRuntimeFile, ReplacesWhateverWasThere) {
  struct Case {
    const char* name;
    bool link;  // a link to a victim file, else an old file of that mode
    unsigned mode;
  } cases[] = {
      {"old file readable by all", false, 0644},
      {"old file writable by all", false, 0666},
      {"link to another file", true, 0644},
  };
  for (const auto& c : cases) {
    testing::TempDir dir, elsewhere;
    const std::string file = dir / protocol::kRuntimeFile, victim = elsewhere / "victim";
    const std::string victim_text = "{\"port\":1,\"secret\":\"" + std::string(63, 'a') + "\"}";
    testing::WriteAll(victim, victim_text);
    ::chmod(victim.c_str(), c.mode);
    if (c.link) {
      ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
    } else {
      std::filesystem::copy_file(victim, file);
      ::chmod(file.c_str(), c.mode);
    }
    auto s =
        Server::Listen(dir.path(), [](const std::string&, const std::string&) { return Ok(); });
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    struct stat st;
    // lstat looks at the entry itself. stat would follow a link left in place and report the
    // victim, a regular file too, so the next check would pass wrongly.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    auto e = protocol::ReadEndpoint(dir.path());
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->port, (*s)->port()) << c.name;
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.name << ": the other file keeps its mode";
    EXPECT_EQ(testing::ReadAll(victim), victim_text) << c.name << ": and its content";
  }
}

// Out of descriptors, accepting pauses instead of spinning, and serves again once some
// are free. In a child process of its own, whose descriptor limit it lowers.
TEST(ServerAccept, BacksOffWhileOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers test whether memory is readable through a pipe: with every descriptor
  // taken they report sound objects as broken.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  // This style starts the test binary anew for the child instead of only forking, so the child
  // does not begin as a copy of a process with threads already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with a code of its own for each step that fails (10 to 16) and with 0 when the
  // server answers. Under a limit of 64 descriptors it takes all that are left, then frees one,
  // held, for the client's end. The kernel completes that connect from the listen backlog, so it
  // succeeds although the server has no descriptor to accept with. After a second of pauses the
  // fillers are closed, and a later accept must serve the waiting connection.
  EXPECT_EXIT(
      {
        testing::TempDir dir;
        auto server = Server::Listen(
            dir.path(), [](const std::string&, const std::string&) { return Ok(); },
            Transport::kTcp);
        if (!server) std::_Exit(10);
        auto e = protocol::ReadEndpoint(dir.path());
        if (!e) std::_Exit(11);
        // One connection that has its descriptor in this process; then every other
        // descriptor is taken, so the server cannot accept it.
        std::vector<int> filler;
        struct rlimit lim = {};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(12);
        int held = ::open("/dev/null", O_RDONLY);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
        ::close(held);
        auto conn = platform::ConnectLoopback(static_cast<uint16_t>(e->port),
                                              std::chrono::steady_clock::now() + 1s);
        if (!conn) std::_Exit(13);

        const auto cpu = [] {
          // CPU time of the whole process in milliseconds, the io threads included: 0 s and
          // 250000000 ns give 250. Over the one second of sleep a spinning thread would use about
          // 1000, far above the 300 allowed.
          struct timespec t;
          ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
          return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
        };
        const double before = cpu();
        std::this_thread::sleep_for(1s);
        const double spent = cpu() - before;
        // A spinning accept loop burns a whole core; pausing 100 ms at a time, almost nothing.
        if (spent > 300) std::_Exit(14);

        for (int fd : filler) ::close(fd);
        const std::string req = BuildRequest("GET", "/health", {{"Authorization", "Bearer " + e->secret}});
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        if (!platform::SendAll(*conn, req, {}, deadline)) std::_Exit(15);
        char buf[64];
        auto n = platform::Recv(*conn, buf, sizeof buf, deadline);
        if (!n || std::string_view(buf, *n).find(" 204 ") == std::string_view::npos) std::_Exit(16);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillmark::endpoint
