#include "agents/registry.h"

#include <memory>
#include <optional>
#include <vector>

#include "agents/additional.h"
#include "agents/claude/settings.h"
#include "agents/codex/hooks_file.h"
#include "agents/hook_entries.h"
#include "agents/integration.h"
#include "base/json_encode.h"
#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "protocol/agents.h"

namespace quillmark::agents {

namespace {

// In bytes. The checks use a strict greater-than or a limited read, so a file of exactly this size
// still passes in Install.
constexpr uint64_t kMaxConfig = 2097152;

// Builds a new object on each call and matches ids exactly, so "Codex" with a capital fails as
// unsupported.
Result<std::unique_ptr<Integration>> integration(std::string_view agent) {
  if (agent == "codex") return NewCodexIntegration();
  if (agent == "claude") return NewClaudeIntegration();
  if (agent == "deepseek") return NewDeepSeekIntegration();
  if (agent == "opencode" || agent == "zcode" || agent == "grok" || agent == "droid") {
    return NewAdditionalIntegration(std::string(agent));
  }
  return Fail("unsupported agent");
}

const std::vector<std::string> kAllKinds = {"completed", "failed", "needs_input",
                                            "permission_required"};

}  // namespace

// Keys are written by hand in a fixed order, and every string value goes through AppendJSONString
// so quotes in a path or note cannot break the object.
std::string EncodeAgent(const Agent& a) {
  std::string out = "{\"id\":";
  AppendJSONString(out, a.id);
  out += ",\"name\":";
  AppendJSONString(out, a.name);
  out += a.detected ? ",\"detected\":true" : ",\"detected\":false";
  out += a.installed ? ",\"installed\":true" : ",\"installed\":false";
  out += ",\"config_path\":";
  AppendJSONString(out, a.config_path);
  out += ",\"capabilities\":[";
  for (size_t i = 0; i < a.capabilities.size(); ++i) {
    if (i > 0) out += ',';
    AppendJSONString(out, a.capabilities[i]);
  }
  out += "],\"note\":";
  AppendJSONString(out, a.note);
  out += '}';
  return out;
}

Result<std::string> ConfigPath(const std::string&, std::string_view agent) {
  auto in = integration(agent);
  if (!in) return std::unexpected(in.error());
  return (*in)->SettingsPath("user");
}

std::vector<Agent> Detect(const std::string& home, const std::string&) {
  std::vector<Agent> rows;
  for (std::string_view id : protocol::kAgentIDs) {
    Agent a;
    a.id = std::string(id);
    auto in = integration(id);
    if (!in) {
      rows.push_back(std::move(a));
      continue;
    }
    a.config_path = ConfigPath(home, id).value_or("");
    bool parent_exists =
        !a.config_path.empty() && platform::IsDirectory(platform::DirName(a.config_path));
    if (!a.config_path.empty()) a.installed = (*in)->IsHookInstalled(a.config_path).value_or(false);
    a.name = (*in)->Name();
    bool present = (*in)->DetectInstalled();
    a.detected = present || parent_exists;
    a.capabilities = {"completed"};
    if (id == "codex") {
      a.capabilities = kAllKinds;
      a.note = "启用后按 Codex 版本单独接入；仅通知，不审批或控制 Agent。";
    } else if (id == "claude") {
      a.capabilities = kAllKinds;
      a.note = "启用后重启 Claude Code 会话；仅通知，不审批或控制 Agent。";
    } else {
      a.detected = present;
      a.capabilities = {"completed", "needs_input", "permission_required"};
      a.note = "连接后重启会话；收到真实事件后显示监听中。仅通知，不自动批准操作。";
      if (id == "zcode") {
        a.capabilities = {"completed"};
        a.note = "当前仅提醒任务完成；权限请求仍可能自动放行，暂不发权限邮件。连接后新建 ZCode 会话。";
      } else if (id == "deepseek") {
        a.capabilities = kAllKinds;
        a.note = "通过官方 Harness 插件观察真实等待与轮次结束；只通知，不审批。连接后重启已安装插件的 Harness profile。";
      } else if (id == "opencode") {
        a.capabilities = kAllKinds;
        a.note = "适用于 OpenCode 插件接口；完成邮件需捕捉本轮输入与最终输出。连接后重启 OpenCode，收到事件后确认连通。";
      } else if (id == "grok") {
        a.capabilities = {"completed", "failed", "permission_required"};
        a.note = "适用于 xAI Grok Build；仅在权限界面实际等待时提醒。连接后重启会话。";
      }
    }
    rows.push_back(std::move(a));
  }
  return rows;
}

Result<std::string> Command(const std::string& exe, std::string_view agent) {
  if (!platform::IsAbsolutePath(exe) ||
      exe.find_first_of(std::string_view("\r\n\0\"`$%!", 8)) != std::string::npos) {
    return Fail("install Quillmark at an absolute path without shell expansion characters");
  }
  if (agent == "codex") return CodexHookCommand(exe);
  if (agent == "claude") return ClaudeHookCommand(ResolveBinaryPath(exe));
  if (agent == "opencode" || agent == "zcode" || agent == "grok" || agent == "droid") {
    return agents::AdditionalCommand(exe, agent);
  }
  if (agent == "deepseek") return std::string();
  return Fail("unsupported agent");
}

Status Install(const std::string& settings_path, const std::string& exe, std::string_view agent,
               bool enable) {
  // The line itself is dropped; the call is there for its checks. They also run when
  // disconnecting, so exe must be a valid path then too.
  if (auto line = Command(exe, agent); !line) return std::unexpected(line.error());
  auto in = integration(agent);
  if (!in) return std::unexpected(in.error());
  auto info = platform::StatPath(settings_path);
  if (!info) return std::unexpected(info.error());
  // Returning before MakeDirs and the lock means disconnecting an agent that was never set up
  // leaves no folder or lock file behind.
  if (!enable && !info->exists) return Ok();

  // Must come before the lock, whose file lives in this same folder.
  if (auto st = platform::MakeDirs(platform::DirName(settings_path), 0700); !st) return st;
  // The local variable keeps the lock until the function returns, so it covers the Install or
  // Uninstall call in the last line.
  auto lock = AcquireFileLock(settings_path + ".quillmark.lock", std::chrono::seconds(1));
  if (!lock) return Fail("hook config is busy");
  // Looked at again under the lock: another process may have just written it.
  info = platform::StatPath(settings_path);
  if (!info) return std::unexpected(info.error());
  if (info->exists && info->size > kMaxConfig) return Fail("hook config exceeds 2 MB");
  return enable ? (*in)->Install(settings_path, exe) : (*in)->Uninstall(settings_path);
}

Result<HookState> CheckHooks(const std::string& settings_path, const std::string& exe,
                             std::string_view agent) {
  if (auto line = Command(exe, agent); !line) return std::unexpected(line.error());
  auto in = integration(agent);
  if (!in) return std::unexpected(in.error());
  auto ours = (*in)->IsHookInstalled(settings_path);
  if (!ours) return std::unexpected(ours.error());
  // This agent can therefore never be reported as kChanged.
  if (agent == "deepseek") return *ours ? HookState::kExact : HookState::kMissing;
  if (!*ours) return HookState::kMissing;

  // Codex runs the hooks only with the feature switched on in config.toml beside them.
  std::vector<std::string> names = {platform::BaseName(settings_path)};
  if (agent == "codex") names.push_back("config.toml");
  auto scratch = platform::ScratchDir::Create("quillmark-check-");
  if (!scratch) return std::unexpected(scratch.error());
  // Runs parallel to names. An empty optional means the file was absent, which is kept apart from
  // a file that exists with no content.
  std::vector<std::optional<std::string>> before;
  for (const auto& name : names) {
    auto c = platform::ReadFileLimited(platform::JoinPath(platform::DirName(settings_path), name),
                                       kMaxConfig);
    if (!c) return std::unexpected(c.error());
    if (c->too_large) return Fail(settings_path + ": hook config exceeds 2 MB");
    if (c->exists) {
      // The copy keeps its base name, so that config.toml sits beside the hooks file in the
      // scratch folder just as it does in the real one.
      if (auto st = WriteFileAtomic(platform::JoinPath(scratch->path(), name), c->data, 0600); !st) {
        return std::unexpected(st.error());
      }
      before.emplace_back(std::move(c->data));
    } else {
      before.emplace_back();
    }
  }
  const std::string copy = platform::JoinPath(scratch->path(), names[0]);
  // Calls the Integration directly and not the Install above, since a private folder needs no
  // lock.
  if (auto st = (*in)->Install(copy, exe); !st) return std::unexpected(st.error());
  for (size_t i = 0; i < names.size(); ++i) {
    auto after = platform::ReadFileLimited(platform::JoinPath(scratch->path(), names[i]), kMaxConfig);
    if (!after) return std::unexpected(after.error());
    // Same means absent before and after, or present both times with identical bytes. If
    // config.toml was absent and connecting creates it, before[i] is empty while after exists, so
    // the result is kChanged.
    const bool same = after->exists ? before[i] && *before[i] == after->data : !before[i];
    if (!same) return HookState::kChanged;
  }
  return HookState::kExact;
}

}  // namespace quillmark::agents
