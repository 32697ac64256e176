/*
 * Runs JSON payloads through ParseMessage and compares the resulting notification or error text. A
 * helper wraps each event in the common members, so a case spells out just what differs. Tables
 * cover accepted and rejected records, and separate tests deal with shortening by code points and
 * reading from a stream.
 */
#include "claudehooks/event.h"

#include <sstream>

#include <gtest/gtest.h>

namespace quillmark::claudehooks {
namespace {

// The members Claude Code 2.1 sends with every hook.
std::string Payload(const std::string& event, const std::string& extra = "") {
  std::string p =
      R"({"session_id":"0b5c","transcript_path":"/home/u/.claude/projects/p/0b5c.jsonl",)"
      R"("cwd":"/home/u/proj","permission_mode":"default","hook_event_name":")" +
      event + "\"";
  if (!extra.empty()) p += "," + extra;
  return p + "}";
}

// The failure cases walk through the fallbacks for the error text: a string "error" wins over
// "message", a number or an empty string is passed over, and a response that is no object counts
// as unknown. For length, 200 characters pass untouched, while 201 become 197 plus three dots,
// again 200.
TEST(ClaudeParseMessage, ClassifiesEachEvent) {
  struct Case {
    std::string payload, type, title, body;
  } cases[] = {
      {Payload("Stop", R"("stop_hook_active":false,"last_assistant_message":"done")"),
       "run_completed", "Claude Code 运行完成", "任务已完成，请查看结果"},
      {Payload("SessionStart", R"("source":"startup","model":"claude-opus-4")"), "session_start",
       "Claude Code 会话开始", "新的 Agent 会话已开始"},
      {Payload("PermissionRequest", R"("tool_name":"Bash","tool_input":{"command":"rm -rf x"})"),
       "permission_required", "Claude Code 等待授权", "工具: Bash\n操作需要您的授权许可"},
      // StopFailure carries its error at the top level, which the message does not read.
      {Payload("StopFailure", R"("error":"rate_limit","last_assistant_message":"API Error")"),
       "run_failed", "Claude Code 运行失败", "工具: \n错误: 未知错误"},
      {Payload("PostToolUseFailure",
               R"("tool_name":"Edit","tool_response":{"error":"file not found","message":"x"})"),
       "run_failed", "Claude Code 运行失败", "工具: Edit\n错误: file not found"},
      {Payload("PostToolUseFailure",
               R"("tool_name":"Edit","tool_response":{"error":7,"message":""})"),
       "run_failed", "Claude Code 运行失败", "工具: Edit\n错误: 操作失败"},
      {Payload("PostToolUseFailure", R"("tool_name":"Edit","tool_response":{"message":"bad"})"),
       "run_failed", "Claude Code 运行失败", "工具: Edit\n错误: bad"},
      {Payload("PostToolUseFailure", R"("tool_name":"Edit","tool_response":"plain text")"),
       "run_failed", "Claude Code 运行失败", "工具: Edit\n错误: 未知错误"},
      {Payload("PostToolUseFailure", R"("tool_name":"Edit","tool_response":null)"), "run_failed",
       "Claude Code 运行失败", "工具: Edit\n错误: 未知错误"},
      {Payload("PostToolUseFailure",
               R"("tool_name":"Edit","tool_response":{"error":")" + std::string(201, 'e') + "\"}"),
       "run_failed", "Claude Code 运行失败", "工具: Edit\n错误: " + std::string(197, 'e') + "..."},
      {Payload("PostToolUseFailure",
               R"("tool_name":"Edit","tool_response":{"error":")" + std::string(200, 'e') + "\"}"),
       "run_failed", "Claude Code 运行失败", "工具: Edit\n错误: " + std::string(200, 'e')},
      {Payload(
           "Notification",
           R"("message":"Claude needs your permission to use Bash","notification_type":"permission_prompt")"),
       "permission_required", "", ""},
      {Payload("Notification",
               R"("message":"Claude is waiting for your input","notification_type":"idle_prompt")"),
       "input_required", "", ""},
      {Payload("Notification", R"("message":"Pick one","notification_type":"elicitation_dialog")"),
       "input_required", "", ""},
      // Unlisted types fall back to reading the message.
      {Payload("Notification",
               R"("message":"  WAITING FOR INPUT:   pick a branch ","notification_type":"other")"),
       "input_required", "Claude Code 等待输入", "提示: pick a branch"},
      {Payload("Notification", R"("message":"Claude is waiting for your input now")"),
       "input_required", "Claude Code 等待输入", "提示: now"},
      {Payload("Notification", R"("message":"Needs input: which file?")"), "input_required",
       "Claude Code 等待输入", "提示: which file?"},
      {Payload("Notification", R"("message":"Build is waiting for input from you")"),
       "input_required", "Claude Code 等待输入", "提示: Build is waiting for input from you"},
      // U+0130 lower-cases to "i", so this is an input request too.
      {Payload("Notification", R"("message":"WA\u0130TING FOR \u0130NPUT")"), "input_required",
       "Claude Code 等待输入", "提示: WA\u0130TING FOR \u0130NPUT"},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(c.payload);
    // Must stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(m) << c.payload << ": " << m.error().message();
    EXPECT_EQ(m->type, c.type) << c.payload;
    EXPECT_EQ(m->title, c.title) << c.payload;
    EXPECT_EQ(m->body, c.body) << c.payload;
    // The same for every row: the session and directory come from the Payload helper, so these
    // lines check that they are carried over whichever branch was taken.
    EXPECT_EQ(m->source, "claude_code");
    EXPECT_EQ(m->session_id, "0b5c");
    EXPECT_EQ(m->cwd, "/home/u/proj");
  }
}

TEST(ClaudeParseMessage, LongHintsAreShortenedByCodePoints) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // 18 + 102 = 120 code points, and no prefix to cut.
  std::string message = "waiting for input " + repeat("等", 102);
  auto m = ParseMessage(Payload("Notification", R"("message":")" + message + "\""));
  ASSERT_TRUE(m);
  // The limit of 100 includes the dots: 18 ASCII characters, 79 of the repeated one and 3 dots.
  // That character takes three bytes in UTF-8, so a limit counted in bytes would keep far fewer of
  // them.
  EXPECT_EQ(m->body, "提示: waiting for input " + repeat("等", 79) + "...");
}

// Rejected records keep the offending message or event name in the error. JSON null gets through
// decoding as a record without members, so it fails later, with an empty event name.
TEST(ClaudeParseMessage, Errors) {
  struct Case {
    std::string payload, error;
  } cases[] = {
      {Payload("Notification", R"("message":"Claude finished","notification_type":"auth_success")"),
       "unsupported notification message: Claude finished"},
      {Payload("UserPromptSubmit", R"("prompt":"hi")"), "unsupported hook event: UserPromptSubmit"},
      {Payload("stop"), "unsupported hook event: stop"},  // names are case-sensitive
      {"null", "unsupported hook event: "},
      {"", "empty hook payload"},
      {Payload("Stop").substr(0, 40), "hook payload 超过 16 MiB 上限,已丢弃"},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(c.payload);
    ASSERT_FALSE(m) << c.payload;
    EXPECT_EQ(m.error().message(), c.error) << c.payload;
  }
  // Wrong member types fail the decoding; member names match without regard to case.
  for (const char* bad : {R"({"hook_event_name":"Stop","session_id":5})",
                          R"({"hook_event_name":"Stop","Tool_Name":[]})", "[]", "7"}) {
    // The wrongly typed Tool_Name fails although a Stop message never shows the tool, and although
    // its spelling differs from the expected one. An array or a number is refused as a record,
    // unlike null.
    EXPECT_FALSE(ParseMessage(std::string_view(bad))) << bad;
  }
  // The counterpart: differently cased member names are accepted and their values used. The value
  // "Stop" itself must still match exactly.
  auto m = ParseMessage(std::string_view(R"({"HOOK_EVENT_NAME":"Stop","Session_Id":"s"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->session_id, "s");
}

TEST(ClaudeParseMessage, ReadsFromAStream) {
  // The second line is not valid JSON, so the test passes only if parsing ends with the first
  // record.
  std::istringstream in(Payload("Stop") + "\n{not read}");
  auto m = ParseMessage(in);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "run_completed");
}

}  // namespace
}  // namespace quillmark::claudehooks
