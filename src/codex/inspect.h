// Asking one Codex installation, through its configuration server, whether Quillmark's
// hooks are present, switched on and trusted; and opening Codex itself for the user to
// review its hooks by hand.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "codex/rpc.h"
#include "codex/status.h"

namespace quillmark::codex {

// State words of a Codex connection and their sentences.
inline constexpr std::string_view kStateUnknown = "unknown";
inline constexpr std::string_view kStateNotConfigured = "not_configured";
inline constexpr std::string_view kStateNeedsSetup = "needs_setup";
inline constexpr std::string_view kStateDisabled = "disabled";
inline constexpr std::string_view kStateNeedsReview = "needs_review";
inline constexpr std::string_view kStateReady = "ready";

inline constexpr std::string_view kDetailUnavailable =
    "暂时无法检查 Codex 授权状态，请更新 Codex 后重试。";
inline constexpr std::string_view kDetailTimeout = "检查 Codex 授权超时，请稍后重试。";
inline constexpr std::string_view kDetailUnreadable =
    "Codex 回调配置无法读取，请检查配置或重新连接。";
inline constexpr std::string_view kDetailNeedsSetup =
    "回调配置不完整或程序路径已变化，请修复配置后继续。";
inline constexpr std::string_view kDetailDisabled =
    "部分 Quillmark 回调已在 Codex 中停用，请在官方审核窗口检查。";
inline constexpr std::string_view kDetailNeedsReview =
    "Codex 尚未信任 Quillmark 回调，请在接入向导中查看本次授权内容，再点击“同意并连接”。";
inline constexpr std::string_view kDetailUnknownTrust =
    "当前 Codex 返回了无法识别的授权状态，请更新后重试。";
inline constexpr std::string_view kDetailReady =
    "授权已确认。请重新打开 Codex 会话，发送一条消息以验证连接。";
inline constexpr std::string_view kDetailConfirmed =
    "授权已确认。请新开一个 Codex 会话并发送消息，验证真实连接。";

// The hook events Quillmark needs, in the order of every hook list it returns.
const std::vector<std::string>& RequiredEvents();

// One entry of a "hooks/list" answer.
struct HookListEntry {
  std::string cwd;
  std::vector<Hook> hooks;
  size_t errors = 0;  // how many errors Codex reported for it
};
// The "data" of a "hooks/list" result. Member names match without regard to case,
// unknown members and nulls are skipped, and a member of the wrong type fails.
Result<std::vector<HookListEntry>> DecodeHookList(const nlohmann::json& result);

// A hook Quillmark manages for event: same event, exactly the relay command, defined in
// the runtime's own hooks file.
bool IsManagedHook(const Hook& hook, std::string_view event, std::string_view command,
                   std::string_view hooks_path);

// Judges one runtime; never fails as a call: every problem becomes a state and its
// sentence. The Codex home is the directory of hooks_path.
Status Inspect(const Deadline& deadline, const std::string& cli, const std::string& cwd,
               const std::string& hooks_path, const std::string& command);

// The state of an already read "hooks/list" result (steps after the exchange).
Status EvaluateHookList(const nlohmann::json& result, const std::string& cli,
                        const std::string& hooks_path, const std::string& command);

// Opens Codex in the user's terminal emulator, in cwd, bound to home when one is given.
// No terminal found, a failed start, a terminal that exits non-zero while it is watched
// (at most one second) or a deadline passed before the start are errors; a terminal
// still running after the watch is an open window.
quillmark::Status OpenReview(const Deadline& deadline, const std::string& cli,
                             const std::string& cwd, std::optional<std::string> home);

// The terminal emulators tried, in order: $TERMINAL, x-terminal-emulator, then common ones.
std::vector<std::string> TerminalCandidates(std::optional<std::string> terminal_env);
// The argv that makes `terminal` run cli in cwd, in that emulator's own syntax.
std::vector<std::string> TerminalArgv(const std::string& terminal, const std::string& cli,
                                      const std::string& cwd);

// The Windows form of the review window: PowerShell's Start-Process command text.
std::string QuotePowerShell(std::string_view text);  // '…' with every ' doubled
std::string PowerShellReviewCommand(std::string_view cli, std::string_view cwd);

}  // namespace quillmark::codex
