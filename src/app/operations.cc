// What the interface asks of the instance: the snapshot, the agents, the account, the
// preferences, the service address, starting at login, and the window's and Codex's
// operations, which their parts carry out.
#include <algorithm>

#include "agents/registry.h"
#include "app/app.h"
#include "app/autostart.h"
#include "base/finally.h"
#include "base/json_decode.h"
#include "base/json_encode.h"
#include "base/ordered_json.h"
#include "capture/agent_traits.h"
#include "codex/discovery.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "protocol/service.h"
#include "protocol/text.h"
#include "relay/endpoint_file.h"

namespace quillmark::app {

namespace {

constexpr size_t kDeviceNameLimit = 80;

// Carries over only the message; whatever else the client's error holds stops here.
Status Plain(const delivery::Status& s) {
  if (!s) return Fail(s.error().message());
  return Ok();
}


// capabilities.json: what each agent can tell Quillmark, for tools that look at the run
// folder; nothing of ours reads it back.
std::string EncodeCapabilityFile(const std::vector<agents::Agent>& list, Time now) {
  // Sorting pointers leaves the caller's list in its own order and copies no agent; they are good
  // only while that list lives.
  std::vector<const agents::Agent*> sorted;
  for (const auto& a : list) sorted.push_back(&a);
  std::sort(sorted.begin(), sorted.end(),
            [](const agents::Agent* x, const agents::Agent* y) { return x->id < y->id; });
  std::string out = "{\"agents\":{";
  for (size_t i = 0; i < sorted.size(); ++i) {
    const auto* a = sorted[i];
    if (i > 0) out += ',';
    AppendJSONString(out, a->id);
    out += ":{\"detected\":";
    out += JSONBool(a->detected);
    out += ",\"connected\":";
    out += JSONBool(a->installed);
    out += ",\"capabilities\":";
    const auto* traits = capture::TraitsOf(a->id);
    // An agent without a traits row is still listed, with default capabilities.
    out +=
        capture::EncodeCapabilities(traits ? traits->capabilities : capture::AgentCapabilities{});
    out += '}';
  }
  out += "},\"generated_at\":";
  AppendJSONString(out, FormatRFC3339(now));
  out += ",\"source\":\"local_capability_probe\",\"version\":1}";
  return IndentJSON(out);
}

}  // namespace

// Only builds the client and leaves client_ alone, so SetAPIURL can back out when this fails. The
// clock is captured as a bare pointer: a client must not ask for the time once the clock has gone.
Result<std::shared_ptr<delivery::Client>> App::NewClient(const std::string& address,
                                                         const std::string& device_uid) {
  // Not a shared reference: the App decides when its clock goes (see ~App).
  delivery::Client::Services cs{services_.credentials, services_.http,
                                [clock = clock_.get()] { return clock->Now(); }};
  // Plain HTTP is fine to a service on this computer: loopback traffic never leaves it.
  auto client = delivery::Client::New(address, device_uid, true, std::move(cs));
  if (!client) return std::unexpected(client.error());
  return std::shared_ptr<delivery::Client>(std::move(*client));
}

// An empty list means "not detected yet". The lock is held through detection and the file write,
// so callers arriving together wait for one result instead of each detecting; they get a copy,
// which a later InvalidateAgents does not touch.
std::vector<agents::Agent> App::AgentSnapshot() {
  std::lock_guard lock(agents_mu_);
  if (agent_status_.empty()) {
    agent_status_ = agents::Detect(home_, executable_);
    // Written only after a fresh detection. Without a run folder it is skipped, and a failed write
    // is ignored, since the snapshot does not depend on it.
    if (auto dir = relay::Directory()) {
      (void)WriteFileAtomic(platform::JoinPath(*dir, "capabilities.json"),
                            EncodeCapabilityFile(agent_status_, clock_->Now()), 0600);
    }
  }
  return agent_status_;
}

// Detects nothing itself: the next AgentSnapshot does, and rewrites capabilities.json with it.
void App::InvalidateAgents() {
  std::lock_guard lock(agents_mu_);
  agent_status_.clear();
}

// Builds the interface's whole state as one JSON text. Reading it has an effect: the startup
// notice is handed out once, so a second call shows an empty notice, while the last error stays
// until something clears it.
std::string App::Snapshot() {
  const settings::Config config = settings_->Copy();
  std::map<std::string, Time> last_seen;
  for (const auto& [agent, hook] : intake_->LastHooks()) last_seen[agent] = hook.at;
  const bool tray_ready = window_->GetCloseState().tray_ready;
  std::string error, notice;
  bool notice_error = false;
  std::shared_ptr<delivery::Client> client;
  {
    // mu_ covers only these copies; counting the queue, detecting agents and scanning Codex come
    // after it is released.
    std::lock_guard lock(mu_);
    error = last_error_;
    client = client_;
    notice = std::move(startup_notice_);
    notice_error = startup_notice_error_;
    // A moved-from string may hold anything, so it is emptied explicitly; otherwise the next
    // snapshot could show leftovers.
    startup_notice_.clear();
    startup_notice_error_ = false;
  }
  const bool logged_in = client && client->LoggedIn();
  // Signed out, this is 0 without asking the queue.
  const size_t queued = logged_in ? queue_->CountFor(config.owner_id) : 0;
  const auto agents = AgentSnapshot();
  // Without a cached status this takes op_ and scans, so a snapshot can wait behind a running
  // operation such as EnableAgent.
  const auto codex = CodexConnection();

  std::string out = "{\"version\":";
  AppendJSONString(out, kAppVersion);
  out += ",\"os\":\"";
  out += platform::kOSName;
  out += "\",\"settings\":";
  out += CompactJSON(settings::EncodeConfig(config));
  out += ",\"agents\":[";
  for (size_t i = 0; i < agents.size(); ++i) {
    if (i > 0) out += ',';
    out += agents::EncodeAgent(agents[i]);
  }
  out += "],\"codex_connection\":";
  out += codex::EncodeStatus(codex);
  out +=
      ",\"codex_human_attention\":{\"source\":\"codex_desktop\",\"state\":\"unsupported\","
      "\"reason\":\"desktop_live_session_unavailable\"},\"last_seen\":{";
  bool first = true;
  for (const auto& [agent, t] : last_seen) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, agent);
    out += ':';
    AppendJSONString(out, FormatRFC3339(t));
  }
  out += "},\"queued\":";
  out += std::to_string(queued);
  out += ",\"error\":";
  AppendJSONString(out, error);
  out += ",\"notice\":";
  AppendJSONString(out, notice);
  out += ",\"notice_error\":";
  out += JSONBool(notice_error);
  out += ",\"tray_ready\":";
  out += JSONBool(tray_ready);
  out += ",\"logged_in\":";
  out += JSONBool(logged_in);
  out += ",\"credentials_notice\":";
  AppendJSONString(out, CredentialNotice());
  out += ",\"native\":true}";
  return out;
}

// Both the Codex status and the agent list are dropped before Snapshot reads them; the status
// returned by the check is not needed, as Snapshot asks for it again.
std::string App::RedetectAgents() {
  (void)CheckCodexConnection();
  InvalidateAgents();
  return Snapshot();
}

// Connects or disconnects an agent: its hooks first, then the setting. An agent without a config
// path is refused before anything changes, and only enabling needs a signed-in client, so an agent
// can be disconnected while signed out.
Status App::EnableAgent(const std::string& agent, bool enabled) {
  std::lock_guard op(op_);
  // Runs on every return, errors included, because a step that failed late may already have
  // changed the hooks. Declared after op, it runs before op_ is released, so the next operation
  // does not start on old caches.
  Finally after{[&] {
    InvalidateAgents();
    if (agent == "codex") codex_->Invalidate();
  }};
  auto path = agents::ConfigPath(home_, agent);
  if (!path) return std::unexpected(path.error());
  if (enabled) {
    auto client = CloudClient();
    if (!client || !(*client)->LoggedIn()) return Fail(kSignInToEnable);
  }
  // Disconnecting Codex is left to its own part as a whole, with Forget as a callback; the code
  // below therefore sees Codex only when enabling, hence the fixed true for SetHomes.
  if (agent == "codex" && !enabled) {
    return codex_->Disable(*path, [&] { intake_->Forget(agent); });
  }
  if (auto s = agents::Install(*path, executable_, agent, enabled); !s) return s;
  if (agent == "codex") {
    if (auto s = codex_->SetHomes(*path, true); !s) return s;
  }
  // Memory follows the hooks even when the file cannot be saved.
  settings_->Set([&](settings::Config& c) { c.enabled[agent] = enabled; });
  intake_->Forget(agent);
  // Set has already changed the memory, so this function alters nothing and returns true just to
  // have it saved. A failed save is reported, but the new value stays in force.
  return settings_->Update([](settings::Config&) { return true; });
}

// Changes in an order that can stop at any step: the new client is built first, then the address
// saved, and only then is client_ replaced. If the save fails, the old client stays in use.
Status App::SetAPIURL(const std::string& address) {
  std::lock_guard op(op_);
  // A missing client does not block the change, so an address no client could be made for can
  // still be replaced.
  if (auto client = CloudClient(); client && (*client)->LoggedIn()) return Fail(kSignOutFirst);
  const std::string device =
      settings_->Read([](const settings::Config& c) { return c.device_uid; });
  auto client = NewClient(address, device);
  if (!client) return std::unexpected(client.error());
  // The owner goes with the address. With it empty, the next VerifyCode finds any user id
  // different from the stored one and clears the queue.
  if (auto s = settings_->Update([&](settings::Config& c) {
        c.api_url = address;
        c.owner_id.clear();
        return true;
      });
      !s) {
    return s;
  }
  std::lock_guard lock(mu_);
  client_ = std::move(*client);
  client_error_.clear();
  return Ok();
}

Status App::SendCode(const std::string& email) {
  auto client = CloudClient();
  if (!client) return std::unexpected(client.error());
  return Plain((*client)->SendCode(email, InitialLanguage()));
}

// Signs in and ties this instance to the account. The request runs under op_, so other operations
// wait for the service's answer.
Status App::VerifyCode(const std::string& email, const std::string& code) {
  std::lock_guard op(op_);
  Finally after{[this] { codex_->Invalidate(); }};
  auto client = CloudClient();
  if (!client) return std::unexpected(client.error());
  delivery::Device device;
  device.os = platform::kOSName;
  device.uid = settings_->Read([](const settings::Config& c) { return c.device_uid; });
  // Cleaning can leave nothing of the host name, hence the fallback below.
  device.name = protocol::Clean(platform::HostName(), kDeviceNameLimit);
  if (device.name.empty()) device.name = "My computer";
  device.app_version = std::string(kAppVersion);
  auto verified = (*client)->Verify(email, code, device);
  if (!verified) return Fail(verified.error().message());

  const std::string owner = settings_->Read([](const settings::Config& c) { return c.owner_id; });
  // Another account's events must not be mailed to this one.
  if (verified->user_id != owner) {
    if (auto s = queue_->Clear(); !s) return s;
  }
  if (auto s = settings_->Update([&](settings::Config& c) {
        c.owner_id = verified->user_id;
        c.preferences = verified->preferences;
        return true;
      });
      !s) {
    return s;
  }
  SetError("");
  return Ok();
}

// The service comes first: if it refuses, the owner and the queue stay as they were.
Status App::Logout() {
  std::lock_guard op(op_);
  Finally after{[this] { codex_->Invalidate(); }};
  auto client = CloudClient();
  if (!client) return std::unexpected(client.error());
  if (auto s = (*client)->Logout(); !s) return Fail(s.error().message());
  // Emptied in memory before the queue is cleared: the intake queues nothing without an owner, so
  // hooks arriving from here on do not refill it. The save comes last.
  settings_->Set([](settings::Config& c) { c.owner_id.clear(); });
  if (auto s = queue_->Clear(); !s) return s;
  return settings_->Update([](settings::Config&) { return true; });
}

// The answer is parsed and written out again, so the interface gets compact JSON and not the
// service's raw text. Errors keep only their message.
Result<std::string> App::ServiceObject(std::string_view method, std::string_view path,
                                       const std::optional<std::string>& body) {
  auto client = CloudClient();
  if (!client) return std::unexpected(client.error());
  nlohmann::json answer;
  if (auto s = (*client)->Request(method, path, body, delivery::Into(answer)); !s) {
    return Fail(s.error().message());
  }
  return answer.dump();
}

Result<std::string> App::Account() { return ServiceObject("GET", protocol::kMePath, std::nullopt); }

Result<std::string> App::History() {
  return ServiceObject("GET", protocol::kEventsPath, std::nullopt);
}

Result<std::string> App::TestEmail() {
  return ServiceObject("POST", protocol::kTestMailPath, "{}");
}

Result<std::string> App::NotificationStatus(const std::string& id) {
  return ServiceObject(
      "GET", std::string(protocol::kNotificationsPrefix) + delivery::PathEscape(id), std::nullopt);
}

Status App::RemoveDevice(const std::string& id) {
  auto client = CloudClient();
  if (!client) return std::unexpected(client.error());
  return Plain((*client)->Request(
      "DELETE", std::string(protocol::kDevicesPrefix) + delivery::PathEscape(id), std::nullopt));
}

// Sends the wanted preferences but stores what the service answered, so the settings show what it
// accepted. A failed request changes nothing here.
Status App::SavePreferences(const protocol::Preferences& wanted) {
  std::lock_guard op(op_);
  auto client = CloudClient();
  if (!client) return std::unexpected(client.error());
  protocol::Preferences answered = protocol::Preferences::Zero();
  protocol::Preferences sent_prefs = wanted;
  // The mails follow the page's language.
  if (sent_prefs.language.empty()) sent_prefs.language = InitialLanguage();
  auto sent = (*client)->Request(
      "PATCH", protocol::kPreferencesPath, protocol::EncodePreferences(sent_prefs),
      [&](const nlohmann::json& p) { return protocol::DecodePreferences(p, answered); });
  if (!sent) return Fail(sent.error().message());
  // The instance's own choice is settings' language; the service's copy is for its mails.
  answered.language.clear();
  // Hooks taken under privacy are made without content; this strips the events already waiting. It
  // comes before the save, so if it fails, privacy is not stored as on.
  if (answered.privacy) {
    if (auto s = queue_->ScrubContent(); !s) return s;
  }
  return settings_->Update([&](settings::Config& c) {
    c.preferences = answered;
    return true;
  });
}

// Takes no op_ itself, because SavePreferences does. There is no caller to give a failure to, so
// it is shown as the last error.
void App::TogglePause() {
  protocol::Preferences p =
      settings_->Read([](const settings::Config& c) { return c.preferences; });
  p.paused = !p.paused;
  if (auto s = SavePreferences(p); !s) SetError(&s.error());
}

Status App::SetAutostart(bool enabled) {
  std::lock_guard op(op_);
  const bool stored = settings_->Read([](const settings::Config& c) { return c.autostart; });
  // The entry executable, which opens the window where there is a display, whichever
  // executable hosts this instance.
  const std::string& exe = executable_;
  // The system's login entry is touched only on a change, but the settings are saved either way.
  const bool changed = stored != enabled;
  if (changed) {
    if (auto s = app::SetAutostart(exe, enabled); !s) return s;
  }
  // Going from off to on, the entry is made first; if this save fails it is removed again, and the
  // caller still gets the save's error.
  auto saved = settings_->Update([&](settings::Config& c) {
    c.autostart = enabled;
    return true;
  });
  // The entry follows the settings: a save that fails puts it back.
  if (!saved && changed) (void)app::SetAutostart(exe, stored);
  return saved;
}

Status App::SetHideSecrets(bool hidden) {
  std::lock_guard op(op_);
  auto saved = settings_->Update([&](settings::Config& c) {
    // Returning false says nothing changed; the intake is given the setting again below all the
    // same.
    if (c.hide_secrets == hidden) return false;
    c.hide_secrets = hidden;
    return true;
  });
  // After a failed save the intake keeps its present behaviour.
  if (!saved) return saved;
  ApplySecretsSetting();
  return Ok();
}

// Reads the stored value instead of taking it as an argument, so it must run after the settings
// change. Any language but "en" gets the Chinese markers.
void App::ApplySecretsSetting() {
  const bool hidden = settings_->Read([](const settings::Config& c) { return c.hide_secrets; });
  intake_->SetSecretsHidden(hidden, InitialLanguage() == "en" ? capture::MarkerLanguage::kEnglish
                                                              : capture::MarkerLanguage::kChinese);
}

// This and the next two only add op_, so that window changes do not overlap other operations.
Status App::SetCloseBehavior(const std::string& behavior) {
  std::lock_guard op(op_);
  return window_->SetCloseBehavior(behavior);
}

Status App::ResolveClose(const std::string& choice, bool remember) {
  std::lock_guard op(op_);
  return window_->ResolveClose(choice, remember);
}

Status App::SetTheme(const std::string& theme) {
  std::lock_guard op(op_);
  return window_->SetTheme(theme);
}

// A cached status is returned without op_; only a miss waits and scans. Methods that need both
// call this before they take op_, as PrepareCodexConsent does.
codex::Status App::CodexConnection() {
  if (auto cached = codex_->Cached()) return *std::move(cached);
  std::lock_guard op(op_);
  return codex_->Scan();
}

codex::Status App::CheckCodexConnection() {
  codex_->Invalidate();
  return CodexConnection();
}

// Looks the runtime up in the current status and returns its own connection, marked with the id. A
// runtime no longer listed is not an error but a status in the not-found state, with a detail the
// interface can show.
codex::Status App::CodexRuntimeConnection(const std::string& id) {
  codex::Status all = CodexConnection();
  for (const codex::RuntimeStatus& r : all.runtimes) {
    if (r.id != id) continue;
    codex::Status s = r.connection;
    s.runtime_id = id;
    return s;
  }
  codex::Status gone;
  gone.state = codex::kNotFoundState;
  gone.detail = kCodexRuntimeChanged;
  return gone;
}

// One message covers all the refusals: no window, Codex not enabled, no client, or not signed in.
Status App::CodexConsentAllowed() {
  const bool window = window_->Context() != nullptr;
  auto client = Client();
  if (!window || !AgentEnabled("codex") || !client || !client->LoggedIn()) {
    return Fail(kCodexSignInFirst);
  }
  return Ok();
}

Result<std::shared_ptr<codex::Consent>> App::PrepareCodexConsent() {
  return PrepareCodexRuntimeConsent(CodexConnection().runtime_id);
}

Result<std::shared_ptr<codex::Consent>> App::PrepareCodexRuntimeConsent(const std::string& id) {
  std::lock_guard op(op_);
  return codex_->Prepare(id);
}

// op_ is free between Prepare and this call, so another operation may have run while the user was
// deciding; the token ties the answer to what was prepared.
Result<codex::Status> App::ConfirmCodexConsent(const std::string& token) {
  std::lock_guard op(op_);
  return codex_->Confirm(token);
}

Status App::RepairCodexRuntime(const std::string& id) {
  std::lock_guard op(op_);
  // Even a repair that fails drops both caches, so the next look reads the real state.
  Finally after{[this] {
    codex_->Invalidate();
    InvalidateAgents();
  }};
  return codex_->Repair(id);
}

Status App::OpenCodexReview() { return OpenCodexRuntimeReview(CodexConnection().runtime_id); }

// The runtime is looked up before the clipboard is touched, so an unknown id does not overwrite
// what the user had there. The command is copied before the review opens, ready to paste, and a
// failed copy stops the opening.
Status App::OpenCodexRuntimeReview(const std::string& id) {
  if (window_->Context() == nullptr || !AgentEnabled("codex")) return Fail(kCodexConnectFirst);
  auto rt = codex_->Runtime(id);
  if (!rt) return std::unexpected(rt.error());
  if (auto st = CopyCodexReviewCommand(); !st) return st;
  return codex_->OpenReview(*rt);
}

Status App::CopyCodexReviewCommand() {
  Shell* ctx = window_->Context();
  // Checked here too, since this can be called on its own, without the window check in
  // OpenCodexRuntimeReview.
  if (ctx == nullptr) return Fail(kNoWindow);
  return ctx->ClipboardSetText("/hooks");  // Codex's own command for reviewing hooks
}

}  // namespace quillmark::app
