// What differs between the agents on the way from a hook to an event, one row per
// agent: which hooks end a turn or start a wait, how their payloads are spelled, and
// what Quillmark can observe of them (the capability file the page reads).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quillmark::capture {

struct AgentCapabilities {
  bool user_input_hook = false;
  bool final_assistant_hook = false;
  bool live_assistant_text = false;
  bool permission_hook = false;
  bool input_wait_hook = false;
  bool stable_turn_id = false;
  bool stable_request_id = false;
  bool transcript_fallback = false;  // the transcript fills in a completion's missing texts
  bool local_session_api = false;
  bool permission_status_reconcile = false;
};

struct AgentTraits {
  std::string_view id;
  AgentCapabilities capabilities;
  // Members also in camelCase (hookEventName, promptId, ...) and event names also in
  // snake_case (stop_failure).
  bool camel_case_aliases = false;
  // A Stop ends the turn only with reason "end_turn"; other Stops are mid-turn.
  bool stop_needs_end_turn = false;
  // StopFailure ends the turn as failed; for the others it is not an end at all.
  bool stop_failure_fails = false;
  // A Notification of type "permission_prompt" is a permission wait.
  bool permission_notification = false;
  // Notification types that are an input wait.
  std::array<std::string_view, 3> input_notifications{};
  // A completion that arrives after the turn already ended is mailed as that turn (the
  // agent may send its Stop twice); for the others it starts a new one.
  bool finished_turn_reused = true;
  // The agent runs sessions of its own (Codex's suggestion prompts) that are not mailed.
  bool own_suggestion_sessions = false;

  // What the instance's intake does differently.
  // Its transcript is found by session id when a held-back Stop names none.
  bool transcript_by_session = false;
  // Its terminal hooks and queued events are written to the hook trace.
  bool traced = false;
  // Its relay stamps the runtime a payload came from ("_quillmark_origin").
  bool origin_stamped = false;
  // It posts Harness messages, which the Harness tracker turns into hooks.
  bool harness_messages = false;

  // What the decoder learnt from each agent's real failures and questions.
  // A PermissionRequest for one of these tools asks the user a question: an input wait
  // with the question as its text, and the permission prompt that follows it is that wait.
  std::array<std::string_view, 1> question_tools{};
  // An input-wait Notification carries its questions in tool_input, as a question tool's
  // input does: their text is the wait's text.
  bool questions_in_notification = false;
  // A Stop of a turn the transcript records as failed is a failure, with the recorded reason.
  bool transcript_outcome = false;
  // A turn still running when its session ends failed, with the transcript's error text.
  bool session_end_fails_turn = false;
};

// The row of a supported agent; nullptr for any other identifier.
const AgentTraits* TraitsOf(std::string_view agent);

// tool is one of the agent's question tools.
bool AsksQuestion(const AgentTraits& agent, std::string_view tool);

// The ten capability flags as a JSON object, keys in declaration order.
std::string EncodeCapabilities(const AgentCapabilities& c);

}  // namespace quillmark::capture
