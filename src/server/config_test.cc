#include "server/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/test_env.h"

namespace quillmark::server {
namespace {

Result<Config> Load(std::vector<std::string> args) {
  args.insert(args.begin(), "quillmark-server");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return LoadConfig(static_cast<int>(argv.size()), argv.data());
}

TEST(ConfigTest, FlagsAndTheirChecks) {
  testing::TempDir dir;
  testing::ScopedEnv data("XDG_DATA_HOME", dir.path());
  struct Case {
    std::vector<std::string> args;
    std::string error;  // a part of the message; empty: accepted
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {{}, "", [&](const Config& c) {
         EXPECT_EQ(c.host, "127.0.0.1");
         EXPECT_EQ(c.port, 8765);
         EXPECT_EQ(c.data_dir, dir.path() + "/quillmark-server");
         EXPECT_TRUE(c.smtp.empty());
       }},
      {{"--listen=[::1]:9000"}, "", [](const Config& c) {
         EXPECT_EQ(c.host, "::1");
         EXPECT_EQ(c.port, 9000);
       }},
      {{"--listen", "0.0.0.0:443"}, "without TLS", nullptr},
      {{"--listen", "example.org:80"}, "without TLS", nullptr},
      {{"--listen", "0.0.0.0:8080", "--behind-proxy", "--trusted-proxies", "10.0.0.5, 10.1.0.0/16"},
       "", [](const Config& c) {
         EXPECT_TRUE(c.behind_proxy);
         EXPECT_EQ(c.trusted_proxies, (std::vector<std::string>{"10.0.0.5", "10.1.0.0/16"}));
       }},
      // Without a proxy named, anyone could claim to be one off loopback.
      {{"--listen", "0.0.0.0:8080", "--behind-proxy"}, "loopback only", nullptr},
      {{"--behind-proxy"}, "", [](const Config& c) {
         EXPECT_EQ(c.trusted_proxies, (std::vector<std::string>{"127.0.0.0/8", "::1"}));
       }},
      {{"--trusted-proxies", "10.0.0.0/33"}, "trusted_proxies", nullptr},
      {{"--trusted-proxies", "proxy.lan"}, "trusted_proxies", nullptr},
      // A name that merely starts like a loopback address is not one.
      {{"--listen", "127.lan.example:80"}, "without TLS", nullptr},
      {{"--events-per-hour", "0"}, "events_per_hour", nullptr},
      {{"--metrics-listen", "[::1]:9100"}, "", [](const Config& c) {
         EXPECT_EQ(c.metrics_host, "::1");
         EXPECT_EQ(c.metrics_port, 9100);
       }},
      {{"--metrics-listen", "127.0.0.1"}, "metrics_listen", nullptr},
      {{"--mails-per-day", "20", "--events-per-hour", "30", "--min-free-mb", "0"}, "",
       [](const Config& c) {
         EXPECT_EQ(c.mails_per_day, 20);
         EXPECT_EQ(c.events_per_hour, 30);
         EXPECT_EQ(c.min_free_mb, 0);
       }},
      {{"--listen", "0.0.0.0:443", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, "", nullptr},
      {{"--tls-cert", "c.pem"}, "go together", nullptr},
      {{"--listen", "localhost"}, "host:port", nullptr},
      {{"--listen", "127.0.0.1:70000"}, "bad port", nullptr},
      {{"--smtp", "http://relay.example"}, "smtp://", nullptr},
      {{"--smtp", "smtp://me:secret@relay.example:587"}, "QUILLMARK_SERVER_SMTP_PASSWORD",
       nullptr},
      {{"--smtp", "smtps://relay.example:465", "--smtp-user", "me"}, "", [](const Config& c) {
         EXPECT_EQ(c.smtp_user, "me");
       }},
      {{"--threads", "0"}, "threads", nullptr},
      {{"--mail-retry-seconds", "5"}, "", [](const Config& c) {
         EXPECT_EQ(c.mail_retry_seconds, 5);
         EXPECT_EQ(c.mail_lifetime_seconds, 5 * 86400);
         EXPECT_EQ(c.mail_connections, 4);
       }},
      {{"--mail-lifetime-seconds", "600", "--mail-connections", "2", "--mail-claim-seconds", "3",
        "--mail-max-retry-seconds", "2"},
       "", [](const Config& c) {
         EXPECT_EQ(c.mail_max_retry_seconds, 2);
         EXPECT_EQ(c.mail_lifetime_seconds, 600);
         EXPECT_EQ(c.mail_connections, 2);
         EXPECT_EQ(c.mail_claim_seconds, 3);
       }},
      {{"--mail-connections", "0"}, "mail_connections", nullptr},
      {{"--smtp-password-file", "/nonexistent/secret"}, "cannot read", nullptr},
      {{"--nope"}, "unknown flag", nullptr},
      {{"stray"}, "unexpected argument", nullptr},
      {{"--data"}, "needs a value", nullptr},
  };
  for (const auto& c : cases) {
    auto config = Load(c.args);
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    if (c.error.empty()) {
      ASSERT_TRUE(config) << name << ": " << config.error().message();
      if (c.check) c.check(*config);
    } else {
      ASSERT_FALSE(config) << name;
      EXPECT_NE(config.error().message().find(c.error), std::string::npos)
          << name << ": " << config.error().message();
    }
  }
}

TEST(ConfigTest, FlagsOverEnvironmentOverFile) {
  testing::TempDir dir;
  testing::WriteAll(dir / "server.toml",
                    "listen = \"127.0.0.1:7000\"\n"
                    "from = \"File <file@example.com>\"\n"
                    "smtp = \"smtp://file.example:25\"\n"
                    "metrics = true\n"
                    "mail_lifetime_seconds = 3600\n"
                    "smtp_password_file = \"" + dir.path() + "/secret\"\n"
                    "disposable_domains = [\"Spam.Example\", \"junk.example\"]\n");
  testing::WriteAll(dir / "secret", "from-the-file\n");
  testing::ScopedEnv config("QUILLMARK_SERVER_CONFIG", dir / "server.toml");
  testing::ScopedEnv from("QUILLMARK_SERVER_FROM", "Env <env@example.com>");
  testing::ScopedEnv smtp("QUILLMARK_SERVER_SMTP", "smtp://env.example:25");
  testing::ScopedEnv password("QUILLMARK_SERVER_SMTP_PASSWORD", "from-the-environment");
  auto c = Load({"--smtp", "smtp://flag.example:25"});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->port, 7000);
  EXPECT_EQ(c->from, "Env <env@example.com>");
  EXPECT_EQ(c->smtp, "smtp://flag.example:25");
  EXPECT_TRUE(c->metrics);
  EXPECT_EQ(c->mail_lifetime_seconds, 3600);
  EXPECT_EQ(c->smtp_password, "from-the-file");
  EXPECT_EQ(c->disposable_domains, (std::vector<std::string>{"spam.example", "junk.example"}));

  testing::WriteAll(dir / "bad.toml", "metrics = \"maybe\"\n");
  testing::ScopedEnv bad("QUILLMARK_SERVER_CONFIG", dir / "bad.toml");
  auto refused = Load({});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("metrics"), std::string::npos);
  testing::WriteAll(dir / "broken.toml", "listen = \n");
  testing::ScopedEnv broken("QUILLMARK_SERVER_CONFIG", dir / "broken.toml");
  EXPECT_FALSE(Load({}));
}

}  // namespace
}  // namespace quillmark::server
