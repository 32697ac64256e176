// The client with the system keyring. scripts/test runs these inside
// scripts/keyring-session, which sets QUILLMARK_KEYRING_TESTS=1 and makes them mandatory;
// by hand, outside such a session, they are skipped so as not to touch your own keyring.
#include <gtest/gtest.h>

#include "delivery/client.h"
#include "delivery/fake_service.h"
#include "platform/env.h"
#include "platform/process.h"
#include "testing/test_env.h"

namespace quillmark::delivery {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEmail = "keyring@example.com";

TEST(ClientKeyring, SessionLivesInTheSystemKeyringAcrossClients) {
  if (!platform::Getenv("QUILLMARK_KEYRING_TESTS")) {
    GTEST_SKIP() << "no private keyring session: run through scripts/keyring-session (as "
                    "scripts/test does); skipped so as not to touch your own keyring";
  }
  FakeService svc;
  const std::string device = "keyring" + std::to_string(Now().time_since_epoch().count());
  auto c = Client::New(svc.url(), device, true);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE((*c)->LoggedIn());
  ASSERT_TRUE((*c)->SendCode(kEmail));
  auto v = (*c)->Verify(kEmail, svc.CodeFor(kEmail), {"linux", device, "host", "0.1.5.5"});
  ASSERT_TRUE(v) << v.error().message();

  // A new client (as after a restart) finds the session in the keyring.
  auto again = Client::New(svc.url(), device, true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE((*again)->LoggedIn());
  EXPECT_TRUE((*again)->Request("GET", "/v1/me", std::nullopt));
  // Another device identity is another entry.
  EXPECT_FALSE((*Client::New(svc.url(), device + "x", true))->LoggedIn());

  auto stored = platform::SystemCredentialStore()->Read(kCredentialService, (*c)->account());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, EncodeTokens(v->tokens));

  ASSERT_TRUE((*again)->Logout());
  EXPECT_FALSE((*Client::New(svc.url(), device, true))->LoggedIn());
}

// No keyring on the bus: New fails with the store's error and never falls back to a file.
// Run in a fresh process of this binary, since libsecret keeps its first connection.
TEST(ClientKeyring, NoKeyringMeansNoClient) {
#ifdef _WIN32
  GTEST_SKIP() << "the Credential Manager has no bus to be missing from";
#endif
  if (platform::Getenv("QUILLMARK_KEYRING_PROBE")) {
    FakeService svc;
    auto c = Client::New(svc.url(), "probe", true);
    ASSERT_FALSE(c);
    std::printf("new: %s\n", c.error().message().c_str());
    return;
  }
  testing::TempDir tmp;
  const std::vector<std::string> env = testing::EnvironmentWithoutKeyring(tmp.path());
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  auto r =
      platform::RunProcess({.argv = {*exe, "--gtest_filter=ClientKeyring.NoKeyringMeansNoClient"},
                            .env = env,
                            .timeout = 60s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("new: 无法访问系统凭据存储：secret service lookup: "), std::string::npos)
      << r->out;
}

}  // namespace
}  // namespace quillmark::delivery
