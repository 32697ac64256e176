// Codex installations and the connection status shown for
// Codex as a whole and per installation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/rfc3339.h"
#include "relay/codex_origin.h"

namespace quillmark::codex {

// One hook as Codex reports it.
struct Hook {
  std::string key;          // "key": the key its trust is stored under
  std::string hash;         // "currentHash"
  std::string event;        // "eventName"
  std::string command;      // "command"
  std::string source_path;  // "sourcePath"
  std::string source;       // "source": configuration layer, "user" for the user's files
  std::string handler;      // "handlerType"
  bool managed = false;     // "isManaged": imposed by a managing organisation
  std::string matcher;      // "matcher"
  bool async = false;       // "async"
  uint64_t timeout = 0;     // "timeoutSec"
  std::string trust;        // "trustStatus": "trusted", "managed", "untrusted", "modified", ...
  bool enabled = false;     // "enabled"

  bool operator==(const Hook&) const = default;
};

// Codex's member names, matched without regard to case; null leaves a field alone and a
// member of the wrong type fails.
Result<Hook> DecodeHook(const nlohmann::json& object);
// Compact JSON, members in the order above.
void AppendHook(std::string& out, const Hook& hook);
std::string EncodeHook(const Hook& hook);

// One installation: an edition, its command-line executable and the Codex home it uses.
struct Runtime {
  std::string id;       // "id": 24 lowercase hex digits (relay::RuntimeID)
  std::string edition;  // "edition": "desktop" or "cli"
  std::string cli;      // "cli": absolute, cleaned, links resolved
  std::string home;     // "home": absolute, cleaned

  bool operator==(const Runtime&) const = default;
};

void AppendRuntime(std::string& out, const Runtime& runtime);
std::string EncodeRuntime(const Runtime& runtime);

struct RuntimeStatus;

// The connection status of Codex as a whole (Aggregate) or of one runtime.
struct Status {
  std::string runtime_id;               // "runtime_id", left out when empty
  std::vector<RuntimeStatus> runtimes;  // "runtimes", left out when empty
  std::string state;                    // "state": state word
  std::string detail;                   // "detail": sentence for the user
  std::string cli;                      // "cli": the executable inspected
  bool can_open = false;                // "can_open": the review window can be offered
  std::string command;                  // "command": what the managed hooks must run
  std::vector<Hook> hooks;              // "hooks": written as [] when empty, never null
};

// One runtime with its inspection result; its JSON holds the Runtime members inline.
struct RuntimeStatus : Runtime {
  std::string state;              // "state"
  std::string detail;             // "detail"
  std::optional<Time> last_seen;  // "last_seen": the last hook from it, left out when none
  Status connection;              // "connection"
};

void AppendStatus(std::string& out, const Status& status);
std::string EncodeStatus(const Status& status);
void AppendRuntimeStatus(std::string& out, const RuntimeStatus& status);
std::string EncodeRuntimeStatus(const RuntimeStatus& status);

}  // namespace quillmark::codex
