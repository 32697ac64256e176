/*
 * Drives a running server over raw loopback sockets and checks the status, headers and bodies it
 * answers. The fixture starts the server with a scripted Caller; Request builds the request text,
 * Exchange sends it for one whole answer, and OpenEvents hands back a socket that stays open for
 * the stream. The Caller runs on the server's threads, so mu_ guards the recorded calls and the
 * flags of the Slow operation, and cv_ signals both its start and its release. A blocked Slow has
 * to be released before Close can return, because Close waits for operations in flight.
 */
#include "shell/ui_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/net.h"
#include "protocol/ui_file.h"
#include "testing/other_user.h"
#include "testing/raw_http.h"
#include "testing/test_env.h"

namespace quillmark::shell {
namespace {

using namespace std::chrono_literals;
using testing::RawExchange;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A request as written, headers in order and repeated as given. Host is 127.0.0.1:port
// unless the headers name one; a Host of "" sends none.
std::string Request(int port, const std::string& method, const std::string& target,
                    const Headers& headers, const std::string& body = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool host = false;
  // The name is matched exactly, so a "host" in lower case would not count and the default Host
  // would be added beside it.
  for (const auto& [k, v] : headers) host |= k == "Host";
  if (!host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) {
    if (!(k == "Host" && v.empty())) req += k + ": " + v + "\r\n";
  }
  // An empty POST still announces its length, as "Content-Length: 0"; a GET announces none, so a
  // body given with one would not be framed.
  if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "Connection: close\r\n\r\n" + body;
}

// Gives the value of the first header with this exact spelling, or an empty string when there is
// none. Searching from the preceding line break keeps the name from matching the tail of a longer
// one.
std::string Header(const std::string& head, const std::string& name) {
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  // The 4 covers the leading line break and the ": ". For "Content-Type", 12 characters long, the
  // value starts 16 past the match. If no line break follows, the length is huge and substr stops
  // at the end of the head.
  const auto start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

// A server whose operations are scripted: Echo answers its arguments, Fail fails, Throw
// throws, Empty answers nothing and Slow waits until the test releases it.
class UIServerTest : public ::testing::Test {
 protected:
  // The port stays 0, so each test gets a free one, and ui.json goes to the test's own temporary
  // directory. The Caller captures this, so the fixture must outlive the operations. If Start
  // fails, server_ stays null.
  void SetUp() override {
    UIServer::Options options;
    options.run_dir = dir_.path();
    auto s = UIServer::Start(
        options, [this](std::string_view op, std::string_view args) -> Result<std::string> {
          {
            // The call is recorded before the name is looked at, so unknown and failing operations
            // count too. The lock ends with this block because Slow takes mu_ again, and a
            // std::mutex cannot be locked twice by one thread.
            std::lock_guard lock(mu_);
            calls_.emplace_back(op, args);
          }
          if (op == "Echo") return std::string(args);
          if (op == "Snapshot") return std::string("{\"signed_in\":false}");
          if (op == "Fail") return Fail("the service said no");
          if (op == "Throw") throw std::runtime_error("boom");
          if (op == "Empty") return std::string();
          if (op == "Slow") {
            std::unique_lock lock(mu_);
            // Counted under the lock and before the wait, so a test that sees the count knows the
            // operation is inside the Caller.
            ++slow_started_;
            cv_.notify_all();
            // Waiting gives up mu_, which lets several Slow calls block side by side while other
            // operations still record themselves. The predicate also covers a release that came
            // before the wait.
            cv_.wait(lock, [this] { return slow_released_; });
            slow_finished_ = true;
            return std::string("\"finally\"");
          }
          return Fail("unknown operation " + std::string(op));
        });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    port_ = server_->port();
  }

  void TearDown() override {
    {
      // A test that stopped early may have left Slow blocked, and Close would then wait for it
      // without end. The lock is dropped before Close, since the woken operation needs mu_ to
      // finish.
      std::lock_guard lock(mu_);
      slow_released_ = true;
      cv_.notify_all();
    }
    // Null when SetUp failed to start the server. Tests that closed it themselves are fine, as a
    // second Close is allowed.
    if (server_) server_->Close();
  }

  std::string Bearer() const { return "Bearer " + server_->token(); }
  // What a browser sends along from every other server on the loopback.
  std::string Cookie() const { return "quillmark_ui=" + server_->token(); }
  // An origin as a browser writes it: scheme, host and port with no slash after them. The port is
  // the server's real one, so forwarded ports are spelled out in the cases instead.
  std::string Origin(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(port_);
  }

  testing::RawResponse Exchange(const std::string& method, const std::string& target,
                                const Headers& headers, const std::string& body = "") {
    return RawExchange(port_, Request(port_, method, target, headers, body));
  }

  std::vector<std::pair<std::string, std::string>> Calls() {
    // Returns a copy made under the lock, so a test can compare it while server threads may still
    // be adding calls.
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Opens /events and reads the answer's head.
  platform::Socket OpenEvents(std::string* head = nullptr) {
    auto s = platform::ConnectLoopback(static_cast<uint16_t>(port_),
                                       std::chrono::steady_clock::now() + 2s);
    EXPECT_TRUE(s);
    // The ASSERT macros return void and cannot be used in a function with a result, so a failed
    // connection is reported by EXPECT and answered with an empty socket. The caller's head then
    // keeps its old text.
    if (!s) return {};
    EXPECT_TRUE(platform::SendAll(*s,
                                  Request(port_, "GET", "/events", {{"Authorization", Bearer()}}),
                                  {}, std::chrono::steady_clock::now() + 2s));
    // Stops exactly at the blank line after the head, so events that follow at once are still in
    // the socket for the next read.
    std::string got = ReadUntil(*s, "\r\n\r\n");
    if (head) *head = got;
    return std::move(*s);
  }

  // Reads until the text ends with end, the peer closes or five seconds pass.
  static std::string ReadUntil(platform::Socket& s, std::string_view end) {
    std::string got;
    // One deadline for the whole text, not for each byte, so a peer that sends slowly cannot
    // stretch the read past five seconds.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!got.ends_with(end)) {
      char c;
      // One byte at a time, so nothing after the end mark is taken from the socket. On a close, an
      // error or the deadline the caller gets what arrived so far, which may be empty.
      auto n = platform::Recv(s, &c, 1, deadline);
      if (!n || *n == 0) break;
      got += c;
    }
    return got;
  }

  testing::TempDir dir_;
  // Members are destroyed in reverse order, so mu_, cv_ and calls_ go before server_. The Close in
  // TearDown is what makes sure no operation still uses them by then.
  std::unique_ptr<UIServer> server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int slow_started_ = 0;
  // The release is never taken back: once it is set, a later Slow call in the same test returns
  // without blocking.
  bool slow_released_ = false, slow_finished_ = false;
  std::vector<std::pair<std::string, std::string>> calls_;
};

TEST_F(UIServerTest, AnswersOnlyTheTokenFromItsOwnHostAndOrigin) {
  const std::string bearer = Bearer();
  const std::string port = std::to_string(port_);
  // Another valid port number: one higher, or 1 when the server has 65535, which has no successor.
  const std::string other_port = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  std::string off_by_one = bearer;
  // Changes the last character and keeps the length: a final 'a' becomes 'b', anything else
  // becomes 'a'. The result still looks like a token, so just the comparison of its value can
  // refuse it.
  off_by_one.back() = off_by_one.back() == 'a' ? 'b' : 'a';
  // The accepted bridge calls carry [1] to [4] in row order, while the well-formed refused ones
  // send [], so a refused call that slipped through would show in the recorded list. Most 403 rows
  // carry the right bearer, which shows that Host and Origin are judged even with a valid token.
  struct Case {
    const char* name;
    std::string method, target;
    Headers headers;
    std::string body;
    int status;
  } cases[] = {
      {"page without a token", "GET", "/", {}, "", 200},
      {"no token, bridge", "POST", "/bridge/Echo", {}, "[]", 401},
      {"no token, events", "GET", "/events", {}, "", 401},
      {"bearer one byte off", "POST", "/bridge/Echo", {{"Authorization", off_by_one}}, "[]", 401},
      {"bearer one byte longer",
       "POST",
       "/bridge/Echo",
       {{"Authorization", bearer + "0"}},
       "[]",
       401},
      {"bare token", "POST", "/bridge/Echo", {{"Authorization", server_->token()}}, "[]", 401},
      {"the token in a cookie", "POST", "/bridge/Echo", {{"Cookie", Cookie()}}, "[]", 401},
      {"the token in a cookie, events", "GET", "/events", {{"Cookie", Cookie()}}, "", 401},
      {"the token as a one-time code", "POST", "/session", {}, server_->token(), 401},
      {"a wrong one-time code", "POST", "/session", {}, std::string(64, '0'), 401},
      {"token in the address of another path",
       "GET",
       "/events?token=" + server_->token(),
       {},
       "",
       401},
      {"foreign host",
       "POST",
       "/bridge/Echo",
       {{"Host", "evil.example:" + port}, {"Authorization", bearer}},
       "[]",
       403},
      {"host without the port",
       "GET",
       "/",
       {{"Host", "127.0.0.1"}, {"Authorization", bearer}},
       "",
       403},
      {"host with a port that is no number",
       "GET",
       "/",
       {{"Host", "localhost:80x"}, {"Authorization", bearer}},
       "",
       403},
      {"loopback name as a prefix of another",
       "GET",
       "/",
       {{"Host", "127.0.0.1.evil.example:" + port}, {"Authorization", bearer}},
       "",
       403},
      {"no host", "GET", "/", {{"Host", ""}, {"Authorization", bearer}}, "", 403},
      {"two hosts",
       "GET",
       "/",
       {{"Host", "127.0.0.1:" + port}, {"Host", "evil.example"}, {"Authorization", bearer}},
       "",
       403},
      {"foreign host with the token address",
       "GET",
       "/?token=" + server_->token(),
       {{"Host", "rebound.example:" + port}},
       "",
       403},
      {"foreign origin",
       "POST",
       "/bridge/Echo",
       {{"Authorization", bearer}, {"Origin", "http://evil.example"}},
       "[]",
       403},
      {"null origin",
       "POST",
       "/bridge/Echo",
       {{"Authorization", bearer}, {"Origin", "null"}},
       "[]",
       403},
      {"origin on another port",
       "POST",
       "/bridge/Echo",
       {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:" + other_port}},
       "[]",
       403},
      {"https origin",
       "POST",
       "/bridge/Echo",
       {{"Authorization", bearer}, {"Origin", "https://127.0.0.1:" + port}},
       "[]",
       403},
      {"own origin and a foreign one",
       "POST",
       "/bridge/Echo",
       {{"Authorization", bearer},
        {"Origin", Origin("127.0.0.1")},
        {"Origin", "http://evil.example"}},
       "[]",
       403},
      {"bearer", "POST", "/bridge/Echo", {{"Authorization", bearer}}, "[1]", 200},
      {"bearer among cookies, own origin",
       "POST",
       "/bridge/Echo",
       {{"Cookie", "a=b; " + Cookie() + "; c=d"},
        {"Authorization", bearer},
        {"Origin", Origin("127.0.0.1")}},
       "[2]",
       200},
      {"localhost host and origin",
       "POST",
       "/bridge/Echo",
       {{"Host", "localhost:" + port}, {"Authorization", bearer}, {"Origin", Origin("localhost")}},
       "[3]",
       200},
      // Through ssh -L 8080:127.0.0.1:PORT the browser names its own end.
      {"forwarded port, its own origin",
       "POST",
       "/bridge/Echo",
       {{"Host", "localhost:8080"}, {"Authorization", bearer}, {"Origin", "http://localhost:8080"}},
       "[4]",
       200},
      {"forwarded port, the origin of another",
       "POST",
       "/bridge/Echo",
       {{"Host", "localhost:8080"}, {"Authorization", bearer}, {"Origin", "http://localhost:8081"}},
       "[]",
       403},
      {"unknown path", "GET", "/app.js", {{"Authorization", bearer}}, "", 404},
      {"bridge by GET", "GET", "/bridge/Echo", {{"Authorization", bearer}}, "", 404},
      {"bridge without an operation", "POST", "/bridge/", {{"Authorization", bearer}}, "[]", 404},
      {"operation name with a slash",
       "POST",
       "/bridge/Echo/x",
       {{"Authorization", bearer}},
       "[]",
       404},
      {"object body", "POST", "/bridge/Echo", {{"Authorization", bearer}}, "{\"a\":1}", 400},
      {"empty body", "POST", "/bridge/Echo", {{"Authorization", bearer}}, "", 400},
      {"cut array", "POST", "/bridge/Echo", {{"Authorization", bearer}}, "[1,", 400},
      {"array and more", "POST", "/bridge/Echo", {{"Authorization", bearer}}, "[] []", 400},
      {"body over 1 MiB",
       "POST",
       "/bridge/Echo",
       {{"Authorization", bearer}},
       "[\"" + std::string(1 << 20, 'x') + "\"]",
       413},
      {"oversized head",
       "GET",
       "/",
       {{"Authorization", bearer}, {"X-Pad", std::string(9000, 'p')}},
       "",
       431},
  };
  // The rows run one after another on fresh connections. The large body is 1,048,576 characters
  // plus two brackets and two quotes, 4 bytes over 1 MiB, and must give 413; the 9000-byte header
  // must give 431.
  for (const auto& c : cases) {
    auto r = Exchange(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head << "\n" << r.body;
  }
  // Only the calls that passed every check reach the operations.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Echo", "[1]"}, {"Echo", "[2]"}, {"Echo", "[3]"}, {"Echo", "[4]"}};
  // Comparing the whole list checks number, order and arguments at once. The order is fixed
  // because each exchange ends before the next begins.
  EXPECT_EQ(Calls(), want);
}

// The printed address opens one page session, through the page and never a cookie; once
// traded, the same address opens nothing.
TEST_F(UIServerTest, OneTimeAddressOpensOneSessionOnce) {
  auto address = server_->OneTimeAddress();
  ASSERT_TRUE(address) << address.error().message();
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port_) + "/?token=";
  ASSERT_TRUE(address->starts_with(prefix)) << *address;
  const std::string code = address->substr(prefix.size());
  // The address may end up in a terminal or a browser's history, so it must not carry the lasting
  // token.
  EXPECT_NE(code, server_->token());

  // Loading the page does not spend the code: the trade below still succeeds after this GET. It is
  // the POST to /session that uses it up.
  auto page = Exchange("GET", "/?token=" + code, {});
  ASSERT_EQ(page.status, 200);
  // Header gives an empty string for a missing header, so this means that no cookie is set.
  EXPECT_EQ(Header(page.head, "Set-Cookie"), "");
  EXPECT_EQ(Header(page.head, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos) << page.body;
  // Nothing from elsewhere: the policy lets only the page's own files run.
  const std::string policy = Header(page.head, "Content-Security-Policy");
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
  // The search is for the bare letters, so it rules out https addresses too, and any other text in
  // the page that contains "http".
  EXPECT_EQ(page.body.find("http"), std::string::npos) << "no address outside the page";

  // The code is the plain body, not JSON. The answer is a JSON object whose "session" is the
  // page's own secret.
  auto traded = Exchange("POST", "/session", {{"Origin", Origin("127.0.0.1")}}, code);
  ASSERT_EQ(traded.status, 200) << traded.body;
  // The default turns a missing "session" into an empty string, which the length check reports
  // instead of an exception.
  const std::string secret = nlohmann::json::parse(traded.body).value("session", "");
  ASSERT_EQ(secret.size(), 64u) << traded.body;
  EXPECT_EQ(Exchange("POST", "/session", {}, code).status, 401) << "the address opened twice";

  const Headers with_session = {{"Authorization", "Bearer " + secret}};
  EXPECT_EQ(Exchange("POST", "/bridge/Echo", with_session, "[7]").body, "{\"result\":[7]}");
  // The secret is the right one and has just worked as a bearer, so the 401 can come from nothing
  // but its place in a cookie.
  EXPECT_EQ(Exchange("POST", "/bridge/Echo", {{"Cookie", "quillmark_ui=" + secret}}, "[8]").status,
            401);
  // A page cannot mint addresses; the command line's token can, and each opens once.
  EXPECT_EQ(Exchange("POST", "/address", with_session).status, 403);
  auto minted = Exchange("POST", "/address", {{"Authorization", Bearer()}});
  ASSERT_EQ(minted.status, 200) << minted.body;
  const std::string url = nlohmann::json::parse(minted.body).value("url", "");
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // No Origin is sent here and the trade still succeeds, so a missing Origin is accepted; the 401
  // after it comes from the spent code.
  EXPECT_EQ(Exchange("POST", "/session", {}, url.substr(prefix.size())).status, 200);
  EXPECT_EQ(Exchange("POST", "/session", {}, url.substr(prefix.size())).status, 401);
  // Just the [7] call got to the Caller. The cookie attempt was refused before it, and /session
  // and /address are answered by the server itself.
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"Echo", "[7]"}}), Calls());
}

// The page's own files, each with its type, to any browser: they hold no secret.
TEST_F(UIServerTest, ServesThePagesFiles) {
  struct Case {
    std::string path;
    int status;
    std::string type;
  } cases[] = {
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/assets/index.js", 200, "text/javascript; charset=utf-8"},
      {"/assets/index.css", 200, "text/css; charset=utf-8"},
      {"/icon.svg", 200, "image/svg+xml"},
      {"/assets/../index.html", 404, ""},
      {"/nothing.js", 404, ""},
  };
  for (const auto& c : cases) {
    // The request goes out as written, with no client tidying the path, so "/assets/../index.html"
    // reaches the server with its dots and must give 404 although /index.html exists.
    auto r = Exchange("GET", c.path, {{"Authorization", "Bearer " + server_->token()}});
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(Header(r.head, "Content-Type"), c.type) << c.path;
      EXPECT_FALSE(r.body.empty()) << c.path;
    }
  }
  // The loop sent the token each time; this shows a file is served without one.
  EXPECT_EQ(Exchange("GET", "/assets/index.js", {}).status, 200);
}

TEST_F(UIServerTest, BridgeAnswersResultsAndErrors) {
  // nlohmann reads a list of pairs that start with a string as an object, so {{"result", nullptr}}
  // is {"result":null}. That is the answer to an operation whose result text is empty.
  struct Case {
    const char* op;
    std::string args;
    nlohmann::json answer;
  } cases[] = {
      {"Echo",
       "[1,\"two\",{\"three\":[]}]",
       {{"result", {1, "two", {{"three", nlohmann::json::array()}}}}}},
      {"Echo", " [ ] ", {{"result", nlohmann::json::array()}}},
      {"Snapshot", "[]", {{"result", {{"signed_in", false}}}}},
      {"Fail", "[]", {{"error", "the service said no"}}},
      {"Throw", "[]", {{"error", "internal error: boom"}}},
      {"Empty", "[]", {{"result", nullptr}}},
      {"Nothing", "[]", {{"error", "unknown operation Nothing"}}},
  };
  for (const auto& c : cases) {
    auto r =
        Exchange("POST", "/bridge/" + std::string(c.op), {{"Authorization", Bearer()}}, c.args);
    // Failed, throwing and unknown operations also answer 200; the page tells them apart by
    // "error" in place of "result".
    ASSERT_EQ(r.status, 200) << c.op;
    EXPECT_EQ(Header(r.head, "Content-Type"), "application/json") << c.op;
    // Parsing without exceptions makes a malformed body a discarded value, so the comparison fails
    // and prints the body. Comparing parsed values ignores spacing and member order.
    auto got = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(got, c.answer) << c.op << ": " << r.body;
  }
  // The operation gets the arguments as they were sent.
  ASSERT_FALSE(Calls().empty());
  // Index 1 is the second row, whose blanks must survive: the server checks that the body is an
  // array but passes on the original text, not a rewritten one.
  EXPECT_EQ(Calls()[1], (std::pair<std::string, std::string>("Echo", " [ ] ")));
}

// More waiting operations than a server would have threads to serve with, and still
// pages, other operations and the event streams are answered.
TEST_F(UIServerTest, SlowOperationsHoldUpNoOtherRequest) {
  constexpr int kSlow = 8;
  // Sized before the threads start and not resized after, so each thread can write its own element
  // without a lock.
  std::vector<testing::RawResponse> slow(kSlow);
  std::vector<std::thread> callers;
  for (int i = 0; i < kSlow; ++i) {
    // The index is captured by value, since the loop variable changes while the threads run. The
    // 20 s limit outlasts the 10 s wait below.
    callers.emplace_back([&, i] {
      slow[i] = RawExchange(
          port_, Request(port_, "POST", "/bridge/Slow", {{"Authorization", Bearer()}}, "[]"), 20s);
    });
  }
  {
    std::unique_lock lock(mu_);
    // No Slow call can leave before the release, so a count of 8 means all eight are blocked at
    // the same moment. EXPECT lets the test go on to release and join the threads; returning with
    // them unjoined would end the process.
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [this] { return slow_started_ == kSlow; }))
        << "only " << slow_started_ << " operations run side by side";
  }
  // The block above has given up mu_ by now, which Echo needs to record its call. All eight
  // operations are still waiting during this and the next two requests.
  EXPECT_EQ(Exchange("POST", "/bridge/Echo", {{"Authorization", Bearer()}}, "[4]").body,
            "{\"result\":[4]}");
  EXPECT_EQ(Exchange("GET", "/", {{"Authorization", Bearer()}}).status, 200);
  std::string head;
  auto events = OpenEvents(&head);
  EXPECT_NE(head.find(" 200 "), std::string::npos) << head;
  {
    std::lock_guard lock(mu_);
    slow_released_ = true;
    cv_.notify_all();
  }
  // The join comes before the answers are read, as it is what makes the threads' writes visible
  // here.
  for (auto& t : callers) t.join();
  for (const auto& r : slow) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"result\":\"finally\"}");
  }
}

// Close waits for an operation in flight: the Caller may hold on to what the server's
// owner is about to destroy.
TEST_F(UIServerTest, CloseWaitsForAnOperationInFlight) {
  testing::RawResponse slow;
  std::thread caller([&] {
    slow = RawExchange(
        port_, Request(port_, "POST", "/bridge/Slow", {{"Authorization", Bearer()}}, "[]"), 20s);
  });
  {
    std::unique_lock lock(mu_);
    // Close must find the operation already running, otherwise there would be nothing for it to
    // wait for.
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [this] { return slow_started_ == 1; }));
  }
  // Released once Close has begun, which it shows by removing ui.json first.
  const std::string file = dir_ / std::string(protocol::kUIFile);
  // Close blocks the test's thread, so the release has to come from another one. Releasing before
  // Close began would let the operation finish early and prove nothing.
  std::thread releaser([&] {
    while (std::filesystem::exists(file)) std::this_thread::sleep_for(5ms);
    std::lock_guard lock(mu_);
    slow_released_ = true;
    cv_.notify_all();
  });
  server_->Close();
  {
    std::lock_guard lock(mu_);
    // The flag is set inside the Caller just before it returns, so finding it set right after
    // Close shows that Close waited that long.
    EXPECT_TRUE(slow_finished_) << "Close returned while the operation still ran";
  }
  releaser.join();
  caller.join();
  // The answer made it out, or the connection ended with the server.
  EXPECT_TRUE(slow.status == 200 || slow.status == 0) << slow.status;
}

TEST_F(UIServerTest, PublishReachesEveryOpenStreamUntilClose) {
  std::string head;
  auto first = OpenEvents(&head);
  auto second = OpenEvents();
  EXPECT_NE(head.find("HTTP/1.1 200 "), std::string::npos) << head;
  EXPECT_EQ(Header(head, "Content-Type"), "text/event-stream");

  server_->Publish("close", "{\"question\":true}");
  // The blank line ends an event, so each read takes exactly one and leaves the next in the
  // socket.
  EXPECT_EQ(ReadUntil(first, "\n\n"), "event: close\ndata: {\"question\":true}\n\n");
  EXPECT_EQ(ReadUntil(second, "\n\n"), "event: close\ndata: {\"question\":true}\n\n");
  // A line break would end the event early: each line is a data line of its own, and
  // the name keeps to one line.
  server_->Publish("two\nlines", "[1,\n2]");
  // The break in the name is dropped, giving "twolines", and the data "[1,\n2]" becomes two data
  // lines, which an event stream reader joins again with a line break.
  EXPECT_EQ(ReadUntil(first, "\n\n"), "event: twolines\ndata: [1,\ndata: 2]\n\n");

  server_->Close();
  EXPECT_EQ(ReadUntil(first, "\n\n"), "") << "the stream ends with the server";
  server_->Publish("late", "{}");  // harmless once closed
}

// Streams are capped, and one that its client closes gives its place back.
TEST_F(UIServerTest, AClosedStreamFreesItsPlace) {
  std::vector<platform::Socket> open;
  std::string head;
  // The 200 is just a bound above the cap, so the loop ends even if no stream is ever refused. The
  // accepted sockets are kept in open, because letting one go would free its place.
  for (int i = 0; i < 200; ++i) {
    auto s = OpenEvents(&head);
    if (head.find(" 503 ") != std::string::npos) break;
    ASSERT_NE(head.find(" 200 "), std::string::npos) << head;
    open.push_back(std::move(s));
  }
  ASSERT_NE(head.find(" 503 "), std::string::npos) << "no cap on event streams";
  ASSERT_FALSE(open.empty());
  open.front().Close();
  // The server notices the close on its own time; the place comes back soon after.
  bool reopened = false;
  // The other streams stay open, so a 200 needs the place just freed. Up to 50 tries with 20 ms
  // pauses give the server about a second to notice.
  for (int i = 0; i < 50 && !reopened; ++i) {
    auto s = OpenEvents(&head);
    reopened = head.find(" 200 ") != std::string::npos;
    if (!reopened) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reopened);
}

// A reader that stops reading is dropped, not buffered for without end.
TEST_F(UIServerTest, DropsAStreamWhoseReaderFallsBehind) {
  auto stalled = OpenEvents();
  const std::string data = "\"" + std::string(256 * 1024, 'x') + "\"";
  constexpr int kEvents = 64;  // 16 MiB, more than the socket buffers hold
  // All events are published before the first read, so the stream's reader is stalled for the
  // whole loop.
  for (int i = 0; i < kEvents; ++i) server_->Publish("big", data);
  size_t received = 0;
  char buf[65536];
  // Drains what was sent before the drop. The loop ends when the server has closed the connection,
  // on an error, or after 10 s without data.
  for (;;) {
    auto n = platform::Recv(stalled, buf, sizeof buf, std::chrono::steady_clock::now() + 10s);
    if (!n || *n == 0) break;
    received += *n;
  }
  // 64 events of 262,146 bytes make 16,777,344 bytes of data alone. Event names and line breaks
  // are counted in received as well, so a stream that kept everything would go over this limit.
  EXPECT_LT(received, kEvents * data.size()) << "every event was kept for the stalled reader";
}

TEST_F(UIServerTest, ClosesConnectionsWhoseHeadTrickles) {
  auto s = platform::ConnectLoopback(static_cast<uint16_t>(port_),
                                     std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(s);
  // The blank line that ends a head is never sent, so the server has no full request to judge.
  ASSERT_TRUE(platform::SendAll(*s, "GET / HTTP/1.1\r\nHost: 127.0.0.1", {},
                                std::chrono::steady_clock::now() + 1s));
  char c;
  auto n = platform::Recv(*s, &c, 1, std::chrono::steady_clock::now() + 10s);
  // Zero bytes means the server closed the connection, while running into the 10 s deadline is an
  // error and fails here. Together the two checks require a close with no answer before it.
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u) << "an unfinished head is dropped, not answered";
}

// Another local user holding all the connections it may does not lock the owner out of
// the page and the command line: the cap counts each user's connections apart.
TEST_F(UIServerTest, AnotherUsersConnectionsLeaveTheOwnerIn) {
  if (!testing::OtherUser::Available()) GTEST_SKIP() << "needs root to be another user";
  const int port = port_;
  testing::OtherUser stranger([port](int report) {
    // Static, so the sockets stay open after the callback returns. They have to be held while the
    // owner's requests run below.
    static std::vector<platform::Socket> held;
    for (int i = 0; i < 80; ++i) {
      auto s = platform::ConnectLoopback(static_cast<uint16_t>(port),
                                         std::chrono::steady_clock::now() + 1s);
      if (s) held.push_back(std::move(*s));
    }
    // Until the server has taken them all: those past the cap are closed at once, and
    // those within it only after the header deadline (2 s).
    int open = 0;
    // 15 rounds of 100 ms are 1.5 s, which stays under the 2 s header deadline. Counting later
    // would also find connections within the cap closed, and the number would be too low.
    for (int round = 0; round < 15; ++round) {
      std::this_thread::sleep_for(100ms);
      open = 0;
      for (auto& s : held) {
        char c;
        auto n = platform::TryRecv(s, &c, 1);
        if (n && !*n) ++open;  // nothing to read yet: not closed
      }
      // Of 80 connections, 16 should be closed and 64 left. Stopping at 64 or fewer still reports
      // the real count, so a cap that is too low fails the comparison below.
      if (open <= 64) break;
    }
    const std::string line = "open " + std::to_string(open) + "\n";
    (void)!::write(report, line.data(), line.size());
  });
  // Reading the line also orders the test: the stranger's connections are in place before the
  // owner's first request.
  EXPECT_EQ(stranger.ReadLine(), "open 64") << "one user's connections are capped";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Exchange("POST", "/bridge/Echo", {{"Authorization", Bearer()}}, "[1]").body,
              "{\"result\":[1]}")
        << i;
  }
}

TEST_F(UIServerTest, WritesUiFileOwnerOnlyAndCloseRemovesIt) {
  const std::string file = dir_ / std::string(protocol::kUIFile);
#ifndef _WIN32  // Windows has an owner-only access list instead (platform/windows/)
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  auto json = nlohmann::json::parse(testing::ReadAll(file));
  // Equality of the whole object also means the file holds no other member.
  EXPECT_EQ(json, (nlohmann::json{{"url", server_->address()}, {"token", server_->token()}}));
  EXPECT_EQ(server_->address(), "http://127.0.0.1:" + std::to_string(port_) + "/");
  EXPECT_EQ(server_->token().size(), 64u);
  EXPECT_EQ(server_->token().find_first_not_of("0123456789abcdef"), std::string::npos);

  server_->Close();
  server_->Close();  // twice is harmless
  EXPECT_FALSE(std::filesystem::exists(file));
  // The token can still be read after Close. Status 0 stands for no answer at all, as opposed to a
  // refusal.
  auto r = Exchange("GET", "/", {{"Authorization", Bearer()}});
  EXPECT_EQ(r.status, 0) << "nobody listens after Close";
}

// A file that a newer server wrote since is that server's to remove.
TEST_F(UIServerTest, CloseLeavesAnotherServersFile) {
  const std::string file = dir_ / std::string(protocol::kUIFile);
  // Same shape and a token of full length, so it is the token's value that tells Close the file is
  // not its own.
  testing::WriteAll(file,
                    "{\"token\":\"" + std::string(64, 'f') + "\",\"url\":\"http://127.0.0.1:1/\"}");
  server_->Close();
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(UIServerPort, ListensOnTheAskedPortAndFailsWhenTaken) {
  auto none = [](std::string_view, std::string_view) -> Result<std::string> {
    return std::string("null");
  };
  // Default options leave run_dir empty, so these servers write no ui.json, and port 0 finds a
  // free port for the others to ask for.
  auto first = UIServer::Start({}, none);
  ASSERT_TRUE(first) << first.error().message();
  UIServer::Options options;
  options.port = (*first)->port();
  auto second = UIServer::Start(options, none);
  EXPECT_FALSE(second) << "a taken port must not silently become another";

  (*first)->Close();
  // The first server object still exists, so it is Close itself, not the destructor, that must
  // give the port back, and it must have done so by the time it returns.
  auto third = UIServer::Start(options, none);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ((*third)->port(), options.port);
}

}  // namespace
}  // namespace quillmark::shell
