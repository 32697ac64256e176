// Removal of the top-level notify program that earlier Quillmark versions put into
// Codex's config.toml, putting back the user's own notify line where one was saved.
#pragma once

#include <string>

#include "base/error.h"

namespace quillmark::agents {

// Succeeds without change when config.toml is missing or its notify is not ours.
[[nodiscard]] Status RemoveCodexNotify(const std::string& config_path);

}  // namespace quillmark::agents
