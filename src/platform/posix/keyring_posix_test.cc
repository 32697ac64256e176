// The Secret Service store against a real keyring daemon. scripts/test runs these inside
// scripts/keyring-session (a private D-Bus session with its own unlocked GNOME Keyring),
// which sets QUILLMARK_KEYRING_TESTS=1 and so makes them mandatory. Run by hand outside
// such a session they are skipped: they must never touch the developer's own keyring.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/credentials.h"
#include "platform/env.h"
#include "platform/process.h"
#include "testing/test_env.h"

namespace quillmark::platform {
namespace {

using namespace std::chrono_literals;

// GTEST_SKIP returns from the function it is expanded in, so this has to stand directly in a test
// body, ahead of the first use of the store. Inside a helper it would leave the helper and let the
// test go on.
#define REQUIRE_PRIVATE_KEYRING()                                                          \
  if (!Getenv("QUILLMARK_KEYRING_TESTS")) {                                                \
    GTEST_SKIP() << "no private keyring session: run through scripts/keyring-session (as " \
                    "scripts/test does); skipped so as not to touch your own keyring";     \
  }

constexpr const char* kService = "Quillmark";

// The clock count makes the account differ from run to run, so entries left by an aborted run do
// not disturb the "no entry yet" check.
std::string Unique(const std::string& name) {
  return name + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(SecretService, WritesReadsReplacesAndDeletesEntries) {
  REQUIRE_PRIVATE_KEYRING();
  auto store = SystemCredentialStore();
  const std::string a = Unique("https://api.example/0123");
  const std::string b = Unique("https://other.example/0123");

  // Two layers are checked here: the outer result says whether the call worked, the inner optional
  // whether there is an entry.
  auto got = store->Read(kService, a);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got) << "no entry yet";

  const std::string secret = R"({"access_token":"a","refresh_token":"r","expires_at":1})";
  ASSERT_TRUE(store->Write(kService, a, secret));
  ASSERT_TRUE(store->Write(kService, b, "other"));
  got = store->Read(kService, a);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, secret);

  // The leading zero byte would make a C string of this empty, and \xff is not valid UTF-8. sizeof
  // counts the literal's closing zero, so one is taken off while the inner zero stays.
  static constexpr char kBytes[] = "\0binary\xff\n令牌";
  const std::string bytes(kBytes, sizeof kBytes - 1);
  ASSERT_TRUE(store->Write(kService, a, bytes));
  got = store->Read(kService, a);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, bytes) << "replaced, byte for byte";
  EXPECT_EQ(**store->Read(kService, b), "other") << "accounts are separate entries";
  EXPECT_FALSE(*store->Read("Other service", a)) << "and so are services";

  ASSERT_TRUE(store->Delete(kService, a));
  EXPECT_FALSE(*store->Read(kService, a));
  // The second delete takes the path where libsecret returns FALSE without setting an error.
  EXPECT_TRUE(store->Delete(kService, a)) << "deleting a missing entry succeeds";
  EXPECT_EQ(**store->Read(kService, b), "other");
  ASSERT_TRUE(store->Delete(kService, b));
}

TEST(SecretService, EntryIsLabelledAndFoundByItsAttributes) {
  REQUIRE_PRIVATE_KEYRING();
  auto store = SystemCredentialStore();
  // The slashes and the colon in the account check that it reaches the label and the attribute
  // unchanged.
  const std::string account = Unique("https://api.example/") + "/dev";
  ASSERT_TRUE(store->Write(kService, account, "s3cret"));
  // What another Secret Service client sees.
  auto r = RunProcess(
      {.argv = {"secret-tool", "search", "--all", "service", kService, "account", account},
       .timeout = 20s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  // Write joins service and account with a colon to form this label.
  EXPECT_NE(r->out.find("label = Quillmark:" + account + "\n"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("schema = Quillmark\n"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("secret = s3cret\n"), std::string::npos) << r->out;
  ASSERT_TRUE(store->Delete(kService, account));
}

TEST(SecretService, RefusesSecretsOverTheLimit) {
  REQUIRE_PRIVATE_KEYRING();
  auto store = SystemCredentialStore();
  const std::string account = Unique("limit");
  // Exactly kMaxSecretBytes is accepted and one byte more is refused. The different fill letters
  // let the read below show that the refused write left the first value in place.
  ASSERT_TRUE(store->Write(kService, account, std::string(kMaxSecretBytes, 'x')));
  EXPECT_FALSE(store->Write(kService, account, std::string(kMaxSecretBytes + 1, 'y')));
  EXPECT_EQ(**store->Read(kService, account), std::string(kMaxSecretBytes, 'x'));
  ASSERT_TRUE(store->Delete(kService, account));
}

// Without a reachable keyring every call fails; nothing falls back to a file. Checked in
// a fresh process of this test binary, since libsecret keeps its first connection.
TEST(SecretService, FailsWhenNoKeyringAnswers) {
  // This test plays two parts. The outer run starts the same binary with a filter for this very
  // test; the inner run, told apart by the variable, does the checks and returns early so that it
  // does not start yet another process.
  if (Getenv("QUILLMARK_KEYRING_PROBE")) {
    auto store = SystemCredentialStore();
    auto got = store->Read(kService, "probe");
    EXPECT_FALSE(got);
    // The outer run searches the captured output for this line, which shows that the failure came
    // from the lookup itself.
    if (!got) std::printf("read error: %s\n", got.error().message().c_str());
    EXPECT_FALSE(store->Write(kService, "probe", "secret"));
    EXPECT_FALSE(store->Delete(kService, "probe"));
    return;
  }
  testing::TempDir tmp;
  // This environment has to carry QUILLMARK_KEYRING_PROBE, or the inner run would not take the
  // branch above.
  const std::vector<std::string> env = testing::EnvironmentWithoutKeyring(tmp.path());
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  auto r = RunProcess({.argv = {*exe, "--gtest_filter=SecretService.FailsWhenNoKeyringAnswers"},
                       .env = env,
                       .timeout = 60s});
  ASSERT_TRUE(r) << r.error().message();
  // A failed EXPECT in the inner run shows up here as a non-zero exit code.
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("read error: secret service lookup: "), std::string::npos) << r->out;
  // A filter that matches no test can also exit with 0, so the count of passed tests is checked
  // too.
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace quillmark::platform
