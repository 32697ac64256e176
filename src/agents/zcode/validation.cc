// ZCode's hooks section is checked against the shape Quillmark understands before it
// is touched: anything else may be a ZCode feature that a merge would mangle.
#include <algorithm>
#include <array>

#include "agents/additional.h"
#include "agents/hook_entries.h"
#include "base/utf8.h"

namespace quillmark::agents {

namespace {

// Refuses a ZCode configuration whose hooks object holds anything outside two fixed lists, and
// returns the first mismatch as an error. The check works from the outside in: the members of
// hooks, then the event names, then each event's value, which must be an array that HookEntries
// accepts. It only reads the parsed object.
constexpr std::array<std::string_view, 4> kHooksMembers = {"events", "enabled", "timeoutMs",
                                                           "maxOutputBytes"};
constexpr std::array<std::string_view, 7> kEvents = {
    "Stop",      "PreToolUse",         "PostToolUse",       "SessionStart",
    "UserPromptSubmit", "PermissionRequest", "PostToolUseFailure"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

Status validateZCodeConfig(const OrderedObject& top) {
  auto hooks = ChildObject(top, "hooks");
  if (!hooks) return std::unexpected(hooks.error());
  for (const Member& m : hooks->members()) {
    // Names are compared exactly, so "Enabled" is refused although "enabled" is listed.
    if (!contains(kHooksMembers, m.key)) {
      return Fail("ZCode hooks." + m.key + " 不在当前支持的配置结构中；请先在 ZCode 检查配置，原文件未修改");
    }
  }
  auto events = ChildObject(*hooks, "events");
  if (!events) return std::unexpected(events.error());
  for (const Member& m : events->members()) {
    if (!contains(kEvents, m.key)) {
      return Fail("ZCode hooks.events." + m.key + " 不是当前支持的事件；请先在 ZCode 检查配置，原文件未修改");
    }
    // Testing the opening bracket first gives an object or a string the message about arrays, not
    // whatever HookEntries would report.
    if (!TrimSpace(m.raw).starts_with("[")) {
      return Fail("ZCode hooks.events." + m.key + " 必须是数组；原文件未修改");
    }
    if (auto entries = HookEntries(m.raw); !entries) return std::unexpected(entries.error());
  }
  return Ok();
}

}  // namespace quillmark::agents
