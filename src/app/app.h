// The instance as a composition root: App builds its parts, wires them to each other and
// to the shell, and keeps the operations the interface calls (the bridge's table). The
// hook path is a chain of those parts, each with its own state, lock and contract:
//   endpoint → Intake (normaliser, held-back stops, Harness tracker) → outbox::Queue
//   → delivery::Worker → delivery::Client → the service.
// Beside them: settings::Store (settings.json), CodexManager, WindowState.
//
// App's own locks (a lock may be taken while those to its left are held, never the
// reverse):   op_ → agents_mu_;   op_ → mu_;   tasks_mu_ alone.
// op_ makes the operations that change settings, the account, hooks or Codex run one at
// a time, and is held across their disk, network and part calls; the parts' locks all
// come after it. agents_mu_ is held across agent detection and the capability file. mu_
// is only held to copy or set fields, never across a call out; the hook intake reaches
// it (the client) but none of the others.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/registry.h"
#include "app/codex_manager.h"
#include "app/intake.h"
#include "app/settings.h"
#include "app/settings_store.h"
#include "app/shell.h"
#include "app/window_state.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "base/version.h"
#include "codex/consent.h"
#include "codex/status.h"
#include "delivery/client.h"
#include "delivery/worker.h"
#include "endpoint/server.h"
#include "outbox/outbox.h"
#include "platform/file_credentials.h"
#include "updater/handoff.h"
#include "updater/release.h"

namespace quillmark::app {

inline constexpr std::string_view kAppVersion = kVersion;
inline constexpr const char* kNoServiceAddress = "请先配置 Quillmark 云端地址";
inline constexpr const char* kSignInToEnable = "请先登录后启用 Agent";
inline constexpr const char* kSignOutFirst = "请先退出当前账号，再更改服务地址";
inline constexpr const char* kUpToDate = "当前已是最新版本";
inline constexpr const char* kUpdateUnsupported = "当前系统暂不支持应用内自动更新";

// Where updates come from and how they are handed over; tests replace these.
struct UpdateOps {
  std::optional<std::string> release_url;  // default: the build's website address
  std::string os;                          // default: this platform's, as release files name it
  std::string arch;
  updater::HttpClientPtr http;  // default: libcurl with the updater's own time limit
  // Starts the apply helper for a downloaded installer. Default: a copy of the running
  // executable in the helper mode.
  std::function<Status(const updater::HandOff&)> launch;
};

// What the instance talks to outside itself; tests replace these.
struct Services {
  std::shared_ptr<Clock> clock;                            // default: the system clock
  std::shared_ptr<platform::CredentialStore> credentials;  // default: the system keyring
  std::shared_ptr<platform::HttpClient> http;              // default: libcurl
  CodexOps codex;
  UpdateOps update;
  std::string relay_executable;  // default: "quillmark" beside this executable
};

// The address to use: the built-in one unless a usable address is stored.
std::string ResolveAPIURL(std::string_view stored, std::string_view built_in,
                          std::string_view legacy);

class App final : public Lifecycle {
 public:
  static Result<std::unique_ptr<App>> NewApp(Services services = {});
  ~App() override;

  // Lifecycle
  void Startup(Shell& ctx) override;
  void Ready(Shell& ctx) override;
  bool BeforeClose(Shell& ctx) override;
  void Shutdown(Shell& ctx) override;
  // Why the instance cannot run: set when Startup could not start the hook endpoint, in
  // which case Startup also asked the shell to quit. Empty while all is well.
  std::string StartupFailure();
  // While no keyring answers: where the tokens are kept instead, and why. Empty while the
  // keyring answers (or a test's store stands in for it).
  std::string CredentialNotice() const;

  // Brings the window up; before Startup it is remembered for then.
  void Show();
  void Quit();
  std::string InitialLanguage() const;

  // The parts, for the shells and for tests.
  Intake& intake() { return *intake_; }
  CodexManager& codex() { return *codex_; }
  outbox::Queue& queue() { return *queue_; }
  const std::string& data_dir() const { return dir_; }

  std::string LastError();
  // The notice to show once after start (a finished update, damaged files set aside), and
  // whether it reports a failure.
  std::pair<std::string, bool> StartupNotice();
  settings::Config Config() { return settings_->Copy(); }

  // The interface's operations (operations.cc). Each returns the first error unchanged;
  // those that change settings, the account or hooks run one at a time.
  // The state the page shows, as a JSON object; reading it takes the start-up notice.
  std::string Snapshot();
  // Scans Codex and the agents again, then Snapshot.
  std::string RedetectAgents();
  // Connecting needs a signed-in account; disconnecting works signed out.
  Status EnableAgent(const std::string& agent, bool enabled);
  // Only while signed out; the address is kept as typed.
  Status SetAPIURL(const std::string& address);
  Status SendCode(const std::string& email);
  // Signing in as another account drops the events queued for the last one.
  Status VerifyCode(const std::string& email, const std::string& code);
  Status Logout();
  // The service's answers, passed on unchanged (JSON text).
  Result<std::string> Account();
  Result<std::string> History();
  Result<std::string> TestEmail();
  Result<std::string> NotificationStatus(const std::string& id);
  Status RemoveDevice(const std::string& id);
  // What the service answers is what counts; privacy mode scrubs the queue.
  Status SavePreferences(const protocol::Preferences& preferences);
  // The tray's pause item: flips paused through SavePreferences; an error becomes the
  // last error.
  void TogglePause();
  // The login entry, and the setting; a failed save takes the entry back.
  Status SetAutostart(bool enabled);
  // Whether secrets in prompts and replies are hidden before anything keeps them.
  Status SetHideSecrets(bool hidden);

  // The window (WindowState): closing, the close question, theme and icons.
  Status CloseWindow() { return window_->CloseWindow(); }
  void CancelClose() { window_->CancelClose(); }
  CloseState GetCloseState() { return window_->GetCloseState(); }
  Status SetCloseBehavior(const std::string& behavior);
  Status ResolveClose(const std::string& choice, bool remember);
  std::string GetTheme() { return window_->GetTheme(); }
  Status SetTheme(const std::string& theme);
  // "zh" or "en", kept in the settings for every browser and window.
  Status SetLanguage(const std::string& language);
  // The shell says whether its tray icon exists.
  void SetTrayReady(bool ready) { window_->SetTrayReady(ready); }

  // What stands between a hook and a mail (doctor.cc), as a JSON object: "ok" (nothing
  // a mail needs is missing), "checks" in order, each with "id", "agent", "state" ("ok",
  // "warning" or "problem"), "title", "detail", "action" and "repair" (connecting the
  // agent again mends it), and the service's last few "events". Takes no lock across
  // its disk and network work.
  std::string Diagnose();

  // Updates (update.cc). Neither holds op_: other operations go on during a download.
  // What the website offers; unsupported, without a request, on any platform but
  // Windows on x86-64 and in a build without a website address.
  Result<updater::Release> CheckForUpdate();
  // Downloads the offered installer, hands it to the apply helper and quits shortly after.
  Status InstallUpdate();

  // The Codex connection (CodexManager), for the interface.
  // The cached status (scanning when there is none), with each runtime's last hook.
  codex::Status CodexConnection();
  codex::Status CheckCodexConnection();
  codex::Status CodexRuntimeConnection(const std::string& id);
  Result<std::shared_ptr<codex::Consent>> PrepareCodexConsent();
  Result<std::shared_ptr<codex::Consent>> PrepareCodexRuntimeConsent(const std::string& id);
  Result<codex::Status> ConfirmCodexConsent(const std::string& token);
  void CancelCodexConsent(const std::string& token) { codex_->Cancel(token); }
  Status RepairCodexRuntime(const std::string& id);
  Status OpenCodexReview();
  Status OpenCodexRuntimeReview(const std::string& id);
  Status CopyCodexReviewCommand();

 private:
  // Hands the stored secrets switch to the intake, markers in the installer's language.
  void ApplySecretsSetting();
  App() = default;
  void SetError(const Error* err);
  void SetError(std::string_view message);
  std::shared_ptr<delivery::Client> Client();
  Result<std::shared_ptr<delivery::Client>> CloudClient();
  Result<std::shared_ptr<delivery::Client>> NewClient(const std::string& address,
                                                      const std::string& device_uid);
  Result<std::string> ServiceObject(std::string_view method, std::string_view path,
                                    const std::optional<std::string>& body);
  bool AgentEnabled(const std::string& agent);
  // Window started, Codex on, signed in: what Codex consent and repair need.
  Status CodexConsentAllowed();

  // The detected agents, detecting them (and writing capabilities.json) when the cache
  // is empty.
  std::vector<agents::Agent> AgentSnapshot();
  void InvalidateAgents();

  std::mutex op_;
  std::mutex agents_mu_;
  std::mutex mu_;

  // Guarded by agents_mu_: empty until detection ran.
  std::vector<agents::Agent> agent_status_;

  // Guarded by mu_.
  std::shared_ptr<delivery::Client> client_;
  std::string client_error_;  // why there is no client although an address is set
  std::string last_error_;
  std::string startup_notice_;
  bool startup_notice_error_ = false;
  std::string startup_failure_;

  // Set once in NewApp.
  std::string dir_;
  std::string home_;
  std::string executable_;  // the entry executable agents' hooks run
  Services services_;
  std::shared_ptr<platform::FallbackCredentialStore> fallback_;  // null when a test's store
  std::unique_ptr<settings::Store> settings_;
  std::unique_ptr<outbox::Queue> queue_;
  std::unique_ptr<WindowState> window_;
  std::unique_ptr<CodexManager> codex_;
  std::unique_ptr<Intake> intake_;
  std::unique_ptr<delivery::Worker> worker_;

  // The endpoint, from Startup to Shutdown.
  std::unique_ptr<endpoint::Server> server_;

  // The update's quit, scheduled on the clock; stopped by Shutdown.
  std::mutex tasks_mu_;
  bool stopped_ = false;
  std::unique_ptr<Timer> update_quit_;

  // Last member, so it goes first: a real clock waits for running calls before the
  // parts they use are destroyed.
  std::shared_ptr<Clock> clock_;
};

}  // namespace quillmark::app
