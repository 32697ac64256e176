// The entry executable as agents run it: a real process, a private home, and a
// loopback peer that records what arrives.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "protocol/runtime_file.h"
#include "relay/spool.h"
#include "testing/raw_http.h"
#include "testing/test_env.h"

namespace quillmark {
namespace {

using namespace std::chrono_literals;

const std::string kSecret = std::string(32, 'a') + std::string(32, '7');

// Accepts connections, records each request and answers with a fixed status.
class FakeEndpoint {
 public:
  // Port 0 lets the kernel choose a free port, so tests running side by side do not collide. The
  // thread starts in the body, when mu_ and requests_ already exist although they are declared
  // after thread_. It serves one connection at a time until Accept fails.
  explicit FakeEndpoint(int status) : status_(status) {
    auto l = platform::ListenLoopback(0);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    port_ = *platform::LocalPort(listener_);
    thread_ = std::thread([this] {
      for (;;) {
        auto c = platform::Accept(listener_);
        if (!c) return;
        auto req = testing::ReadRequest(*c, 5s);
        {
          // Recorded before the answer goes out: once a relay has its status and exits, requests()
          // already holds what it sent.
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        const std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                                   " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)platform::SendAll(*c, answer, {}, std::chrono::steady_clock::now() + 1s);
      }
    });
  }
  ~FakeEndpoint() {
    // Shutdown has to come first: the thread leaves its loop only when Accept fails, so join alone
    // would wait for ever.
    listener_.Shutdown();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<testing::ReceivedRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  int status_;
  platform::Socket listener_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<testing::ReceivedRequest> requests_;
};

struct Home {
  testing::TempDir dir;
  std::string run = dir / ".quillmark/run";
  Home() { EXPECT_TRUE(platform::MakeDirs(run, 0700)); }
  void Runtime(const std::string& text) { testing::WriteAll(run + "/runtime.json", text); }
  void PointAt(int port) { Runtime(protocol::EncodeEndpoint({port, kSecret})); }
};

// What the relay needs of the environment to find its home. On Windows that is the
// profile folder, and SystemRoot, without which Winsock does not start.
std::vector<std::string> RelayEnv(const std::string& home) {
#ifdef _WIN32
  return {"USERPROFILE=" + home, "SystemRoot=" + platform::Getenv("SystemRoot").value_or("")};
#else
  return {"HOME=" + home, "PATH=/usr/bin:/bin"};
#endif
}

platform::ProcessResult RunRelay(const Home& home, std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), QUILLMARK_EXE);
  platform::ProcessSpec spec;
  spec.argv = args;
  spec.env = RelayEnv(home.dir.path());
  spec.stdin_data = input;
  spec.timeout = 20s;  // a hang is a failure, not a wait
  auto r = platform::RunProcess(spec);
  EXPECT_TRUE(r) << r.error().message();
  return *r;
}

// The relay exits with 0 whatever Forward reports, so this alone cannot tell a delivered hook from
// a lost one; tests that care also ask the peer what arrived.
void ExpectSilentSuccess(const platform::ProcessResult& r, const std::string& what) {
  EXPECT_FALSE(r.timed_out) << what;
  EXPECT_EQ(r.exit_code, 0) << what;
  EXPECT_EQ(r.out, "") << what;
  EXPECT_EQ(r.err, "") << what;
}

TEST(Relay, DeliversThePayloadByteForByte) {
  FakeEndpoint peer(204);
  Home home;
  home.PointAt(peer.port());
  // Multi-byte text, markup characters, a JSON escape and trailing white space would show a relay
  // that re-encoded or trimmed the payload; the padding takes it past 4096 bytes.
  std::string payload = "{\"hook_event_name\":\"Stop\",\"text\":\"你好 <&> \\u2028\"}\n";
  payload += std::string(4096, ' ');
  ExpectSilentSuccess(RunRelay(home, {"quillmark-hook-claude"}, payload), "prefix form");
  ExpectSilentSuccess(RunRelay(home, {"hook", "--agent", "codex"}, "{}"), "hook --agent form");

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& head = reqs[0].head;
  EXPECT_EQ(head.rfind("POST /hook?agent=claude HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nAuthorization: Bearer " + kSecret + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(reqs[0].body, payload);
  EXPECT_EQ(reqs[1].head.rfind("POST /hook?agent=codex HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(reqs[1].body, "{}");
}

// Each hook gets its own identity, and a hook the instance could not take keeps the one
// it was posted with: its replay from the spool is known as the same hook.
TEST(Relay, GivesEachHookOneIdentityThatItsSpooledCopyKeeps) {
  auto id_of = [](const std::string& head) {
    const std::string name = "\r\nX-Quillmark-Hook: ";
    const auto at = head.find(name);
    if (at == std::string::npos) return std::string();
    const auto from = at + name.size();
    return head.substr(from, head.find("\r\n", from) - from);
  };
  FakeEndpoint taking(204);
  Home home;
  home.PointAt(taking.port());
  ExpectSilentSuccess(RunRelay(home, {"quillmark-hook-claude"}, "{}"), "first");
  ExpectSilentSuccess(RunRelay(home, {"quillmark-hook-claude"}, "{}"), "second");
  auto reqs = taking.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(relay::ValidHookID(id_of(reqs[0].head))) << reqs[0].head;
  EXPECT_NE(id_of(reqs[0].head), id_of(reqs[1].head));

  FakeEndpoint full(503);
  Home spooling;
  spooling.PointAt(full.port());
  ExpectSilentSuccess(RunRelay(spooling, {"quillmark-hook-claude"}, R"({"n":1})"), "refused");
  ASSERT_EQ(full.requests().size(), 1u);
  std::vector<std::string> spooled;
  ASSERT_TRUE(relay::TakeSpool(spooling.run,
                               relay::HookTaker([&](const std::string&, const std::string& payload,
                                                    const std::string& hook_id) {
                                 EXPECT_EQ(payload, R"({"n":1})");
                                 spooled.push_back(hook_id);
                                 return true;
                               })));
  EXPECT_EQ(spooled, std::vector<std::string>{id_of(full.requests()[0].head)});
}

TEST(Relay, FailsSilentlyAndNeverReachesTheEndpointWhenItMustNot) {
  // runtime.json is valid and the peer is up in every case, so an empty request list has to come
  // from the relay's own refusal. Of the hook forms, one has the wrong second word and the rest
  // the wrong argc: 5 with "extra", 3 without the agent, 2 for hook alone.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"capitalised agent", {"quillmark-hook-Claude"}, "{}"},
      {"unknown agent", {"quillmark-hook-cursor"}, "{}"},
      {"empty agent", {"quillmark-hook-"}, "{}"},
      {"payload one byte too large", {"quillmark-hook-claude"}, std::string(262145, 'x')},
      {"hook alone", {"hook"}, "{}"},
      {"hook with another word", {"hook", "--name", "claude"}, "{}"},
      {"hook with one word too many", {"hook", "--agent", "claude", "extra"}, "{}"},
      {"hook with too few", {"hook", "--agent"}, "{}"},
  };
  FakeEndpoint peer(204);
  Home home;
  home.PointAt(peer.port());
  for (const auto& c : cases) ExpectSilentSuccess(RunRelay(home, c.args, c.input), c.name);
  EXPECT_TRUE(peer.requests().empty());

  // 262144 is kMaxPayload, and one byte more was refused above. The delivery also shows that the
  // peer could be reached, without which the empty list would prove nothing.
  ExpectSilentSuccess(RunRelay(home, {"quillmark-hook-claude"}, std::string(262144, 'x')), "exactly the limit");
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(Relay, FailsSilentlyWhenTheInstanceCannotBeReached) {
  Home none;  // no runtime.json at all
  ExpectSilentSuccess(RunRelay(none, {"quillmark-hook-claude"}, "{}"), "no runtime.json");

  Home malformed;
  malformed.Runtime("{\"port\":");
  ExpectSilentSuccess(RunRelay(malformed, {"quillmark-hook-claude"}, "{}"), "malformed runtime.json");

  Home stale;
  {
    auto l = platform::ListenLoopback(0);
    ASSERT_TRUE(l);
    stale.PointAt(*platform::LocalPort(*l));
  }  // nobody listens there any more
  ExpectSilentSuccess(RunRelay(stale, {"quillmark-hook-claude"}, "{}"), "stale runtime.json");

  FakeEndpoint refusing(401);
  Home rejected;
  rejected.PointAt(refusing.port());
  ExpectSilentSuccess(RunRelay(rejected, {"quillmark-hook-claude"}, "{}"), "rejected hook");

  // Accepted by the kernel, never answered: the relay gives up on its own.
  auto silent = platform::ListenLoopback(0);
  ASSERT_TRUE(silent);
  Home hanging;
  hanging.PointAt(*platform::LocalPort(*silent));
  ExpectSilentSuccess(RunRelay(hanging, {"quillmark-hook-claude"}, "{}"), "endpoint that never answers");

  // A home that is a file: the runtime directory cannot be made, even by root.
  testing::TempDir tmp;
  testing::WriteAll(tmp / "file", "");
  platform::ProcessSpec spec;
  spec.argv = {QUILLMARK_EXE, "quillmark-hook-claude"};
  spec.env = RelayEnv(tmp / "file");
  spec.timeout = 20s;
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r);
  ExpectSilentSuccess(*r, "home that cannot be created");
}

#ifndef _WIN32  // an ELF check; the Windows build checks the PE imports instead
// Agents start this executable on every hook: it must not load the desktop, keyring,
// network or TLS libraries, nor anything but libc.
TEST(Relay, ExecutableNeedsNothingButLibc) {
  if (QUILLMARK_SANITIZE) GTEST_SKIP() << "sanitizer builds link their runtimes dynamically";
  auto r = platform::RunProcess({.argv = {"readelf", "-d", QUILLMARK_EXE}, .timeout = 20s});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->err;
  std::string needed;
  size_t pos = 0;
  while ((pos = r->out.find("(NEEDED)", pos)) != std::string::npos) {
    auto open = r->out.find('[', pos), close = r->out.find(']', pos);
    const std::string lib = r->out.substr(open + 1, close - open - 1);
    pos = close;
    if (lib != "libc.so.6" && lib != "ld-linux-x86-64.so.2") needed += lib + " ";
  }
  EXPECT_EQ(needed, "") << "libraries the relay must not load";
}
#endif

}  // namespace
}  // namespace quillmark
