/*
 * Finds, adds, refreshes and removes Quillmark's hooks in JSON settings that belong to the user.
 * Values travel as raw JSON text: a file becomes an ordered object, its hooks member an events
 * object, an event a list of entries and an entry a list of hooks, and each level is joined again
 * from its pieces, so number spelling and member order survive. The marker inside a hook's command
 * is the sole sign of ownership. The file functions change the events in memory and write last, so
 * an error on the way leaves the file as it was. The rest builds the command line that carries the
 * marker.
 */
#include "agents/hook_entries.h"

#include <optional>

#include "base/json_decode.h"
#include "base/json_encode.h"
#include "base/utf8.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace quillmark {

Result<OrderedObject> ReadOrderedSettings(const std::string& path) {
  auto text = platform::ReadFile(path, size_t{1} << 31);
  if (!text) {
    if (!platform::FileMode(path)) return OrderedObject();  // missing
    // Reported rather than read as empty: an empty object written back later would replace
    // settings that merely could not be read.
    return std::unexpected(text.error());
  }
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return OrderedObject();
  return DecodeOrderedObject(*text);
}

Status WriteOrderedSettings(const std::string& path, const OrderedObject& object) {
  if (auto s = platform::MakeDirs(platform::DirName(path), 0755); !s) return s;
  // Members are raw texts put together, so the result is checked before the file is touched; on
  // failure the old content stays.
  const std::string compact = object.MarshalJSON();
  if (auto s = ValidateJSON(compact); !s) return s;
  return WriteFileAtomicWithBackup(path, IndentJSON(compact), 0644);
}

namespace {

// Last resort when the running executable cannot be named: whatever "quillmark" the
// agent's shell finds on its search path.
constexpr std::string_view kFallbackBinary = "quillmark";

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && IsJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The elements of a JSON array as raw texts, each exactly as written. null is no
// elements; any other non-array fails.
Result<std::vector<std::string>> decodeRawArray(std::string_view text) {
  const std::string_view t = TrimJSONSpace(text);
  // Must come first: the scan below steps through strings without looking for the end of the text
  // and relies on closed quotes and matched brackets.
  if (auto st = ValidateJSON(t); !st) return std::unexpected(st.error());
  std::vector<std::string> out;
  if (t == "null") return out;
  if (t.front() != '[') return Fail("期望数组,实际是" + JsonKindOf(t));
  // The text is valid, so splitting at the commas of depth one is enough.
  int depth = 0;
  // For [1,[2,3]] the comma at index 2 cuts out 1 and moves start to 3; the inner comma is at
  // depth two and ignored; the last bracket brings depth to zero and cuts out [2,3].
  size_t start = 1;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      // Skips the whole string, so commas and brackets inside it do not split. A backslash takes
      // the next character with it, so an escaped quote does not end the string.
      for (++i; t[i] != '"'; ++i) {
        if (t[i] == '\\') ++i;
      }
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) {
        std::string_view element = TrimJSONSpace(t.substr(start, i - start));
        if (!element.empty()) out.emplace_back(element);
      }
    } else if (c == ',' && depth == 1) {
      out.emplace_back(TrimJSONSpace(t.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

std::string encodeRawArray(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ',';
    out += elements[i];
  }
  out += ']';
  return out;
}

// Compact form of text we put together from raw values, checked first so a broken
// value turns into an error instead of a broken file.
Result<std::string> compactChecked(std::string_view text) {
  if (auto st = ValidateJSON(text); !st) return std::unexpected(st.error());
  return CompactJSON(text);
}

// The hook's "command" read the way a JSON decoder fills a string field: names match
// regardless of case, and anything that is not an object with a string command is "".
std::string hookCommand(std::string_view hook) {
  auto json = ParseJSON(hook);
  if (!json || !json->is_object()) return "";
  std::string command;
  if (!ReadString(*json, "command", command)) return "";
  return command;
}

// An empty marker would claim every hook, the user's included.
bool isManaged(std::string_view hook, std::string_view marker) {
  // A case-sensitive substring search, so a marker that is the beginning of another agent's marker
  // would claim that agent's hooks too.
  return !marker.empty() && hookCommand(hook).find(marker) != std::string::npos;
}

// Whether the hook names a time limit of at most max seconds. A missing or unreadable
// one is the agent's default, which is longer.
bool TimeoutWithin(std::string_view hook, int max) {
  auto json = ParseJSON(hook);
  if (!json || !json->is_object()) return false;
  auto it = json->find("timeout");
  // Compared as a double, so with a max of 3 a timeout of 2.5 is within and 3.5 is not. The name
  // must be spelled timeout exactly, unlike command.
  return it != json->end() && it->is_number() && it->get<double>() <= max;
}

std::string encodeString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

// An entry taken apart for editing: entry still holds the old hooks text, hooks is the list to
// change, and rebuildEntry joins the two again.
struct EntryParts {
  OrderedObject entry;
  std::vector<std::string> hooks;
};

// No value means an entry of some other shape: not an object, no hooks member, or hooks that is
// not an array. Callers take that as the user's and leave it alone. A null hooks member gives an
// empty list.
std::optional<EntryParts> entryParts(std::string_view raw_entry) {
  auto entry = DecodeOrderedObject(raw_entry);
  if (!entry) return std::nullopt;
  std::string raw_hooks;
  if (!entry->Get("hooks", &raw_hooks)) return std::nullopt;
  auto hooks = decodeRawArray(raw_hooks.empty() ? "null" : raw_hooks);
  if (!hooks) return std::nullopt;
  return EntryParts{std::move(*entry), std::move(*hooks)};
}

// Puts the list back under hooks. The whole entry comes out compact, so the layout of the user's
// hooks may change but not their values.
Result<std::string> rebuildEntry(OrderedObject entry, const std::vector<std::string>& hooks) {
  auto list = compactChecked(encodeRawArray(hooks));
  if (!list) return list;
  entry.Set("hooks", std::move(*list));
  return compactChecked(entry.MarshalJSON());
}

}  // namespace

Result<std::vector<std::string>> HookEntries(std::string_view raw_event) {
  const std::string_view t = TrimJSONSpace(raw_event);
  if (t.empty() || t == "null") return std::vector<std::string>{};
  if (t.front() != '[') return Fail("期望数组,实际是" + JsonKindOf(t));
  return decodeRawArray(t);
}

Result<std::string> NewManagedEntry(std::string_view command, int timeout) {
  return R"({"hooks":[{"command":)" + encodeString(command) + R"(,"timeout":)" +
         std::to_string(timeout) + R"(,"type":"command"}]})";
}

bool EntryHasManagedHook(std::string_view entry, std::string_view marker) {
  auto parts = entryParts(entry);
  if (!parts) return false;
  for (const auto& hook : parts->hooks) {
    if (isManaged(hook, marker)) return true;
  }
  return false;
}

// Starts from the unchanged text and returns it whenever the entry cannot be taken apart or
// rebuilt, or nothing needs changing. With a limit of 3, a managed hook with timeout 9 goes to 3,
// one with 2 stays, and one without a timeout gets 3; without a limit, timeouts are not looked at.
// A new timeout sets changed just as a new command does.
SyncedEntry SyncEntryCommand(std::string_view entry, std::string_view marker,
                             std::string_view command, std::optional<int> max_timeout) {
  SyncedEntry result{std::string(entry), false, false};
  auto parts = entryParts(entry);
  if (!parts) return result;
  bool rewritten = false;
  for (auto& hook : parts->hooks) {
    if (!isManaged(hook, marker)) continue;
    // Set before any step that can fail: a hook that could not be refreshed still counts as
    // present, so the installer does not add a second one.
    result.found = true;
    const bool command_stale = hookCommand(hook) != command;
    const bool timeout_over = max_timeout && !TimeoutWithin(hook, *max_timeout);
    if (!command_stale && !timeout_over) continue;
    auto object = DecodeOrderedObject(hook);
    if (!object) continue;
    if (command_stale) object->Set("command", encodeString(command));
    if (timeout_over) object->Set("timeout", std::to_string(*max_timeout));
    auto text = compactChecked(object->MarshalJSON());
    if (!text) continue;
    hook = std::move(*text);
    rewritten = true;
  }
  if (!rewritten) return result;
  auto rebuilt = rebuildEntry(std::move(parts->entry), parts->hooks);
  if (!rebuilt) return result;
  result.entry = std::move(*rebuilt);
  result.changed = true;
  return result;
}

// The entry is dropped in one case, when removing managed hooks empties its list; its other
// members, such as a matcher, then go with it. A list that was empty from the start is kept, as
// nothing was removed from it.
StrippedEntry StripManagedHooks(std::string_view entry, std::string_view marker) {
  StrippedEntry unchanged{std::string(entry), true};
  auto parts = entryParts(entry);
  if (!parts) return unchanged;
  const size_t before = parts->hooks.size();
  std::erase_if(parts->hooks, [&](const std::string& hook) { return isManaged(hook, marker); });
  if (parts->hooks.size() == before) return unchanged;
  if (parts->hooks.empty()) return {"", false};
  auto rebuilt = rebuildEntry(std::move(parts->entry), parts->hooks);
  if (!rebuilt) return unchanged;
  return {std::move(*rebuilt), true};
}

// For each event: read its entries, refresh the managed hooks in them, add a fresh entry if none
// was found, store the list again. The command must contain the marker, because that is how a
// second run finds the hook of the first and adds nothing.
Status InstallManagedHooks(OrderedObject& events, const std::vector<std::string>& event_names,
                           std::string_view marker, std::string_view command,
                           const RefusalFunc& refuse, const TimeoutLimits& limits) {
  for (const auto& name : event_names) {
    std::optional<int> max_timeout;
    if (auto it = limits.find(name); it != limits.end()) max_timeout = it->second;
    std::string raw;
    events.Get(name, &raw);
    auto entries = HookEntries(raw);
    if (!entries) {
      // When refuse returns success the event is skipped before the Set below, so its value stays
      // as it was.
      if (auto st = refuse(name, entries.error()); !st) return st;
      continue;
    }
    bool found = false;
    for (auto& entry : *entries) {
      SyncedEntry synced = SyncEntryCommand(entry, marker, command, max_timeout);
      if (!synced.found) continue;
      found = true;
      entry = std::move(synced.entry);
    }
    if (!found) {
      // A limit of 3 gives 3, a limit of 60 gives 5, no limit gives 5.
      auto added = NewManagedEntry(command, std::min(kHookTimeout, max_timeout.value_or(kHookTimeout)));
      if (!added) return std::unexpected(added.error());
      entries->push_back(std::move(*added));
    }
    auto list = compactChecked(encodeRawArray(*entries));
    if (!list) return std::unexpected(list.error());
    events.Set(name, std::move(*list));
  }
  return Ok();
}

Status UninstallManagedHooks(OrderedObject& events, std::string_view marker) {
  // Walks the object's own events, not a list of names, so managed hooks go even from events the
  // installer is not asked about.
  for (const auto& name : events.Keys()) {
    std::string raw;
    if (!events.Get(name, &raw)) continue;  // a duplicate already deleted
    auto entries = HookEntries(raw);
    if (!entries) continue;
    std::vector<std::string> kept;
    for (const auto& entry : *entries) {
      StrippedEntry stripped = StripManagedHooks(entry, marker);
      if (stripped.keep) kept.push_back(std::move(stripped.entry));
    }
    // An event that was already empty or null ends up here as well and is deleted.
    if (kept.empty()) {
      events.Delete(name);
      continue;
    }
    auto list = compactChecked(encodeRawArray(kept));
    if (!list) return std::unexpected(list.error());
    events.Set(name, std::move(*list));
  }
  return Ok();
}

// One managed hook in any of the named events is enough for true; it does not tell whether the
// others have theirs.
bool HasManagedHook(const OrderedObject& events, const std::vector<std::string>& event_names,
                    std::string_view marker) {
  for (const auto& name : event_names) {
    std::string raw;
    if (!events.Get(name, &raw)) continue;
    auto entries = HookEntries(raw);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (EntryHasManagedHook(entry, marker)) return true;
    }
  }
  return false;
}

RefusalFunc RefuseNonArrayEvent(std::string parent) {
  return [parent = std::move(parent)](std::string_view event, const Error& error) -> Status {
    return Fail(parent + "." + std::string(event) + " " + error.message() +
                ";无法安全追加 Quillmark hook,请先手动改成数组形式后重试");
  };
}

Status InstallHooksFile(const std::string& path, const std::vector<std::string>& event_names,
                        std::string_view marker, std::string_view command,
                        const TimeoutLimits& limits) {
  auto doc = ReadOrderedSettings(path);
  if (!doc) return std::unexpected(doc.error());
  auto events = ChildObject(*doc, "hooks");
  if (!events) return std::unexpected(events.error());
  if (auto st =
          InstallManagedHooks(*events, event_names, marker, command, RefuseNonArrayEvent("hooks"),
                              limits);
      !st) {
    return st;
  }
  SetChildObject(*doc, "hooks", *events);
  return WriteOrderedSettings(path, *doc);
}

Status UninstallHooksFile(const std::string& path, std::string_view marker) {
  if (!platform::FileMode(path)) return Ok();  // nothing to remove
  auto doc = ReadOrderedSettings(path);
  if (!doc) return std::unexpected(doc.error());
  std::string raw;
  // Checked before ChildObject so that a hooks member of another kind counts as nothing to remove,
  // not as an error.
  if (!doc->Get("hooks", &raw) || JsonKindOf(raw) != "对象") return Ok();
  auto events = ChildObject(*doc, "hooks");
  if (!events) return Ok();
  if (auto st = UninstallManagedHooks(*events, marker); !st) return st;
  if (events->Len() == 0) {
    doc->Delete("hooks");
  } else {
    SetChildObject(*doc, "hooks", *events);
  }
  return WriteOrderedSettings(path, *doc);
}

Result<bool> HooksFileHasManagedHook(const std::string& path,
                                     const std::vector<std::string>& event_names,
                                     std::string_view marker) {
  auto doc = ReadOrderedSettings(path);
  if (!doc) return std::unexpected(doc.error());
  auto events = ChildObject(*doc, "hooks");
  if (!events) return false;
  return HasManagedHook(*events, event_names, marker);
}

namespace {

std::string toUnixStylePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

std::string ResolveBinaryPath(std::string_view path) {
  const std::string_view trimmed = TrimSpace(path);
  if (!trimmed.empty()) return toUnixStylePath(trimmed);
  // The platform names the running executable with symbolic links already resolved
  // (/proc/self/exe on Linux).
  auto exe = platform::ExecutablePath();
  if (!exe || exe->empty()) return std::string(kFallbackBinary);
  return toUnixStylePath(*exe);
}

std::string QuotePathForShell(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    // These four keep a meaning between double quotes in a shell, while a semicolon, ampersand or
    // apostrophe does not. The path /a$b comes out as "/a\$b".
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string PosixHookCommand(std::string_view exe, std::string_view relay_word) {
  return QuotePathForShell(exe) + " " + std::string(relay_word);
}

std::string PowerShellHookCommand(std::string_view exe, std::string_view relay_word) {
  std::string quoted;
  for (char c : exe) {
    if (c == '\\') {
      quoted += '/';
    } else if (c == '\'') {
      quoted += "''";
    } else {
      quoted += c;
    }
  }
  // The ampersand is PowerShell's call operator; without it the quoted path would be a mere string
  // value, not a command to run.
  return "powershell.exe -NoProfile -NonInteractive -Command \"& '" + quoted + "' " +
         std::string(relay_word) + "\"";
}

std::string HookCommandLine(std::string_view exe, std::string_view relay_word) {
#ifdef _WIN32
  return PowerShellHookCommand(exe, relay_word);
#else
  return PosixHookCommand(exe, relay_word);
#endif
}

}  // namespace quillmark
