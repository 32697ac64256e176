#include "capture/agent_traits.h"

#include "protocol/agents.h"

namespace quillmark::capture {

namespace {

// Every agent reports the prompt, the final answer and permission requests.
constexpr AgentCapabilities Caps(AgentCapabilities c) {
  // The parameter is a by-value copy, so a row lists just the flags that go beyond these three.
  c.user_input_hook = c.final_assistant_hook = c.permission_hook = true;
  return c;
}

// What the agents were seen to send, run against a model stand-in:
// - Codex 0.177: a turn the model refuses (400) or fails (500) sends SessionStart,
//   UserPromptSubmit and SessionEnd, no Stop and no failure hook; the error is the
//   rollout's task_complete "error".
// - Claude Code 2.1: every hook of a turn names it as prompt_id. A failed turn sends
//   StopFailure with the error as last_assistant_message. AskUserQuestion arrives as a
//   PermissionRequest for that tool plus a Notification "permission_prompt"; a dialog that
//   blocks the turn is a Notification "agent_needs_input".
// - OpenCode 1.19: the question tool's call is question.asked, which the plugin relays as a
//   Notification "elicitation_dialog" with the questions in tool_input; a tool its
//   permission rules set to "ask" is permission.asked, a Notification "permission_prompt"
//   whose tool_name is the permission ("bash"). A rejected question or permission ends
//   the turn with no error, as an idle session (the plugin relays StopCancelled); an
//   abort is a MessageAbortedError (relayed as SessionEnd). "opencode run" denies the
//   question tool and rejects every permission at once, so neither waits there.
// - Droid 0.225: a refused model request ends in a plain Stop; only the transcript's
//   agent_turn_outcome (written after the Stop hook) says "model_request_rejected".
constexpr std::array<AgentTraits, 7> kTraits = {{
    {.id = "codex",
     .capabilities = Caps({.transcript_fallback = true}),
     .finished_turn_reused = false,
     .own_suggestion_sessions = true,
     .transcript_by_session = true,
     .traced = true,
     .origin_stamped = true,
     .session_end_fails_turn = true},
    {.id = "claude",
     .capabilities = Caps({.input_wait_hook = true, .transcript_fallback = true}),
     .stop_failure_fails = true,
     .permission_notification = true,
     .input_notifications = {"idle_prompt", "elicitation_dialog", "agent_needs_input"},
     .finished_turn_reused = false,
     .traced = true,
     .question_tools = {"AskUserQuestion"}},
    {.id = "opencode",
     .capabilities = Caps({.live_assistant_text = true,
                           .input_wait_hook = true,
                           .stable_turn_id = true,
                           .stable_request_id = true,
                           .local_session_api = true,
                           .permission_status_reconcile = true}),
     .stop_failure_fails = true,
     .permission_notification = true,
     .input_notifications = {"elicitation_dialog"},
     .questions_in_notification = true},
    {.id = "zcode", .capabilities = Caps({}), .camel_case_aliases = true},
    {.id = "grok",
     .capabilities = Caps({.stable_turn_id = true}),
     .camel_case_aliases = true,
     .stop_needs_end_turn = true,
     .stop_failure_fails = true,
     .permission_notification = true},
    {.id = "droid",
     .capabilities = Caps({.input_wait_hook = true, .transcript_fallback = true}),
     .permission_notification = true,
     .input_notifications = {"elicitation_dialog"},
     .transcript_outcome = true},
    {.id = "deepseek",
     .capabilities = Caps({.live_assistant_text = true,
                           .input_wait_hook = true,
                           .stable_turn_id = true,
                           .stable_request_id = true,
                           .permission_status_reconcile = true}),
     .stop_failure_fails = true,
     .permission_notification = true,
     .input_notifications = {"elicitation_dialog"},
     .harness_messages = true},
}};

// One row per supported agent, in the registry's order.
constexpr bool MatchesRegistry() {
  if (kTraits.size() != protocol::kAgentIDs.size()) return false;
  for (size_t i = 0; i < kTraits.size(); ++i) {
    if (kTraits[i].id != protocol::kAgentIDs[i]) return false;
  }
  return true;
}
static_assert(MatchesRegistry());

}  // namespace

const AgentTraits* TraitsOf(std::string_view agent) {
  for (const auto& t : kTraits) {
    // The match is exact and case-sensitive. The table has static storage, so the pointer stays
    // valid and the caller must not free it.
    if (t.id == agent) return &t;
  }
  return nullptr;
}

bool AsksQuestion(const AgentTraits& agent, std::string_view tool) {
  for (std::string_view t : agent.question_tools) {
    if (!t.empty() && t == tool) return true;
  }
  return false;
}

std::string EncodeCapabilities(const AgentCapabilities& c) {
  std::string out = "{";
  auto flag = [&](const char* key, bool v) {
    // Only the opening brace is there before the first flag, so a size of 1 means no comma yet.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    // The literal also closes the key's quote. Keys are written unescaped, so they must stay plain
    // identifiers.
    out += v ? "\":true" : "\":false";
  };
  flag("user_input_hook", c.user_input_hook);
  flag("final_assistant_hook", c.final_assistant_hook);
  flag("live_assistant_text", c.live_assistant_text);
  flag("permission_hook", c.permission_hook);
  flag("input_wait_hook", c.input_wait_hook);
  flag("stable_turn_id", c.stable_turn_id);
  flag("stable_request_id", c.stable_request_id);
  flag("transcript_fallback", c.transcript_fallback);
  flag("local_session_api", c.local_session_api);
  flag("permission_status_reconcile", c.permission_status_reconcile);
  out += '}';
  return out;
}

}  // namespace quillmark::capture
