/*
 * Turns the JSON an agent's hook delivers into one common Hook, and writes such a Hook back as
 * JSON. DecodeHook reads the snake_case keys first, then lets two agents fill the gaps from
 * camelCase keys, and last picks the prompt and the reply from several possible fields. EncodeHook
 * writes the Hook alone, without those texts or the origin. The remaining functions are
 * independent of each other: they clean text for display, derive event ids and project names, and
 * recognise one kind of internal prompt. Nothing here keeps state between calls.
 */
#include "events/hook.h"

#include <array>
#include <utility>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/json_decode.h"
#include "common/json_encode.h"
#include "common/utf8.h"

namespace quillmark::events {

namespace {

// Covers both control ranges and DEL: U+0000 to U+001F and U+007F to U+009F. Newline and tab are
// among them, so a caller that keeps those must test for them first.
bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// The order of the list is the order of preference. The result is a copy, and empty when all
// values are.
std::string FirstNonEmpty(std::initializer_list<const std::string*> values) {
  for (const auto* v : values) {
    if (!v->empty()) return *v;
  }
  return {};
}

// Stops at the first field that fails, so the ones before it may already be filled. Callers drop
// the whole hook on an error.
Status ReadStrings(const nlohmann::json& obj,
                   std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  for (auto [key, out] : fields) {
    if (auto s = ReadString(obj, key, *out); !s) return s;
  }
  return Ok();
}

// Used for the agents that go through DecodeAliases. A name missing here passes through unchanged.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kSnakeNames = {{
    {"session_start", "SessionStart"},
    {"session_end", "SessionEnd"},
    {"user_prompt_submit", "UserPromptSubmit"},
    {"assistant_progress", "AssistantProgress"},
    {"stop", "Stop"},
    {"stop_failure", "StopFailure"},
    {"stop_cancelled", "StopCancelled"},
    {"notification", "Notification"},
    {"permission_request", "PermissionRequest"},
    {"post_tool_use_failure", "PostToolUseFailure"},
}};

// Second choice to the snake_case keys: h must already hold what those gave, because a value is
// taken over just where the field is still empty.
Status DecodeAliases(const nlohmann::json& obj, Hook& h) {
  // The aliases go into a separate Hook first, so that reading them cannot overwrite a field that
  // is already set.
  Hook a;
  std::string prompt_id, turn_id;
  bool stop_active = false;
  if (auto s = ReadStrings(obj, {{"hookEventName", &a.name},
                                 {"sessionId", &a.session_id},
                                 {"workspaceRoot", &a.cwd},
                                 {"promptId", &prompt_id},
                                 {"turnId", &turn_id},
                                 {"notificationType", &a.notification_type},
                                 {"subagentType", &a.subagent_type},
                                 {"requestId", &a.request_id},
                                 {"toolName", &a.tool_name}});
      !s) {
    return s;
  }
  if (auto s = ReadBool(obj, "stopHookActive", stop_active); !s) return s;
  // promptId wins over turnId when both are present, and either one yields to a snake_case
  // turn_id.
  a.turn_id = prompt_id.empty() ? turn_id : prompt_id;
  for (auto [field, alias] : {std::pair{&h.name, &a.name},
                              {&h.session_id, &a.session_id},
                              {&h.cwd, &a.cwd},
                              {&h.turn_id, &a.turn_id},
                              {&h.notification_type, &a.notification_type},
                              {&h.subagent_type, &a.subagent_type},
                              {&h.request_id, &a.request_id},
                              {&h.tool_name, &a.tool_name}}) {
    if (field->empty()) *field = *alias;
  }
  // A bool has no empty state to test, so the two spellings are joined: true in either one is
  // enough.
  h.stop_hook_active = h.stop_hook_active || stop_active;
  // Runs after the merge, so it covers a name from either key. "stop_failure" becomes
  // "StopFailure", while "Stop" matches no entry and stays.
  for (auto [snake, canonical] : kSnakeNames) {
    if (h.name == snake) {
      h.name = canonical;
      break;
    }
  }
  return Ok();
}

}  // namespace

// A field of the wrong kind fails the whole hook instead of giving a partial one. Unknown keys are
// not looked at and so do no harm.
Result<DecodedHook> DecodeHook(std::string_view agent, std::string_view payload) {
  auto doc = ParseJSON(payload);
  if (!doc) return Fail("invalid character in hook payload");
  DecodedHook d;
  if (doc->is_null()) return d;  // decodes to nothing, like an empty object
  if (!doc->is_object()) return Fail("json: cannot unmarshal hook payload: not an object");
  const auto& obj = *doc;
  Hook& h = d.hook;
  if (auto s = ReadStrings(obj, {{"hook_event_name", &h.name},
                                 {"session_id", &h.session_id},
                                 {"cwd", &h.cwd},
                                 {"turn_id", &h.turn_id},
                                 {"notification_type", &h.notification_type},
                                 {"subagent_type", &h.subagent_type},
                                 {"reason", &h.reason},
                                 {"request_id", &h.request_id},
                                 {"tool_name", &h.tool_name},
                                 {"transcript_path", &h.transcript_path}});
      !s) {
    return std::unexpected(s.error());
  }
  if (auto s = ReadBool(obj, "stop_hook_active", h.stop_hook_active); !s) {
    return std::unexpected(s.error());
  }
  // An absent or null origin leaves the edition empty; any other value that is not an object is an
  // error.
  if (const auto* origin = FindMember(obj, "_quillmark_origin"); origin && !origin->is_null()) {
    if (!origin->is_object()) return Fail("json: cannot unmarshal _quillmark_origin: not an object");
    if (auto s = ReadString(*origin, "edition", d.origin_edition); !s) return std::unexpected(s.error());
  }
  // For other agents the camelCase names of these fields are ignored. userPrompt and
  // lastAssistantMessage below are read for every agent.
  if (agent == "grok" || agent == "zcode") {
    if (auto s = DecodeAliases(obj, h); !s) return std::unexpected(s.error());
  }
  std::string prompt, user_prompt, user_prompt_camel, last, last_camel, output;
  if (auto s = ReadStrings(obj, {{"prompt", &prompt},
                                 {"user_prompt", &user_prompt},
                                 {"userPrompt", &user_prompt_camel},
                                 {"last_assistant_message", &last},
                                 {"lastAssistantMessage", &last_camel},
                                 {"output", &output}});
      !s) {
    return std::unexpected(s.error());
  }
  // With an empty prompt and a user_prompt of "run", the result is "run". An empty string counts
  // as absent, so it does not hide a later candidate.
  d.prompt = FirstNonEmpty({&prompt, &user_prompt, &user_prompt_camel});
  d.message = FirstNonEmpty({&last, &last_camel, &output});
  return d;
}

// The first five strings and the flag are written even when empty or false, the last five just
// when set. The keys keep a fixed order, so equal hooks give equal text.
std::string EncodeHook(const Hook& h) {
  std::string out = "{";
  auto field = [&](std::string_view key, const std::string& value, bool omit_empty) {
    if (omit_empty && value.empty()) return;
    // Anything beyond the opening brace means that a field came before. Keys go in unescaped and
    // must be plain literals; values are escaped.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    AppendJSONString(out, value);
  };
  field("hook_event_name", h.name, false);
  field("session_id", h.session_id, false);
  field("cwd", h.cwd, false);
  field("turn_id", h.turn_id, false);
  field("notification_type", h.notification_type, false);
  // The leading comma needs no test, because hook_event_name is written above even when it is
  // empty.
  out += h.stop_hook_active ? ",\"stop_hook_active\":true" : ",\"stop_hook_active\":false";
  field("subagent_type", h.subagent_type, true);
  field("reason", h.reason, true);
  field("request_id", h.request_id, true);
  field("tool_name", h.tool_name, true);
  field("transcript_path", h.transcript_path, true);
  out += '}';
  return out;
}

// Gives one line of text. The limit counts code points, not bytes, and surrounding space is
// trimmed first so that it does not use up the limit.
std::string Clean(std::string_view text, size_t limit) {
  std::string spaced;
  spaced.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto d = DecodeRune(text, i);
    // Size 1 marks a byte that is not valid UTF-8. A real U+FFFD in the text is three bytes long
    // and is copied by the last branch.
    if (d.rune == kReplacementChar && d.size == 1) {
      AppendRune(spaced, kReplacementChar);
    } else if (IsControl(d.rune)) {
      spaced += ' ';
    } else {
      spaced.append(text.substr(i, d.size));
    }
    i += d.size;
  }
  std::string_view trimmed = TrimSpace(spaced);
  size_t end = 0;
  // Moves end by whole code points, so a character is not cut in half: with limit 2, "héy" stops
  // after 1 + 2 = 3 bytes.
  for (size_t n = 0; n < limit && end < trimmed.size(); ++n) end += DecodeRune(trimmed, end).size;
  return std::string(trimmed.substr(0, end));
}

// Like Clean, but keeps the line structure: "a\r\nb" becomes "a\nb" here and "a", two spaces, "b"
// there. The tests for carriage return, newline and tab must stay ahead of IsControl, which would
// turn them into spaces.
std::string CleanContent(std::string_view text, size_t limit) {
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto d = DecodeRune(text, i);
    if (d.rune == kReplacementChar && d.size == 1) {
      AppendRune(kept, kReplacementChar);
    } else if (d.rune == '\r') {
      // dropped
    } else if (d.rune == '\n' || d.rune == '\t') {
      kept += static_cast<char>(d.rune);
    } else if (IsControl(d.rune)) {
      kept += ' ';
    } else {
      kept.append(text.substr(i, d.size));
    }
    i += d.size;
  }
  return TruncateRunes(TrimSpace(kept), limit);
}

// The same four values give the same id in any process. The id holds the first 16 bytes of the
// hash as 32 hex digits, 36 characters with the prefix.
std::string StableEventID(std::string_view agent, std::string_view session, std::string_view turn,
                          std::string_view type) {
  std::string key;
  key.reserve(agent.size() + session.size() + turn.size() + type.size() + 3);
  key.append(agent).append(":").append(session).append(":").append(turn).append(":").append(type);
  auto digest = Sha256(key);
  return "evt_" + HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

// All three phrases must occur, in the same letter case. A user's prompt that quotes one or two of
// them is still treated as a user's prompt.
bool IsCodexInternalSuggestionPrompt(std::string_view prompt) {
  std::string_view p = TrimSpace(prompt);
  for (std::string_view phrase :
       {"Generate 0 to 3 hyperpersonalized suggestions for what this user can do with Codex",
        "Optimize for relief: choose suggestions",
        "The best suggestions feel like Codex read the user's mind"}) {
    if (p.find(phrase) == std::string_view::npos) return false;
  }
  return true;
}

// Takes the last part of a path in either slash style: "C:\src\shop\" and "/src/shop" both give
// "shop". An empty path or a bare "/" gives an empty name.
std::string ProjectName(std::string_view cwd) {
  std::string path(cwd);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace quillmark::events
