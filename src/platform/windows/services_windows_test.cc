// The Credential Manager, WinHTTP, the environment and BCrypt, as the instance uses them.
#include <windows.h>

#include <wincred.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "platform/credentials.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/net.h"
#include "platform/windows/wide.h"
#include "testing/raw_http.h"
#include "testing/test_env.h"

namespace quillmark::platform {
namespace {

using namespace std::chrono_literals;

// Works on the real store of the user running the tests, so it deletes the entry first, in case an
// earlier run left one, and again at the end.
TEST(CredentialManager, GenericCredentialNamedServiceColonAccount) {
  auto store = SystemCredentialStore();
  const std::string account = "https://api.example|dev-1|a@example.com";
  ASSERT_TRUE(store->Delete("Quillmark", account));
  EXPECT_EQ(store->Read("Quillmark", account).value(), std::nullopt);

  // Exactly kMaxSecretBytes must be accepted and returned whole; one byte more is refused.
  const std::string secret(kMaxSecretBytes, 's');
  ASSERT_TRUE(store->Write("Quillmark", account, secret));
  EXPECT_EQ(store->Read("Quillmark", account).value(), secret);
  EXPECT_FALSE(store->Write("Quillmark", account, secret + "s")) << "over the limit";
  // The same account under another service finds nothing, so the service is part of the key.
  EXPECT_EQ(store->Read("Other", account).value(), std::nullopt);

  // What another program sees in the Credential Manager.
  PCREDENTIALW cred = nullptr;
  // Reads past the store's own interface, which pins the target name "Quillmark:" plus account,
  // the user name and the persistence that other programs rely on.
  ASSERT_TRUE(CredReadW(Wide("Quillmark:" + account).c_str(), CRED_TYPE_GENERIC, 0, &cred));
  EXPECT_EQ(Narrow(cred->UserName), account);
  EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  // CredReadW allocates one block that UserName points into, so it is freed only after the checks.
  CredFree(cred);

  // Writing over an existing entry replaces it, and a shorter secret leaves nothing of the longer
  // one behind. The non-ASCII character must survive too.
  ASSERT_TRUE(store->Write("Quillmark", account, "{\"access\":\"新\"}"));
  EXPECT_EQ(store->Read("Quillmark", account).value(), "{\"access\":\"新\"}");
  ASSERT_TRUE(store->Delete("Quillmark", account));
  ASSERT_TRUE(store->Delete("Quillmark", account)) << "a missing entry is a success";
  EXPECT_EQ(store->Read("Quillmark", account).value(), std::nullopt);
}

// A loopback server answering each connection with the given bytes (or with nothing).
class RawServer {
 public:
  // Port 0 lets the system pick a free port, and LocalPort reads back which. The thread starts
  // last because it uses the listener at once; it serves one connection at a time.
  explicit RawServer(std::string answer, bool silent = false) : answer_(std::move(answer)) {
    listener_ = std::move(*ListenLoopback(0));
    port_ = *LocalPort(listener_);
    thread_ = std::thread([this, silent] {
      for (;;) {
        auto c = Accept(listener_);
        // Accept fails once the destructor shuts the listener down, and that is how the thread
        // ends.
        if (!c) return;
        // Stored before the answer is sent and without a lock, so a test should look at it only
        // after its request has returned.
        last_ = testing::ReadRequest(*c, 5s);
        if (silent) {
          // Holds the connection open without a byte for 1.5 s, longer than the time limit or
          // cancel delay the tests use, and then drops it.
          std::this_thread::sleep_for(1500ms);
          continue;
        }
        (void)SendAll(*c, answer_, {}, std::chrono::steady_clock::now() + 5s);
      }
    });
  }
  ~RawServer() {
    // Shutdown must come before the join, or the thread would stay blocked in Accept and the join
    // would never return.
    listener_.Shutdown();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  testing::ReceivedRequest last_;

 private:
  std::string answer_;
  Socket listener_;
  int port_ = 0;
  std::thread thread_;
};

// The limit of 4 cuts the ten-byte body to "0123" without an error, while content_length still
// gives the 10 the server announced. The request line shows that the query string is passed on.
TEST(WinHttpClient, SendsTheRequestCapsTheBodyAndNeverFollowsARedirect) {
  RawServer ok("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
  auto client = NewHttpClient({.timeout = 5s});
  auto r =
      client->Do({.method = "POST",
                  .url = ok.url("/v1/events?x=1"),
                  .headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}},
                  .body = "{\"a\":1}"},
                 4);
  ASSERT_TRUE(r) << r.error().error.message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123") << "read only up to the limit";
  EXPECT_EQ(r->content_length, 10u);
  EXPECT_TRUE(ok.last_.head.starts_with("POST /v1/events?x=1 HTTP/1.1\r\n")) << ok.last_.head;
  EXPECT_NE(ok.last_.head.find("Authorization: Bearer t\r\n"), std::string::npos);
  EXPECT_EQ(ok.last_.body, "{\"a\":1}");

  // The redirect points to another address, so getting the 302 itself back shows that the client
  // left the decision to its caller.
  RawServer moved(
      "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n");
  auto redirect = client->Do({.method = "GET", .url = moved.url("/download")}, 1024);
  ASSERT_TRUE(redirect) << redirect.error().error.message();
  EXPECT_EQ(redirect->status, 302);
}

TEST(WinHttpClient, ATimeOutAndAClosedPortAreTransportErrors) {
  RawServer silent("", true);
  auto client = NewHttpClient({.timeout = 5s});
  // The request's own 500 ms is shorter than both the client's 5 s and the server's 1.5 s of
  // silence.
  auto r = client->Do({.method = "GET", .url = silent.url("/"), .timeout = 500ms}, 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::kTransport);

  // Binding and then releasing a port yields a number that was free a moment ago, so the
  // connection is expected to be refused.
  uint16_t port;
  {
    auto l = ListenLoopback(0);
    port = *LocalPort(*l);
  }
  auto closed =
      client->Do({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/"}, 10);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, HttpError::Kind::kTransport);
}

// A stopping process must not wait for the exchange's own time limit.
TEST(WinHttpClient, CancelEndsAnExchangeInFlightAndEveryLaterOne) {
  RawServer silent("", true);
  auto client = NewHttpClient({.timeout = 60s});
  // Filled in by the other thread and read only after the join, so it needs no lock.
  std::optional<Expected<HttpResponse, HttpError>> result;
  std::thread call([&] { result = client->Do({.method = "GET", .url = silent.url("/")}, 1024); });
  // Gives the request time to get under way, yet stays well below the server's 1.5 s, so the
  // cancel and not a dropped connection ends it.
  std::this_thread::sleep_for(300ms);
  client->Cancel();
  call.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().error.message(), "cancelled") << "ended by its time limit instead";
  // Cancelling is permanent for the client: a request begun afterwards fails as well.
  auto later = client->Do({.method = "GET", .url = silent.url("/")}, 1024);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, HttpError::Kind::kTransport);
}

TEST(WindowsEnv, ProfileRoamingFolderUserAndInstallRecord) {
  testing::TempDir tmp;
  // HomeDir and ConfigDir are expected to follow these two variables, so the test sets them to
  // known paths under its temporary folder.
  testing::ScopedEnv profile("USERPROFILE", tmp.path());
  testing::ScopedEnv roaming("APPDATA", tmp / "AppData\\Roaming");
  EXPECT_EQ(HomeDir().value(), tmp.path());
  EXPECT_EQ(ConfigDir().value(), tmp / "AppData\\Roaming");
  // "S-1-" is how the text form of a Windows security identifier begins, so the id is not the
  // login name.
  EXPECT_TRUE(UserID().starts_with("S-1-")) << UserID();
  EXPECT_EQ(std::string(kOSName), "windows");
  EXPECT_FALSE(HostName().empty());
  EXPECT_TRUE(ExecutablePath().value().ends_with("platform_tests.exe"));

  // The characters lie outside ASCII, so both the single lookup and the full listing must convert
  // from wide strings without loss.
  testing::ScopedEnv wide("QM_WIDE", "中文 ✓");
  EXPECT_EQ(Getenv("QM_WIDE").value_or(""), "中文 ✓");
  bool listed = false;
  for (const auto& e : Environment()) listed |= e == "QM_WIDE=中文 ✓";
  EXPECT_TRUE(listed);

  // The result is ignored because the value may well be absent. With no record, InstallDirectory
  // succeeds with an empty string.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Quillmark", L"InstallDir");
  EXPECT_EQ(InstallDirectory().value(), "") << "no record";
  const std::wstring dir = L"C:\\Users\\me\\AppData\\Local\\Programs\\Quillmark";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Quillmark", L"InstallDir", REG_SZ,
                            dir.c_str(), static_cast<DWORD>((dir.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  EXPECT_EQ(InstallDirectory().value(), Narrow(dir));
  RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Quillmark", L"InstallDir");
}

// Two equal 32-byte draws are practically impossible, so a match would mean the generator is not
// random. Asking for zero bytes is a success with an empty string.
TEST(WindowsCrypto, RandomBytesDiffer) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");
}

}  // namespace
}  // namespace quillmark::platform
