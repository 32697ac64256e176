// The instance's picture of the Codex connection: the scan of Codex's installations and
// their hooks' trust, the runtimes that really delivered a hook, the one pending consent,
// and the Codex homes the settings remember.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings_store.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "codex/consent.h"
#include "codex/rpc.h"
#include "codex/status.h"

namespace quillmark::app {

inline constexpr const char* kCodexSignInFirst = "请先登录并完成 Codex 自动配置。";
inline constexpr const char* kCodexRuntimeChanged = "该版本已变化，请关闭后重新选择。";
inline constexpr const char* kCodexConnectFirst = "请先在 Quillmark 中连接 Codex";
inline constexpr const char* kNoWindow = "桌面窗口尚未就绪";

// The Codex installations and their configuration servers, as the instance uses them;
// tests replace them with scripted ones. Unset members use the codex package's own.
struct CodexOps {
  std::function<std::vector<codex::Runtime>()> discover;
  std::function<codex::Status(const codex::Deadline&, const std::string& cli,
                              const std::string& cwd, const std::string& hooks_path,
                              const std::string& command)>
      inspect;
  std::function<Result<std::shared_ptr<codex::Consent>>(
      const codex::Deadline&, const std::string& cli, const std::string& cwd,
      const std::string& hooks_path, const std::string& command)>
      prepare;
  std::function<Result<codex::Status>(const codex::Deadline&, codex::Consent*)> confirm;
  std::function<Status(const codex::Deadline&, const std::string& cli, const std::string& cwd,
                       std::optional<std::string> home)>
      open_review;
};

// Thread-safe. Its lock is held only to copy or set its fields, never across a scan, a
// file or a settings save. Scan, Prepare, Confirm and Repair change files and Codex's
// configuration: their callers run them one at a time (the App's operation lock).
class CodexManager {
 public:
  // What the manager reads; all must outlive it.
  struct Parts {
    Clock* clock = nullptr;
    settings::Store* settings = nullptr;
    CodexOps ops;            // unset members: the codex package's own
    std::string home;        // the user's home: Codex's servers run there
    std::string executable;  // the entry executable the hooks run
    // Whether consent and repair may go ahead (a window, Codex on, signed in); its
    // error is the user's message.
    std::function<Status()> consent_allowed;
  };
  explicit CodexManager(Parts parts);
  CodexManager(const CodexManager&) = delete;
  CodexManager& operator=(const CodexManager&) = delete;

  // The cached status with each runtime's last hook; nothing when there is no valid scan.
  std::optional<codex::Status> Cached();
  // The cached status, else a new scan (adopting new homes while Codex is on), cached.
  codex::Status Scan();
  // Drops the cached scan and the pending consent.
  void Invalidate();
  // Ends the Codex work in flight and any later (the window goes).
  void CancelWork() { cancel_ = true; }

  // The runtime of that id as Codex is installed now.
  Result<codex::Runtime> Runtime(const std::string& id);
  // Asks the runtime's server what trusting Quillmark's hooks changes; the consent's
  // token is the only one Confirm takes.
  Result<std::shared_ptr<codex::Consent>> Prepare(const std::string& id);
  // Writes the trust, once, when token is the pending consent's and nothing changed.
  Result<codex::Status> Confirm(const std::string& token);
  // Drops the pending consent if token is its own.
  void Cancel(const std::string& token);
  // Remembers the runtime's home and gives it the hooks.
  Status Repair(const std::string& id);
  // Opens Codex's own review of its hooks for the runtime.
  Status OpenReview(const codex::Runtime& rt);

  // Notes the runtime a relayed Codex payload came from (its "_quillmark_origin").
  void RecordOrigin(std::string_view payload);
  std::map<std::string, Time> RuntimesSeen();

  // Adds a Codex home to the remembered ones, saving the settings first.
  Status RememberHome(const std::string& home);
  // On: remember the hooks file's folder. Off: remove the hooks from every remembered home.
  Status SetHomes(const std::string& hooks_path, bool on);
  // Turns Codex off in the settings (then calls disabled), then removes Quillmark's
  // hooks everywhere.
  Status Disable(const std::string& hooks_path, const std::function<void()>& disabled = {});

 private:
  codex::Status SnapshotLocked();
  codex::Status Inspect(const std::vector<codex::Runtime>& runtimes, bool enabled,
                        const std::string& preferred);

  Parts parts_;
  std::atomic<bool> cancel_{false};

  std::mutex mu_;
  Time checked_ = kZeroTime;  // zero: no valid cache
  codex::Status status_;
  std::shared_ptr<codex::Consent> consent_;
  std::string consent_runtime_;
  std::map<std::string, Time> runtime_seen_;  // runtime id → last hook from it
};

}  // namespace quillmark::app
