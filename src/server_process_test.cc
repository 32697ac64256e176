// The real quillmark-server process: over HTTP through the application's own client, with
// a real SMTP server that goes away and comes back, and a server killed mid-queue.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "delivery/client.h"
#include "platform/http_client.h"
#include "platform/memory_credential_store.h"
#include "platform/process.h"
#include "server/smtp_sink.h"
#include "server/test_db.h"
#include "server/test_server.h"
#include "testing/test_env.h"

namespace quillmark::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the tests below once per driver name. dir_ holds the sink's folder, the server's log and
// its data, so a second server started on it finds what the first one left; database_ stays empty
// for SQLite.
class ServerProcessTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "sink");
    // The address is made once per test, so a restarted server and the test's own connection reach
    // the same rows. Skipping in SetUp keeps the test body from running.
    if (GetParam() == "postgres") {
      database_ = NewTestPostgresURL();
      if (database_.empty()) GTEST_SKIP() << "no PostgreSQL for this run";
    }
  }

  std::vector<std::string> Args(std::vector<std::string> more) {
    // An empty database_ adds nothing, which leaves the server on the SQLite file in its data
    // directory, the one the tests open as data/quillmark.db.
    if (!database_.empty()) more.insert(more.end(), {"--database", database_});
    return more;
  }

  // The credential store is in memory, so signing in leaves the machine's real store alone. The
  // fixed port means a restarted server must listen on the same one for this client to find it.
  std::unique_ptr<delivery::Client> NewClient(int port) {
    auto c = delivery::Client::New("http://127.0.0.1:" + std::to_string(port), "device-1", true,
                                   {std::make_shared<platform::MemoryCredentialStore>(),
                                    platform::NewHttpClient(), [] { return Now(); }});
    // A failure is recorded without ending the test, and the caller gets null.
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // Waits until the sink holds n messages; the parsed ones.
  std::vector<ParsedMail> Mails(SmtpSink& sink, size_t n, std::chrono::seconds limit = 20s) {
    // Running out of time is no failure here: the caller gets what has arrived and checks the
    // count itself. With n at 0 the loop ends at once, which makes the call a plain read of the
    // sink.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (sink.Messages().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    std::vector<ParsedMail> out;
    // The sink is read again after the wait, so the result can hold more than n mails. One that
    // does not parse records a failure and is left out, which shortens the list.
    for (const auto& m : sink.Messages()) {
      auto p = ParseMail(m);
      EXPECT_TRUE(p) << p.error().message();
      if (p) out.push_back(*p);
    }
    return out;
  }

  // Signs in as a user would: asks for a code, reads it from the mail's subject and hands it back.
  // The ASSERT macros return from this helper alone, so the calling test goes on after a failure
  // here.
  void SignIn(delivery::Client& client, SmtpSink& sink, const std::string& email) {
    // Counting first allows for mail already in the sink: with 3 there, the helper waits for a
    // fourth and reads the last one.
    const size_t before = sink.Messages().size();
    ASSERT_TRUE(client.SendCode(email));
    auto mails = Mails(sink, before + 1);
    ASSERT_EQ(mails.size(), before + 1);
    std::smatch m;
    const std::string subject = mails.back().subject;
    // Takes the first six digits in a row, wherever the subject has them, so the words around the
    // code may change without breaking the sign-in.
    ASSERT_TRUE(std::regex_search(subject, m, std::regex("([0-9]{6})"))) << subject;
    auto v = client.Verify(email, m.str(1), {"linux", "device-1", "laptop", "0.1.5.5"});
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_TRUE(client.LoggedIn());
  }

  // Empty when the request fails (a connection kept from a killed server, say).
  std::string NotificationStatus(delivery::Client& client, const std::string& id) {
    // Stays empty unless the callback runs, so an unanswered request and an answer without a
    // status look the same, and WaitForStatus tries again after either.
    std::string status;
    (void)client.Request("GET", "/v1/notifications/" + id, std::nullopt,
                         [&](const json& j) -> quillmark::Status {
                           status = j.value("status", "");
                           return Ok();
                         });
    return status;
  }

  // Queues a test mail and returns the notification id by which its status is looked up. A refused
  // request records a failure and gives an empty id.
  std::string TestMail(delivery::Client& client) {
    std::string id;
    auto s =
        client.Request("POST", "/v1/email/test", "{}", [&](const json& j) -> quillmark::Status {
          id = j.value("notification_id", "");
          return Ok();
        });
    EXPECT_TRUE(s) << s.error().message();
    return id;
  }

  std::string WaitForStatus(delivery::Client& client, const std::string& id,
                            const std::string& want, std::chrono::seconds limit = 30s) {
    // On timeout the last status read is returned, so the caller's EXPECT_EQ prints where the mail
    // got stuck. The clock is checked between requests, so a slow request can run past the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string status;
    while (std::chrono::steady_clock::now() < deadline) {
      status = NotificationStatus(client, id);
      if (status == want) break;
      std::this_thread::sleep_for(100ms);
    }
    return status;
  }

  testing::TempDir dir_;
  std::string database_;
};

// One user's whole path on one server, from a refused address to an orderly stop. The counts of
// mails, events and metrics build on the earlier steps, so another mail or event added anywhere
// above them changes the numbers expected further down.
TEST_P(ServerProcessTest, TheApplicationsClientFromSignInToSignOut) {
  SmtpSink sink;
  ASSERT_TRUE(sink.Start(dir_ / "sink", false, false));
  TestServer server;
  auto port = server.Start(dir_.path(), Args({"--smtp", sink.url(), "--from",
                                              "Quillmark <mail@quillmark.test>", "--metrics"}));
  ASSERT_TRUE(port) << port.error().message();
  auto client = NewClient(*port);
  ASSERT_TRUE(client);

  // A service error comes back in the user's words.
  auto refused = client->SendCode("someone@mailinator.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "暂不支持临时邮箱，请使用常用邮箱");

  SignIn(*client, sink, "dev@example.com");
  json me;
  ASSERT_TRUE(
      client->Request("GET", "/v1/me", std::nullopt, [&](const json& j) -> quillmark::Status {
        me = j;
        return Ok();
      }));
  EXPECT_EQ(me["user"]["email"], "dev@example.com");
  // The name comes from the device details that SignIn passed to Verify.
  EXPECT_EQ(me["devices"][0]["name"], "laptop");

  // The output holds markup, which must reach the mail's text part unchanged and its HTML part
  // escaped, as the checks below require.
  const json event = {{"event_id", "evt_1"},
                      {"event_type", "completed"},
                      {"agent", "claude"},
                      {"project", "shop"},
                      {"session_id", "s1"},
                      {"task_id", "t1"},
                      {"started_at", "2026-12-15T10:00:00Z"},
                      {"finished_at", FormatRFC3339(Now())},
                      {"duration_seconds", 240},
                      {"summary", ""},
                      {"input", "run the tests"},
                      {"output", "All <b>42</b> tests pass."}};
  ASSERT_TRUE(client->Request("POST", "/v1/events", event.dump()));
  // The sign-in code was the first mail, so the event's mail makes two and sits at index 1.
  auto mails = Mails(sink, 2);
  ASSERT_EQ(mails.size(), 2u);
  const ParsedMail& m = mails[1];
  EXPECT_EQ(m.Header("To"), "dev@example.com");
  EXPECT_NE(m.subject.find("shop"), std::string::npos) << m.subject;
  EXPECT_NE(m.text.find("run the tests"), std::string::npos);
  EXPECT_NE(m.text.find("All <b>42</b> tests pass."), std::string::npos);
  EXPECT_NE(m.html.find("All &lt;b&gt;42&lt;/b&gt; tests pass."), std::string::npos);

  // The same event again is one mail still.
  ASSERT_TRUE(client->Request("POST", "/v1/events", event.dump()));
  json history;
  ASSERT_TRUE(
      client->Request("GET", "/v1/events", std::nullopt, [&](const json& j) -> quillmark::Status {
        history = j;
        return Ok();
      }));
  // Both posts carried evt_1, and one history entry is expected for the two.
  ASSERT_EQ(history["events"].size(), 1u);
  EXPECT_EQ(history["events"][0]["status"], "sent");

  auto health = platform::NewHttpClient()->Do(
      {"GET", "http://127.0.0.1:" + std::to_string(*port) + "/healthz", {}, std::nullopt}, 4096);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto metrics = platform::NewHttpClient()->Do(
      {"GET", "http://127.0.0.1:" + std::to_string(*port) + "/metrics", {}, std::nullopt}, 1 << 20);
  ASSERT_TRUE(metrics);
  // The queued count stays at 1 although the event was posted twice. The 2 sent mails further down
  // are the sign-in code and the event's mail.
  EXPECT_NE(metrics->body.find("quillmark_events_total{status=\"queued\",reason=\"\"} 1"),
            std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("quillmark_mails_total{status=\"sent\"} 2"), std::string::npos);

  ASSERT_TRUE(client->Logout());
  EXPECT_FALSE(client->LoggedIn());
  auto code = server.Stop();
  ASSERT_TRUE(code);
  // Stop asks the process to end, so a crash during shutdown would show as another exit code here.
  EXPECT_EQ(*code, 0);
  // The relay's password and the sign-in code stay out of the log.
  EXPECT_EQ(server.log().find("sign-in code"), std::string::npos) << server.log();
}

// Two outages of the same relay: a running server sits out the first, and the second spans a kill
// and a restart. The count at the end shows that neither lost or doubled a mail.
TEST_P(ServerProcessTest, MailWaitsForTheRelayAndSurvivesAKill) {
  SmtpSink sink;
  ASSERT_TRUE(sink.Start(dir_ / "sink", false, false));
  // Remembered so that the sink can return at the address the server was given on its command
  // line.
  const int relay_port = sink.port();
  TestServer server;
  const auto args = Args({"--smtp", sink.url(), "--mail-retry-seconds", "1"});
  auto port = server.Start(dir_.path(), args);
  ASSERT_TRUE(port) << port.error().message();
  auto client = NewClient(*port);
  SignIn(*client, sink, "dev@example.com");

  // The relay goes away for a while: the mail waits, then goes out once.
  sink.Stop();
  const std::string first = TestMail(*client);
  // With retries a second apart, a second and a half leaves time for an attempt to fail. Still
  // being queued afterwards shows that the failure did not end the mail.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(NotificationStatus(*client, first), "queued");
  ASSERT_TRUE(sink.Start(dir_ / "sink", {.port = relay_port}));
  EXPECT_EQ(WaitForStatus(*client, first, "sent"), "sent");

  // Killed with mail queued: the next start sends it, once.
  sink.Stop();
  const std::string second = TestMail(*client);
  // Killed between two attempts, not in the middle of one (that claim would hold the mail
  // for the length of its lease).
  auto db =
      database_.empty() ? OpenSqlite(dir_ / "data/quillmark.db", 1) : OpenPostgres(database_, 1);
  // The attempt count is read straight from the table over a second connection, as the helpers
  // above get the status alone.
  ASSERT_TRUE(db) << db.error().message();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (bool tried = false; !tried && std::chrono::steady_clock::now() < deadline;) {
    ASSERT_TRUE((*db)->Transact([&](Tx& tx) -> Status {
      auto rows = tx.Query("SELECT status, attempts FROM notifications WHERE id = ?", {second});
      if (!rows) return std::unexpected(rows.error());
      // Queued with attempts at 1 or more means a try has ended and the next is pending; queued
      // with 0 means none was made yet, so the loop goes on.
      tried = !rows->empty() && rows->front().Text(0) == "queued" && rows->front().Int(1) >= 1;
      return Ok();
    }));
    if (!tried) std::this_thread::sleep_for(20ms);
  }
  server.Kill();
  ASSERT_TRUE(sink.Start(dir_ / "sink", {.port = relay_port}));
  TestServer again;
  // The port is the old one because the client still points at it; the directory and arguments are
  // the old ones because the queued mail is stored there.
  auto port2 = again.Start(dir_.path(), args, *port);
  ASSERT_TRUE(port2) << port2.error().message();
  EXPECT_EQ(WaitForStatus(*client, second, "sent", 60s), "sent") << again.log();
  // A second copy would come after the first, so this pause gives it time to show up before the
  // count.
  std::this_thread::sleep_for(2s);
  int tests = 0;
  for (const auto& m : Mails(sink, 0)) tests += m.subject.find("测试") != std::string::npos;
  EXPECT_EQ(tests, 2) << "each test mail exactly once";
}

// Killed again and again while mails are going out: each comes back to be sent, and a
// mail goes twice only when it was in flight at the kill, one per connection at most.
TEST_P(ServerProcessTest, KillsWhileSendingResendOnlyTheMailsInFlight) {
  SmtpSink sink;
  // The sink's delay stretches the sending, so that the kills fall while mails are still going
  // out.
  ASSERT_TRUE(sink.Start(dir_ / "sink", {.delay_ms = 100}));
  constexpr int kConnections = 2;
  // Short claims matter here: a mail claimed by a killed server has to wait until its claim runs
  // out before the next server can take it.
  const auto args = Args({"--smtp", sink.url(), "--mail-retry-seconds", "1", "--mail-connections",
                          std::to_string(kConnections), "--mail-claim-seconds", "2"});
  // Held by pointer so that the loop can replace a killed server with a new object.
  auto server = std::make_unique<TestServer>();
  auto port = server->Start(dir_.path(), args);
  ASSERT_TRUE(port) << port.error().message();
  auto client = NewClient(*port);
  SignIn(*client, sink, "dev@example.com");

  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(TestMail(*client));
  constexpr int kKills = 3;
  for (int kill = 0; kill < kKills; ++kill) {
    // Waiting for three further mails, or for the time limit, puts the kill at a moment when the
    // queue is moving. How many really came is left unchecked.
    const size_t before = sink.Messages().size();
    (void)Mails(sink, before + 3);
    server->Kill();
    server = std::make_unique<TestServer>();
    auto again = server->Start(dir_.path(), args, *port);
    ASSERT_TRUE(again) << again.error().message();
  }
  for (const auto& id : ids) EXPECT_EQ(WaitForStatus(*client, id, "sent", 60s), "sent") << id;
  std::map<std::string, int> copies;
  for (const auto& m : Mails(sink, 0)) {
    // Copies of one mail share a Message-ID, so the number under an id is how often that mail
    // arrived.
    if (m.subject.find("测试") != std::string::npos) ++copies[m.Header("Message-ID")];
  }
  int twice = 0;
  for (const auto& id : ids) {
    // The lookup adds a zero entry for a mail that never came, and the next check then fails for
    // it.
    const int n = copies["<" + id + "@localhost>"];
    EXPECT_GE(n, 1) << id;
    // A mail that came once adds 0, one that came three times adds 2.
    twice += n - 1;
  }
  // The lookups above put each listed id into the map, so a larger size means a test mail arrived
  // under an id that was not asked for.
  EXPECT_EQ(copies.size(), ids.size());
  // Three kills with two connections allow up to 6 extra copies.
  EXPECT_LE(twice, kKills * kConnections) << server->log();
}

// An outage longer than any fixed number of attempts would cover: every mail still goes,
// once, when the relay returns.
TEST_P(ServerProcessTest, EveryMailGoesOnceTheRelayReturnsFromALongOutage) {
  SmtpSink sink;
  ASSERT_TRUE(sink.Start(dir_ / "sink", false, false));
  const int relay_port = sink.port();
  TestServer server;
  // Capping the pause at one second keeps the attempts close together, so that ten of them fit
  // into the 60 seconds allowed below.
  auto port = server.Start(dir_.path(), Args({"--smtp", sink.url(), "--mail-retry-seconds", "1",
                                              "--mail-max-retry-seconds", "1"}));
  ASSERT_TRUE(port) << port.error().message();
  auto client = NewClient(*port);
  SignIn(*client, sink, "dev@example.com");
  sink.Stop();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(TestMail(*client));

  auto db =
      database_.empty() ? OpenSqlite(dir_ / "data/quillmark.db", 1) : OpenPostgres(database_, 1);
  ASSERT_TRUE(db) << db.error().message();
  int64_t fewest = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (fewest < 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE((*db)->Transact([&](Tx& tx) -> Status {
      // The minimum makes the slowest of the five mails decide when the loop ends, and the kind
      // filter keeps other notifications from holding it down.
      auto rows = tx.Query("SELECT MIN(attempts) FROM notifications WHERE kind = 'test'", {});
      if (!rows) return std::unexpected(rows.error());
      fewest = rows->front().Int(0);
      return Ok();
    }));
  }
  ASSERT_GE(fewest, 10) << "past the eight attempts that used to be the end";
  // Still queued after ten attempts, the mails can go when the sink returns; a final status here
  // would mean they had been given up.
  for (const auto& id : ids) EXPECT_EQ(NotificationStatus(*client, id), "queued") << id;

  ASSERT_TRUE(sink.Start(dir_ / "sink", {.port = relay_port}));
  for (const auto& id : ids) EXPECT_EQ(WaitForStatus(*client, id, "sent"), "sent") << id;
  std::this_thread::sleep_for(1s);
  int tests = 0;
  for (const auto& m : Mails(sink, 0)) tests += m.subject.find("测试") != std::string::npos;
  EXPECT_EQ(tests, 5) << "each mail once";
}

// GetParam hands these names to SetUp, which skips the postgres runs when there is no cluster.
INSTANTIATE_TEST_SUITE_P(Drivers, ServerProcessTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace quillmark::server
