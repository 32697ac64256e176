// The relay executable, as an agent starts it on Windows, posting to a real endpoint.
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/server.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "relay/endpoint_file.h"
#include "testing/test_env.h"

namespace quillmark::endpoint {
namespace {

using namespace std::chrono_literals;

TEST(WindowsRelay, PostsEachPayloadByteForByteSilentlyAndExitsZero) {
  testing::TempDir home;
  testing::ScopedEnv profile("USERPROFILE", home.path());
  auto dir = relay::Directory();
  ASSERT_TRUE(dir) << dir.error().message();
  ASSERT_TRUE(dir->starts_with(home.path())) << *dir;

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  auto server =
      Server::Listen(*dir, [&](const std::string& agent, const std::string& body) -> Status {
        std::lock_guard lock(mu);
        got.emplace_back(agent, body);
        return Ok();
      });
  ASSERT_TRUE(server) << server.error().message();

  const std::vector<std::string> env = {
      "USERPROFILE=" + home.path(), "SystemRoot=" + platform::Getenv("SystemRoot").value_or("")};
  auto relay = [&](const std::string& word, const std::string& input) {
    auto r = platform::RunProcess(
        {.argv = {QUILLMARK_EXE, word}, .env = env, .stdin_data = input, .timeout = 30s});
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->timed_out) << word;
    EXPECT_EQ(r->exit_code, 0) << word;
    EXPECT_EQ(r->out + r->err, "") << word << ": a hook prints nothing";
  };
  // Line ends and a Ctrl+Z arrive as they were sent: no text-mode translation.
  const std::string payload =
      "{\"hook_event_name\":\"Stop\",\"text\":\"a\\r\\nb 你好\"}\r\n\x1a" + std::string(4096, ' ');
  relay("quillmark-hook-claude", payload);
  relay("quillmark-hook-droid", "{}");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "claude");
    EXPECT_EQ(got[0].second, payload);
    EXPECT_EQ(got[1].first, "droid");
  }

  // No instance any more: still silent and 0, so the agent's hook never fails.
  (*server)->Close();
  relay("quillmark-hook-claude", "{}");
}

}  // namespace
}  // namespace quillmark::endpoint
