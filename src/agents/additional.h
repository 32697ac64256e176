// OpenCode, ZCode, Grok Build and Droid: three JSON hook files, each nesting its
// events differently, and OpenCode's plugin folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/integration.h"
#include "base/ordered_json.h"

namespace quillmark::agents {

// The first line that marks quillmark.js as Quillmark's own.
inline constexpr std::string_view kOpenCodePluginHeader = "// Quillmark managed OpenCode plugin v1";

class AdditionalIntegration : public Integration {
 public:
  explicit AdditionalIntegration(std::string id) : id_(std::move(id)) {}

  bool DetectInstalled() const override;
  Status Install(const std::string& settings_path, const std::string& exe) const override;
  Result<bool> IsHookInstalled(const std::string& settings_path) const override;
  std::string Name() const override;
  Result<std::string> SettingsPath(std::string_view scope) const override;
  Status Uninstall(const std::string& settings_path) const override;

  const std::string& id() const { return id_; }
  std::vector<std::string> Events() const;
  // The JSON merge of Droid, Grok and ZCode files; content may be blank.
  Result<std::string> Merge(std::string_view content, std::string_view exe, bool install) const;
  // Quillmark's hooks (or plugin) are all there; with exe, also pointing at it.
  bool Owned(std::string_view content, std::string_view exe) const;
  // The events object inside the top level.
  Result<OrderedObject> groups(const OrderedObject& top) const;

 private:
  std::string id_;
};

std::string AdditionalCommand(std::string_view exe, std::string_view id);
// The plugin text with the executable path filled in as a JSON string.
std::string OpenCodePlugin(std::string_view exe);
Status validateZCodeConfig(const OrderedObject& top);

}  // namespace quillmark::agents
