// The desktop instance: every piece of long-lived state, its locks, and how it starts
// and stops with the shell. The hook path runs through here:
// endpoint → intake → normaliser → outbox → worker → service.
//
// Lock order (a lock may be taken while those to its left are held, never the reverse):
//   op_ → save_mu_ → mu_;  op_ → codex_mu_;  op_ → agents_mu_;  op_ → icon_mu_ → mu_;
//   tasks_mu_ alone.
// mu_ and codex_mu_ are only held to copy or set fields: never across disk, network or
// a call into another package, and never together. save_mu_ is held across a settings
// save, so saves keep their order; agents_mu_ across agent detection and the capability
// file; icon_mu_ across the shell's icon calls. The hook intake takes none of these three.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/registry.h"
#include "app/settings.h"
#include "app/shell.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "base/version.h"
#include "capture/deepseek_tracker.h"
#include "capture/normalizer.h"
#include "codex/consent.h"
#include "codex/rpc.h"
#include "codex/status.h"
#include "delivery/client.h"
#include "endpoint/server.h"
#include "outbox/outbox.h"
#include "updater/handoff.h"
#include "updater/release.h"

namespace quillmark::app {

inline constexpr std::string_view kAppVersion = kVersion;
inline constexpr const char* kNoServiceAddress = "请先配置 Quillmark 云端地址";
inline constexpr const char* kSignInToEnable = "请先登录后启用 Agent";
inline constexpr const char* kSignOutFirst = "请先退出当前账号，再更改服务地址";
inline constexpr const char* kBadCloseBehavior = "请选择有效的窗口关闭方式";
inline constexpr const char* kBadCloseChoice = "请选择隐藏到托盘或退出应用";
inline constexpr const char* kCloseCancelled = "关闭请求已取消，请重新点击关闭按钮";
inline constexpr const char* kTrayNotReady = "系统托盘尚不可用，请稍后重试或选择退出应用";
inline constexpr const char* kBadTheme = "请选择深色或浅色主题";
inline constexpr const char* kIconsNotUpdated = "主题已保存，但系统图标更新失败";  // ：<cause>
inline constexpr const char* kUpToDate = "当前已是最新版本";
inline constexpr const char* kUpdateUnsupported = "当前系统暂不支持应用内自动更新";
// The event the page gets when the window is asked to close and the user must choose.
inline constexpr const char* kCloseRequestedEvent = "quillmark:close-requested";

// Whether a close question is pending, and whether hiding to the tray is possible.
struct CloseState {
  bool requested = false;
  bool tray_ready = false;
};
std::string EncodeCloseState(const CloseState& s);

// The Codex installations and their configuration servers, as the App uses them; tests
// replace them with scripted ones. Unset members use the codex package's own.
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

// Codex, Claude Code and Droid stop hooks without the reply wait for the transcript.
bool ShouldDelayTranscriptFallback(std::string_view agent, std::string_view payload);

// The newest Codex transcript of a session under the configured homes, CODEX_HOME
// (else ~/.codex) and LOCALAPPDATA/OpenAI/Codex; empty when none.
std::string NewestSessionRollout(const std::vector<std::string>& codex_homes,
                                 std::string_view session);

// The payload with "transcript_path" set, members in key order.
Result<std::string> WithTranscriptPath(std::string_view payload, const std::string& path);

class App final : public shell::Lifecycle {
 public:
  static Result<std::unique_ptr<App>> NewApp(Services services = {});
  ~App() override;

  // shell::Lifecycle
  void Startup(shell::Context& ctx) override;
  void Ready(shell::Context& ctx) override;
  bool BeforeClose(shell::Context& ctx) override;
  void Shutdown(shell::Context& ctx) override;
  // Why the instance cannot run: set when Startup could not start the hook endpoint, in
  // which case Startup also asked the shell to quit. Empty while all is well.
  std::string StartupFailure();

  // Brings the window up; before Startup it is remembered for then.
  void Show();
  void Quit();
  std::string InitialLanguage() const;

  // The endpoint's handler.
  Status handleHook(const std::string& agent, const std::string& payload);
  Status handleNormalizedHookDelayed(const std::string& agent, const std::string& payload,
                                     bool allow_delay);
  // Takes the hooks relays kept while no instance ran, oldest first.
  void takeSpool(const std::string& run_dir);

  // For the interface and for tests.
  std::string LastError();
  // The notice to show once after start (a finished update, damaged files set aside), and
  // whether it reports a failure.
  std::pair<std::string, bool> StartupNotice() {
    std::lock_guard lock(mu_);
    return {startup_notice_, startup_notice_error_};
  }
  std::optional<Time> LastSeen(const std::string& agent);
  settings::Config Config();
  // Applies change to a copy of the settings, saves the copy and only then makes it
  // current; change returns false when there is nothing to save.
  Status updateConfig(const std::function<bool(settings::Config&)>& change);
  outbox::Queue& queue() { return *queue_; }
  const std::string& data_dir() const { return dir_; }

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

  // The window (window.cc): closing, the close question, theme and icons.
  Status CloseWindow();
  void CancelClose();
  CloseState GetCloseState();
  Status SetCloseBehavior(const std::string& behavior);
  Status ResolveClose(const std::string& choice, bool remember);
  std::string GetTheme();
  Status SetTheme(const std::string& theme);
  // The shell says whether its tray icon exists.
  void SetTrayReady(bool ready);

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

  // Codex connection (codex.cc), for the interface.
  // The cached status (scanning when there is none), with each runtime's last hook.
  codex::Status CodexConnection();
  codex::Status CheckCodexConnection();
  codex::Status CodexRuntimeConnection(const std::string& id);
  Result<std::shared_ptr<codex::Consent>> PrepareCodexConsent();
  Result<std::shared_ptr<codex::Consent>> PrepareCodexRuntimeConsent(const std::string& id);
  Result<codex::Status> ConfirmCodexConsent(const std::string& token);
  void CancelCodexConsent(const std::string& token);
  Status RepairCodexRuntime(const std::string& id);
  Status OpenCodexReview();
  Status OpenCodexRuntimeReview(const std::string& id);
  Status CopyCodexReviewCommand();

  // Codex connection, for the rest of the App.
  // Notes the runtime a relayed Codex payload came from (its "_quillmark_origin").
  void recordCodexOrigin(std::string_view payload);
  std::map<std::string, Time> CodexRuntimesSeen();
  // Drops the cached scan and the pending consent.
  void invalidateCodex();
  // Adds a Codex home to the remembered ones, saving the settings first.
  Status rememberCodexHome(const std::string& home);
  // On: remember the hooks file's folder. Off: remove the hooks from every remembered home.
  Status setCodexHomes(const std::string& hooks_path, bool on);
  // Turns Codex off in the settings, then removes Quillmark's hooks everywhere.
  Status disableCodex(const std::string& hooks_path);

 private:
  App() = default;
  void setError(const Error* err);
  void setError(std::string_view message);
  Result<std::shared_ptr<delivery::Client>> cloudClient();
  Result<std::shared_ptr<delivery::Client>> newClient(const std::string& address,
                                                      const std::string& device_uid);
  Result<std::string> serviceObject(std::string_view method, const std::string& path,
                                    const std::optional<std::string>& body);

  // The detected agents, detecting them (and writing capabilities.json) when the cache
  // is empty.
  std::vector<agents::Agent> agentSnapshot();
  void invalidateAgents();

  // Window (window.cc).
  std::string closeAction();
  // Tray and window icons for the current theme; a failure becomes the last error.
  void syncThemeIcons();

  // Codex (codex.cc).
  codex::Status codexSnapshotLocked();
  codex::Status scanCodex(bool enabled, const std::string& preferred);
  // Window started, Codex on, signed in: what consent and repair need.
  Status codexConsentContext();
  Result<codex::Runtime> codexRuntime(const std::string& id);

  // Delivery (worker.cc).
  void scheduleTick();
  void workerTick();
  void syncAccountPreferences();

  // Held-back stop hooks (transcript_fallback.cc).
  void delayedTerminalCapture(const std::string& agent, const std::string& payload);
  struct Capture;
  void captureAttempt(const std::shared_ptr<Capture>& c);
  // The timer's entry: an attempt that throws hands the hook on as it came.
  void captureEdge(const std::shared_ptr<Capture>& c);

  std::mutex op_;
  std::mutex save_mu_;
  std::mutex mu_;
  std::mutex codex_mu_;
  std::mutex agents_mu_;
  std::mutex icon_mu_;

  // Guarded by agents_mu_: empty until detection ran.
  std::vector<agents::Agent> agent_status_;

  // Guarded by codex_mu_.
  Time codex_checked_ = kZeroTime;  // zero: no valid cache
  codex::Status codex_status_;
  std::shared_ptr<codex::Consent> codex_consent_;
  std::string codex_consent_runtime_;
  std::map<std::string, Time> codex_runtime_seen_;  // runtime id → last hook from it
  // Set when the window goes: Codex work under its context stops.
  std::atomic<bool> codex_cancel_{false};

  // Guarded by mu_.
  shell::Context* ctx_ = nullptr;
  settings::Config config_;
  std::shared_ptr<delivery::Client> client_;
  struct LastHook {
    Time at;
    std::string name;  // its event name
  };
  std::map<std::string, LastHook> last_hook_;  // agent → the last hook since connecting
  std::string delivery_error_;  // the last post's failure; empty once one goes through
  std::string last_error_;
  bool tray_ready_ = false;
  bool quitting_ = false;
  bool close_requested_ = false;
  bool show_pending_ = false;
  std::string startup_notice_;
  bool startup_notice_error_ = false;

  // Set once in NewApp.
  std::string dir_;
  std::string home_;
  std::string executable_;  // the entry executable agents' hooks run
  Services services_;
  std::unique_ptr<outbox::Queue> queue_;
  capture::Normalizer normalizer_;
  std::unique_ptr<deepseekattention::Tracker> deepseek_;

  // The endpoint, from Startup to Shutdown.
  std::unique_ptr<localipc::Server> server_;
  std::string startup_failure_;  // guarded by mu_

  // Background work scheduled on the clock; stopped by Shutdown.
  std::mutex tasks_mu_;
  bool stopped_ = false;
  std::unique_ptr<Timer> tick_;
  std::unique_ptr<Timer> sync_;
  std::unique_ptr<Timer> spool_;
  std::unique_ptr<Timer> update_quit_;
  std::set<std::shared_ptr<Capture>> captures_;

  // The delivery worker's own: only its tick, one at a time, touches them.
  std::optional<Time> last_attempt_;  // when an event was last posted
  std::optional<Time> last_answer_;   // when the service last took or refused one for good
  bool failing_ = false;              // the last post is to be tried again
  std::string unwritten_error_;       // the queue's write error last shown

  // Last member, so it goes first: a real clock waits for running calls before the
  // state they use is destroyed.
  std::shared_ptr<Clock> clock_;
};

}  // namespace quillmark::app
