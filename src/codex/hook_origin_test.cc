/*
 * Runs the built program as a hook relay under a shell copied to the name codex, collects what
 * reaches a local endpoint server, and compares the stamped origin with what Discover reports for
 * the same executable and home. A second run without that parent must arrive unstamped. The server
 * has to listen before either relay starts, and the bodies are compared in the order of the two
 * runs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "codex/discovery.h"
#include "endpoint/server.h"
#include "platform/process.h"
#include "relay/endpoint_file.h"
#include "testing/test_env.h"

namespace quillmark::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole path: a relay started by an executable named codex stamps the payload with
// the identifier discovery gives that executable.
TEST(HookOrigin, RelayStartedByCodexCarriesItsRuntime) {
  testing::TempDir t;
  const std::string codex = t / "bin/codex";
  fs::create_directories(t / "bin");
  // A real shell under this name gives the relay a parent process whose executable is called
  // codex.
  fs::copy_file("/bin/sh", codex);
  fs::permissions(codex, fs::perms::owner_all);

  auto dir = relay::Directory();
  ASSERT_TRUE(dir) << dir.error().message();
  std::mutex mu;
  std::vector<std::string> bodies;
  auto server =
      endpoint::Server::Listen(*dir, [&](const std::string& agent, const std::string& body) {
        std::lock_guard lock(mu);
        bodies.push_back(agent + " " + body);
        return Ok();
      });
  ASSERT_TRUE(server) << server.error().message();

  const std::string payload = R"({"session_id":"s1","hook_event_name":"Stop"})";
  platform::ProcessSpec spec;
  spec.env = {"HOME=" + std::string(std::getenv("HOME")), "CODEX_HOME=" + (t / "codex-home"),
              "PATH=/usr/bin:/bin"};
  spec.stdin_data = payload;
  spec.timeout = 20s;
  // "; exit" keeps the shell from replacing itself with the relay.
  spec.argv = {codex, "-c", "\"$0\" quillmark-hook-codex; exit $?", QUILLMARK_EXE};
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  spec.argv = {QUILLMARK_EXE, "quillmark-hook-codex"};  // no Codex above it
  r = platform::RunProcess(spec);
  ASSERT_TRUE(r) << r.error().message();
  (*server)->Close();

  // Discovery must see the same CODEX_HOME the relay was given, since the identifier depends on
  // it.
  testing::ScopedEnv path("PATH", t / "bin"), home("CODEX_HOME", t / "codex-home");
  auto runtimes = Discover();
  ASSERT_EQ(runtimes.size(), 1u);
  const relay::Origin want{runtimes[0].id, "cli", fs::canonical(codex).string(), t / "codex-home"};

  std::lock_guard lock(mu);
  ASSERT_EQ(bodies.size(), 2u);
  // The payload was sent with session_id first; it arrives re-encoded, with hook_event_name before
  // it.
  EXPECT_EQ(bodies[0], "codex {" + std::string("\"") + std::string(relay::kOriginMember) +
                           "\":" + relay::EncodeOrigin(want) +
                           R"(,"hook_event_name":"Stop","session_id":"s1"})");
  EXPECT_EQ(bodies[1], R"(codex {"hook_event_name":"Stop","session_id":"s1"})");
}

}  // namespace
}  // namespace quillmark::codex
