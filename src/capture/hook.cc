/*
 * Turns one agent's raw JSON payload into a DecodedHook. DecodeHook tries simdjson first and
 * starts over with a general JSON tree when that parser cannot take the document; both roads hand
 * each member to the same Assign, which writes into a Members object. Members only collects values
 * during the walk, and its Finish then settles which spelling wins, so it has to run after the
 * last member. Question texts come from a separate parse, made only for hooks that ask something.
 * The remaining functions keep no state: event ids, a prompt check and the display forms of a
 * working directory.
 */
#include "capture/hook.h"

#include <array>
#include <optional>
#include <utility>

#include <simdjson.h>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/json_decode.h"
#include "base/utf8.h"
#include "capture/agent_traits.h"

namespace quillmark::capture {

namespace {

// The order of the list is the order of preference. Pointers are passed because an initializer
// list of strings would copy each candidate.
std::string FirstNonEmpty(std::initializer_list<const std::string*> values) {
  for (const auto* v : values) {
    if (!v->empty()) return *v;
  }
  return {};
}

// Used by Finish, and only for agents with aliases. A name that is not in the left column, such as
// one already written "Stop", passes through unchanged.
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

// Where the members of one payload go. Members are matched by name without regard to
// case and assigned in document order, so of two spellings of one member the later
// wins; the main record, the content members and the aliases are read independently.
struct Members {
  DecodedHook d;
  // Has to be set before the first Lookup: it decides both whether alias names are recognised and
  // whether Finish merges them.
  bool aliases = false;
  // Each spelling has its own slot, so preference and not position decides between them:
  // {"userPrompt":"a","user_prompt":"b"} gives b.
  std::string prompt, user_prompt, user_prompt_camel, last, last_camel, output;
  // Alias values wait here instead of going into d.hook, so that a main member wins wherever it
  // stands in the document.
  Hook alias;
  std::string prompt_id, alias_prompt_id, alias_turn_id;
  bool alias_stop_active = false;

  // Where the value of one member is to be written; null slots are unused. The pointers lead into
  // the Members object, so they must not be used after it is moved or replaced.
  struct Targets {
    // One slot for each of the three name tables in Lookup. The names within a table differ, so a
    // member matches at most once in each and n cannot pass 3.
    std::string* text[3] = {nullptr, nullptr, nullptr};
    bool* flag[2] = {nullptr, nullptr};
    bool origin = false;
  };

  // lower: the member name in lower case.
  Targets Lookup(std::string_view lower) {
    Targets t;
    int n = 0;
    Hook& h = d.hook;
    const std::pair<std::string_view, std::string*> main[] = {
        {"hook_event_name", &h.name}, {"session_id", &h.session_id}, {"cwd", &h.cwd},
        {"turn_id", &h.turn_id}, {"notification_type", &h.notification_type},
        {"subagent_type", &h.subagent_type}, {"reason", &h.reason}, {"request_id", &h.request_id},
        {"tool_name", &h.tool_name}, {"transcript_path", &h.transcript_path},
        {"prompt_id", &prompt_id}};
    for (auto [name, out] : main) {
      if (lower == name) t.text[n++] = out;
    }
    const std::pair<std::string_view, std::string*> content[] = {
        {"prompt", &prompt}, {"user_prompt", &user_prompt}, {"userprompt", &user_prompt_camel},
        {"last_assistant_message", &last}, {"lastassistantmessage", &last_camel}, {"output", &output}};
    for (auto [name, out] : content) {
      if (lower == name) t.text[n++] = out;
    }
    if (lower == "stop_hook_active") t.flag[0] = &h.stop_hook_active;
    if (lower == "_quillmark_origin") t.origin = true;
    if (aliases) {
      const std::pair<std::string_view, std::string*> alias_names[] = {
          {"hookeventname", &alias.name}, {"sessionid", &alias.session_id},
          {"workspaceroot", &alias.cwd}, {"promptid", &alias_prompt_id}, {"turnid", &alias_turn_id},
          {"notificationtype", &alias.notification_type}, {"subagenttype", &alias.subagent_type},
          {"requestid", &alias.request_id}, {"toolname", &alias.tool_name}};
      for (auto [name, out] : alias_names) {
        if (lower == name) t.text[n++] = out;
      }
      if (lower == "stophookactive") t.flag[1] = &alias_stop_active;
    }
    return t;
  }

  // Moves d out, so the object is spent afterwards and this can be called only once.
  DecodedHook Finish() {
    Hook& h = d.hook;
    // Claude Code names its turn only this way; one turn's repeated stops share it.
    if (h.turn_id.empty()) h.turn_id = prompt_id;
    if (aliases) {
      // Among the aliases promptId beats turnId, the reverse of the main members: promptId "p1"
      // with turnId "t9" gives p1. The result counts only if neither turn_id nor prompt_id gave a
      // value above.
      alias.turn_id = alias_prompt_id.empty() ? alias_turn_id : alias_prompt_id;
      for (auto [field, value] : {std::pair{&h.name, &alias.name},
                                  {&h.session_id, &alias.session_id},
                                  {&h.cwd, &alias.cwd},
                                  {&h.turn_id, &alias.turn_id},
                                  {&h.notification_type, &alias.notification_type},
                                  {&h.subagent_type, &alias.subagent_type},
                                  {&h.request_id, &alias.request_id},
                                  {&h.tool_name, &alias.tool_name}}) {
        // An empty string counts as absent, so "session_id":"" still lets sessionId through.
        if (field->empty()) *field = *value;
      }
      // A bool cannot tell absent from false, so it is enough that either spelling is true.
      h.stop_hook_active = h.stop_hook_active || alias_stop_active;
      // Comes after the merge, so a snake-case name is translated whether it arrived as
      // hook_event_name or as hookEventName.
      for (auto [snake, canonical] : kSnakeNames) {
        if (h.name == snake) {
          h.name = canonical;
          break;
        }
      }
    }
    d.prompt = FirstNonEmpty({&prompt, &user_prompt, &user_prompt_camel});
    d.message = FirstNonEmpty({&last, &last_camel, &output});
    // d is a member and not a local, so without the move the return would copy it.
    return std::move(d);
  }
};

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte characters alone.
// Writing into the caller's string lets one buffer serve a whole walk.
void Lower(std::string_view key, std::string& out) {
  out.assign(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

Status TypeError(std::string_view key, std::string_view want) {
  return Fail("hook member " + std::string(key) + " is not of type " + std::string(want));
}

// One member, whatever parser produced it. V offers IsNull, String, Bool and Members.
template <class V>
Status Assign(Members& m, std::string_view key, const V& value, std::string& lower) {
  Lower(key, lower);
  // A name that Lookup does not know gets no targets, so the member is passed over whatever its
  // type.
  auto t = m.Lookup(lower);
  for (auto* out : t.text) {
    // Null counts as absent: it is no type error and leaves an earlier value in place.
    if (out == nullptr || value.IsNull()) continue;
    if (!value.String(*out)) return TypeError(key, "string");
  }
  for (auto* out : t.flag) {
    if (out == nullptr || value.IsNull()) continue;
    if (!value.Bool(*out)) return TypeError(key, "bool");
  }
  if (t.origin && !value.IsNull()) {
    Status st = Ok();
    std::string inner;
    const bool object = value.Members([&](std::string_view k, const V& v) {
      Lower(k, inner);
      // The walk cannot be stopped from inside the callback, so testing st first keeps the first
      // error and skips the members after it.
      if (st && inner == "edition" && !v.IsNull() && !v.String(m.d.origin_edition)) {
        st = TypeError("_quillmark_origin.edition", "string");
      }
    });
    if (!object) return TypeError(key, "object");
    if (!st) return st;
  }
  return Ok();
}

// Adapts a simdjson element for Assign. The element points into its parser's memory and dies with
// the next parse, which is why String copies the text out.
struct SimdValue {
  simdjson::dom::element e;
  bool IsNull() const { return e.is_null(); }
  bool String(std::string& out) const {
    std::string_view v;
    if (e.get_string().get(v) != simdjson::SUCCESS) return false;
    out.assign(v);
    return true;
  }
  bool Bool(bool& out) const { return e.get_bool().get(out) == simdjson::SUCCESS; }
  template <class F>
  bool Members(F&& f) const {
    simdjson::dom::object obj;
    if (e.get_object().get(obj) != simdjson::SUCCESS) return false;
    for (auto field : obj) f(field.key, SimdValue{field.value});
    return true;
  }
};

// Adapts a node of the general tree, held by reference, so the tree must outlive it. The type is
// checked before each get because nlohmann's get throws on a mismatch.
struct TreeValue {
  const nlohmann::json& e;
  bool IsNull() const { return e.is_null(); }
  bool String(std::string& out) const {
    if (!e.is_string()) return false;
    out = e.get<std::string>();
    return true;
  }
  bool Bool(bool& out) const {
    if (!e.is_boolean()) return false;
    out = e.get<bool>();
    return true;
  }
  template <class F>
  bool Members(F&& f) const {
    if (!e.is_object()) return false;
    for (auto it = e.begin(); it != e.end(); ++it) f(it.key(), TreeValue{it.value()});
    return true;
  }
};

// simdjson is several times faster on typical payloads; what it cannot take (numbers
// beyond 64 bits, very deep nesting, invalid UTF-8) goes the slower general way.
std::optional<Result<DecodedHook>> DecodeFast(Members& m, std::string_view payload) {
#ifdef _WIN32
  // mingw's emulated thread storage is freed before a thread_local's destructor runs.
  simdjson::dom::parser parser;
#else
  // One parser for each thread keeps its buffers from payload to payload. Nothing that refers to a
  // parse may leave this function, since the next one overwrites it.
  thread_local simdjson::dom::parser parser;
#endif
  simdjson::dom::element root;
  // The last argument lets simdjson copy the payload into a padded buffer; it reads past the end
  // of its input, and a string_view promises no bytes there.
  if (parser.parse(payload.data(), payload.size(), true).get(root) != simdjson::SUCCESS) {
    // Nullopt means undecided and not failed: the general parser gets its turn, and it also
    // rejects what is no JSON at all.
    return std::nullopt;
  }
  if (root.is_null()) return m.Finish();
  simdjson::dom::object obj;
  // This failure is final, unlike the one above: the document did parse, and the general road
  // refuses a non-object too.
  if (root.get_object().get(obj) != simdjson::SUCCESS) {
    return Fail("hook payload is not an object");
  }
  std::string lower;
  for (auto field : obj) {
    if (auto st = Assign(m, field.key, SimdValue{field.value}, lower); !st) {
      return std::unexpected(st.error());
    }
  }
  return m.Finish();
}

// Claude Code's AskUserQuestion input: {"questions":[{"question":...,"options":[...]}]}.
// Only question texts are read; anything else in the input is left alone.
std::string QuestionText(std::string_view payload) {
  // Parses the whole payload a second time. A missing or misshapen level gives an empty string and
  // not an error, so an odd tool_input does not cost the hook itself.
  auto doc = ParseJSON(payload);
  if (!doc || !doc->is_object()) return {};
  auto input = doc->find("tool_input");
  if (input == doc->end() || !input->is_object()) return {};
  auto questions = input->find("questions");
  if (questions == input->end() || !questions->is_array()) return {};
  std::string out;
  for (const auto& q : *questions) {
    if (!q.is_object()) continue;
    auto text = q.find("question");
    if (text == q.end() || !text->is_string()) continue;
    std::string_view t = TrimSpace(text->get_ref<const std::string&>());
    if (t.empty()) continue;
    // The break goes in only between texts, so skipped entries leave no blank lines and the result
    // has no trailing one.
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

// Fills in question where the hook asks one. A failed result, or an agent without traits, passes
// through untouched.
Result<DecodedHook> WithQuestion(const AgentTraits* traits, std::string_view payload,
                                 Result<DecodedHook> d) {
  if (!d || traits == nullptr) return d;
  const bool asks = d->hook.name == "PermissionRequest" && AsksQuestion(*traits, d->hook.tool_name);
  bool waits = false;
  if (d->hook.name == "Notification" && traits->questions_in_notification) {
    for (std::string_view type : traits->input_notifications) {
      // Empty entries are skipped, as a Notification without a notification_type would otherwise
      // match one.
      if (!type.empty() && d->hook.notification_type == type) waits = true;
    }
  }
  if (asks || waits) d->question = QuestionText(payload);
  return d;
}

}  // namespace

Result<DecodedHook> DecodeHook(std::string_view agent, std::string_view payload) {
  const AgentTraits* traits = TraitsOf(agent);
  const bool aliases = traits != nullptr && traits->camel_case_aliases;
  Members m;
  m.aliases = aliases;
  // Tests the optional and not the Result inside it, so a decoding error found by the fast road is
  // returned from here as well.
  if (auto fast = DecodeFast(m, payload)) return WithQuestion(traits, payload, std::move(*fast));
  m = Members();
  // The fresh Members has aliases back at false, so it is set a second time.
  m.aliases = aliases;
  auto doc = ParseJSON(payload);
  if (!doc) return Fail("hook payload is not valid JSON");
  if (doc->is_null()) return m.Finish();
  if (!doc->is_object()) return Fail("hook payload is not an object");
  std::string lower;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (auto st = Assign(m, it.key(), TreeValue{it.value()}, lower); !st) {
      return std::unexpected(st.error());
    }
  }
  return WithQuestion(traits, payload, m.Finish());
}

// No time or random part goes in, so a repeat of the same event for the same turn gets the same
// id.
std::string StableEventID(std::string_view agent, std::string_view session, std::string_view turn,
                          std::string_view type) {
  std::string key;
  key.reserve(agent.size() + session.size() + turn.size() + type.size() + 3);
  key.append(agent).append(":").append(session).append(":").append(turn).append(":").append(type);
  auto digest = Sha256(key);
  // 16 bytes make 32 hex digits, so an id is 36 characters long.
  return "evt_" + HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

bool IsCodexInternalSuggestionPrompt(std::string_view prompt) {
  std::string_view p = TrimSpace(prompt);
  for (std::string_view phrase :
       {"Generate 0 to 3 hyperpersonalized suggestions for what this user can do with Codex",
        "Optimize for relief: choose suggestions",
        "The best suggestions feel like Codex read the user's mind"}) {
    // Each phrase must occur, in any order and with exact case, so a user's prompt that quotes one
    // of them is not caught.
    if (p.find(phrase) == std::string_view::npos) return false;
  }
  return true;
}

std::string ProjectPath(std::string_view cwd, std::string_view home) {
  std::string path(cwd);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string_view h = home;
  while (h.size() > 1 && h.back() == '/') h.remove_suffix(1);
  // Without the length test an empty home would match as a prefix and turn "/srv/app" into
  // "~/srv/app".
  if (h.size() > 1 && path.starts_with(h)) {
    if (path.size() == h.size()) return "~";
    // The prefix has to end at a separator: for home "/home/u" the path "/home/user2/app" has an s
    // at index 7 and stays whole, while "/home/u/src" becomes "~/src".
    if (path[h.size()] == '/') return "~" + path.substr(h.size());
  }
  return path;
}

// Unlike ProjectPath this strips the root slash too, so "/" and "" both give an empty name, and
// the caller has to supply a substitute.
std::string ProjectName(std::string_view cwd) {
  std::string path(cwd);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace quillmark::capture
