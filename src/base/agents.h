// The supported agents, in their fixed order. Identifiers compare exactly.
#pragma once

#include <array>
#include <string_view>

namespace quillmark::agents {

inline constexpr std::array<std::string_view, 7> IDs = {
    "codex", "claude", "opencode", "zcode", "grok", "droid", "deepseek",
};

constexpr bool Supported(std::string_view id) {
  for (auto a : IDs) {
    if (a == id) return true;
  }
  return false;
}

// The relay word of an agent is this prefix followed by the agent identifier.
inline constexpr std::string_view kRelayPrefix = "quillmark-hook-";

}  // namespace quillmark::agents
