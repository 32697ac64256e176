#include "server/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/net.h"
#include "server/rate_limit.h"
#include "server/schema.h"
#include "server/smtp_sink.h"
#include "testing/test_env.h"

namespace quillmark::server {
namespace {

using nlohmann::json;

// The member order matters: destruction runs backwards, so the service goes before the database it
// was built on, and the database before the folder that holds its file.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenSqlite(dir_ / "db", 2);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(Migrate(*db_));
    service_ = std::make_unique<Service>(*db_, Service::Options{});
  }

  // Overwrites host and threads whatever the caller set. A failed start is recorded as a test
  // failure and gives null, so callers assert on the result before they use the port.
  std::unique_ptr<HttpServer> Start(HttpServer::Options o) {
    o.host = "127.0.0.1";
    o.threads = 2;
    auto s = HttpServer::Start(*service_, o);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  testing::TempDir dir_;
  std::unique_ptr<Db> db_;
  std::unique_ptr<Service> service_;
};

TEST_F(HttpServerTest, ServesHttpsWithItsCertificate) {
  std::string cert, key;
  ASSERT_TRUE(testing::MakeTestCertificate(dir_.path(), cert, key));
  auto server = Start({.tls_cert = cert, .tls_key = key});
  ASSERT_TRUE(server);
  httplib::SSLClient trusting("127.0.0.1", server->port());
  trusting.set_ca_cert_path(cert.c_str());
  trusting.enable_server_certificate_verification(true);
  auto r = trusting.Get("/healthz");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  r = trusting.Get("/v1/me");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(json::parse(r->body)["error"], "unauthorized");

  httplib::Client plain("127.0.0.1", server->port());
  EXPECT_FALSE(plain.Get("/healthz")) << "no plain HTTP on the TLS port";

  // The certificate file is passed as the key too, so starting must fail. This skips the fixture's
  // Start, which would record that failure as an error, and so has to set the host itself.
  HttpServer::Options broken{.tls_cert = cert, .tls_key = cert};
  broken.host = "127.0.0.1";
  EXPECT_FALSE(HttpServer::Start(*service_, broken));
}

TEST_F(HttpServerTest, LimitsAndErrorsAreJson) {
  Metrics metrics;
  auto server = Start({.metrics = &metrics, .serve_metrics = true});
  ASSERT_TRUE(server);
  httplib::Client c("127.0.0.1", server->port());
  auto big = c.Post("/v1/events", std::string(300 * 1024, 'x'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(json::parse(big->body)["message"], "请求内容过大");
  auto missing = c.Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json::parse(missing->body)["error"], "not_found");
  auto page = c.Get("/metrics");
  ASSERT_TRUE(page);
  // The refused body never reached the service; this page counts itself afterwards.
  EXPECT_NE(page->body.find("quillmark_request_seconds_count 1\n"), std::string::npos)
      << page->body;
}

// The metrics page: behind its token on a public listener; on a listener of its own,
// nothing but the page.
TEST_F(HttpServerTest, MetricsNeedTheirTokenOrTheirOwnListener) {
  Metrics metrics;
  auto guarded = Start({.metrics = &metrics, .serve_metrics = true, .metrics_token = "s3cret"});
  ASSERT_TRUE(guarded);
  httplib::Client c("127.0.0.1", guarded->port());
  auto r = c.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = c.Get("/metrics", {{"Authorization", "Bearer wrong"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = c.Get("/metrics", {{"Authorization", "Bearer s3cret"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("quillmark_request_seconds_count"), std::string::npos);

  auto own = Start({.metrics = &metrics, .serve_metrics = true, .metrics_only = true});
  ASSERT_TRUE(own);
  httplib::Client m("127.0.0.1", own->port());
  r = m.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = m.Post("/v1/auth/code", R"({"email":"a@example.com"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404) << "the service is not on the metrics listener";

  auto plain = Start({.metrics = &metrics});
  ASSERT_TRUE(plain);
  httplib::Client p("127.0.0.1", plain->port());
  r = p.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404) << "not served unless asked for";
}

// Behind a proxy every request comes from the proxy: the rate limit must count the
// address the proxy saw, and only the one it added; from a peer that is no trusted proxy
// the header is only what the client claims.
TEST_F(HttpServerTest, TheProxysAddressIsTheClients) {
  struct Case {
    const char* name;
    std::vector<std::string> trusted;
    std::string domain;
    int limited;  // of 25 code requests
  };
  const std::vector<Case> cases = {
      {"no proxy: the header is ignored", {}, "@example.com", 5},
      // Two users behind the proxy each have their own quota.
      {"a trusted proxy", {"127.0.0.1"}, "@proxied.example", 0},
      {"a trusted proxy's network", {"127.0.0.0/8"}, "@network.example", 0},
      // Anyone could send the header: from a peer that is no trusted proxy it is a claim.
      {"a spoofed header from an untrusted peer", {"10.0.0.9"}, "@spoofed.example", 5},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    service_ = std::make_unique<Service>(*db_, Service::Options{});  // fresh quotas
    HttpServer::Options o;
    for (const auto& t : tc.trusted) o.trusted_proxies.push_back(*ParseCidr(t));
    auto server = Start(o);
    ASSERT_TRUE(server);
    httplib::Client c("127.0.0.1", server->port());
    int limited = 0;
    for (int i = 0; i < 25; ++i) {
      // A client claiming another address each time; the proxy adds the real one.
      httplib::Headers h = {{"X-Forwarded-For",
                             "10.0.0." + std::to_string(i) + (i % 2 ? ", 192.0.2.1" : ", 198.51.100.1")}};
      auto r = c.Post("/v1/auth/code", h, json{{"email", "u" + std::to_string(i) + tc.domain}}.dump(),
                      "application/json");
      ASSERT_TRUE(r);
      limited += r->status == 429;
    }
    EXPECT_EQ(limited, tc.limited);
  }
}

// The limiter keyed on what clients send stays as small as its bound, whatever they send.
TEST(RateLimiterTest, IsBoundedAndForgetsTheLeastRecentlyUsed) {
  RateLimiter limiter(2, 60'000, 100);
  EXPECT_EQ(limiter.Take("kept", 0), 0);
  EXPECT_EQ(limiter.Take("kept", 0), 0);
  EXPECT_EQ(limiter.Take("kept", 1'000), 59'000);
  for (int i = 0; i < 30'000; ++i) {
    (void)limiter.Take("spoofed-" + std::to_string(i) + std::string(1000, 'x'), 2'000);
    if (i % 50 == 0) (void)limiter.Take("kept", 2'000);  // recently used: stays
  }
  EXPECT_EQ(limiter.size(), 100u);
  EXPECT_GT(limiter.Take("kept", 3'000), 0) << "still limited: it was not forgotten";
  // Keys are cut: long variants of one prefix are one key.
  EXPECT_EQ(limiter.Take(std::string(64, 'k') + "a", 0), 0);
  EXPECT_EQ(limiter.Take(std::string(64, 'k') + "b", 0), 0);
  EXPECT_GT(limiter.Take(std::string(64, 'k') + "c", 0), 0);
  EXPECT_EQ(limiter.Take("kept", 62'000), 0) << "a new window";
}

TEST(NetTest, NetworksAndLoopback) {
  EXPECT_EQ(ClientNetwork("192.0.2.77"), "192.0.2.0/24");
  EXPECT_EQ(ClientNetwork("::ffff:192.0.2.77"), "192.0.2.0/24");
  EXPECT_EQ(ClientNetwork("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(ClientNetwork(std::string(500, 'z')).size(), 64u);
  const std::vector<Cidr> blocks = {*ParseCidr("10.1.0.0/16"), *ParseCidr("2001:db8::/32")};
  EXPECT_TRUE(InAny("10.1.200.3", blocks));
  EXPECT_TRUE(InAny("::ffff:10.1.0.1", blocks));
  EXPECT_FALSE(InAny("10.2.0.1", blocks));
  EXPECT_TRUE(InAny("2001:db8:ffff::1", blocks));
  EXPECT_FALSE(InAny("not an address", blocks));
  for (auto [host, loopback] : std::initializer_list<std::pair<const char*, bool>>{
           {"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true}, {"[::1]", true},
           {"localhost", true}, {"127.lan.example", false}, {"10.0.0.1", false},
           {"0.0.0.0", false}}) {
    EXPECT_EQ(IsLoopbackHost(host), loopback) << host;
  }
}

}  // namespace
}  // namespace quillmark::server
