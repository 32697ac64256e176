/*
 * Connects four agents to the relay by editing their JSON hook files or, for OpenCode, by writing
 * a whole plugin file. The agent id picks the path, the event list and the place where events
 * nest. Install and Uninstall read the file, pass JSON through Merge and write only when the text
 * changed; Merge takes the events out with groups, edits them and puts them back at the same
 * depth. Entries are recognised by the relay word in their command, the plugin by its first line.
 * Owned reads the same shapes back to tell whether everything is in place.
 */
#include "agents/additional.h"

#include "agents/hook_entries.h"
#include "base/json_decode.h"
#include "base/json_encode.h"
#include "base/utf8.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "protocol/agents.h"

namespace quillmark::agents {

extern const std::string_view kOpenCodePluginTemplate;  // opencode_plugin.js, CRLF

namespace {

// 16 MiB, or 16,777,216 bytes. Larger files are refused rather than edited.
constexpr size_t kMaxFile = size_t{16} << 20;
constexpr std::string_view kPlaceholder = "__QUILLMARK_BINARY__";

std::string relayWord(std::string_view id) { return "quillmark-hook-" + std::string(id); }

// Only the start is compared, so a plugin whose body was edited or written for another path still
// counts as ours and may be replaced.
bool isPlugin(std::string_view content) {
  return content.size() > kOpenCodePluginHeader.size() - 1 &&
         content.starts_with(kOpenCodePluginHeader);
}

// A missing file reads as empty content.
Result<std::string> readOptional(const std::string& path) {
  auto c = platform::ReadFileLimited(path, kMaxFile);
  if (!c) return std::unexpected(c.error());
  if (c->too_large) return Fail(path + ": file too large");
  return std::move(c->data);
}

Result<bool> fileExists(const std::string& path) {
  auto info = platform::StatPath(path);
  if (!info) return std::unexpected(info.error());
  return info->exists;
}

// OPENCODE_CONFIG_DIR is the folder itself, while XDG_CONFIG_HOME is a parent: /x there gives
// /x/opencode. With neither set, the result is .config/opencode under the home folder.
Result<std::string> openCodeConfigDir() {
  if (auto dir = platform::Getenv("OPENCODE_CONFIG_DIR")) return *dir;
  if (auto xdg = platform::Getenv("XDG_CONFIG_HOME")) return platform::JoinPath(*xdg, "opencode");
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(home.error());
  return platform::JoinPath(platform::JoinPath(*home, ".config"), "opencode");
}

// One hook entry as the agents read it: an optional matcher and a list of commands.
bool entryQualifies(std::string_view raw, std::string_view marker, const std::string& want) {
  auto entry = ParseJSON(raw);
  if (!entry || !entry->is_object()) return false;
  std::string matcher;
  if (!ReadString(*entry, "matcher", matcher)) return false;
  // A narrower matcher would let the hook miss some occurrences of its event, so only an empty one
  // or "*" qualifies.
  if (!matcher.empty() && matcher != "*") return false;
  const nlohmann::json* hooks = FindMember(*entry, "hooks");
  if (!hooks || hooks->is_null()) return false;
  if (!hooks->is_array()) return false;
  // All hooks must decode before any counts, as a whole entry either decodes or not.
  bool found = false;
  for (const auto& hook : *hooks) {
    if (hook.is_null()) continue;
    if (!hook.is_object()) return false;
    std::string type, command;
    bool enabled = true;
    if (!ReadString(hook, "type", type) || !ReadString(hook, "command", command) ||
        !ReadBool(hook, "enabled", enabled)) {
      return false;
    }
    // The marker may stand anywhere in the command, but a given want must equal the whole command,
    // so a hook left by another executable path fails. A disabled hook does not count, and a
    // missing "enabled" keeps the default of true.
    if (type == "command" && enabled && command.find(marker) != std::string::npos &&
        (want.empty() || command == want)) {
      found = true;
    }
  }
  return found;
}

}  // namespace

std::string AdditionalCommand(std::string_view exe, std::string_view id) {
  return HookCommandLine(ResolveBinaryPath(exe), relayWord(id));
}

// The path goes in as a JSON string, which is also a valid JavaScript literal: C:\q becomes
// "C:\\q", quotes included. Only the first placeholder is replaced, so the template must hold it
// once, without quotes of its own.
std::string OpenCodePlugin(std::string_view exe) {
  std::string text(kOpenCodePluginTemplate);
  std::string literal;
  AppendJSONString(literal, exe);
  if (size_t at = text.find(kPlaceholder); at != std::string::npos) {
    text.replace(at, kPlaceholder.size(), literal);
  }
  return text;
}

std::string AdditionalIntegration::Name() const { return std::string(protocol::AgentName(id_)); }

// OpenCode gets an empty list because its plugin has no JSON entries. Owned requires a hook under
// each event named here, so adding one makes existing installs read as incomplete until they are
// installed again.
std::vector<std::string> AdditionalIntegration::Events() const {
  if (id_ == "droid") return {"SessionStart", "SessionEnd", "UserPromptSubmit", "Notification", "Stop"};
  if (id_ == "grok") {
    return {"SessionStart", "SessionEnd", "UserPromptSubmit", "Notification",
            "Stop",         "StopFailure", "StopCancelled"};
  }
  if (id_ == "zcode") return {"SessionStart", "UserPromptSubmit", "PermissionRequest", "Stop"};
  return {};
}

Result<std::string> AdditionalIntegration::SettingsPath(std::string_view scope) const {
  if (scope != "user") return Fail("Quillmark only installs reviewed user-level integrations");
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(home.error());
  using platform::JoinPath;
  if (id_ == "opencode") {
    auto dir = openCodeConfigDir();
    if (!dir) return std::unexpected(dir.error());
    return JoinPath(JoinPath(*dir, "plugins"), "quillmark.js");
  }
  if (id_ == "droid") return JoinPath(JoinPath(*home, ".factory"), "hooks.json");
  if (id_ == "grok") {
    std::string grok_home = platform::Getenv("GROK_HOME").value_or(JoinPath(*home, ".grok"));
    return JoinPath(JoinPath(grok_home, "hooks"), "quillmark.json");
  }
  if (id_ == "zcode") return JoinPath(JoinPath(JoinPath(*home, ".zcode"), "cli"), "config.json");
  return Fail("unsupported agent");
}

bool AdditionalIntegration::DetectInstalled() const {
  // A program on the search path is enough; the folder check below catches agents installed
  // without one.
  if (platform::LookPath(id_)) return true;
  auto path = SettingsPath("user");
  if (!path) return false;
  // The presence folder: ".factory" for Droid, two levels above the file for the others.
  std::string dir = platform::DirName(*path);
  // For ZCode, .zcode/cli/config.json goes up to .zcode/cli and then .zcode. Droid's hooks.json
  // lies directly in .factory, so a second step would reach the home folder, which says nothing
  // about Droid.
  if (id_ != "droid") dir = platform::DirName(dir);
  return platform::IsDirectory(dir);
}

// Hands back the events as a separate object, so changes to it do not reach top until Merge stores
// them again. The nesting here must match the write-back there: the root for Droid, hooks for
// Grok, hooks.events for ZCode.
Result<OrderedObject> AdditionalIntegration::groups(const OrderedObject& top) const {
  if (id_ == "droid") {
    std::string raw;
    if (top.Get("hooks", &raw)) {
      return Fail("Droid hooks.json expects events at the root; existing wrapped config was left unchanged");
    }
    return top;
  }
  if (id_ == "grok") return ChildObject(top, "hooks");
  if (id_ == "zcode") {
    auto hooks = ChildObject(top, "hooks");
    if (!hooks) return std::unexpected(hooks.error());
    return ChildObject(*hooks, "events");
  }
  return Fail("unsupported agent");
}

// Blank content starts from an empty object. The result is indented afresh, so it can differ from
// the input in layout alone, and callers that compare the two will then write the file.
Result<std::string> AdditionalIntegration::Merge(std::string_view content, std::string_view exe,
                                                 bool install) const {
  if (id_ == "opencode") return Fail("OpenCode uses a standalone plugin, not JSON hooks");
  OrderedObject top;
  if (!TrimSpace(content).empty()) {
    auto decoded = DecodeOrderedObject(content);
    if (!decoded) return std::unexpected(decoded.error());
    top = std::move(*decoded);
  }
  auto events = groups(top);
  if (!events) return std::unexpected(events.error());
  // Checked on install only, so a config that fails this check does not by itself stop Quillmark's
  // hooks from being removed.
  if (id_ == "zcode" && install) {
    if (auto st = validateZCodeConfig(top); !st) return std::unexpected(st.error());
  }
  const std::string marker = relayWord(id_);
  Status st = install ? InstallManagedHooks(*events, Events(), marker, AdditionalCommand(exe, id_),
                                            RefuseNonArrayEvent("hooks"))
                      : UninstallManagedHooks(*events, marker);
  if (!st) return std::unexpected(st.error());

  if (id_ == "droid") {
    top = std::move(*events);
  } else if (id_ == "grok") {
    SetChildObject(top, "hooks", *events);
  } else {
    // Fetched again from top so that the other members beside "events" survive the write-back.
    auto hooks = ChildObject(top, "hooks");
    if (!hooks) return std::unexpected(hooks.error());
    if (install) {
      std::string enabled;
      // The value is raw JSON text, so the string "true" with its quotes is refused like false. A
      // missing member is set to true below; an explicit other value is left to the user, since
      // switching it on would also enable other scripts.
      if (hooks->Get("enabled", &enabled) && TrimSpace(enabled) != "true") {
        return Fail("ZCode 全局 Hooks 未启用；请先在 ZCode 检查并启用 Hooks，Quillmark 不会代为启用其他脚本");
      }
      hooks->Set("enabled", "true");
    }
    SetChildObject(*hooks, "events", *events);
    SetChildObject(top, "hooks", *hooks);
  }
  const std::string compact = top.MarshalJSON();
  if (auto v = ValidateJSON(compact); !v) return std::unexpected(v.error());
  return IndentJSON(compact);
}

// An empty exe asks only whether Quillmark's hooks are there; otherwise the plugin text or each
// command must match what Install would write for that exe. One event without a qualifying entry
// makes the whole answer false.
bool AdditionalIntegration::Owned(std::string_view content, std::string_view exe) const {
  if (id_ == "opencode") {
    if (!isPlugin(content)) return false;
    return exe.empty() || content == OpenCodePlugin(exe);
  }
  auto top = DecodeOrderedObject(content);
  if (!top) return false;
  if (id_ == "zcode") {
    if (!validateZCodeConfig(*top)) return false;
    auto hooks = ChildObject(*top, "hooks");
    std::string enabled;
    if (!hooks || !hooks->Get("enabled", &enabled) || TrimSpace(enabled) != "true") return false;
  }
  auto events = groups(*top);
  if (!events) return false;
  const std::string marker = relayWord(id_);
  const std::string want = exe.empty() ? "" : AdditionalCommand(exe, id_);
  for (const std::string& event : Events()) {
    std::string raw;
    // The result can be ignored: a missing event leaves raw empty, and no entry qualifies from
    // that.
    events->Get(event, &raw);
    auto entries = HookEntries(raw);
    if (!entries) return false;
    bool qualified = false;
    for (const std::string& entry : *entries) {
      if (entryQualifies(entry, marker, want)) {
        qualified = true;
        break;
      }
    }
    if (!qualified) return false;
  }
  return true;
}

// Refusals come before any write, so a failed check leaves the file as it was. Installing the same
// text twice writes nothing the second time and so leaves the earlier backup alone.
Status AdditionalIntegration::Install(const std::string& path, const std::string& exe) const {
  auto content = readOptional(path);
  if (!content) return std::unexpected(content.error());
  if (id_ == "opencode") {
    // An empty file holds nothing to lose and may be taken over; any other text without our header
    // belongs to someone else.
    if (!content->empty() && !isPlugin(*content)) {
      return Fail("quillmark.js already exists and is not an Quillmark plugin; left unchanged");
    }
    std::string plugin = OpenCodePlugin(exe);
    if (plugin == *content) return Ok();
    return WriteFileAtomicWithBackup(path, plugin, 0600);
  }
  if (id_ == "droid") {
    auto exists = fileExists(path);
    if (!exists) return std::unexpected(exists.error());
    // Only a first Droid install looks elsewhere. Hooks in the old hooks/hooks.json stop it, while
    // hooks in settings.json become the starting content, so the new file carries them along with
    // ours. Once hooks.json exists, neither place is consulted.
    if (!*exists) {
      const std::string dir = platform::DirName(path);
      auto legacy = fileExists(platform::JoinPath(platform::JoinPath(dir, "hooks"), "hooks.json"));
      if (!legacy) return std::unexpected(legacy.error());
      if (*legacy) {
        return Fail("Droid legacy hooks found; open Droid once to migrate them before connecting Quillmark");
      }
      auto settings = ReadOrderedSettings(platform::JoinPath(dir, "settings.json"));
      if (!settings) return std::unexpected(settings.error());
      std::string raw;
      if (settings->Get("hooks", &raw)) {
        auto hooks = ChildObject(*settings, "hooks");
        if (!hooks) return std::unexpected(hooks.error());
        *content = hooks->MarshalJSON();
      }
    }
  }
  auto merged = Merge(*content, exe, true);
  if (!merged) return std::unexpected(merged.error());
  if (*merged == *content) return Ok();
  return WriteFileAtomicWithBackup(path, *merged, 0600);
}

Status AdditionalIntegration::Uninstall(const std::string& path) const {
  // Read directly rather than through readOptional, which makes a missing file look like an empty
  // one. Here a missing file means there is nothing to remove, and none must be created.
  auto c = platform::ReadFileLimited(path, kMaxFile);
  if (!c) return std::unexpected(c.error());
  if (!c->exists) return Ok();
  if (c->too_large) return Fail(path + ": file too large");
  if (id_ == "opencode") {
    if (!isPlugin(c->data)) return Fail("quillmark.js ownership changed; left unchanged");
    // The copy is written before the removal, and a failure to write it keeps the plugin in place.
    if (auto st = WriteFileAtomic(path + std::string(kBackupSuffix), c->data, 0600); !st) return st;
    return platform::Remove(path);
  }
  auto merged = Merge(c->data, "", false);
  if (!merged) return std::unexpected(merged.error());
  if (*merged == c->data) return Ok();
  return WriteFileAtomicWithBackup(path, *merged, 0600);
}

Result<bool> AdditionalIntegration::IsHookInstalled(const std::string& path) const {
  auto c = platform::ReadFileLimited(path, kMaxFile);
  if (!c) return std::unexpected(c.error());
  if (!c->exists) return false;
  if (c->too_large) return Fail(path + ": file too large");
  return Owned(c->data, "");
}

// The id is not checked here; an unknown one shows up later, as "unsupported agent" from
// SettingsPath or groups.
std::unique_ptr<Integration> NewAdditionalIntegration(std::string id) {
  return std::make_unique<AdditionalIntegration>(std::move(id));
}

}  // namespace quillmark::agents
