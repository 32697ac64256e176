/*
 * Feeds complete JSON payloads to the string overload of ParseMessage and compares the resulting
 * message or the exact error text. Payload builds the common members, and each case adds only what
 * its event needs. Tables hold the accepted and the rejected payloads, and a final loop covers
 * members of the wrong type.
 */
#include "codexhooks/event.h"

#include <gtest/gtest.h>

namespace quillmark::codexhooks {
namespace {

// The members Codex 0.177 sends with every hook.
std::string Payload(const std::string& event, const std::string& extra = "") {
  // extra is raw JSON, one or more members without a leading comma. It goes after the common
  // members, so it can repeat one of their keys.
  std::string p =
      R"({"session_id":"019a","transcript_path":"/home/u/.codex/sessions/2026/01/02/rollout-2026-01-02T10-00-00-019a.jsonl",)"
      R"("cwd":"/home/u/proj","hook_event_name":")" +
      event + R"(","model":"gpt-5","permission_mode":"default")";
  if (!extra.empty()) p += "," + extra;
  return p + "}";
}

// Works on whole strings, so a character of several bytes is never split.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The length limit counts characters, not bytes: 200 times "回" is 600 bytes and stays whole, while
// 250 become 197 plus three dots, again 200. The \n in the first case is a JSON escape inside a
// raw string, so the parser sees a real line feed, which is trimmed with the leading blanks.
TEST(CodexParseMessage, ClassifiesEachEvent) {
  struct Case {
    std::string payload, type, title, body;
  } cases[] = {
      {Payload(
           "Stop",
           R"("turn_id":"t1","stop_hook_active":false,"last_assistant_message":"  All tests pass.\n")"),
       "run_completed", "Codex 运行完成", "All tests pass."},
      {Payload("Stop", R"("turn_id":"t1","last_assistant_message":" ")"), "run_completed",
       "Codex 运行完成", "任务已完成，请查看结果"},
      {Payload("Stop", R"("last_assistant_message":null)"), "run_completed", "Codex 运行完成",
       "任务已完成，请查看结果"},
      {Payload("Stop", R"("last_assistant_message":")" + Repeat("回", 250) + "\""), "run_completed",
       "Codex 运行完成", Repeat("回", 197) + "..."},
      {Payload("Stop", R"("last_assistant_message":")" + Repeat("回", 200) + "\""), "run_completed",
       "Codex 运行完成", Repeat("回", 200)},
      // stop_hook_active is accepted whatever its type.
      {Payload("Stop", R"("stop_hook_active":"yes")"), "run_completed", "Codex 运行完成",
       "任务已完成，请查看结果"},
      {Payload("Stop", R"("stop_hook_active":{"x":[1]})"), "run_completed", "Codex 运行完成",
       "任务已完成，请查看结果"},
      {Payload("SessionStart", R"("source":"startup")"), "session_start", "Codex 会话开始",
       "新的 Agent 会话已开始"},
      {Payload("PermissionRequest",
               R"("turn_id":"t1","tool_name":"shell","tool_input":{"command":["ls"]})"),
       "permission_observed", "", ""},
  };
  // Source, session and directory are the same for all cases because Payload fixes them.
  for (const auto& c : cases) {
    auto m = ParseMessage(c.payload);
    ASSERT_TRUE(m) << c.payload << ": " << m.error().message();
    EXPECT_EQ(m->type, c.type) << c.payload;
    EXPECT_EQ(m->title, c.title) << c.payload;
    EXPECT_EQ(m->body, c.body) << c.payload;
    EXPECT_EQ(m->source, "codex");
    EXPECT_EQ(m->session_id, "019a");
    EXPECT_EQ(m->cwd, "/home/u/proj");
  }
}

TEST(CodexParseMessage, Errors) {
  struct Case {
    std::string payload, error;
  } cases[] = {
      {Payload("UserPromptSubmit", R"("turn_id":"t1","prompt":"fix it")"),
       "unsupported hook event: UserPromptSubmit"},
      {Payload("SessionEnd", R"("reason":"exit")"), "unsupported hook event: SessionEnd"},
      {Payload("Notification"), "unsupported hook event: Notification"},
      {"", "empty hook payload"},
      {"  ", "empty hook payload"},
      {Payload("Stop").substr(0, 60), "hook payload 超过 16 MiB 上限,已丢弃"},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(c.payload);
    ASSERT_FALSE(m) << c.payload;
    EXPECT_EQ(m.error().message(), c.error) << c.payload;
  }
  for (const char* key :
       {"model", "permission_mode", "turn_id", "tool_name", "last_assistant_message", "cwd"}) {
    // model, permission_mode and cwd now occur twice, first as a string and then as 1; the
    // expected failure depends on the later value being the one that counts. The other keys occur
    // once.
    std::string bad = Payload("Stop", "\"" + std::string(key) + "\":1");
    EXPECT_FALSE(ParseMessage(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmark::codexhooks
