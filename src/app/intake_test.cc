// The pure decisions of the intake and the transcript fallback.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "platform/fs.h"
#include "testing/test_env.h"

namespace quillmark::app {
namespace {

namespace fs = std::filesystem;

// Each row gives the stored address, the built-in one and the wanted result, and each call passes
// the same host and port as third argument. A stored address on that host and port gives way to
// the built-in one under http and https alike. A bare https host is kept with its slash, while the
// same host with a path falls back. Two empty inputs give an empty result.
TEST(ResolveAPIURL, PrefersAUsableStoredAddress) {
  const std::string built_in = "https://api.quillmark.example";
  struct Case {
    std::string stored, built_in, want;
  } cases[] = {
      {"", built_in, built_in},
      {"http://203.0.113.7:8080", built_in, built_in},
      {"https://203.0.113.7:8080/", built_in, built_in},
      {"https://mine.example/", built_in, "https://mine.example/"},
      {"https://mine.example/v1", built_in, built_in},
      {"http://remote.example", built_in, built_in},
      // A service on this computer is usable over plain HTTP.
      {"http://127.0.0.1:9000", built_in, "http://127.0.0.1:9000"},
      {"http://127.0.0.1:9000", "", "http://127.0.0.1:9000"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveAPIURL(c.stored, c.built_in, "203.0.113.7:8080"), c.want) << c.stored;
  }
}

// The codex rows carry no transcript_path and still wait, which holds only because that agent's
// transcript is found by session; claude and droid need a path that is not blank. A path of the
// wrong type, such as 7, fails the read and so never delays.
TEST(ShouldDelayTranscriptFallback, OnlyStopsWithoutTheReply) {
  struct Case {
    std::string agent, payload;
    bool want;
  } cases[] = {
      {"codex", R"({"hook_event_name":"Stop","last_assistant_message":"  "})", true},
      {"codex", R"({"hook_event_name":"StopFailure"})", true},
      {"codex", R"({"hook_event_name":"Stop","last_assistant_message":"done"})", false},
      {"claude", R"({"hook_event_name":"Stop","transcript_path":"/t/s.jsonl"})", true},
      {"claude", R"({"hook_event_name":"Stop","transcript_path":"   "})", false},
      {"claude", R"({"hook_event_name":"Notification","transcript_path":"/t/s.jsonl"})", false},
      {"claude", R"({"hook_event_name":"Stop","transcript_path":7})", false},
      // Droid's Stop never carries the reply, only where its transcript is.
      {"droid",
       R"({"session_id":"3df0","transcript_path":"/h/.factory/sessions/-w-p/3df0.jsonl","cwd":"/w/p",)"
       R"("permission_mode":"auto-low","hook_event_name":"Stop","message_id":"02c2",)"
       R"("stop_hook_active":false,"tool_execution_count":0,"elapsed_time":0})",
       true},
      {"droid", R"({"hook_event_name":"Stop"})", false},
      {"opencode", R"({"hook_event_name":"Stop"})", false},
      {"codex", "not json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldDelayTranscriptFallback(c.agent, c.payload), c.want) << c.agent << c.payload;
  }
}

TEST(WithTranscriptPath, SetsThePathAndSortsMembers) {
  auto out = WithTranscriptPath(R"({"z":1.50,"transcript_path":"","a":{"k": "x&y"},"z":2})", "/t/<s>.jsonl");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, R"({"a":{"k":"x\u0026y"},"transcript_path":"/t/\u003cs\u003e.jsonl","z":2})");
  EXPECT_FALSE(WithTranscriptPath("[1]", "/p"));
  EXPECT_FALSE(WithTranscriptPath("null", "/p"));
}

// The session is given in upper case and the files carry it in lower case, one with the extension
// .JSONL, so matching must ignore case in both.
TEST(NewestSessionRollout, FindsTheSessionsTranscript) {
  testing::TempDir home;
  testing::ScopedEnv codex_home("CODEX_HOME", home / "env");
  const std::string session = "0199a1b2-AAAA";
  auto put = [&](const std::string& root, const std::string& name) {
    // Named as the search names what it finds, in the system's own separators.
    std::string dir = home.path();
    for (const char* part : {root.c_str(), "sessions", "2026", "01", "02"}) {
      dir = platform::JoinPath(dir, part);
    }
    fs::create_directories(dir);
    const std::string file = platform::JoinPath(dir, name);
    testing::WriteAll(file, "{}\n");
    return file;
  };
  const std::string exact = put("configured", "rollout-2026-01-02T03-04-05-0199a1b2-aaaa.jsonl");
  const std::string partial = put("env", "rollout-0199a1b2-aaaa-copy.JSONL");
  put("env", "rollout-unrelated.jsonl");
  // Both times are set from this one, so the outcome does not hang on how fast the files were
  // written.
  const auto t = fs::last_write_time(exact);

  fs::last_write_time(partial, t + std::chrono::seconds(10));
  EXPECT_EQ(NewestSessionRollout({home / "configured"}, session), partial) << "a later file wins";
  fs::last_write_time(partial, t);
  EXPECT_EQ(NewestSessionRollout({home / "configured"}, session), exact)
      << "on equal times the exact match met first stays";
  {
    // The times are still equal, but the roots have changed places: the partial match is now met
    // first and must yield, so exactness counts before order.
    testing::ScopedEnv swapped("CODEX_HOME", home / "configured");
    EXPECT_EQ(NewestSessionRollout({home / "env"}, session), exact)
        << "an exact match replaces a partial one met before it";
  }
  EXPECT_EQ(NewestSessionRollout({}, "missing"), "");
  // The rollouts are still on disk here: an empty session must find none rather than match them
  // all.
  EXPECT_EQ(NewestSessionRollout({}, ""), "");
}

}  // namespace
}  // namespace quillmark::app
