// One coding agent as Quillmark connects it: where its configuration lives, whether
// it is on this machine, and how Quillmark's hooks or plugin get in and out.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmark::agents {

class Integration {
 public:
  virtual ~Integration() = default;
  virtual bool DetectInstalled() const = 0;
  [[nodiscard]] virtual Status Install(const std::string& settings_path,
                                       const std::string& exe) const = 0;
  virtual Result<bool> IsHookInstalled(const std::string& settings_path) const = 0;
  virtual std::string Name() const = 0;
  // "user"; Claude Code and Codex also take "project".
  virtual Result<std::string> SettingsPath(std::string_view scope) const = 0;
  [[nodiscard]] virtual Status Uninstall(const std::string& settings_path) const = 0;
};

std::unique_ptr<Integration> NewClaudeIntegration();
std::unique_ptr<Integration> NewCodexIntegration();
std::unique_ptr<Integration> NewDeepSeekIntegration();
// For "opencode", "zcode", "grok" and "droid".
std::unique_ptr<Integration> NewAdditionalIntegration(std::string id);

}  // namespace quillmark::agents
