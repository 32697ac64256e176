// What Quillmark can observe of each agent, written per detected agent into the
// capability file the page reads.
#pragma once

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
  bool transcript_fallback = false;
  bool local_session_api = false;
  bool permission_status_reconcile = false;
};

AgentCapabilities DefaultCapabilities(std::string_view agent);

// The ten flags as a JSON object, keys in declaration order.
std::string EncodeCapabilities(const AgentCapabilities& c);

}  // namespace quillmark::capture
