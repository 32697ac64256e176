// The supported agents, in their fixed order, and their names: the identifiers are what
// hook commands, relayed hooks and events carry; the names are what the agent list and
// the mails show. Identifiers compare exactly.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quillmark::protocol {

struct AgentInfo {
  std::string_view id;
  std::string_view name;     // in the agent list
  std::string_view product;  // the product's whole name, as mails give it
};

inline constexpr std::array<AgentInfo, 7> kAgents = {{
    {"codex", "Codex", "Codex"},
    {"claude", "Claude Code", "Claude Code"},
    {"opencode", "OpenCode", "OpenCode"},
    {"zcode", "ZCode", "ZCode"},
    {"grok", "Grok", "Grok Build"},
    {"droid", "Droid", "Droid"},
    {"deepseek", "DeepSeek Harness", "DeepSeek Harness"},
}};

inline constexpr std::array<std::string_view, kAgents.size()> kAgentIDs = [] {
  std::array<std::string_view, kAgents.size()> ids{};
  for (size_t i = 0; i < kAgents.size(); ++i) ids[i] = kAgents[i].id;
  return ids;
}();

// The agent's row, or nullptr for an identifier that is not one.
constexpr const AgentInfo* FindAgent(std::string_view id) {
  for (const auto& a : kAgents) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

constexpr bool SupportedAgent(std::string_view id) { return FindAgent(id) != nullptr; }

// The names of an unknown identifier are the identifier itself.
constexpr std::string_view AgentName(std::string_view id) {
  const AgentInfo* a = FindAgent(id);
  return a != nullptr ? a->name : id;
}
constexpr std::string_view AgentProductName(std::string_view id) {
  const AgentInfo* a = FindAgent(id);
  return a != nullptr ? a->product : id;
}

// The relay word of an agent is this prefix followed by the agent identifier.
inline constexpr std::string_view kRelayPrefix = "quillmark-hook-";

}  // namespace quillmark::protocol
