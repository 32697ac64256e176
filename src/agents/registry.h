// The one door to the coding agents: which are present and connected, the command
// line each runs to reach Quillmark, and connecting or disconnecting one under a lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmark::agents {

// One row of the agent list the user sees.
struct Agent {
  std::string id;
  std::string name;
  bool detected = false;
  bool installed = false;
  std::string config_path;
  std::vector<std::string> capabilities;
  std::string note;
};
// {"id":…,"name":…,"detected":…,"installed":…,"config_path":…,"capabilities":[…],"note":…}
std::string EncodeAgent(const Agent& agent);

// The user-level file (or folder) Quillmark edits for the agent; home is not used.
Result<std::string> ConfigPath(const std::string& home, std::string_view agent);

// Seven rows in the fixed order; probes that fail read as absent.
std::vector<Agent> Detect(const std::string& home, const std::string& exe);

// The line the agent runs; empty for DeepSeek Harness, whose plugin posts by itself.
Result<std::string> Command(const std::string& exe, std::string_view agent);

// Connects (enable) or disconnects one agent under "<settings_path>.quillmark.lock".
[[nodiscard]] Status Install(const std::string& settings_path, const std::string& exe,
                             std::string_view agent, bool enable);

// What the agent's configuration holds of Quillmark's hooks.
enum class HookState {
  kExact,    // everything connecting writes for exe, unchanged
  kChanged,  // some of it, or another executable's, or edited
  kMissing,  // none (or no file)
};
// Connecting again is tried on a private copy of the agent's files: when it would change
// nothing, the hooks are exact. DeepSeek Harness is asked through its own check.
Result<HookState> CheckHooks(const std::string& settings_path, const std::string& exe,
                             std::string_view agent);

}  // namespace quillmark::agents
