#include "server/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/schema.h"
#include "server/smtp_sink.h"
#include "testing/test_env.h"

namespace quillmark::server {
namespace {

using nlohmann::json;

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenSqlite(dir_ / "db", 2);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(Migrate(*db_));
    service_ = std::make_unique<Service>(*db_, Service::Options{});
  }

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

// Behind a proxy every request comes from the proxy: the rate limit must count the
// address the proxy saw, and only the one it added; from a peer that is no trusted proxy
// the header is only what the client claims.
TEST_F(HttpServerTest, TheProxysAddressIsTheClients) {
  for (bool behind_proxy : {false, true}) {
    SCOPED_TRACE(behind_proxy);
    HttpServer::Options o;
    if (behind_proxy) o.trusted_proxies = {*ParseCidr("127.0.0.1")};
    auto server = Start(o);
    ASSERT_TRUE(server);
    httplib::Client c("127.0.0.1", server->port());
    int limited = 0;
    for (int i = 0; i < 25; ++i) {
      // A client claiming another address each time; the proxy adds the real one.
      httplib::Headers h = {{"X-Forwarded-For",
                             "10.0.0." + std::to_string(i) + (i % 2 ? ", 192.0.2.1" : ", 198.51.100.1")}};
      auto r = c.Post("/v1/auth/code", h,
                      json{{"email", "u" + std::to_string(i) + (behind_proxy ? "@proxied.example"
                                                                              : "@example.com")}}
                          .dump(),
                      "application/json");
      ASSERT_TRUE(r);
      limited += r->status == 429;
    }
    // Two proxied addresses share the 25 requests; without the proxy they are one.
    EXPECT_EQ(limited, behind_proxy ? 0 : 5);
  }
}

}  // namespace
}  // namespace quillmark::server
