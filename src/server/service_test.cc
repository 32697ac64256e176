/*
 * Drives the sign-in, event and mail service through its request handler, against a test database
 * and a fake relay. Call builds the header and JSON for Service::Handle; mail the service queues
 * stays in the database until Deliver runs the sender, which hands it to the recording transport.
 * The fixture's service and sender read one clock, now_, which stands still until a test or SignIn
 * moves it, so expiries and backoffs can be checked to the second without waiting. SignIn leaves
 * that clock 61 s past the sign-in, and later sums count on it. Remake can swap the service in
 * mid-test because sessions, codes and mails live in the database. The last two tests build older
 * schemas and bring them up to date with Migrate.
 */
#include "server/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/crypto.h"
#include "base/hex.h"

#include "server/mail_queue.h"
#include "server/schema.h"
#include "server/test_db.h"
#include "testing/test_env.h"

namespace quillmark::server {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Keeps every mail it is given; fails the next ones when told to.
class RecordingTransport final : public Transport {
 public:
  // A failing send uses up one of failures and leaves mails untouched, so mails holds just what
  // was accepted. With failures = 2 the first two sends are refused and the third is kept.
  Expected<void, SendError> Send(const Mail& mail) override {
    std::lock_guard lock(mu);
    if (failures > 0) {
      --failures;
      return std::unexpected(SendError{permanent, Error("relay down")});
    }
    mails.push_back(mail);
    return {};
  }
  std::mutex mu;
  std::vector<Mail> mails;
  int failures = 0;
  // Goes out with a failure and decides what the sender does next: false has the mail tried again
  // after a backoff, true ends it as "failed" after that one try.
  bool permanent = false;
};

// A reply as the tests look at it: status and parsed body. The reply's retry_after_seconds is
// dropped here, so a test that needs it calls Handle itself.
struct Answer {
  int status;
  json body;
};

// The parameter is the name of the database driver, so each test body runs once per driver and
// must hold for both.
class ServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = OpenTestDb(GetParam(), dir_.path());
    // A skip returns from SetUp at once, leaving service_ and sender_ null; the test body is then
    // not run.
    if (!db_) GTEST_SKIP() << "no PostgreSQL for this run";
    ASSERT_TRUE(Migrate(*db_));
    // The empty change gives a service with the default test options; a test that needs others
    // calls Remake again.
    Remake([](Service::Options&) {});
    MailSender::Options mo;
    // The lambda reads now_ at each call instead of copying it, so a later Advance reaches the
    // sender that already exists.
    mo.now = [this] { return now_.load(); };
    sender_ = std::make_unique<MailSender>(*db_, transport_, mo);
  }

  // A null body is sent as an empty string, not as the text "null"; an empty token sends no
  // authorization at all. The default client is shared by SignIn and most direct calls, so they
  // draw on the same per-client quota.
  Answer Call(std::string_view method, std::string_view path, const json& body = nullptr,
              const std::string& token = "", std::string_view client = "10.0.0.1") {
    const std::string auth = token.empty() ? "" : "Bearer " + token;
    const Reply r = service_->Handle(method, path, auth, body.is_null() ? "" : body.dump(), client);
    // With exceptions switched off, a reply that isn't JSON gives a discarded value, and the test
    // fails on its own checks instead of ending in a parse exception.
    return {r.status, json::parse(r.body, nullptr, false)};
  }

  // Sends everything due and returns the mails sent by this call.
  std::vector<Mail> Deliver() {
    // Mails from earlier deliveries stay in the transport, so the count before the run marks where
    // this call's mails begin.
    const size_t before = transport_.mails.size();
    for (;;) {
      // RunOnce is repeated until it finds nothing to do. The clock stands still meanwhile, so a
      // mail put off by a failed send isn't due again and the loop ends.
      auto n = sender_->RunOnce();
      EXPECT_TRUE(n) << (n ? "" : n.error().message());
      if (!n || *n == 0) break;
    }
    return {transport_.mails.begin() + static_cast<long>(before), transport_.mails.end()};
  }

  // Delivers everything due, not just the code, so other mails sent on the way are lost to a later
  // Deliver. A test that wants to see such a mail must deliver it before it asks for another code.
  std::string CodeFromMail() {
    std::smatch m;
    for (const Mail& mail : Deliver()) {
      // The greedy .* runs as far as it can, so the group takes the last six digits in a row of
      // the subject. The pattern needs the Chinese subject: a code asked for in English isn't
      // found here.
      if (std::regex_search(mail.subject, m, std::regex("验证码.*([0-9]{6})"))) return m.str(1);
    }
    ADD_FAILURE() << "no sign-in code was mailed";
    return "";
  }

  // The uid is what ties sign-ins to one device: the same uid for the same account gives the same
  // device_id again, another uid adds a device.
  static json Device(const std::string& uid, const std::string& name = "laptop") {
    return {{"os", "linux"}, {"uid", uid}, {"name", name}, {"app_version", "0.1.5.5"}};
  }

  // Signs in and returns the verify answer.
  json SignIn(const std::string& email = "Dev@Example.com", const std::string& uid = "uid-1") {
    // The answer's nonce has to go back with the mailed code: the two together sign in, and the
    // code without its nonce is refused.
    const Answer sent = Call("POST", "/v1/auth/code", {{"email", email}});
    EXPECT_EQ(sent.status, 200);
    const std::string code = CodeFromMail();
    auto a = Call("POST", "/v1/auth/verify", {{"email", email},
                                              {"code", code},
                                              {"nonce", sent.body.value("nonce", "")},
                                              {"device", Device(uid)}});
    EXPECT_EQ(a.status, 200) << a.body.dump();
    // The tokens returned are therefore already 61 s old when the caller gets them.
    now_ = now_.load() + 61s;  // past the per-address gap, for the next code
    return a.body;
  }

  // Moves time for the service and the sender alike. Nothing runs by itself when it moves: due
  // mail waits for Deliver and old rows wait for Prune.
  void Advance(std::chrono::seconds d) { now_ = now_.load() + d; }

  // A fresh service on the same database, with options changed by change.
  void Remake(const std::function<void(Service::Options&)>& change) {
    Service::Options o;
    o.now = [this] { return now_.load(); };
    // This adds to the domains the service refuses by itself: mailinator.com and yopmail.com are
    // refused in the tests without being named here.
    o.disposable_domains = {"throwaway.example"};
    // The storage test works out the HMAC with this same text, so the two must change together.
    o.code_secret = "the server's secret";
    // Runs after the defaults are set, so change can override them, the clock and the secret
    // included.
    change(o);
    // Only the service object is replaced; the database stays. Tokens handed out before go on
    // working, while codes are bound to the secret and stop working if change sets another one.
    service_ = std::make_unique<Service>(*db_, o);
  }

  // Asks for a code from client; the nonce answered (empty when refused) and the code mailed.
  std::pair<std::string, std::string> AskCode(const std::string& email, const std::string& client) {
    auto a = Call("POST", "/v1/auth/code", {{"email", email}}, "", client);
    // A refused request has mailed no code, and looking for one would add a failure. Two empty
    // strings let the caller test the nonce instead.
    if (a.status != 200) return {};
    return {a.body.value("nonce", ""), CodeFromMail()};
  }

  // The device uid is made from the address, so each address signs in from a device of its own.
  Answer VerifyCode(const std::string& email, const std::string& code, const std::string& nonce) {
    json body{{"email", email}, {"code", code}, {"device", Device("uid-" + email)}};
    // An empty nonce leaves the field out altogether, which is how a client that doesn't know it
    // would ask.
    if (!nonce.empty()) body["nonce"] = nonce;
    return Call("POST", "/v1/auth/verify", body);
  }

  // The result differs from code in every case: 000000 gives 111111, and whatever else gives
  // 000000.
  static std::string Wrong(const std::string& code) { return code == "000000" ? "111111" : "000000"; }

  // Members are destroyed from the last to the first, so the sender and the service go before the
  // transport, clock and database they refer to, and the directory goes last. Keep that order when
  // adding members.
  testing::TempDir dir_;
  std::unique_ptr<Db> db_;
  std::atomic<Time> now_{Time(std::chrono::seconds(1767323045))};
  RecordingTransport transport_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<MailSender> sender_;
};

// Follows one session through its life: sign-in, rotation, reuse of a spent token, a second
// sign-in and logout.
TEST_P(ServiceTest, SignInRefreshRotationAndLogout) {
  const json v = SignIn();
  for (const char* key : {"access_token", "refresh_token", "device_id"}) {
    EXPECT_FALSE(v.value(key, "").empty()) << key;
  }
  EXPECT_FALSE(v["user"]["id"].get<std::string>().empty());
  // 180 seconds is the minimum duration of an account that has chosen nothing; the event rules
  // lean on it when they call a 30 s task short.
  EXPECT_EQ(v["preferences"]["min_duration_seconds"], 180);
  // The token was issued 61 s before the present clock reading, so the sum takes 61,000 ms off
  // before adding the hour of 3,600,000 ms.
  EXPECT_EQ(v["expires_at"].get<int64_t>(),
            std::chrono::duration_cast<std::chrono::milliseconds>(now_.load().time_since_epoch())
                    .count() - 61'000 + 3'600'000);

  auto me = Call("GET", "/v1/me", nullptr, v["access_token"]);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["user"]["email"], "dev@example.com");
  EXPECT_EQ(me.body["current_device_id"], v["device_id"]);
  ASSERT_EQ(me.body["devices"].size(), 1u);
  EXPECT_EQ(me.body["devices"][0]["name"], "laptop");

  // Rotation: the new pair works, the old refresh token is spent.
  auto r1 = Call("POST", "/v1/auth/refresh", {{"refresh_token", v["refresh_token"]}});
  ASSERT_EQ(r1.status, 200);
  EXPECT_NE(r1.body["refresh_token"], v["refresh_token"]);
  EXPECT_EQ(r1.body["device_id"], v["device_id"]);
  // Rotation replaces both tokens at once: the old access token stops working although its hour
  // isn't over.
  EXPECT_EQ(Call("GET", "/v1/me", nullptr, v["access_token"]).status, 401);
  EXPECT_EQ(Call("GET", "/v1/me", nullptr, r1.body["access_token"]).status, 200);

  // The spent token presented again ends the session for everyone holding it.
  EXPECT_EQ(Call("POST", "/v1/auth/refresh", {{"refresh_token", v["refresh_token"]}}).status, 401);
  // The tokens from the rotation had done nothing wrong, yet they die too: a spent token coming
  // back means two holders, and the service can't tell which one is the owner.
  EXPECT_EQ(Call("GET", "/v1/me", nullptr, r1.body["access_token"]).status, 401);
  EXPECT_EQ(Call("POST", "/v1/auth/refresh", {{"refresh_token", r1.body["refresh_token"]}}).status,
            401);

  // A fresh sign-in of the same computer is the same device; logout ends it.
  const json again = SignIn("dev@example.com", "uid-1");
  EXPECT_EQ(again["device_id"], v["device_id"]);
  EXPECT_EQ(again["user"]["id"], v["user"]["id"]);
  EXPECT_EQ(Call("POST", "/v1/auth/logout", json::object(), again["access_token"]).status, 200);
  EXPECT_EQ(Call("GET", "/v1/me", nullptr, again["access_token"]).status, 401);
  EXPECT_EQ(Call("POST", "/v1/auth/refresh", {{"refresh_token", again["refresh_token"]}}).status,
            401);
}

TEST_P(ServiceTest, AccessTokenLivesAnHour) {
  const json v = SignIn();
  // The token is 61 s old after SignIn. 61 + 3538 = 3599 s is still inside the hour; two seconds
  // more make 3601 s, which is past it.
  Advance(3600s - 62s);
  EXPECT_EQ(Call("GET", "/v1/me", nullptr, v["access_token"]).status, 200);
  Advance(2s);
  EXPECT_EQ(Call("GET", "/v1/me", nullptr, v["access_token"]).status, 401);
  // The refresh token outlives the access token, so the device gets a new pair without another
  // mailed code.
  EXPECT_EQ(Call("POST", "/v1/auth/refresh", {{"refresh_token", v["refresh_token"]}}).status, 200);
}

TEST_P(ServiceTest, CodeRequestsAreChecked) {
  struct Case {
    std::string email;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"not an address", 400, "invalid_email"},
      {"a@localhost", 400, "invalid_email"},
      {"two@@example.com", 400, "invalid_email"},
      {"x@Mailinator.com", 400, "disposable_email"},
      {"x@mail.yopmail.com", 400, "disposable_email"},
      {"x@throwaway.example", 400, "disposable_email"},
      {"x@notthrowaway.example", 200, ""},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", "/v1/auth/code", {{"email", c.email}});
    EXPECT_EQ(a.status, c.status) << c.email;
    // The one accepted case has no error field to compare.
    if (!c.error.empty()) {
      EXPECT_EQ(a.body["error"], c.error) << c.email;
    }
  }
  EXPECT_EQ(Call("POST", "/v1/auth/code", {{"email", "x@Mailinator.com"}}).body["message"],
            "暂不支持临时邮箱，请使用常用邮箱");
  // The text becomes a JSON string, so the body parses well but isn't an object with fields.
  EXPECT_EQ(Call("POST", "/v1/auth/code", "not an object").status, 400);
}

// Three limits are met in turn: a minute between requests for one address, five requests an hour
// for it from one client, and twenty an hour for one client over all addresses.
TEST_P(ServiceTest, CodeRequestsAreRateLimited) {
  EXPECT_EQ(Call("POST", "/v1/auth/code", {{"email", "a@example.com"}}).status, 200);
  // Again within the minute.
  EXPECT_EQ(Call("POST", "/v1/auth/code", {{"email", "a@example.com"}}).status, 429);
  // Requests pass at 0, 61, 122, 183 and 244 s. The sixth, at 305 s, keeps the minute's gap and
  // still fails, because five have been granted within the hour.
  for (int i = 0; i < 4; ++i) {
    Advance(61s);
    EXPECT_EQ(Call("POST", "/v1/auth/code", {{"email", "a@example.com"}}).status, 200) << i;
  }
  Advance(61s);
  EXPECT_EQ(Call("POST", "/v1/auth/code", {{"email", "a@example.com"}}).status, 429);
  Advance(3600s);
  EXPECT_EQ(Call("POST", "/v1/auth/code", {{"email", "a@example.com"}}).status, 200);

  // One client address asking for many addresses.
  int limited = 0;
  // Every address is new, so the minute between requests plays no part. The client's first 20
  // requests pass and the last 5 are refused.
  for (int i = 0; i < 25; ++i) {
    auto a = Call("POST", "/v1/auth/code", {{"email", "u" + std::to_string(i) + "@example.com"}},
                  "", "10.9.9.9");
    limited += a.status == 429;
  }
  EXPECT_EQ(limited, 5);
  // The same moment from another network passes: the quota belongs to the client and isn't shared
  // by all.
  EXPECT_EQ(Call("POST", "/v1/auth/code", {{"email", "other@example.com"}}, "", "10.9.8.8")
                .status,
            200);

  // Retrying within an address's minute sends nothing and costs the client nothing: the
  // code comes once the minute is over, however often it was asked for.
  EXPECT_EQ(Call("POST", "/v1/auth/code", {{"email", "b@example.com"}}, "", "10.7.7.7").status,
            200);
  // Thirty is more than the twenty a client may have. If refused requests were counted, the
  // request after the minute would fail as well.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Call("POST", "/v1/auth/code", {{"email", "b@example.com"}}, "", "10.7.7.7").status,
              429)
        << i;
  }
  Advance(61s);
  EXPECT_EQ(Call("POST", "/v1/auth/code", {{"email", "b@example.com"}}, "", "10.7.7.7").status,
            200);
}

// Takes three codes in turn: one spent by wrong tries, one left to expire, and one that signs in.
TEST_P(ServiceTest, CodeTriesAndLifetime) {
  auto sent = Call("POST", "/v1/auth/code", {{"email", "a@example.com"}});
  ASSERT_EQ(sent.status, 200);
  const std::string code = CodeFromMail();
  const std::string wrong = code == "000000" ? "111111" : "000000";
  const json verify{{"email", "a@example.com"},
                    {"code", wrong},
                    {"nonce", sent.body["nonce"]},
                    {"device", Device("u")}};
  // Four wrong tries are answered as plain errors; the fifth is the last the code allows and gets
  // an error of its own, so a client can tell the user to ask for a new code.
  for (int i = 0; i < 4; ++i) {
    auto a = Call("POST", "/v1/auth/verify", verify);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["error"], "invalid_code");
  }
  EXPECT_EQ(Call("POST", "/v1/auth/verify", verify).body["error"], "code_exhausted");
  // The fifth wrong try spent the code: the right one no longer works.
  json right = verify;
  right["code"] = code;
  EXPECT_EQ(Call("POST", "/v1/auth/verify", right).status, 400);

  Advance(61s);
  sent = Call("POST", "/v1/auth/code", {{"email", "a@example.com"}});
  ASSERT_EQ(sent.status, 200);
  right["code"] = CodeFromMail();
  right["nonce"] = sent.body["nonce"];
  // The clock hasn't moved since the code was made, so the code is exactly ten minutes old, and at
  // that age it is already refused.
  Advance(10min);
  EXPECT_EQ(Call("POST", "/v1/auth/verify", right).body["error"], "invalid_code");

  Advance(61s);
  sent = Call("POST", "/v1/auth/code", {{"email", "a@example.com"}});
  ASSERT_EQ(sent.status, 200);
  right["code"] = CodeFromMail();
  right["nonce"] = sent.body["nonce"];
  right.erase("device");
  // The missing device is refused without spending the code: the same code and nonce sign in two
  // lines below.
  EXPECT_EQ(Call("POST", "/v1/auth/verify", right).body["error"], "invalid_device");
  right["device"] = Device("u");
  EXPECT_EQ(Call("POST", "/v1/auth/verify", right).status, 200);
  // A code signs in once.
  EXPECT_EQ(Call("POST", "/v1/auth/verify", right).status, 400);
}

// One account with two devices and a second account, to show that removal ends a device's session
// and stays inside the account.
TEST_P(ServiceTest, DevicesAndRemoval) {
  const json first = SignIn("a@example.com", "uid-a");
  const json second = SignIn("a@example.com", "uid-b");
  const json stranger = SignIn("b@example.com", "uid-c");
  auto me = Call("GET", "/v1/me", nullptr, first["access_token"]);
  ASSERT_EQ(me.body["devices"].size(), 2u);

  const std::string other = second["device_id"];
  // A device of another account gets the same 404 as an id that doesn't exist, so the answer
  // doesn't tell a caller which ids are in use.
  EXPECT_EQ(Call("DELETE", "/v1/devices/" + std::string(stranger["device_id"]), nullptr,
                 first["access_token"]).status,
            404);
  EXPECT_EQ(Call("DELETE", "/v1/devices/dev_unknown", nullptr, first["access_token"]).status, 404);
  EXPECT_EQ(Call("DELETE", "/v1/devices/" + other, nullptr, first["access_token"]).status, 200);
  EXPECT_EQ(Call("GET", "/v1/me", nullptr, second["access_token"]).status, 401);
  EXPECT_EQ(Call("GET", "/v1/me", nullptr, stranger["access_token"]).status, 200);
  me = Call("GET", "/v1/me", nullptr, first["access_token"]);
  ASSERT_EQ(me.body["devices"].size(), 1u);
  EXPECT_EQ(me.body["devices"][0]["id"], first["device_id"]);
}

// A patch names just the fields to change and is answered with the full preferences, which is why
// "completed" is in the answer without having been sent.
TEST_P(ServiceTest, PreferencesAreValidatedAndStored) {
  const json v = SignIn();
  auto a = Call("PATCH", "/v1/preferences", {{"paused", true}, {"min_duration_seconds", 60}},
                v["access_token"]);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["paused"], true);
  EXPECT_EQ(a.body["min_duration_seconds"], 60);
  EXPECT_EQ(a.body["completed"], true);
  EXPECT_EQ(Call("GET", "/v1/me", nullptr, v["access_token"]).body["preferences"], a.body);
  // A wrong type, a negative number and a fraction: each is valid JSON with an unusable value, so
  // the status is 422 and not 400.
  for (const json& bad : {json{{"paused", "yes"}}, json{{"min_duration_seconds", -1}},
                          json{{"min_duration_seconds", 1.5}}}) {
    EXPECT_EQ(Call("PATCH", "/v1/preferences", bad, v["access_token"]).status, 422) << bad.dump();
  }
  // None of the refused patches has changed anything.
  EXPECT_EQ(Call("GET", "/v1/me", nullptr, v["access_token"]).body["preferences"], a.body);
  // The next sign-in hands the stored choice to the device.
  EXPECT_EQ(SignIn("dev@example.com", "uid-2")["preferences"], a.body);
}

// Errors are told apart by status: 401 for no token, 404 for an unknown path or id, 405 for a
// known path with another method, 400 for a body that isn't an object, 422 for an object with
// missing fields.
TEST_P(ServiceTest, InterfaceErrors) {
  const json v = SignIn();
  struct Case {
    std::string method, path;
    json body;
    bool auth;
    int status;
  };
  const Case cases[] = {
      {"GET", "/v1/me", nullptr, false, 401},
      {"GET", "/v1/nothing", nullptr, true, 404},
      {"GET", "/v2/me", nullptr, true, 404},
      {"DELETE", "/v1/me", nullptr, true, 405},
      {"GET", "/v1/auth/code", nullptr, false, 405},
      {"GET", "/v1/notifications/", nullptr, true, 404},
      {"GET", "/v1/notifications/ntf_nope", nullptr, true, 404},
      {"POST", "/v1/events", "[]", true, 400},
      {"POST", "/v1/events", json{{"event_id", "e"}}, true, 422},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, c.body, c.auth ? v["access_token"].get<std::string>() : "");
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    // Clients can count on both fields in each of these errors: error for the program and message
    // for the user.
    EXPECT_TRUE(a.body.contains("error") && a.body.contains("message")) << a.body.dump();
  }
  // Goes to Handle directly because Call can't send this body: dump() throws on a string that
  // isn't valid UTF-8, and the lone byte 0xff isn't.
  EXPECT_EQ(service_->Handle("POST", "/v1/events", "Bearer " + v["access_token"].get<std::string>(),
                             "{\"event_id\":\"\xff\"}", "c").status,
            400);
}

// A complete, valid event body that tests alter one field at a time. The input and output texts
// are known phrases, which the privacy test looks for in the mail.
json Event(std::string id, std::string type, std::string task, Time finished,
           std::optional<int64_t> duration = std::nullopt) {
  json e{{"event_id", id},         {"event_type", type},          {"agent", "claude"},
         {"project", "proj"},      {"session_id", "s1"},          {"task_id", task},
         {"started_at", nullptr},  {"finished_at", FormatRFC3339(finished)},
         {"summary", ""},          {"input", "the prompt"},       {"output", "the <reply>"}};
  // An unknown duration is sent as null rather than 0, since 0 would count as a short task while
  // null doesn't.
  e["duration_seconds"] = duration ? json(*duration) : json(nullptr);
  return e;
}

// The steps run in order on one account and build on each other: a step sees the tasks of earlier
// steps and the preferences they left behind. Moving or inserting a step can change the result of
// those after it.
TEST_P(ServiceTest, EventRules) {
  struct Step {
    json preferences;  // applied before the event, when not null
    std::string id, type, task;
    std::chrono::seconds age;  // how long before now the event finished
    std::optional<int64_t> duration;
    std::string status, reason;
  };
  // Reading the table: e2 has a new id but t1 already has its mail; e3 asks for attention on a
  // finished task; e4's 30 s are below the 180 s minimum, while e5's unknown length isn't judged.
  // e6 is 16 minutes old, too late to call anyone. e8 joins e7's mail for t5. After e9 permission
  // events stay switched off, and e11 lifts the pause and sets the minimum to 0, so 5 s are
  // enough.
  const std::vector<Step> steps = {
      {nullptr, "e1", "completed", "t1", 0s, 600, "queued", ""},
      {nullptr, "e1", "completed", "t1", 0s, 600, "suppressed", "deduplicated"},
      {nullptr, "e2", "failed", "t1", 0s, 600, "suppressed", "deduplicated"},
      {nullptr, "e3", "permission_required", "t1", 0s, {}, "suppressed", "task_finished"},
      {nullptr, "e4", "completed", "t2", 0s, 30, "suppressed", "short_task"},
      {nullptr, "e5", "completed", "t3", 0s, {}, "queued", ""},
      {nullptr, "e6", "needs_input", "t4", 16min, {}, "suppressed", "attention_expired"},
      {nullptr, "e7", "permission_required", "t5", 0s, {}, "queued", ""},
      {nullptr, "e8", "needs_input", "t5", 0s, {}, "suppressed", "permission_merged"},
      {json{{"permission_required", false}}, "e9", "permission_required", "t6", 0s, {},
       "suppressed", "disabled"},
      {json{{"paused", true}}, "e10", "completed", "t7", 0s, 600, "suppressed", "paused"},
      {json{{"paused", false}, {"min_duration_seconds", 0}}, "e11", "completed", "t8", 0s, 5,
       "queued", ""},
      // No task id: no turn to compare with, so no turn rules.
      {nullptr, "e12", "needs_input", "", 0s, {}, "queued", ""},
      {nullptr, "e13", "needs_input", "", 0s, {}, "queued", ""},
  };
  const json v = SignIn();
  const std::string token = v["access_token"];
  for (const auto& s : steps) {
    if (!s.preferences.is_null()) {
      ASSERT_EQ(Call("PATCH", "/v1/preferences", s.preferences, token).status, 200);
    }
    // The clock stands still through all steps, so age alone makes an event old: 16min has it
    // finished 16 minutes before it is posted.
    auto a = Call("POST", "/v1/events", Event(s.id, s.type, s.task, now_.load() - s.age, s.duration),
                  token);
    ASSERT_EQ(a.status, 200) << s.id << a.body.dump();
    EXPECT_EQ(a.body["status"], s.status) << s.id;
    EXPECT_EQ(a.body.value("reason", ""), s.reason) << s.id;
  }
  // A second wait after the merge window is mailed again.
  Advance(11min);
  auto later = Call("POST", "/v1/events", Event("e14", "needs_input", "t5", now_.load()), token);
  EXPECT_EQ(later.body["status"], "queued");

  // The history: newest first, the decided reasons, a repeat stored once.
  auto h = Call("GET", "/v1/events", nullptr, token);
  ASSERT_EQ(h.status, 200);
  // Fifteen posts make 14 rows, as the second e1 adds none. Event number k is at index 14 - k: e5
  // is at 9 and e1 at 13.
  ASSERT_EQ(h.body["events"].size(), 14u);
  EXPECT_EQ(h.body["events"][0]["event_id"], "e14");
  const json& first = h.body["events"][13];
  EXPECT_EQ(first["event_id"], "e1");
  EXPECT_EQ(first["duration_seconds"], 600);
  EXPECT_EQ(first["status"], "queued");
  // e6 finished 16 minutes before the others and still comes after e5's place in order of arrival:
  // the history goes by when events came in, not by when they finished.
  EXPECT_EQ(h.body["events"][9]["event_id"], "e5");
  EXPECT_TRUE(h.body["events"][9]["duration_seconds"].is_null());

  // Mailed events follow their mail.
  const auto mails = Deliver();
  EXPECT_EQ(mails.size(), 7u);  // e1 e5 e7 e11 e12 e13 e14
  h = Call("GET", "/v1/events", nullptr, token);
  EXPECT_EQ(h.body["events"][13]["status"], "sent");
  // Index 12 is e2, which had no mail; a delivery changes just the events that have one.
  EXPECT_EQ(h.body["events"][12]["status"], "suppressed");
  // The sign-in code was mailed as well but isn't counted: the daily usage is the seven event
  // mails.
  EXPECT_EQ(Call("GET", "/v1/me", nullptr, token).body["usage"]["daily"], 7);
}

// The client sends its texts in full, whatever the account chose; leaving them out of the mail is
// the service's work.
TEST_P(ServiceTest, PrivacyIsAppliedByTheService) {
  const json v = SignIn();
  const std::string token = v["access_token"];
  ASSERT_EQ(Call("PATCH", "/v1/preferences", {{"privacy_mode", true}}, token).status, 200);
  ASSERT_EQ(Call("POST", "/v1/events", Event("p1", "completed", "t1", now_.load(), 600), token)
                .body["status"],
            "queued");
  const auto mails = Deliver();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].text.find("the prompt"), std::string::npos);
  // Looks for the bare word, because the angle brackets around it would be escaped in HTML and the
  // whole phrase would be missing even if the text had been put in.
  EXPECT_EQ(mails[0].html.find("reply"), std::string::npos);
}

TEST_P(ServiceTest, HistoryKeepsTheLatestThirtyAndThirtyFiveDays) {
  const json v = SignIn();
  const std::string token = v["access_token"];
  // 32 different tasks, h0 to h31, a second apart and long enough to pass the rules. The list
  // keeps the newest 30, so it ends at h2.
  for (int i = 0; i < 32; ++i) {
    Advance(1s);
    ASSERT_EQ(Call("POST", "/v1/events",
                   Event("h" + std::to_string(i), "completed", "t" + std::to_string(i), now_.load(),
                         600),
                   token)
                  .status,
              200);
  }
  auto h = Call("GET", "/v1/events", nullptr, token);
  ASSERT_EQ(h.body["events"].size(), 30u);
  EXPECT_EQ(h.body["events"][0]["event_id"], "h31");
  EXPECT_EQ(h.body["events"][29]["event_id"], "h2");

  // One second more than 35 days after the last event, so that even the newest one is over the
  // limit when Prune runs.
  Advance(35 * 24h + 1s);
  ASSERT_TRUE(service_->Prune());
  // The old access token has run out long ago, so reading the history takes a new sign-in.
  const json fresh = SignIn("dev@example.com", "uid-1");
  EXPECT_TRUE(Call("GET", "/v1/events", nullptr, fresh["access_token"]).body["events"].empty());
}

TEST_P(ServiceTest, TestMailAndItsStatus) {
  const json v = SignIn();
  const std::string token = v["access_token"];
  auto a = Call("POST", "/v1/email/test", json::object(), token);
  ASSERT_EQ(a.status, 200);
  const std::string id = a.body["notification_id"];
  EXPECT_EQ(Call("GET", "/v1/notifications/" + id, nullptr, token).body["status"], "queued");
  const auto mails = Deliver();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, "dev@example.com");
  // The message id carries the notification id, which lets a mail be traced back to its row.
  EXPECT_NE(mails[0].message_id.find(id), std::string::npos);
  EXPECT_EQ(Call("GET", "/v1/notifications/" + id, nullptr, token).body["status"], "sent");
  EXPECT_FALSE(Call("GET", "/v1/notifications/" + id, nullptr, token).body.contains("maildir"))
      << "a relay sends it: no folder to name";
  // The folder is an option of the service and isn't stored with the mail, so it shows up even for
  // a mail sent before the option was set. The token from before the change still works.
  Remake([](Service::Options& o) { o.maildir = "/srv/qm/mail"; });
  EXPECT_EQ(Call("GET", "/v1/notifications/" + id, nullptr, token).body["maildir"], "/srv/qm/mail");
  // Another account cannot read it.
  const json other = SignIn("b@example.com", "uid-b");
  EXPECT_EQ(Call("GET", "/v1/notifications/" + id, nullptr, other["access_token"]).status, 404);
}

// The first failure puts the mail off for about half a minute, the second for about a minute. A
// permanent refusal isn't tried again at all.
TEST_P(ServiceTest, MailIsRetriedWithBackoffAndFailsForGood) {
  const json v = SignIn();
  const std::string token = v["access_token"];
  const std::string id = Call("POST", "/v1/email/test", json::object(), token).body["notification_id"];
  auto status = [&] {
    return Call("GET", "/v1/notifications/" + id, nullptr, token).body["status"].get<std::string>();
  };
  transport_.failures = 2;
  EXPECT_TRUE(Deliver().empty());
  EXPECT_EQ(status(), "queued");
  EXPECT_TRUE(Deliver().empty()) << "not due again before its backoff";
  // 31 s are enough for the first backoff, and this run uses up the second failure.
  Advance(31s);
  EXPECT_TRUE(Deliver().empty());  // second failure; next try a minute later
  // 31 s after the second failure the mail isn't due yet; another 30 s make 61 s, and the third
  // try goes through.
  Advance(31s);
  EXPECT_TRUE(Deliver().empty());
  Advance(30s);
  EXPECT_EQ(Deliver().size(), 1u);
  EXPECT_EQ(status(), "sent");
  Advance(10min);
  EXPECT_TRUE(Deliver().empty()) << "sent once";

  const std::string refused =
      Call("POST", "/v1/email/test", json::object(), token).body["notification_id"];
  transport_.failures = 1;
  // The same single failure as before, but now marked permanent: the status is "failed" at once
  // instead of "queued".
  transport_.permanent = true;
  EXPECT_TRUE(Deliver().empty());
  EXPECT_EQ(Call("GET", "/v1/notifications/" + refused, nullptr, token).body["status"], "failed");
}

// A code whose mail could not leave is no code: the request says so, and asking again at
// once is not held against the asker.
TEST_P(ServiceTest, ACodeThatCouldNotBeMailedIsRefusedAndCostsNothing) {
  // asked and mailed are captured by reference, so the test sees each id the service asks about
  // and can change the callback's answer without making a new service.
  std::vector<std::string> asked;
  bool mailed = false;
  Remake([&](Service::Options& o) {
    o.code_mail_sent = [&](const std::string& id) {
      asked.push_back(id);
      return mailed;
    };
  });
  const Answer refused = Call("POST", "/v1/auth/code", {{"email", "dev@example.com"}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body["error"], "mail_unavailable") << refused.body.dump();
  ASSERT_EQ(asked.size(), 1u);
  mailed = true;
  // The clock hasn't moved since the refusal. A request that counted would run into the minute's
  // gap and get 429.
  const Answer again = Call("POST", "/v1/auth/code", {{"email", "dev@example.com"}});
  EXPECT_EQ(again.status, 200) << again.body.dump();
  ASSERT_EQ(asked.size(), 2u);
  // The second request has a mail of its own; it doesn't pick up the first one again.
  EXPECT_NE(asked[0], asked[1]);
}

TEST_P(ServiceTest, AClaimLeftBySenderThatDiedIsTakenBack) {
  const json v = SignIn();
  const std::string token = v["access_token"];
  const std::string id = Call("POST", "/v1/email/test", json::object(), token).body["notification_id"];
  // A sender that claimed the mail and never finished.
  ASSERT_TRUE(db_->Transact([&](Tx& tx) -> Status {
    // Puts the row in the state of a claim: status 'sending', with next_attempt_at 300 s ahead in
    // milliseconds as the time the claim runs out.
    auto u = tx.Exec("UPDATE notifications SET status = 'sending', next_attempt_at = ? WHERE id = ?",
                     {std::chrono::duration_cast<std::chrono::milliseconds>(
                          (now_.load() + 300s).time_since_epoch()).count(), id});
    if (!u) return std::unexpected(u.error());
    return Ok();
  }));
  EXPECT_TRUE(Deliver().empty());
  // Before the 300 s are over the mail counts as in another sender's hands. One second after, the
  // claim is void and the mail goes out, once.
  Advance(301s);
  const auto mails = Deliver();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Call("GET", "/v1/notifications/" + id, nullptr, token).body["status"], "sent");
}

// Who a code limit stops and who it leaves alone: a stranger asking for or guessing at
// someone's code spends only their own quota, never the owner's.
TEST_P(ServiceTest, SignInLimitsStopTheAskerNotTheOwner) {
  // The two are in different networks, so the service counts them as two clients.
  const std::string owner = "10.0.0.1", attacker = "10.66.0.1";
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"the owner signs in after an attacker burned codes",
       [&] {
         for (int round = 0; round < 3; ++round) {
           auto [nonce, code] = AskCode("judy@example.com", attacker);
           ASSERT_FALSE(nonce.empty());
           // Five wrong tries use up the code of this round. The three rounds cost the asker its
           // codes, while the owner's request below starts from nothing.
           for (int i = 0; i < 5; ++i) (void)VerifyCode("judy@example.com", Wrong(code), nonce);
           Advance(61s);
         }
         auto [nonce, code] = AskCode("judy@example.com", owner);
         ASSERT_FALSE(nonce.empty()) << "the owner's own request is not limited";
         EXPECT_EQ(VerifyCode("judy@example.com", code, nonce).status, 200);
       }},
      {"a code request does not block the owner's next one",
       [&] {
         ASSERT_FALSE(AskCode("kim@example.com", attacker).first.empty());
         // No time has passed since the other client's request, so this would be refused if the
         // minute's gap belonged to the address alone.
         auto [nonce, code] = AskCode("kim@example.com", owner);
         ASSERT_FALSE(nonce.empty());
         EXPECT_EQ(VerifyCode("kim@example.com", code, nonce).status, 200);
       }},
      {"without the nonce even the right code neither signs in nor burns",
       [&] {
         auto [nonce, code] = AskCode("lee@example.com", owner);
         for (int i = 0; i < 10; ++i) {
           // The first round sends the right code without its nonce. Together the ten rounds make
           // 20 tries, four times what a code allows, and the code still signs in afterwards: a
           // try without the right nonce isn't counted against it.
           EXPECT_EQ(VerifyCode("lee@example.com", i == 0 ? code : Wrong(code), "").body["error"],
                     "invalid_code");
           EXPECT_EQ(VerifyCode("lee@example.com", Wrong(code), "cn_guess").body["error"],
                     "invalid_code");
         }
         EXPECT_EQ(VerifyCode("lee@example.com", code, nonce).status, 200);
       }},
      {"plus and dot variants are one mailbox for the limits",
       [&] {
         // For the limits a part from the plus sign on and the dots before the @ are dropped, so
         // ann+1, a.nn and ann are the same mailbox at the same moment. anne is another one and
         // passes.
         EXPECT_EQ(Call("POST", "/v1/auth/code", {{"email", "ann+1@example.com"}}, "", owner).status, 200);
         EXPECT_EQ(Call("POST", "/v1/auth/code", {{"email", "a.nn@example.com"}}, "", owner).status, 429);
         EXPECT_EQ(Call("POST", "/v1/auth/code", {{"email", "ann@example.com"}}, "", owner).status, 429);
         EXPECT_EQ(Call("POST", "/v1/auth/code", {{"email", "anne@example.com"}}, "", owner).status, 200);
       }},
      {"an IPv4 /24 and an IPv6 /64 are one client",
       [&] {
         // Each request has its own address and its own host number, 1 to 25, so nothing but the
         // shared network can stop the last five. The nets use different mail domains to keep
         // their addresses apart.
         for (const char* net : {"10.9.9.", "2001:db8:0:1::"}) {
           int limited = 0;
           for (int i = 0; i < 25; ++i) {
             limited += Call("POST", "/v1/auth/code",
                             {{"email", "n" + std::to_string(i) + "@" + std::string(net[0] == '1' ? "v4" : "v6") + ".example"}},
                             "", net + std::to_string(i + 1))
                            .status == 429;
           }
           EXPECT_EQ(limited, 5) << net;
         }
         // The neighbouring network is a client of its own with a fresh quota, although the one
         // next to it is used up.
         EXPECT_EQ(Call("POST", "/v1/auth/code", {{"email", "x@v4.example"}}, "", "10.9.10.1").status, 200);
         EXPECT_EQ(Call("POST", "/v1/auth/code", {{"email", "x@v6.example"}}, "", "2001:db8:0:2::1").status, 200);
       }},
      {"a refused request says when to come back",
       [&] {
         ASSERT_EQ(Call("POST", "/v1/auth/code", {{"email", "ray@example.com"}}, "", owner).status, 200);
         // 20 s of the minute are gone, so 40 are left, and the header value and the body must
         // both say so.
         Advance(20s);
         const Reply r = service_->Handle("POST", "/v1/auth/code", "", json{{"email", "ray@example.com"}}.dump(), owner);
         EXPECT_EQ(r.status, 429);
         EXPECT_EQ(r.retry_after_seconds, 40);
         EXPECT_EQ(json::parse(r.body)["retry_after"], 40);
         EXPECT_EQ(json::parse(r.body)["message"], "操作过于频繁，请稍后再试");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    // More than an hour passes between cases, so the hourly quotas of one case don't reach the
    // next, even though they share the owner's client.
    Advance(3700s);
  }
}

// Someone who can read the database learns neither a code nor how to check a guess: the
// row holds an HMAC under the server's secret and the nonce's hash.
TEST_P(ServiceTest, CodesAreStoredAsAnHmacOfTheirNonce) {
  auto [nonce, code] = AskCode("dev@example.com", "10.0.0.1");
  ASSERT_FALSE(nonce.empty());
  std::string stored_hash, stored_nonce;
  ASSERT_TRUE(db_->Transact([&](Tx& tx) -> Status {
    auto rows = tx.Query("SELECT code_hash, nonce_hash FROM codes WHERE email = ?", {std::string("dev@example.com")});
    if (!rows) return std::unexpected(rows.error());
    stored_hash = rows->front().Text(0);
    stored_nonce = rows->front().Text(1);
    return Ok();
  }));
  const std::string key = "the server's secret";
  // The HMAC covers the address, the nonce and the code, joined by line breaks. Changing the order
  // or the separator in the service makes stored codes unverifiable, and this test shows it.
  const std::string data = "dev@example.com\n" + nonce + "\n" + code;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &n);
  EXPECT_EQ(stored_hash, HexEncode(std::string_view(reinterpret_cast<const char*>(mac), n)));
  // There are just a million six-digit codes, so a plain hash of address and code could be undone
  // by trying them all. The keyed hash can't be checked without the secret.
  EXPECT_NE(stored_hash, Sha256Hex("dev@example.com\n" + code));
  EXPECT_EQ(stored_nonce, Sha256Hex(nonce));

  // Under another secret the same code does not verify.
  Remake([](Service::Options& o) { o.code_secret = "another secret"; });
  // The nonce is still the right one; what fails is the HMAC, now worked out under another key.
  EXPECT_EQ(VerifyCode("dev@example.com", code, nonce).body["error"], "invalid_code");
}

// A day's wrong codes for one mailbox: every open code is void, the owner hears of it
// once, and from then each code has a single try.
TEST_P(ServiceTest, ADaysWrongCodesVoidOpenCodesAndTellTheOwner) {
  auto [owner_nonce, owner_code] = AskCode("judy@example.com", "10.0.0.1");
  ASSERT_FALSE(owner_nonce.empty());
  int failures = 0;
  for (int net = 1; failures < Service::kFailuresPerDay; ++net) {
    auto [nonce, code] = AskCode("j.udy+" + std::to_string(net) + "@example.com", "10.70." + std::to_string(net) + ".1");
    ASSERT_FALSE(nonce.empty()) << net;
    for (int i = 0; i < Service::kCodeTries && failures < Service::kFailuresPerDay; ++i, ++failures) {
      (void)VerifyCode("j.udy+" + std::to_string(net) + "@example.com", Wrong(code), nonce);
    }
  }
  EXPECT_EQ(VerifyCode("judy@example.com", owner_code, owner_nonce).status, 400)
      << "the code asked for before is void";
  int alerts = 0;
  // The last wrong code comes after the last AskCode, so the notice it sets off is still waiting
  // for this Deliver. An earlier one would have gone out inside AskCode.
  for (const Mail& m : Deliver()) alerts += m.subject.find("多次输错") != std::string::npos;
  EXPECT_EQ(alerts, 1);

  Advance(61s);
  auto [nonce, code] = AskCode("judy@example.com", "10.0.0.1");
  // The first wrong try already answers code_exhausted; below the day's limit that takes five.
  EXPECT_EQ(VerifyCode("judy@example.com", Wrong(code), nonce).body["error"], "code_exhausted");
  Advance(61s);
  // A right code on its single try still works, so the limit slows guessing without locking the
  // owner out.
  std::tie(nonce, code) = AskCode("judy@example.com", "10.0.0.1");
  EXPECT_EQ(VerifyCode("judy@example.com", code, nonce).status, 200) << "a fresh code signs in";
  for (const Mail& m : Deliver()) EXPECT_EQ(m.subject.find("多次输错"), std::string::npos);
}

TEST_P(ServiceTest, EventsAndMailsPerAccountAreLimited) {
  // Limits small enough to reach by hand: four events an hour and two mails a day.
  Remake([](Service::Options& o) {
    o.events_per_hour = 4;
    o.mails_per_day = 2;
  });
  std::string token = SignIn()["access_token"];
  const std::string other = SignIn("other@example.com", "uid-2")["access_token"];
  // token is captured by reference, so after a new sign-in the same lambda posts with the new
  // token. No duration is given, so the short-task rule doesn't apply.
  auto post = [&](const std::string& id, const std::string& t = "") {
    return Call("POST", "/v1/events", Event(id, "completed", "task-" + id, now_.load()), t.empty() ? token : t);
  };
  EXPECT_EQ(post("e1").status, 200);
  EXPECT_EQ(post("e2").status, 200);
  auto over = post("e3");
  EXPECT_EQ(over.status, 429) << "a third mail in the day";
  EXPECT_GT(over.body["retry_after"].get<int>(), 0);
  // A known event id is answered before the limits are looked at, so a client that repeats a post
  // after a lost answer isn't refused.
  EXPECT_EQ(post("e1").status, 200) << "the same event again is still answered";
  EXPECT_EQ(post("e3", other).status, 200) << "another account";
  // Suppressed events send no mail and count only against the hour.
  ASSERT_EQ(Call("PATCH", "/v1/preferences", {{"paused", true}}, token).status, 200);
  // p1 and p2 are the third and fourth event of the hour after e1 and e2. The refused e3 and the
  // repeated e1 haven't been counted, or p2 would already fail.
  EXPECT_EQ(post("p1").status, 200);
  EXPECT_EQ(post("p2").status, 200);
  over = post("p3");
  EXPECT_EQ(over.status, 429) << "a fifth event in the hour";
  EXPECT_LE(over.body["retry_after"].get<int>(), 3600);
  Advance(3601s);
  token = SignIn()["access_token"];  // the access token lives an hour
  EXPECT_EQ(post("p3").status, 200);
  ASSERT_EQ(Call("PATCH", "/v1/preferences", {{"paused", false}}, token).status, 200);
  // The hour's count has started again, but e1 and e2 still fill the day's two mails; a day later
  // e4 passes.
  EXPECT_EQ(post("e4").status, 429) << "the day's mails are still spent";
  Advance(24h);
  token = SignIn()["access_token"];
  EXPECT_EQ(post("e4").status, 200);
}

// Texts that are too long are accepted and cut, not refused. Each one is made of a single letter,
// so a run of 1501 of that letter in the mail would show that more than 1500 characters got
// through.
TEST_P(ServiceTest, TextsAreCutToTheClientsLength) {
  const std::string token = SignIn()["access_token"];
  json e = Event("long", "completed", "t", now_.load());
  e["summary"] = std::string(60 * 1024, 's');
  e["input"] = std::string(20'000, 'i');
  e["output"] = std::string(60 * 1024, 'o');
  ASSERT_EQ(Call("POST", "/v1/events", e, token).status, 200);
  auto mails = Deliver();
  ASSERT_EQ(mails.size(), 1u);
  for (char c : {'s', 'i', 'o'}) {
    EXPECT_EQ(mails[0].text.find(std::string(1501, c)), std::string::npos) << c;
  }
}

// The event carries no device name: the service takes it from the session that posted it. An
// offset of 60 minutes is written as UTC+01:00.
TEST_P(ServiceTest, AMailNamesTheDeviceThatPostedItAndItsZone) {
  const std::string token = SignIn()["access_token"];  // the device is "laptop"
  json e = Event("where", "completed", "t", now_.load());
  e["project_path"] = "~/src/shop";
  e["utc_offset_minutes"] = 60;
  ASSERT_EQ(Call("POST", "/v1/events", e, token).status, 200);
  auto mails = Deliver();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].text.find("设备：laptop\n"), std::string::npos) << mails[0].text;
  EXPECT_NE(mails[0].text.find("目录：~/src/shop\n"), std::string::npos);
  EXPECT_NE(mails[0].text.find("(UTC+01:00)"), std::string::npos);
}

TEST_P(ServiceTest, MailsFollowTheAccountsLanguage) {
  // The code mail follows the asking client; an account that chose none is mailed Chinese.
  ASSERT_EQ(Call("POST", "/v1/auth/code", {{"email", "en@example.com"}, {"language", "en"}}).status,
            200);
  // Uses Deliver and not CodeFromMail, which finds Chinese subjects only.
  auto mails = Deliver();
  ASSERT_EQ(mails.size(), 1u);
  // rfind from position 0 can match at the start alone, so this is a test for a prefix.
  EXPECT_EQ(mails[0].subject.rfind("Quillmark sign-in code: ", 0), 0u) << mails[0].subject;

  const std::string token = SignIn()["access_token"];
  ASSERT_EQ(Call("POST", "/v1/events", Event("zh", "completed", "t1", now_.load()), token).status,
            200);
  mails = Deliver();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].subject.find("任务完成"), std::string::npos) << mails[0].subject;

  auto a = Call("PATCH", "/v1/preferences", {{"language", "en"}}, token);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["language"], "en");
  EXPECT_EQ(a.body["paused"], false);  // the rest stays as it was
  // An unknown language is refused, so the stored "en" stays in force for the two mails that
  // follow.
  EXPECT_EQ(Call("PATCH", "/v1/preferences", {{"language", "fr"}}, token).status, 422);
  ASSERT_EQ(Call("POST", "/v1/events", Event("en", "completed", "t2", now_.load()), token).status,
            200);
  ASSERT_EQ(Call("POST", "/v1/email/test", json::object(), token).status, 200);
  mails = Deliver();
  std::set<std::string> subjects;  // sent in either order
  for (const Mail& m : mails) subjects.insert(m.subject);
  EXPECT_EQ(subjects,
            (std::set<std::string>{"[Quillmark] proj: Task completed", "[Quillmark] Test mail"}));
}

// Once out, a mail's texts are no longer kept: the history needs its subject and status.
TEST_P(ServiceTest, AMailsBodyIsErasedOnceSent) {
  const std::string token = SignIn()["access_token"];
  auto a = Call("POST", "/v1/events", Event("e1", "completed", "t", now_.load()), token);
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(Deliver().size(), 1u);
  ASSERT_TRUE(db_->Transact([&](Tx& tx) -> Status {
    // The outer join also returns mails whose body row is gone, and COALESCE turns the missing
    // texts into empty ones, so a deleted row and an emptied one both pass.
    auto rows = tx.Query(
        "SELECT n.kind, n.subject, COALESCE(b.body_text, ''), COALESCE(b.body_html, ''), n.status "
        "FROM notifications n LEFT JOIN mail_bodies b ON b.id = n.id",
        {});
    if (!rows) return std::unexpected(rows.error());
    for (const Row& r : *rows) {
      SCOPED_TRACE(r.Text(0));
      EXPECT_EQ(r.Text(4), "sent");
      EXPECT_EQ(r.Text(2), "");
      EXPECT_EQ(r.Text(3), "");
      // Works in both directions: a code mail loses its subject too, because the code is in it,
      // and every other kind must keep its subject for the history.
      EXPECT_EQ(r.Text(1).empty(), r.Text(0) == "code");
    }
    return Ok();
  }));
  EXPECT_EQ(Call("GET", "/v1/notifications/" + a.body["notification_id"].get<std::string>(), nullptr, token)
                .body["status"],
            "sent");
}

TEST_P(ServiceTest, ANearlyFullDiskRefusesWhatGrowsTheDatabase) {
  std::atomic<bool> low = false;
  // The service asks the callback as requests come in, so changing low takes effect without a new
  // service.
  Remake([&](Service::Options& o) { o.disk_low = [&] { return low.load(); }; });
  const std::string token = SignIn()["access_token"];
  low = true;
  // 507 goes to the requests that add rows; the account can still be read.
  EXPECT_EQ(Call("POST", "/v1/events", Event("e1", "completed", "t", now_.load()), token).status, 507);
  EXPECT_EQ(Call("POST", "/v1/auth/code", {{"email", "new@example.com"}}).status, 507);
  EXPECT_EQ(Call("POST", "/v1/email/test", json::object(), token).status, 507);
  EXPECT_EQ(Call("GET", "/v1/me", nullptr, token).status, 200) << "reading goes on";
  low = false;
  // The same event id as the refused one is accepted, so the client can simply post it again once
  // there is room.
  EXPECT_EQ(Call("POST", "/v1/events", Event("e1", "completed", "t", now_.load()), token).status, 200);
}

// Passes every statement on and keeps its text and parameters, for their query plans.
class RecordingDb final : public Db {
 public:
  // Keeps a reference, so the wrapped database must outlive this object.
  explicit RecordingDb(Db& db) : db_(db) {}
  Status Transact(const std::function<Status(Tx&)>& fn, Access access) override {
    return db_.Transact(
        [&](Tx& tx) -> Status {
          // The callback gets a Recorder in place of the real transaction. It lives as long as
          // this one call, so the callback must not keep it.
          Recorder r(tx, *this);
          return fn(r);
        },
        access);
  }
  std::string_view Dialect() const override { return db_.Dialect(); }
  std::string_view ClaimSuffix() const override { return db_.ClaimSuffix(); }
  Status LockSchema(Tx& tx) override { return db_.LockSchema(tx); }

  // Keyed by the statement's text: one sample of parameters per statement is enough to ask for its
  // plan.
  std::map<std::string, std::vector<Value>> statements;

 private:
  class Recorder final : public Tx {
   public:
    Recorder(Tx& tx, RecordingDb& db) : tx_(tx), db_(db) {}
    Result<std::vector<Row>> Query(std::string_view sql, std::vector<Value> params) override {
      // Has to come before the next line, which moves params away.
      Keep(sql, params);
      return tx_.Query(sql, std::move(params));
    }
    Result<int64_t> Exec(std::string_view sql, std::vector<Value> params) override {
      Keep(sql, params);
      return tx_.Exec(sql, std::move(params));
    }

   private:
    void Keep(std::string_view sql, const std::vector<Value>& params) {
      std::lock_guard lock(db_.mu_);
      // emplace leaves an existing entry alone, so the parameters of the first run are kept.
      db_.statements.emplace(std::string(sql), params);
    }
    Tx& tx_;
    RecordingDb& db_;
  };
  Db& db_;
  std::mutex mu_;
};

// Every statement the service and its sender run, over a database filled with a few
// thousand accounts' events and mails, reads by an index: none walks a whole table, so
// none grows with the history.
TEST_P(ServiceTest, EveryQueryReadsByAnIndex) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(now_.load().time_since_epoch()).count();
  ASSERT_TRUE(db_->Transact([&](Tx& tx) -> Status {
    for (int i = 0; i < 3000; ++i) {
      const std::string n = std::to_string(i), user = "usr_fill" + std::to_string(i % 300);
      // The first 300 rounds each add the user their rows refer to, so the user exists before its
      // mail and event. The 3000 rounds then give each of the 300 users ten of both.
      if (i < 300) {
        auto u =
            tx.Exec("INSERT INTO users (id, email, preferences, created_at) VALUES (?, ?, '{}', 0)",
                    {user, "fill" + n + "@example.com"});
        if (!u) return std::unexpected(u.error());
      }
      auto m = tx.Exec(
          "INSERT INTO notifications (id, user_id, kind, to_addr, subject, message_id, status, "
          "attempts, next_attempt_at, last_error, created_at, sent_at) VALUES (?, ?, 'event', "
          "'fill@example.com', 's', 'm', 'sent', 1, ?, '', ?, ?)",
          {"ntf_fill" + n, user, now - i, now - i * 1000, now - i});
      if (!m) return std::unexpected(m.error());
      auto e = tx.Exec(
          "INSERT INTO events (user_id, event_id, event_type, agent, project, session_id, "
          "task_id, duration_seconds, finished_at, received_at, status, reason, notification_id) "
          "VALUES (?, ?, 'completed', 'claude', 'p', 's', ?, 60, ?, ?, 'queued', '', ?)",
          {user, "evt_fill" + n, "t" + n, now - i * 1000, now - i * 1000, "ntf_fill" + n});
      if (!e) return std::unexpected(e.error());
    }
    return Ok();
  }));

  RecordingDb recorded(*db_);
  Service::Options o;
  o.now = [this] { return now_.load(); };
  o.code_secret = "the server's secret";
  // From here Call, SignIn and Deliver go through the recorder, since they use these two members.
  // The filling above went to db_ directly and isn't recorded.
  service_ = std::make_unique<Service>(recorded, o);
  MailSender::Options mo;
  mo.now = [this] { return now_.load(); };
  sender_ = std::make_unique<MailSender>(recorded, transport_, mo);

  // Every route and rule that reads: sign-in (a wrong code too), events of each kind,
  // the history, the account, a test mail and its status, refresh, a device's removal.
  const json v = SignIn();
  const std::string token = v["access_token"];
  const auto [nonce, code] = AskCode("other@example.com", "10.0.0.9");
  EXPECT_EQ(VerifyCode("other@example.com", Wrong(code), nonce).status, 400);
  for (const auto& [id, type] : {std::pair{"q1", "completed"},
                                 {"q2", "needs_input"},
                                 {"q3", "permission_required"},
                                 {"q4", "failed"}}) {
    EXPECT_EQ(Call("POST", "/v1/events", Event(id, type, "t1", now_.load(), 600), token).status,
              200);
  }
  // The same id once more, for the statements that look up and answer a repeat.
  EXPECT_EQ(
      Call("POST", "/v1/events", Event("q1", "completed", "t1", now_.load(), 600), token).status,
      200);
  EXPECT_EQ(Call("GET", "/v1/events", nullptr, token).status, 200);
  EXPECT_EQ(Call("GET", "/v1/me", nullptr, token).status, 200);
  EXPECT_EQ(Call("PATCH", "/v1/preferences", {{"paused", false}}, token).status, 200);
  const std::string mail =
      Call("POST", "/v1/email/test", json::object(), token).body["notification_id"];
  Deliver();
  EXPECT_EQ(Call("GET", "/v1/notifications/" + mail, nullptr, token).status, 200);
  const auto refreshed = Call("POST", "/v1/auth/refresh", {{"refresh_token", v["refresh_token"]}});
  EXPECT_EQ(refreshed.status, 200);
  // A reused refresh token takes the path that ends the session, which has statements of its own.
  EXPECT_EQ(Call("POST", "/v1/auth/refresh", {{"refresh_token", v["refresh_token"]}}).status, 401);
  const json second = SignIn("dev@example.com", "uid-2");
  EXPECT_EQ(Call("DELETE", "/v1/devices/" + second["device_id"].get<std::string>(), nullptr,
                 refreshed.body["access_token"])
                .status,
            401)
      << "the reused refresh token ended that session";
  EXPECT_EQ(Call("DELETE", "/v1/devices/" + v["device_id"].get<std::string>(), nullptr,
                 second["access_token"])
                .status,
            200);
  // Past the 35 days the history is kept, so Prune has old rows to delete.
  Advance(36 * 24h);
  ASSERT_TRUE(service_->Prune());
  // Guards the loop below: with few or no statements recorded it would pass without having checked
  // much.
  ASSERT_GT(recorded.statements.size(), 30u);

  const bool sqlite = db_->Dialect() == "sqlite";
  for (const auto& [sql, params] : recorded.statements) {
    SCOPED_TRACE(sql);
    std::string plan;
    // Asks db_ and not the recorder, which would add the EXPLAIN texts to the map being walked.
    ASSERT_TRUE(db_->Transact([&](Tx& tx) -> Status {
      // PostgreSQL picks a sequential scan of a small table whatever its indexes; told not
      // to, it still does where no index serves.
      if (!sqlite) (void)tx.Exec("SET LOCAL enable_seqscan = off", {});
      // EXPLAIN plans a statement without running it, so recorded inserts and deletes change
      // nothing here.
      auto rows = tx.Query((sqlite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + sql, params);
      if (!rows) return std::unexpected(rows.error());
      // SQLite puts the readable step in the fourth column of its plan; PostgreSQL has a single
      // column of text.
      for (const Row& r : *rows) plan += r.Text(sqlite ? 3 : 0) + "\n";
      return Ok();
    }));
    if (sqlite) {
      // A row of constants (VALUES, a SELECT of subqueries) is no table's scan.
      const std::string tables =
          std::regex_replace(plan, std::regex("SCAN (\\d+ )?CONSTANT ROWS?"), "");
      // SQLite writes SEARCH for a lookup by key and SCAN for walking a whole table or a whole
      // index, so a full walk of an index fails here too.
      EXPECT_EQ(tables.find("SCAN "), std::string::npos) << plan;
    } else {
      EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
    }
  }
}

// A write waits for another one instead of failing: requests that write, each while
// another transaction holds its device's row (on SQLite the whole database) for longer
// than a few quick retries would wait.
TEST_P(ServiceTest, RequestsWaitForAnotherWriterInsteadOfFailing) {
  const json v = SignIn();
  const std::string token = v["access_token"];
  const std::string device = v["device_id"];
  struct Case {
    std::string name, method, path;
    json body;
  };
  const Case cases[] = {
      {"a stale device's read", "GET", "/v1/me", nullptr},
      {"an event", "POST", "/v1/events", Event("w1", "completed", "t1", now_.load(), 600)},
      {"preferences", "PATCH", "/v1/preferences", {{"paused", false}}},
      {"a test mail", "POST", "/v1/email/test", json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Advance(2min);  // "last seen" is due to be written again
    // Set once the update has run, so the request below starts when the row is already locked and
    // is sure to meet the other writer.
    std::atomic<bool> holding = false;
    std::thread writer([&] {
      ASSERT_TRUE(db_->Transact([&](Tx& tx) -> Status {
        // Changes no value, but takes the same lock as a real write and keeps it until the
        // transaction ends.
        auto u = tx.Exec("UPDATE devices SET name = name WHERE id = ?", {device});
        if (!u) return std::unexpected(u.error());
        holding = true;
        std::this_thread::sleep_for(400ms);
        return Ok();
      }));
    });
    while (!holding) std::this_thread::sleep_for(1ms);
    const Answer a = Call(c.method, c.path, c.body, token);
    // The thread uses holding and device by reference, so it must be over before this round ends.
    writer.join();
    EXPECT_EQ(a.status, 200) << a.body.dump();
  }
}

// A database of the version before mail bodies had their own table: a mail still queued
// keeps its body, a sent one's is not carried over.
TEST_P(ServiceTest, AnOlderDatabaseKeepsItsQueuedMail) {
  // A directory of its own, apart from the fixture's database, which already has the newest
  // schema.
  std::filesystem::create_directories(dir_.path() + "/old");
  auto old = OpenTestDb(GetParam(), dir_.path() + "/old");
  ASSERT_TRUE(old);
  // Stops at version 2, where the texts were still columns of notifications, as the insert below
  // needs.
  ASSERT_TRUE(Migrate(*old, 2));
  ASSERT_TRUE(old->Transact([&](Tx& tx) -> Status {
    for (const auto& [id, status] : {std::pair{"ntf_queued", "queued"}, {"ntf_sent", "sent"}}) {
      // next_attempt_at 0 makes the queued mail due whatever time the sender's clock shows; that
      // sender is made without the test clock.
      auto i = tx.Exec(
          "INSERT INTO notifications (id, user_id, kind, to_addr, subject, body_text, body_html, "
          "message_id, status, attempts, next_attempt_at, last_error, created_at) VALUES (?, NULL, "
          "'test', 'dev@example.com', 'subject', 'the text', '<p>the html</p>', '<m@x>', ?, 0, 0, "
          "'', 0)",
          {std::string(id), std::string(status)});
      if (!i) return std::unexpected(i.error());
    }
    return Ok();
  }));
  ASSERT_TRUE(Migrate(*old));
  RecordingTransport relay;
  MailSender sender(*old, relay, {});
  // -1 stands for an error, which keeps a failed run apart from one that found nothing. The count
  // is 1 because the sent mail must not go out again.
  ASSERT_EQ(sender.RunOnce().value_or(-1), 1);
  ASSERT_EQ(relay.mails.size(), 1u);
  EXPECT_EQ(relay.mails[0].text, "the text");
  EXPECT_EQ(relay.mails[0].html, "<p>the html</p>");
  ASSERT_TRUE(old->Transact([&](Tx& tx) -> Status {
    // Both ways lead to zero rows: the sent mail's body was left behind by the migration, and the
    // queued one's was erased after sending.
    auto rows = tx.Query("SELECT COUNT(*) FROM mail_bodies", {});
    if (!rows) return std::unexpected(rows.error());
    EXPECT_EQ(rows->front().Int(0), 0) << "no body outlives its mail";
    return Ok();
  }));
}

// A database of the version before event mails were kept as their events: a body stored
// rendered goes out as it was stored.
TEST_P(ServiceTest, AVersion3DatabaseSendsTheBodiesItStored) {
  std::filesystem::create_directories(dir_.path() + "/v3");
  auto old = OpenTestDb(GetParam(), dir_.path() + "/v3");
  ASSERT_TRUE(old);
  // Version 3 already has mail_bodies, so here the texts go into that table and not into
  // notifications.
  ASSERT_TRUE(Migrate(*old, 3));
  ASSERT_TRUE(old->Transact([&](Tx& tx) -> Status {
    // An event mail with no row in events behind it: its texts can come from nowhere but the
    // stored body.
    auto n = tx.Exec(
        "INSERT INTO notifications (id, user_id, kind, to_addr, subject, message_id, status, "
        "attempts, next_attempt_at, last_error, created_at) VALUES ('ntf_old', NULL, 'event', "
        "'dev@example.com', 'subject', '<m@x>', 'queued', 0, 0, '', 0)",
        {});
    if (!n) return std::unexpected(n.error());
    auto b = tx.Exec(
        "INSERT INTO mail_bodies (id, body_text, body_html) VALUES ('ntf_old', 'the text', "
        "'<p>the html</p>')",
        {});
    if (!b) return std::unexpected(b.error());
    return Ok();
  }));
  ASSERT_TRUE(Migrate(*old));
  RecordingTransport relay;
  MailSender sender(*old, relay, {});
  ASSERT_EQ(sender.RunOnce().value_or(-1), 1);
  ASSERT_EQ(relay.mails.size(), 1u);
  EXPECT_EQ(relay.mails[0].subject, "subject");
  EXPECT_EQ(relay.mails[0].text, "the text");
  EXPECT_EQ(relay.mails[0].html, "<p>the html</p>");
}

// The names go to OpenTestDb through GetParam. Without a PostgreSQL server the "postgres" half is
// skipped and the "sqlite" half still runs.
INSTANTIATE_TEST_SUITE_P(Drivers, ServiceTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace quillmark::server
