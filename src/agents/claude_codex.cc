// Claude Code and Codex take command hooks from a JSON file of their own.
#include "agents/claude/settings.h"
#include "agents/codex/hooks_file.h"
#include "agents/codex/notify_setting.h"
#include "agents/hook_entries.h"
#include "agents/integration.h"
#include "codex/discovery.h"
#include "platform/fs.h"
#include "protocol/agents.h"

namespace quillmark::agents {

namespace {

class ClaudeIntegration : public Integration {
 public:
  bool DetectInstalled() const override {
    return platform::LookPath("claude") || platform::LookPath("ccb");
  }
  Status Install(const std::string& settings_path, const std::string& exe) const override {
    return InstallClaudeHooks(settings_path, ResolveBinaryPath(exe));
  }
  Result<bool> IsHookInstalled(const std::string& settings_path) const override {
    return ClaudeHooksInstalled(settings_path);
  }
  std::string Name() const override { return std::string(protocol::AgentName("claude")); }
  Result<std::string> SettingsPath(std::string_view scope) const override {
    return ClaudeSettingsPath(scope);
  }
  Status Uninstall(const std::string& settings_path) const override {
    return UninstallClaudeHooks(settings_path);
  }
};

// For /h/.codex/hooks.json this gives /h/.codex/config.toml, so the two files are always handled
// in the same folder.
std::string configTomlBeside(const std::string& hooks_path) {
  return platform::JoinPath(platform::DirName(hooks_path), "config.toml");
}

class CodexIntegration : public Integration {
 public:
  bool DetectInstalled() const override { return codex::Find().has_value(); }
  // The legacy notify program goes first: a config.toml Quillmark cannot read stops the
  // connect before hooks.json is touched.
  Status Install(const std::string& settings_path, const std::string& exe) const override {
    if (auto st = RemoveCodexNotify(configTomlBeside(settings_path)); !st) return st;
    return InstallCodexHooks(settings_path, ResolveBinaryPath(exe));
  }
  Result<bool> IsHookInstalled(const std::string& settings_path) const override {
    return CodexHooksInstalled(settings_path);
  }
  std::string Name() const override { return std::string(protocol::AgentName("codex")); }
  Result<std::string> SettingsPath(std::string_view scope) const override {
    return CodexHooksPath(scope);
  }
  Status Uninstall(const std::string& settings_path) const override {
    if (auto st = RemoveCodexNotify(configTomlBeside(settings_path)); !st) return st;
    return UninstallCodexHooks(settings_path);
  }
};

}  // namespace

// The classes are local to this file, so callers obtain them only through these factories.
std::unique_ptr<Integration> NewClaudeIntegration() {
  return std::make_unique<ClaudeIntegration>();
}
std::unique_ptr<Integration> NewCodexIntegration() { return std::make_unique<CodexIntegration>(); }

}  // namespace quillmark::agents
