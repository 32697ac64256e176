// Hook payloads as the agents send them, and what the normaliser derives from them; the
// text rules applied to what they carry are protocol/text.h.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmark::capture {

struct Hook {
  std::string name;  // hook_event_name, e.g. "Stop"
  std::string session_id;
  std::string cwd;
  std::string turn_id;  // turn_id, else prompt_id
  std::string notification_type;
  bool stop_hook_active = false;
  std::string subagent_type;
  std::string reason;
  std::string request_id;
  std::string tool_name;
  std::string transcript_path;
};

// Everything the normaliser reads from one payload.
struct DecodedHook {
  Hook hook;
  std::string prompt;   // first non-empty of prompt, user_prompt, userPrompt
  std::string message;  // first non-empty of last_assistant_message, lastAssistantMessage, output
  std::string origin_edition;
  // A PermissionRequest for one of the agent's question tools, or an input-wait
  // Notification of an agent that sends its questions with it: the text of each of
  // tool_input.questions[].question, one per line.
  std::string question;
};

// Member names match without regard to case; a member of the wrong JSON type fails.
// For agents whose traits say so, the camel-case aliases and snake-case event names
// apply too.
Result<DecodedHook> DecodeHook(std::string_view agent, std::string_view payload);

// "evt_" + the first 16 bytes of SHA-256("agent:session:turn:type") in hex.
std::string StableEventID(std::string_view agent, std::string_view session, std::string_view turn,
                          std::string_view type);

// Codex asks its model for suggestions in sessions of its own; those are not the user's work.
bool IsCodexInternalSuggestionPrompt(std::string_view prompt);

// The last element of a working directory, with either kind of slash.
std::string ProjectName(std::string_view cwd);
// The working folder as the mail shows it: separators made "/", the home folder as "~".
std::string ProjectPath(std::string_view cwd, std::string_view home);

}  // namespace quillmark::capture
