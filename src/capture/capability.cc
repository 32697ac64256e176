/*
 * Derives an agent's presumed hooks and identifiers from its name alone, and writes such a set as
 * compact JSON. The two functions share no state: the struct returned by the first is plain data
 * that can be handed to the second.
 */
#include "capture/capability.h"

namespace quillmark::capture {

AgentCapabilities DefaultCapabilities(std::string_view agent) {
  AgentCapabilities c;
  // These three hold for an unknown name too. The comparisons below are exact, so "Codex" gets
  // nothing beyond them.
  c.user_input_hook = true;
  c.final_assistant_hook = true;
  c.permission_hook = true;
  if (agent == "codex") {
    c.transcript_fallback = true;
  } else if (agent == "claude") {
    c.input_wait_hook = true;
    c.transcript_fallback = true;
  } else if (agent == "opencode") {
    c.live_assistant_text = c.input_wait_hook = c.stable_turn_id = c.stable_request_id = true;
    c.local_session_api = c.permission_status_reconcile = true;
  } else if (agent == "grok") {
    c.stable_turn_id = true;
  } else if (agent == "droid") {
    c.input_wait_hook = true;
  } else if (agent == "deepseek") {
    c.live_assistant_text = c.input_wait_hook = c.stable_turn_id = c.stable_request_id = true;
    c.permission_status_reconcile = true;
  }
  return c;
}

std::string EncodeCapabilities(const AgentCapabilities& c) {
  std::string out = "{";
  auto flag = [&](const char* key, bool v) {
    // Before the first flag only the brace is present, so a size above 1 means a comma is due.
    // Keys are written unescaped and must stay plain literals.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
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
