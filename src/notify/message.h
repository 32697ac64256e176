// The notification message that the Claude Code and Codex parsers produce, and its title.
#pragma once

#include <string>
#include <string_view>

namespace quillmark::notify {

// Sources.
inline constexpr std::string_view kSourceClaudeCode = "claude_code";
inline constexpr std::string_view kSourceCodex = "codex";

// Agents' display names.
inline constexpr std::string_view kClaudeCodeName = "Claude Code";
inline constexpr std::string_view kCodexName = "Codex";

// Events' display names.
inline constexpr std::string_view kSessionStart = "会话开始";
inline constexpr std::string_view kRunCompleted = "运行完成";
inline constexpr std::string_view kRunFailed = "运行失败";
inline constexpr std::string_view kPermissionRequired = "等待授权";
inline constexpr std::string_view kInputRequired = "等待输入";

// Message types.
inline constexpr std::string_view kTypeSessionStart = "session_start";
inline constexpr std::string_view kTypeRunCompleted = "run_completed";
inline constexpr std::string_view kTypeRunFailed = "run_failed";
inline constexpr std::string_view kTypePermissionRequired = "permission_required";
inline constexpr std::string_view kTypePermissionObserved = "permission_observed";
inline constexpr std::string_view kTypeInputRequired = "input_required";

struct Message {
  std::string source;  // kSourceClaudeCode or kSourceCodex
  std::string type;
  std::string session_id;
  std::string cwd;
  std::string title;  // empty when the message has none
  std::string body;

  bool operator==(const Message&) const = default;
};

// A message of one agent: agent is the display name for the title, which stays empty
// when event is empty.
Message MakeMessage(std::string_view source, std::string_view agent, std::string_view type,
                    std::string_view event, std::string session_id, std::string cwd,
                    std::string body);

// "<agent> <event>", e.g. "Codex 运行完成".
std::string FormatTitle(std::string_view agent, std::string_view event);

// A text of more than max code points becomes its first max - 3 followed by "...".
std::string ShortenText(std::string_view text, size_t max);

}  // namespace quillmark::notify
