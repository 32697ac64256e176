// Trusting Quillmark's hooks in Codex after the user agreed: a prepared snapshot of
// exactly what would be trusted, with a one-time token that lives five minutes; on
// confirmation everything is checked again, the trust is written through Codex's own
// configuration write and the result is read back.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"
#include "codex/rpc.h"
#include "codex/status.h"

namespace quillmark::codex {

inline constexpr std::string_view kConsentUnsupported =
    "当前 Codex 无法完成应用内授权，请更新 Codex 或使用手工审核。";
inline constexpr std::string_view kConsentChanged = "配置或回调已变化，请重新查看授权内容并确认。";
inline constexpr std::string_view kConsentExpired = "本次确认已过期或已使用，请重新查看授权内容。";
inline constexpr std::string_view kConsentMissingOrDuplicate =
    "Quillmark 回调缺失或重复，请先修复配置再确认。";
inline constexpr std::string_view kConsentDisabledHook =
    "部分回调已被停用；应用内授权不会重新启用，请先在 Codex 手工审核中检查。";
inline constexpr std::string_view kConsentNoToken = "无法生成安全确认，请重试。";
inline constexpr std::string_view kConsentWriteNotConfirmed =
    "Codex 未确认授权生效，请重新检查；不要重复自动批准。";
inline constexpr std::string_view kConsentNotVerifiable =
    "授权请求已结束，但无法核实结果，请重新检查授权状态。";
inline constexpr std::string_view kConsentTimeout =
    "Codex 授权操作超时或已取消。结果未确认，请重新检查后再试。";

inline constexpr auto kConsentLifetime = std::chrono::minutes(5);

struct ConsentSnapshot;  // what confirmation must find unchanged (consent_internal.h)

// A prepared, not yet confirmed trust decision. The first confirmation attempt uses it
// up, whatever its outcome.
class Consent {
 public:
  std::string token;        // "token": 64 lowercase hex digits, 32 random bytes
  Time expires_at;          // "expires_at": five minutes after preparation
  std::string cli;          // "cli": the executable whose server was asked
  std::string command;      // "command": the relay command the hooks run
  std::string config_path;  // "config_path": where the trust will be written
  std::vector<Hook> hooks;  // "hooks": the five managed hooks, in required-event order

 private:
  friend struct ConsentAccess;
  std::shared_ptr<const ConsentSnapshot> snapshot_;
  std::atomic<bool> used_{false};
};

// The members above in that order; the snapshot is never written.
std::string EncodeConsent(const Consent& consent);

// Asks the runtime's server for the five managed hooks and the version of the user's
// configuration, and hands out a consent for them.
Result<std::shared_ptr<Consent>> PrepareConsent(const Deadline& deadline, const std::string& cli,
                                                const std::string& cwd,
                                                const std::string& hooks_path,
                                                const std::string& command);

// Trusts exactly the prepared hooks, if nothing changed since, and verifies the result:
// the "ready" status with the hooks as Codex now reports them. Every check fails closed.
Result<Status> ConfirmConsent(const Deadline& deadline, Consent* consent);

}  // namespace quillmark::codex
