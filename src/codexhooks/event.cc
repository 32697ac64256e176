/*
 * Turns a hook payload into a notification message in three steps: the payload is decoded to a
 * JSON object, its known string members are copied into a Payload, and the event name selects type
 * and text. Both ParseMessage overloads differ only in their input and share Classify. An error at
 * any step is returned as it is, and no partial message comes out.
 */
#include "codexhooks/event.h"

#include <array>
#include <string>
#include <utility>

#include "common/hook_payload.h"
#include "common/json_decode.h"
#include "common/utf8.h"

namespace quillmark::codexhooks {

namespace {

// Members read from a Codex payload; "stop_hook_active" may be any JSON value and is
// not needed for the message, so it is not read at all.
struct Payload {
  std::string hook_event_name;
  std::string session_id;
  std::string cwd;
  std::string model;
  std::string permission_mode;
  std::string turn_id;
  std::string tool_name;
  std::string last_assistant_message;
};

Status Decode(const nlohmann::json& obj, Payload& p) {
  const std::array<std::pair<std::string_view, std::string*>, 8> fields = {{
      {"hook_event_name", &p.hook_event_name},
      {"session_id", &p.session_id},
      {"cwd", &p.cwd},
      {"model", &p.model},
      {"permission_mode", &p.permission_mode},
      {"turn_id", &p.turn_id},
      {"tool_name", &p.tool_name},
      {"last_assistant_message", &p.last_assistant_message},
  }};
  // The first member that fails to read ends the decoding, so a wrong type in a member the message
  // never uses, such as model, still rejects the payload.
  for (auto [key, out] : fields) {
    if (auto s = ReadString(obj, key, *out); !s) return s;
  }
  return Ok();
}

notify::Message Make(const Payload& p, std::string_view type, std::string_view event,
                     std::string body) {
  return notify::MakeMessage(notify::kSourceCodex, notify::kCodexName, type, event, p.session_id,
                             p.cwd, std::move(body));
}

Result<notify::Message> Classify(const Result<nlohmann::json>& obj) {
  if (!obj) return std::unexpected(obj.error());
  Payload p;
  if (auto s = Decode(*obj, p); !s) return std::unexpected(s.error());

  const std::string& name = p.hook_event_name;
  if (name == "Stop") {
    // Trimming comes before the length limit, so blanks do not use up the 200 and a text of blanks
    // only falls through to the default body.
    std::string body = notify::ShortenText(TrimSpace(p.last_assistant_message), 200);
    if (body.empty()) body = "任务已完成，请查看结果";
    return Make(p, notify::kTypeRunCompleted, notify::kRunCompleted, std::move(body));
  }
  if (name == "SessionStart") {
    return Make(p, notify::kTypeSessionStart, notify::kSessionStart, "新的 Agent 会话已开始");
  }
  if (name == "PermissionRequest") return Make(p, notify::kTypePermissionObserved, "", "");
  // A payload without an event name ends here as well, with nothing after the colon.
  return Fail("unsupported hook event: " + name);
}

}  // namespace

Result<notify::Message> ParseMessage(std::istream& in) { return Classify(DecodeHookRecord(in)); }

Result<notify::Message> ParseMessage(std::string_view payload) {
  return Classify(DecodeHookRecord(payload));
}

}  // namespace quillmark::codexhooks
