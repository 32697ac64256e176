/*
 * Turns one Claude Code hook record into a notification message. Both entry points decode their
 * input to JSON and hand the result to Classify, which copies the members it needs into a Payload
 * and picks the message by event name. Notifications are judged by their type first and by their
 * wording only if the type is not a known one. Decoding errors pass through unchanged, and events
 * with nothing to report become errors too.
 */
#include "claudehooks/event.h"

#include <array>
#include <string>
#include <utility>

#include "common/hook_payload.h"
#include "common/json_decode.h"
#include "common/utf8.h"

namespace quillmark::claudehooks {

namespace {

// Borrows tool_response from the decoded JSON, so it must not outlive that object. Strings missing
// from the record stay empty.
struct Payload {
  std::string hook_event_name;
  std::string session_id;
  std::string cwd;
  std::string message;
  std::string tool_name;
  std::string notification_type;
  const nlohmann::json* tool_response = nullptr;  // any JSON value
};

// Stops at the first member of the wrong type, even one the event at hand would not use.
// tool_response is taken as it is, so an unexpected shape there does not reject the hook.
Status Decode(const nlohmann::json& obj, Payload& p) {
  const std::array<std::pair<std::string_view, std::string*>, 6> fields = {{
      {"hook_event_name", &p.hook_event_name},
      {"session_id", &p.session_id},
      {"cwd", &p.cwd},
      {"message", &p.message},
      {"tool_name", &p.tool_name},
      {"notification_type", &p.notification_type},
  }};
  for (auto [key, out] : fields) {
    if (auto s = ReadString(obj, key, *out); !s) return s;
  }
  p.tool_response = FindMember(obj, "tool_response");
  return Ok();
}

// Lower-cases the letters that can take part in the ASCII phrases below. Besides ASCII
// that is U+0130, whose simple lower case is "i".
std::string LowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == '\xC4' && i + 1 < s.size() && s[i + 1] == '\xB0') {
      out += 'i';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// The two waiting phrases count anywhere in the message, but "needs input" only at its start.
bool IsInputRequiredNotification(std::string_view message) {
  std::string m = LowerForMatch(TrimSpace(message));
  return m.find("waiting for your input") != std::string::npos ||
         m.find("waiting for input") != std::string::npos || m.starts_with("needs input");
}

std::string ExtractInputHint(std::string_view message) {
  std::string_view trimmed = TrimSpace(message);
  std::string lower = LowerForMatch(trimmed);
  // Only the first prefix comes without a colon: "Claude is waiting for your input now" gives
  // "now". "Build is waiting for input from you" starts with none of them and is kept whole, up to
  // the length limit.
  for (std::string_view prefix : {"claude is waiting for your input", "waiting for your input: ",
                                  "waiting for input: ", "needs input: "}) {
    if (lower.starts_with(prefix)) {
      // Cut by the prefix's length in bytes, as in the message itself.
      return std::string(TrimSpace(trimmed.substr(std::min(prefix.size(), trimmed.size()))));
    }
  }
  return notify::ShortenText(trimmed, 100);
}

// Two fallbacks: one text when there is no object to read, another when the object holds no usable
// error. An empty or non-string "error" gives way to "message".
std::string ExtractErrorMessage(const nlohmann::json* tool_response) {
  if (tool_response == nullptr || !tool_response->is_object()) return "未知错误";
  for (const char* key : {"error", "message"}) {
    auto it = tool_response->find(key);
    if (it != tool_response->end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (!text.empty()) return notify::ShortenText(text, 200);
    }
  }
  return "操作失败";
}

notify::Message Make(const Payload& p, std::string_view type, std::string_view event,
                     std::string body) {
  return notify::MakeMessage(notify::kSourceClaudeCode, notify::kClaudeCodeName, type, event,
                             p.session_id, p.cwd, std::move(body));
}

// Payload points into obj, which the callers keep alive until this returns.
Result<notify::Message> Classify(const Result<nlohmann::json>& obj) {
  if (!obj) return std::unexpected(obj.error());
  Payload p;
  if (auto s = Decode(*obj, p); !s) return std::unexpected(s.error());

  const std::string& name = p.hook_event_name;
  if (name == "Stop") {
    return Make(p, notify::kTypeRunCompleted, notify::kRunCompleted, "任务已完成，请查看结果");
  }
  if (name == "StopFailure" || name == "PostToolUseFailure") {
    return Make(p, notify::kTypeRunFailed, notify::kRunFailed,
                "工具: " + p.tool_name + "\n错误: " + ExtractErrorMessage(p.tool_response));
  }
  if (name == "SessionStart") {
    return Make(p, notify::kTypeSessionStart, notify::kSessionStart, "新的 Agent 会话已开始");
  }
  if (name == "PermissionRequest") {
    return Make(p, notify::kTypePermissionRequired, notify::kPermissionRequired,
                "工具: " + p.tool_name + "\n操作需要您的授权许可");
  }
  if (name == "Notification") {
    const std::string& type = p.notification_type;
    // A known type decides alone, whatever the message says, and leaves title and body empty.
    if (type == "permission_prompt") return Make(p, notify::kTypePermissionRequired, "", "");
    if (type == "idle_prompt" || type == "elicitation_dialog") {
      return Make(p, notify::kTypeInputRequired, "", "");
    }
    if (IsInputRequiredNotification(p.message)) {
      return Make(p, notify::kTypeInputRequired, notify::kInputRequired,
                  "提示: " + ExtractInputHint(p.message));
    }
    return Fail("unsupported notification message: " + p.message);
  }
  return Fail("unsupported hook event: " + name);
}

}  // namespace

Result<notify::Message> ParseMessage(std::istream& in) { return Classify(DecodeHookRecord(in)); }

Result<notify::Message> ParseMessage(std::string_view payload) {
  return Classify(DecodeHookRecord(payload));
}

}  // namespace quillmark::claudehooks
