/*
 * Drives Client over real HTTP against a fake service, with tokens in a memory credential store
 * that can be told to fail. A test first seeds a session or scripts answers, then makes the
 * client, because stored tokens are read when the client is made. A scripted answer serves one
 * request to its method and path; after that the service answers by itself. The tests then check
 * three sides: what the caller got, what the service was asked, and what is left in the store. The
 * last test swaps the fake for an openssl server to check certificate verification.
 */
#include "delivery/client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/fake_service.h"
#include "platform/memory_credential_store.h"
#include "platform/net.h"
#include "platform/process.h"
#include "testing/test_env.h"

namespace quillmark::delivery {
namespace {

using namespace std::chrono_literals;
using Answer = FakeService::Answer;
using nlohmann::json;

constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";
constexpr const char* kEmail = "dev@example.com";

// Wall-clock time in the unit of Tokens::expires, so a test can write an expiry as an offset:
// NowMillis() + 10000 is ten seconds from now.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

// GoogleTest builds a new fixture for each test, so request counts and store entries start empty.
// Clients made within one test share svc_ and store_, which is how a later client can stand for
// the application after a restart.
class ClientTest : public ::testing::Test {
 protected:
  // A client of the fake service, over libcurl, tokens in memory.
  quillmark::Result<std::unique_ptr<Client>> Make(const std::string& address,
                                                  std::chrono::milliseconds timeout = 20s) {
    // No clock is passed, so these clients run on the system's time; a test that has to move time
    // calls Client::New itself.
    return Client::New(
        address, kDevice, /*allow_loopback_http=*/true,
        {.credentials = store_, .http = platform::NewHttpClient({.timeout = timeout})});
  }

  // Uses EXPECT because GoogleTest's ASSERT macros return void and cannot be used in a function
  // that returns a value. After a failure the caller gets null.
  std::unique_ptr<Client> MakeOK(std::chrono::milliseconds timeout = 20s) {
    auto c = Make(svc_.url(), timeout);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // Has to match the account name the client builds (address as configured, "/", device uid), or
  // seeded entries would not be found. It fits clients made with svc_.url() exactly, without a
  // trailing slash.
  std::string Account() { return svc_.url() + "/" + kDevice; }

  // Stores a session of the fake service as an earlier sign-in would have; expires
  // overrides the access token's expiry when given.
  Tokens SeedSession(std::optional<int64_t> expires = std::nullopt) {
    // Signs in at the service directly, so the tokens are ones it accepts, yet nothing shows up in
    // requests(). Call this before making the client: one that exists already keeps the tokens it
    // has.
    auto s = svc_.SignIn(kEmail, kDevice);
    // The override goes into the stored copy alone and the service is not told. A test can thus
    // make the client believe a token is about to expire while the service would still take it.
    Tokens t{s.access_token, s.refresh_token, expires.value_or(s.expires_at), s.device_id};
    store_->Put(kCredentialService, Account(), EncodeTokens(t));
    return t;
  }

  // Reads the entry back past the client, to tell what a restart would find from what the client
  // holds in memory. No entry gives nullopt.
  std::optional<Tokens> Stored() {
    auto text = store_->Get(kCredentialService, Account());
    if (!text) return std::nullopt;
    Tokens t;
    EXPECT_TRUE(DecodeTokens(json::parse(*text), t));
    return t;
  }

  FakeService svc_;
  std::shared_ptr<platform::MemoryCredentialStore> store_ =
      std::make_shared<platform::MemoryCredentialStore>();
};

TEST(Tokens, EncodeCompactInOrderAndDecodeStrictly) {
  EXPECT_EQ(EncodeTokens({"a<", "r", 1700000000123, "dev_1"}),
            R"({"access_token":"a\u003c","refresh_token":"r","expires_at":1700000000123,)"
            R"("device_id":"dev_1"})");
  Tokens t;
  // Member names match in any letter case: "Access_Token" fills access. The two members that are
  // absent leave their fields as they were.
  ASSERT_TRUE(DecodeTokens(json::parse(R"({"Access_Token":"x","expires_at":5})"), t));
  EXPECT_EQ(t, (Tokens{"x", "", 5, ""}));
  // A string or a fraction as expiry, a number as token, and JSON values that are not objects all
  // fail instead of being converted.
  for (const char* bad : {R"({"expires_at":"5"})", R"({"expires_at":1.5})",
                          R"({"refresh_token":1})", "[]", "\"text\""}) {
    EXPECT_FALSE(DecodeTokens(json::parse(bad), t)) << bad;
  }
}

TEST(PathEscape, EscapesOneSegment) {
  EXPECT_EQ(PathEscape("dev_1-A.b~"), "dev_1-A.b~");
  // A slash, question mark or hash left as it is would end the segment or the path, and a bare
  // percent sign would read as the start of an escape.
  EXPECT_EQ(PathEscape("a/b c?d#e;f,g%"), "a%2Fb%20c%3Fd%23e%3Bf%2Cg%25");
  // These characters may stand in a path segment and stay as they are, unlike ";" and "," above.
  EXPECT_EQ(PathEscape("$&+:=@"), "$&+:=@");
  // Text is escaped byte by byte in UTF-8, so each of the two characters becomes three escapes:
  // the first is E8 AE BE.
  EXPECT_EQ(PathEscape("设备"), "%E8%AE%BE%E5%A4%87");
}

TEST_F(ClientTest, NewChecksTheAddressAndLoadsStoredTokens) {
  // Address messages come back as they are.
  struct {
    const char* address;
    bool loopback;
    const char* want;
  } addresses[] = {{"https://api.example/v1", true, delivery::kURLShapeMessage},
                   {"http://api.example", true, delivery::kURLSchemeMessage}};
  for (const auto& a : addresses) {
    auto c = Client::New(a.address, kDevice, a.loopback, {.credentials = store_});
    ASSERT_FALSE(c) << a.address;
    EXPECT_EQ(c.error().message(), a.want);
  }
  // The same address works in the rest of the tests, where the flag is set, so the flag alone
  // makes the difference here.
  auto c = Client::New(svc_.url(), kDevice, false, {.credentials = store_});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), delivery::kURLSchemeMessage) << "loopback http needs the flag";

  auto fresh = MakeOK();
  EXPECT_FALSE(fresh->LoggedIn()) << "no entry: signed out";

  SeedSession();
  EXPECT_TRUE(MakeOK()->LoggedIn());

  // Covers text that does not parse, JSON that is no object, and a member of the wrong type. A
  // damaged entry is an error and not a signed-out client, so the user learns why the session is
  // gone.
  for (const char* corrupt : {"not json", "[1]", R"({"expires_at":"soon"})", ""}) {
    store_->Put(kCredentialService, Account(), corrupt);
    c = Make(svc_.url());
    ASSERT_FALSE(c) << corrupt;
    EXPECT_EQ(c.error().message(), kCorruptCredentials) << corrupt;
  }

  // A store that cannot be read must not look like a missing entry. The store's own reason follows
  // the fixed text after a full-width colon.
  store_->FailReads("keyring locked");
  c = Make(svc_.url());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "无法访问系统凭据存储：keyring locked");
}

TEST_F(ClientTest, TrailingSlashStaysInTheAccountOnly) {
  auto c = Make(svc_.url() + "/");
  ASSERT_TRUE(c);
  // The slash is dropped from the base URL, or the request below would go to "//v1/auth/code". The
  // account keeps it and adds its own separator, hence the "//" before the device uid.
  EXPECT_EQ((*c)->base_url(), svc_.url());
  EXPECT_EQ((*c)->account(), svc_.url() + "//" + kDevice);
  ASSERT_TRUE((*c)->SendCode(kEmail));
  ASSERT_EQ(svc_.requests().size(), 1u);
  EXPECT_EQ(svc_.requests()[0].target, "/v1/auth/code");
}

TEST_F(ClientTest, RequestWhileSignedOutFailsWithoutTraffic) {
  auto c = MakeOK();
  auto s = c->Request("GET", "/v1/me", std::nullopt);
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().api(), nullptr);
  // The client makes this 401 itself, in the shape of a service answer, so callers can handle "not
  // signed in" in one way wherever it was noticed.
  EXPECT_EQ(s.error().api()->status, 401);
  EXPECT_EQ(s.error().api()->code, "unauthorized");
  EXPECT_EQ(s.error().message(), kSignInFirst);
  EXPECT_TRUE(svc_.requests().empty());
}

// Told how long to wait, the client waits: the same path fails at once, without traffic,
// saying how much of the wait is left; other paths and the path afterwards go out.
TEST_F(ClientTest, ARateLimitsWaitIsKeptWithoutAsking) {
  SeedSession();
  // The client keeps the clock function, so the lambda shares ownership of the time value. It
  // starts at the real time because the seeded token's expiry is a real time too.
  auto now = std::make_shared<std::atomic<int64_t>>(NowMillis());
  auto made = Client::New(svc_.url(), kDevice, true,
                          {.credentials = store_,
                           .http = platform::NewHttpClient(),
                           .clock = [now] { return Time(std::chrono::milliseconds(now->load())); }});
  ASSERT_TRUE(made);
  auto& c = *made;
  svc_.Script("POST", "/v1/events",
              FakeService::Answer::JSON(429, {{"error", "rate_limited"}, {"message", "m"}, {"retry_after", 60}}));
  auto s = c->Request("POST", "/v1/events", std::string("{}"));
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().api(), nullptr);
  EXPECT_EQ(s.error().api()->retry_after, 60);
  *now += 20'000;
  // 20 of the 60 seconds have passed, so this 429 is made by the client with retry_after 60 - 20 =
  // 40.
  s = c->Request("POST", "/v1/events", std::string("{}"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().api()->status, 429);
  EXPECT_EQ(s.error().api()->retry_after, 40);
  EXPECT_EQ(s.error().message(), "尝试次数过多，请在 40 秒后重试。")
      << "the wait left, not the first";
  EXPECT_EQ(svc_.Count("POST", "/v1/events"), 1u);
  // The wait belongs to the path that was limited; another path goes out during it.
  EXPECT_TRUE(c->Request("GET", "/v1/me", std::nullopt));
  *now += 41'000;
  (void)c->Request("POST", "/v1/events", std::string("{}"));
  // The clock now stands 20 + 41 = 61 seconds after the answer, past the 60 second wait, so the
  // request reached the service. Its result does not matter here, just that it was sent.
  EXPECT_EQ(svc_.Count("POST", "/v1/events"), 2u);
}

TEST_F(ClientTest, SignsInWithTheMailedCodeAndOut) {
  auto c = MakeOK();
  ASSERT_TRUE(c->SendCode(kEmail));
  const auto code_req = svc_.requests().back();
  EXPECT_EQ(code_req.method, "POST");
  EXPECT_EQ(code_req.header("content-type"), "application/json");
  // Asking for a code carries no bearer token, and the body has no language member when none was
  // given.
  EXPECT_EQ(code_req.header("authorization"), "");
  EXPECT_EQ(code_req.body, R"({"email":"dev@example.com"})");

  auto wrong = c->Verify(kEmail, "000000", {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "验证码错误或已过期") << "the service's own message";
  EXPECT_EQ(store_->size(), 0u);

  // Asks again, so that the code and the nonce read below both belong to this latest request.
  ASSERT_TRUE(c->SendCode(kEmail));
  const std::string code = svc_.CodeFor(kEmail);
  // The angle brackets in the device name check that the request body is escaped like the stored
  // tokens.
  auto v = c->Verify(kEmail, code, {"linux", kDevice, "my<pc>", "0.1.5.5"});
  ASSERT_TRUE(v) << v.error().message();
  // With the nonce of the request that asked for the code: the code is bound to it.
  EXPECT_EQ(svc_.requests().back().body,
            R"({"email":"dev@example.com","code":")" + code + R"(","nonce":")" +
                svc_.NonceFor(kEmail) + R"(","device":{"os":"linux","uid":")" + kDevice +
                R"(","name":"my\u003cpc\u003e","app_version":"0.1.5.5"}})");
  EXPECT_EQ(v->user_id, svc_.UserID(kEmail));
  // These are the preferences the service sent. An answer without any leaves Preferences::Zero()
  // instead, as VerifyNeedsCompleteCredentialsAndAStoreThatTakesThem shows.
  EXPECT_EQ(v->preferences, protocol::Preferences{});
  EXPECT_TRUE(c->LoggedIn());
  EXPECT_EQ(store_->Get(kCredentialService, Account()), EncodeTokens(v->tokens));

  json me;
  ASSERT_TRUE(c->Request("GET", "/v1/me", std::nullopt, Into(me)));
  EXPECT_EQ(me["user"]["email"], kEmail);
  const auto me_req = svc_.requests().back();
  EXPECT_EQ(me_req.header("authorization"), "Bearer " + v->tokens.access);
  EXPECT_EQ(me_req.header("content-type"), "application/json") << "also without a body";
  EXPECT_EQ(me_req.body, "");

  json prefs;
  // Changes one preference from the defaults, then checks both what the service recorded and what
  // its answer says.
  auto p = protocol::Preferences{};
  p.paused = true;
  ASSERT_TRUE(c->Request("PATCH", "/v1/preferences", protocol::EncodePreferences(p), Into(prefs)));
  EXPECT_EQ(svc_.PreferencesOf(v->user_id), p);
  EXPECT_EQ(prefs["paused"], true);

  const std::string device = me["current_device_id"];
  // The slash in the id has to arrive as %2F; unescaped, it would name a different, deeper path.
  // The call fails, but the target it was sent to is what counts.
  ASSERT_FALSE(c->Request("DELETE", "/v1/devices/" + PathEscape("no/such device"), std::nullopt));
  EXPECT_EQ(svc_.requests().back().target, "/v1/devices/no%2Fsuch%20device");
  // Removing the client's own device does not sign it out locally: the logout below still sends
  // the same bearer token.
  ASSERT_TRUE(c->Request("DELETE", "/v1/devices/" + PathEscape(device), std::nullopt));

  ASSERT_TRUE(c->Logout());
  EXPECT_EQ(svc_.requests().back().path, "/v1/auth/logout");
  EXPECT_EQ(svc_.requests().back().body, "{}");
  EXPECT_EQ(svc_.requests().back().header("authorization"), "Bearer " + v->tokens.access);
  EXPECT_FALSE(c->LoggedIn());
  EXPECT_EQ(store_->size(), 0u);
  EXPECT_TRUE(c->Logout()) << "signed out already: only the (missing) entry is removed";
}

TEST_F(ClientTest, VerifyNeedsCompleteCredentialsAndAStoreThatTakesThem) {
  auto c = MakeOK();
  // In turn these lack the user, its id, the access token and the refresh token.
  const json incomplete[] = {
      {{"access_token", "a"}, {"refresh_token", "r"}, {"expires_at", 1}},
      {{"access_token", "a"}, {"refresh_token", "r"}, {"user", {{"id", ""}}}},
      {{"access_token", ""}, {"refresh_token", "r"}, {"user", {{"id", "u"}}}},
      {{"access_token", "a"}, {"user", {{"id", "u"}}}},
  };
  for (const auto& answer : incomplete) {
    svc_.Script("POST", "/v1/auth/verify", Answer::JSON(200, answer));
    auto v = c->Verify(kEmail, "1", {});
    ASSERT_FALSE(v) << answer;
    EXPECT_EQ(v.error().message(), kNoCredentials);
  }
  // Counts writes rather than entries, so a write that was later undone would show as well.
  EXPECT_EQ(store_->writes(), 0) << "nothing stored";
  EXPECT_FALSE(c->LoggedIn());

  svc_.Script("POST", "/v1/auth/verify",
              Answer::JSON(200, {{"access_token", "a"},
                                 {"refresh_token", "r"},
                                 {"expires_at", 1},
                                 {"user", {{"id", "u"}}}}));
  // The answer is complete this time, so the store is what fails. Tokens go to the store before
  // they go into the client; otherwise the client would be signed in with a session that is lost
  // at the next start.
  store_->FailWrites("keyring refused");
  auto v = c->Verify(kEmail, "1", {});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "不能安全保存登录信息：keyring refused");
  EXPECT_FALSE(c->LoggedIn());

  store_->Heal();
  svc_.Script("POST", "/v1/auth/verify",
              Answer::JSON(200, {{"access_token", "a"},
                                 {"refresh_token", "r"},
                                 {"expires_at", 1},
                                 {"device_id", "d"},
                                 {"user", {{"id", "u"}}}}));
  v = c->Verify(kEmail, "1", {});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->preferences, protocol::Preferences::Zero()) << "none in the answer";
  // An expiry of 1 ms after the epoch is long past, yet it is stored as received: sign-in does not
  // judge the expiry, a later request would refresh.
  EXPECT_EQ(Stored(), (Tokens{"a", "r", 1, "d"}));
}

TEST_F(ClientTest, RefreshesATokenThatExpiresWithinThirtySeconds) {
  // One value on each side of the 30 second margin. At 31 seconds about one second remains for the
  // request to start before the token would count as due.
  for (auto [left, refreshes] : {std::pair{29s, 1u}, std::pair{31s, 0u}}) {
    SCOPED_TRACE(left.count());
    // Both rounds use the same service, so the counts of the first must not leak into the second.
    svc_.ClearRequests();
    const Tokens seeded = SeedSession(NowMillis() + std::chrono::milliseconds(left).count());
    auto c = MakeOK();
    json me;
    ASSERT_TRUE(c->Request("GET", "/v1/me", std::nullopt, Into(me)));
    EXPECT_EQ(svc_.Count("POST", "/v1/auth/refresh"), refreshes);
    EXPECT_EQ(svc_.Count("GET", "/v1/me"), 1u);
    const auto stored = Stored();
    ASSERT_TRUE(stored);
    if (refreshes) {
      // A refresh replaces the refresh token too. Storing the access token alone would leave a
      // refresh token the service has already exchanged.
      EXPECT_NE(stored->access, seeded.access);
      EXPECT_NE(stored->refresh, seeded.refresh);
      EXPECT_GT(stored->expires, seeded.expires);
      EXPECT_EQ(svc_.requests().front().body, R"({"refresh_token":")" + seeded.refresh + "\"}");
      // The refresh token in the body is the credential here, so no bearer token is sent. The
      // request that follows already uses the new access token.
      EXPECT_EQ(svc_.requests().front().header("authorization"), "");
      EXPECT_EQ(svc_.requests().back().header("authorization"), "Bearer " + stored->access);
    } else {
      EXPECT_EQ(*stored, seeded);
    }
  }
}

TEST_F(ClientTest, A401IsRefreshedAndRepeatedOnce) {
  SeedSession();
  auto c = MakeOK();
  // The expiry the client knows is still in the future, so it can learn of this just from the 401.
  svc_.ExpireAccessTokens();  // the service no longer takes the stored access token
  ASSERT_TRUE(c->Request("GET", "/v1/me", std::nullopt));
  EXPECT_EQ(svc_.Count("GET", "/v1/me"), 2u);
  EXPECT_EQ(svc_.Count("POST", "/v1/auth/refresh"), 1u);

  svc_.ClearRequests();
  // Two refusals, for the first try and for the repeat. A third try would get the service's normal
  // answer and succeed, so the failure below shows that the client stops after one repeat.
  svc_.Script("GET", "/v1/me", Answer::Error(401, "unauthorized", "token expired"));
  svc_.Script("GET", "/v1/me", Answer::Error(401, "unauthorized", "token expired"));
  auto s = c->Request("GET", "/v1/me", std::nullopt);
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().api(), nullptr);
  EXPECT_EQ(s.error().api()->status, 401);
  EXPECT_EQ(s.error().message(), "token expired");
  EXPECT_EQ(svc_.Count("GET", "/v1/me"), 2u);
  EXPECT_EQ(svc_.Count("POST", "/v1/auth/refresh"), 1u);
  // A 401 on the repeated request is passed on as an error and leaves the session alone; what
  // signs the client out is a refused refresh.
  EXPECT_TRUE(c->LoggedIn());
}

TEST_F(ClientTest, RefreshRejectedSignsOutButAFailedOneKeepsTheSession) {
  // With expiry 0 the token stays due until a refresh has been both answered and stored, so each
  // request below starts with one.
  const Tokens seeded = SeedSession(0);  // due for a refresh
  auto c = MakeOK();
  svc_.Script("POST", "/v1/auth/refresh", Answer::Error(500, "internal", "boom"));
  auto s = c->Request("GET", "/v1/me", std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kServiceUnavailable);
  // When the refresh fails, the request itself is not sent with the old token.
  EXPECT_EQ(svc_.Count("GET", "/v1/me"), 0u);
  EXPECT_TRUE(c->LoggedIn());
  EXPECT_EQ(Stored(), seeded);

  // Now the service does renew the session but the new tokens cannot be saved. Store and client
  // must agree, so neither takes them.
  store_->FailWrites("keyring refused");
  s = c->Request("GET", "/v1/me", std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "不能安全保存登录信息：keyring refused");
  EXPECT_TRUE(c->LoggedIn()) << "the previous tokens stay";
  store_->Heal();

  svc_.RevokeSessions();
  // The refused refresh has to clear the signed-in state even if deleting the entry fails, and the
  // user sees the reason for the sign-out rather than the store's error.
  store_->FailDeletes("ignored");
  s = c->Request("GET", "/v1/me", std::nullopt);
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().api(), nullptr);
  EXPECT_EQ(s.error().api()->status, 401);
  EXPECT_EQ(s.error().message(), kSignedOutByService) << "the user is told why";
  EXPECT_FALSE(c->LoggedIn()) << "signed out even when the entry could not be deleted";
  store_->Heal();

  // The failed delete left the old entry behind; this overwrites it. A new client is needed as
  // well, since the old one is signed out.
  SeedSession(0);
  c = MakeOK();
  svc_.RevokeSessions();
  ASSERT_FALSE(c->Request("GET", "/v1/me", std::nullopt));
  EXPECT_FALSE(Stored()) << "the entry is gone";
  EXPECT_FALSE(MakeOK()->LoggedIn());
}

// The hook intake asks LoggedIn on every hook: an exchange in flight must not hold it,
// nor hold up other requests; only refreshes take turns, so concurrent requests with an
// expiring token refresh once. Cancel ends an exchange in flight at once.
TEST_F(ClientTest, ExchangesRunSideBySideRefreshesTakeTurnsAndCancelEndsThem) {
  SeedSession(NowMillis() + 1000);  // due for a refresh
  auto c = MakeOK(10min);           // an exchange that is not cancelled hangs the test
  std::vector<std::thread> callers;
  std::atomic<int> ok = 0;
  // The callers race for the refresh. The first to get its turn renews the tokens; the others then
  // see that the access token they started with has been replaced and use the new one, so six
  // requests cost one refresh.
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      if (c->Request("GET", "/v1/me", std::nullopt)) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(svc_.Count("POST", "/v1/auth/refresh"), 1u);

  svc_.Script("POST", "/v1/events", {.stall = true});
  std::atomic<bool> stalled_done = false;
  delivery::Status stalled = Ok();
  // The thread writes the plain variable stalled, which is read after join() and so needs no lock.
  std::thread slow([&] {
    stalled = c->Request("POST", "/v1/events", std::string("{}"));
    stalled_done = true;
  });
  while (svc_.Count("POST", "/v1/events") == 0) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(c->LoggedIn());
  EXPECT_TRUE(c->Request("GET", "/v1/me", std::nullopt)) << "another request passes it";
  // Proves that the stalled exchange was still open during the two checks above; otherwise they
  // would show nothing.
  EXPECT_FALSE(stalled_done);
  // Has to come before join(): without it the thread would wait for the ten minute timeout.
  c->Cancel();
  slow.join();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), kUnreachable);
  EXPECT_FALSE(c->Request("GET", "/v1/me", std::nullopt)) << "nothing new starts";
}

// Every answer rule, through the plain exchange of SendCode.
TEST_F(ClientTest, NonSuccessAnswersBecomeUserMessages) {
  auto c = MakeOK();
  const std::string over = std::string(kMaxAnswerBytes + 1, ' ');
  struct Case {
    const char* name;
    Answer answer;
    const char* message;
    int status;  // 0: not an answer of the service
    const char* code = "";
  } cases[] = {
      {"503 with a message", Answer::Error(503, "down", "maintenance"), kServiceUnavailable, 503,
       "down"},
      {"500 without a body", {.status = 500}, kServiceUnavailable, 500},
      {"502 not JSON",
       {.status = 502, .body = "<html>bad gateway</html>"},
       kServiceUnavailable,
       502},
      {"429 with a message", Answer::Error(429, "rate", "slow down"), kServiceUnavailable, 429,
       "rate"},
      {"429 saying how long",
       Answer::JSON(429, {{"error", "rate_limited"}, {"message", "m"}, {"retry_after", 42}}),
       "尝试次数过多，请在 42 秒后重试。", 429, "rate_limited"},
      {"400 with a message", Answer::Error(400, "invalid_email", "邮箱格式不对"), "邮箱格式不对",
       400, "invalid_email"},
      {"400 without a body", {.status = 400}, kRequestFailed, 400},
      {"400 not JSON", {.status = 400, .body = "nope"}, kRequestFailed, 400},
      {"400 a JSON list", {.status = 400, .body = R"(["message"])"}, kRequestFailed, 400},
      {"400 repeating the generic text", Answer::Error(400, "x", "请求失败 (400)"), kRequestFailed,
       400, "x"},
      {"403 relaymesh in any case", Answer::Error(403, "relay", "upstream RelayMesh unreachable"),
       kServiceUnavailable, 403, "relay"},
      {"422 wrong member type", Answer::JSON(422, {{"error", 7}, {"message", "bad event"}}),
       "bad event", 422},
      {"302 not followed",
       {.status = 302, .headers = {{"Location", "/v1/elsewhere"}}},
       kRequestFailed,
       302},
      {"error body over the size limit", {.status = 400, .body = over}, kAnswerTooLarge, 0},
  };
  // The table shows the order of the rules. A 5xx hides the service's text, and so does a 429
  // without a wait. Other statuses show the service's message, unless it is missing, unreadable,
  // the generic text again, or holds a word that marks an upstream fault.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.Script("POST", "/v1/auth/code", tc.answer);
    // The 42 second wait in one case does not hold up the next: SendCode goes out again on the
    // same path at once.
    auto s = c->SendCode(kEmail);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), tc.message);
    if (tc.status == 0) {
      // The size limit comes before the status: an oversized 400 is a plain failure, without the
      // status or code of an answer.
      EXPECT_EQ(s.error().api(), nullptr);
    } else {
      ASSERT_NE(s.error().api(), nullptr);
      EXPECT_EQ(s.error().api()->status, tc.status);
      EXPECT_EQ(s.error().api()->code, tc.code);
    }
  }
  // Checks both methods, because a client following a 302 may turn a POST into a GET.
  EXPECT_EQ(svc_.Count("GET", "/v1/elsewhere") + svc_.Count("POST", "/v1/elsewhere"), 0u);
}

TEST_F(ClientTest, SuccessBodiesAreSizeCappedAndMustDecode) {
  SeedSession();
  auto c = MakeOK();
  // Two quotes and kMaxAnswerBytes - 2 letters make exactly 1048576 bytes. The next case adds a
  // space, which is still valid JSON, so size alone can be what refuses it.
  const std::string exact = "\"" + std::string(kMaxAnswerBytes - 2, 'a') + "\"";
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
    // Null where the wording comes from the JSON parser and is not checked.
    const char* message = nullptr;
  } cases[] = {
      {"exactly 1 MiB", {.body = exact}, true},
      {"one byte more", {.body = exact + " "}, false, kAnswerTooLarge},
      {"empty body", {.body = ""}, false, "empty answer"},
      {"not JSON", {.body = "OK"}, false},
      {"JSON with trailing text", {.body = "{} {}"}, false},
      {"any JSON value", {.body = "[1,2]"}, true},
      {"204 with no body", {.status = 204}, false, "empty answer"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.Script("POST", "/v1/events", tc.answer);
    json out;
    auto s = c->Request("POST", "/v1/events", std::string(R"({"event_id":"evt_1"})"), Into(out));
    EXPECT_EQ(bool(s), tc.ok) << (s ? "" : s.error().message());
    if (!s) {
      // The service answered with success, so a body that is too large or does not decode is the
      // client's own failure and carries no status.
      EXPECT_EQ(s.error().api(), nullptr);
      if (tc.message) {
        EXPECT_EQ(s.error().message(), tc.message);
      }
    }
  }
  // Without a destination the body is not looked at.
  svc_.Script("POST", "/v1/email/test", {.body = "not json"});
  EXPECT_TRUE(c->Request("POST", "/v1/email/test", std::string("{}")));
}

TEST_F(ClientTest, AnOversizedAnswerIsNotReadToItsEnd) {
  auto c = MakeOK();
  // 64 MiB is 64 times the limit, too much to pass unnoticed through socket buffers, so the
  // service is still sending when the client gives up.
  svc_.Script("POST", "/v1/auth/code", {.body = std::string(size_t{64} << 20, 'x')});
  auto s = c->SendCode(kEmail);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kAnswerTooLarge);
  // The service notices the client leaving long before 64 MiB are through.
  for (int i = 0; i < 200 && svc_.AnswersCutShort() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(svc_.AnswersCutShort(), 1u);
}

TEST_F(ClientTest, TransportFailuresSayTheServiceCannotBeReached) {
  std::string closed_url;
  {
    // Borrows a free port and closes the listener at the end of this block, so that connections to
    // it are refused.
    auto l = platform::ListenLoopback(0);
    ASSERT_TRUE(l);
    closed_url = "http://127.0.0.1:" + std::to_string(*platform::LocalPort(*l));
  }
  // Making a client does not contact the service, so this succeeds and the failure appears with
  // the first exchange.
  auto gone = Make(closed_url);
  ASSERT_TRUE(gone);
  auto s = (*gone)->SendCode(kEmail);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kUnreachable) << "connection refused";
  EXPECT_EQ(s.error().api(), nullptr);

  // The short timeout is what ends the stalled exchanges below.
  auto c = MakeOK(500ms);
  for (auto [name, answer] :
       {std::pair<const char*, Answer>{"dropped", {.drop = true}}, {"stalled", {.stall = true}}}) {
    svc_.Script("POST", "/v1/auth/code", answer);
    s = c->SendCode(kEmail);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().message(), kUnreachable) << name;
  }

  // Once the head has arrived, a failure while reading the body is reported as it is.
  svc_.Script("POST", "/v1/auth/code", {.body = std::string(1000, 'x'), .stall_body = true});
  s = c->SendCode(kEmail);
  ASSERT_FALSE(s);
  // The head has come, so the service was reached; the timeout strikes while the 1000 byte body is
  // held back, and the message is the transport's own.
  EXPECT_NE(s.error().message(), kUnreachable);
  EXPECT_TRUE(s.error().message().starts_with("curl: ")) << s.error().message();
}

TEST_F(ClientTest, LogoutRefreshesAnExpiredTokenAndKeepsTheSessionOnFailure) {
  // Expired by one millisecond. Logout needs a token the service accepts, so it refreshes first.
  SeedSession(NowMillis() - 1);
  auto c = MakeOK();
  ASSERT_TRUE(c->Logout());
  EXPECT_EQ(svc_.Count("POST", "/v1/auth/refresh"), 1u);
  EXPECT_EQ(svc_.Count("POST", "/v1/auth/logout"), 1u);
  EXPECT_FALSE(c->LoggedIn());

  // A token still valid for 10 s is used as it is (no margin here).
  svc_.ClearRequests();
  // Ten seconds would fall inside the 30 second margin of Request, so the missing refresh shows
  // that Logout has its own rule.
  SeedSession(NowMillis() + 10000);
  c = MakeOK();
  ASSERT_TRUE(c->Logout());
  EXPECT_EQ(svc_.Count("POST", "/v1/auth/refresh"), 0u);

  SeedSession();
  c = MakeOK();
  svc_.Script("POST", "/v1/auth/logout", {.drop = true});
  auto s = c->Logout();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kUnreachable);
  // The service may not have ended the session, so the client keeps it and the user can try again.
  EXPECT_TRUE(c->LoggedIn());
  EXPECT_TRUE(Stored());

  // The scripted drop is used up, so the service now ends the session and the delete fails. Unlike
  // after a refused refresh, the client stays signed in, because the entry would bring the session
  // back at the next start.
  store_->FailDeletes("keyring locked");
  s = c->Logout();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "keyring locked");
  EXPECT_TRUE(c->LoggedIn());
}

TEST_F(ClientTest, ConcurrentRequestsRefreshOnlyOnce) {
  SeedSession(NowMillis());  // every request would want a refresh
  auto c = MakeOK();
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { ok += bool(c->Request("GET", "/v1/me", std::nullopt)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(svc_.Count("POST", "/v1/auth/refresh"), 1u);
  // Four requests for four callers: none went out with the old token and had to be repeated after
  // a 401.
  EXPECT_EQ(svc_.Count("GET", "/v1/me"), 4u);
}

// TLS verification stays on: a server with a self-signed certificate, which would answer
// any request with a 200 page, is not talked to.
TEST(ClientTLS, RefusesAnUntrustedCertificate) {
  testing::TempDir dir;
  auto gen = platform::RunProcess(
      {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir / "key.pem", "-out",
                dir / "cert.pem", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                "subjectAltName=IP:127.0.0.1"},
       .timeout = 60s});
  ASSERT_TRUE(gen && gen->exit_code == 0) << (gen ? gen->err : gen.error().message());
  int port = 0;
  {
    // Finds a free port and releases it at the end of the block, before openssl listens on it.
    auto l = platform::ListenLoopback(0);
    ASSERT_TRUE(l);
    port = *platform::LocalPort(*l);
  }
  const std::string accept = "127.0.0.1:" + std::to_string(port);
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(),
             "-key", key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
    // Reached when openssl cannot be started. _exit ends the child without running the exit
    // handlers and destructors it shares with the test process.
    _exit(127);
  }
  // Ends and reaps the server on every way out of the test, including the early return of a failed
  // ASSERT.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{server};
  bool up = false;
  // The server needs a moment to listen. 200 tries of at most 100 ms, each followed by a 50 ms
  // pause, bound the wait to about 30 seconds.
  for (int i = 0; i < 200 && !up; ++i) {
    up = bool(platform::ConnectLoopback(static_cast<uint16_t>(port),
                                        std::chrono::steady_clock::now() + 100ms));
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "openssl s_server did not start";
  // A client that does not verify gets its answer.
  auto peek = platform::RunProcess({.argv = {"openssl", "s_client", "-connect", accept, "-quiet"},
                                    .stdin_data = "GET / HTTP/1.0\r\n\r\n",
                                    .timeout = 20s});
  ASSERT_TRUE(peek);
  // Shows that the server really answers, so the client's failure below cannot come from a server
  // that is down.
  EXPECT_NE(peek->out.find("200 ok"), std::string::npos) << peek->out << peek->err;

  // s_server answers GET only: an authenticated GET is the request to make.
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  // The token is valid for another hour, so the client sends the GET straight away. A token that
  // was due would start with a refresh, which is a POST.
  store->Put(kCredentialService, "https://" + accept + "/" + kDevice,
             EncodeTokens({"a", "r", NowMillis() + 3600000, "d"}));
  auto c = Client::New("https://" + accept, kDevice, false,
                       {.credentials = store, .http = platform::NewHttpClient({.timeout = 5s})});
  ASSERT_TRUE(c) << c.error().message();
  auto s = (*c)->Request("GET", "/v1/me", std::nullopt);
  ASSERT_FALSE(s);
  // A failed TLS handshake counts as a transport failure, with the same message as a refused
  // connection.
  EXPECT_EQ(s.error().message(), kUnreachable);
}

}  // namespace
}  // namespace quillmark::delivery
