// The steps of the consent, open to tests: each runs over any ConsentRPC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex/consent.h"

namespace quillmark::codex {

struct ConsentSnapshot {
  std::string cli;
  std::string cwd;
  std::string hooks_path;
  std::string command;
  std::string config_path;
  std::string version;  // of the user configuration layer
  std::vector<Hook> hooks;
  std::chrono::steady_clock::time_point expires;
  uint64_t cli_size = 0;  // the executable as it was before its server started
  int64_t cli_time = 0;   // modification time, nanoseconds since 1970
};

struct ConsentAccess {
  static std::shared_ptr<const ConsentSnapshot>& snapshot(Consent& c) { return c.snapshot_; }
  static std::atomic<bool>& used(Consent& c) { return c.used_; }
};

// The five managed hooks of a "hooks/list" result, in required-event order.
CallResult<std::vector<Hook>> selectConsentHooks(const nlohmann::json& result,
                                                 const std::string& cwd,
                                                 const std::string& hooks_path,
                                                 const std::string& command);

// The version of the one user layer stored in config_path, from "config/read".
CallResult<std::string> readUserVersion(ConsentRPC& rpc, const std::string& cwd,
                                        const std::string& config_path);

// Everything but the executable's size and time and the expiry.
CallResult<ConsentSnapshot> prepareSnapshot(ConsentRPC& rpc, const std::string& cli,
                                            const std::string& cwd, const std::string& hooks_path,
                                            const std::string& command);

CallResult<Status> confirmOverConnection(ConsentRPC& rpc, const ConsentSnapshot& snapshot);

// Rejections become "changed" (a version conflict) or "unsupported"; a passed deadline
// or a cancellation becomes the time-out text; anything else stays as it is.
Error mapConsentError(const CallError& error);

}  // namespace quillmark::codex
