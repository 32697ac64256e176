#include "app/app.h"

#include "agents/registry.h"
#include "app/build_settings.h"
#include "base/thread_edge.h"
#include "base/utf8.h"
#include "codex/discovery.h"
#include "codex/inspect.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "protocol/agents.h"
#include "relay/endpoint_file.h"
#include "updater/update_result.h"

namespace quillmark::app {

namespace {

using namespace std::chrono_literals;

std::string_view WithoutScheme(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.starts_with(scheme)) return url.substr(scheme.size());
  }
  return url;
}

}  // namespace

std::string ResolveAPIURL(std::string_view stored, std::string_view built_in,
                          std::string_view legacy) {
  std::string_view trimmed = stored;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (!legacy.empty()) {
    // Earlier versions stored their default server; either scheme counts as that.
    const std::string_view host = WithoutScheme(legacy);
    for (std::string_view scheme : {"http://", "https://"}) {
      if (trimmed == std::string(scheme) + std::string(host)) return std::string(built_in);
    }
  }
  if (stored.empty()) return std::string(built_in);
  if (!built_in.empty() && !delivery::ValidateURL(stored, true)) return std::string(built_in);
  return std::string(stored);
}

Result<std::unique_ptr<App>> App::NewApp(Services services) {
  std::unique_ptr<App> a(new App());
  auto dir = settings::Directory();
  if (!dir) return std::unexpected(dir.error());
  a->dir_ = *dir;
  a->clock_ = services.clock ? std::move(services.clock) : std::make_shared<SystemClock>();
  // Damaged files are set aside rather than stopping every start; the notice says so.
  std::vector<std::string> set_aside;
  settings::Config config;
  auto recovered = settings::LoadRecovering(a->dir_, config);
  if (!recovered) return std::unexpected(recovered.error());
  if (*recovered) set_aside.push_back(settings::RecoveryNotice(**recovered));
  // QUILLMARK_API_URL stands in for the built-in address, as scripts/run does for the
  // service it starts; an address the user chose still wins.
  const auto env_url = platform::Getenv("QUILLMARK_API_URL");
  config.api_url =
      ResolveAPIURL(config.api_url, env_url ? std::string_view(*env_url) : settings::kBuiltInAPIURL,
                    settings::kLegacyAPIURL);
  a->settings_ = std::make_unique<settings::Store>(a->dir_, std::move(config));
  // Not a shared reference: the App decides when its clock goes (see ~App).
  auto queue =
      outbox::Queue::Open(a->dir_, {.now = [clock = a->clock_.get()] { return clock->Now(); }});
  if (!queue) return std::unexpected(queue.error());
  a->queue_ = std::move(*queue);
  if (const auto& damage = a->queue_->damage()) {
    set_aside.push_back(outbox::DamageNotice(*damage));
  }
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(home.error());
  a->home_ = *home;
  auto exe = platform::ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  // Hooks run the light entry executable installed beside this one, not the desktop.
  a->executable_ = services.relay_executable.empty()
                       ? platform::JoinPath(platform::DirName(*exe),
                                            std::string("quillmark") + platform::kExecutableSuffix)
                       : services.relay_executable;
  auto notice = updater::ConsumeUpdateResult(a->dir_);
  a->startup_notice_ = notice.message;
  a->startup_notice_error_ = notice.error || !set_aside.empty();
  for (const auto& text : set_aside) {
    if (!a->startup_notice_.empty()) a->startup_notice_ += '\n';
    a->startup_notice_ += text;
  }
  if (!services.credentials) {
    // SSH sessions and containers often have no keyring: the tokens then go to an
    // owner-only file, and into the keyring once one answers.
    a->fallback_ = std::make_shared<platform::FallbackCredentialStore>(
        platform::SystemCredentialStore(), platform::JoinPath(a->dir_, "private/tokens.json"));
    services.credentials = a->fallback_;
  }
  a->services_ = std::move(services);
  updater::CleanupUpdateArtifacts(a->dir_);

  // The wiring. The parts outlive nothing of App's: ~App stops them before the clock goes.
  App* raw = a.get();
  auto failed = [raw](const Error& err) { raw->SetError(&err); };
  a->window_ = std::make_unique<WindowState>(*a->settings_, failed);
  a->codex_ = std::make_unique<CodexManager>(CodexManager::Parts{
      .clock = a->clock_.get(),
      .settings = a->settings_.get(),
      .ops = a->services_.codex,
      .home = a->home_,
      .executable = a->executable_,
      .consent_allowed = [raw] { return raw->CodexConsentAllowed(); },
  });
  a->intake_ = std::make_unique<Intake>(Intake::Parts{
      .clock = a->clock_,
      .settings = a->settings_.get(),
      .queue = a->queue_.get(),
      .client = [raw] { return raw->Client(); },
      .origin = [raw](std::string_view payload) { raw->codex_->RecordOrigin(payload); },
      .failed = failed,
      .recovered =
          [raw](const std::string& message) {
            std::lock_guard lock(raw->mu_);
            if (raw->last_error_ == message) raw->last_error_.clear();
          },
  });
  a->ApplySecretsSetting();
  a->worker_ = std::make_unique<delivery::Worker>(delivery::Worker::Parts{
      .clock = a->clock_.get(),
      .queue = a->queue_.get(),
      .account =
          [raw] {
            auto account = raw->settings_->Read([](const settings::Config& c) {
              return delivery::Worker::Account{c.owner_id, nullptr, c.preferences.privacy};
            });
            account.client = raw->Client();
            return account;
          },
      .error = [raw](std::string message) { raw->SetError(message); },
      .clear_error =
          [raw](const std::string& message) {
            std::lock_guard lock(raw->mu_);
            if (raw->last_error_ == message) raw->last_error_.clear();
          },
      .serialize =
          [raw](const std::function<void()>& f) {
            std::lock_guard op(raw->op_);
            f();
          },
      .pulled =
          [raw](const protocol::Preferences& prefs) {
            return raw->settings_->Update([&prefs](settings::Config& c) {
              if (c.preferences == prefs) return false;
              c.preferences = prefs;
              return true;
            });
          },
      .language = [raw] { return raw->InitialLanguage(); },
  });

  if (a->AgentEnabled("codex")) {
    // A moved executable or an edited hooks file is repaired at every start.
    Status st = [&]() -> Status {
      auto path = agents::ConfigPath(a->home_, "codex");
      if (!path) return std::unexpected(path.error());
      if (auto s = agents::Install(*path, a->executable_, "codex", true); !s) return s;
      return a->codex_->RememberHome(platform::DirName(*path));
    }();
    if (!st) a->last_error_ = st.error().message();
  }
  // The other agents' hooks follow this executable too when they name another one (an
  // upgrade or an install moved it); hooks the user took out stay out.
  for (std::string_view id_view : protocol::kAgentIDs) {
    const std::string id(id_view);
    if (id == "codex" || !a->AgentEnabled(id)) continue;
    auto path = agents::ConfigPath(a->home_, id);
    if (!path) continue;
    auto state = agents::CheckHooks(*path, a->executable_, id);
    if (!state || *state != agents::HookState::kChanged) continue;
    if (auto s = agents::Install(*path, a->executable_, id, true); !s) {
      a->last_error_ = s.error().message();
    }
  }

  const settings::Config now = a->settings_->Copy();
  if (!now.api_url.empty()) {
    auto client = a->NewClient(now.api_url, now.device_uid);
    if (client) {
      a->client_ = std::move(*client);
    } else {
      a->last_error_ = client.error().message();
      a->client_error_ = a->last_error_;
    }
  }
  // On a full disk the instance still serves what it read; the settings are written
  // with the next change that finds room.
  if (auto s = a->settings_->Update([](settings::Config&) { return true; }); !s) {
    if (s.error().kind() != Error::Kind::kNoSpace) return std::unexpected(s.error());
    a->last_error_ = s.error().message();
  }
  return a;
}

App::~App() {
  {
    std::lock_guard lock(tasks_mu_);
    stopped_ = true;
    update_quit_.reset();
  }
  // NewApp may have failed before the parts were made.
  if (worker_) worker_->Stop();
  if (intake_) intake_->Stop();
  server_.reset();
  if (intake_) intake_->Close();
  // With the last reference gone, a real clock waits for calls still running; they may
  // still use the parts and the client, so those go after.
  clock_.reset();
  std::lock_guard lock(mu_);
  client_.reset();
}

void App::Startup(Shell& ctx) {
  window_->Attach(ctx);

  // Without the endpoint every hook would be lost unseen: the instance says why and
  // ends instead of running on without it.
  auto fail = [&](const Error& err) {
    SetError(&err);
    {
      std::lock_guard lock(mu_);
      startup_failure_ = "cannot start the hook endpoint: " + err.message();
    }
    ctx.Quit();
  };
  auto dir = relay::Directory();
  if (!dir) return fail(dir.error());
  auto server = endpoint::Server::Listen(
      *dir,
      endpoint::IdentifiedHookHandler(
          [this](const std::string& agent, const std::string& payload, const std::string& hook_id) {
            return intake_->Handle(agent, payload, hook_id);
          }));
  if (!server) return fail(server.error());
  server_ = std::move(*server);
  intake_->TakeHeld();
  intake_->TakeSpool(*dir);
  worker_->Start();
  // The tray starts here once there is one.
}

void App::Ready(Shell&) { window_->SyncThemeIcons(); }

bool App::BeforeClose(Shell& ctx) { return window_->BeforeClose(ctx); }

std::string App::StartupFailure() {
  std::lock_guard lock(mu_);
  return startup_failure_;
}

std::pair<std::string, bool> App::StartupNotice() {
  std::lock_guard lock(mu_);
  return {startup_notice_, startup_notice_error_};
}

void App::Shutdown(Shell&) {
  {
    std::lock_guard lock(tasks_mu_);
    stopped_ = true;
  }
  worker_->Stop();
  intake_->Stop();  // held-back hooks wait on disk for the next start
  codex_->CancelWork();
  // A delivery in flight would hold up the stop for up to its whole time limit.
  if (auto client = Client()) client->Cancel();
  if (server_) server_->Close();
  // No hook comes any more: the next start reads one short file. A failure changes
  // nothing, the journal still holds everything.
  if (auto s = queue_->Compact(); !s) SetError(&s.error());
}

void App::Show() { window_->Show(); }

void App::Quit() { window_->Quit(); }

void App::SetError(const Error* err) { SetError(err ? std::string_view(err->message()) : ""); }

void App::SetError(std::string_view message) {
  std::lock_guard lock(mu_);
  last_error_ = std::string(message);
}

std::shared_ptr<delivery::Client> App::Client() {
  std::lock_guard lock(mu_);
  return client_;
}

Result<std::shared_ptr<delivery::Client>> App::CloudClient() {
  std::lock_guard lock(mu_);
  if (client_) return client_;
  // The address may well be set: then the reason is what kept the client from starting.
  return Fail(client_error_.empty() ? std::string(kNoServiceAddress) : client_error_);
}

std::string App::CredentialNotice() const {
  if (!fallback_) return {};
  const std::string why = fallback_->KeyringError();
  if (why.empty()) return {};
  return "登录凭据保存在 " + fallback_->file() + "（仅本用户可读），因为没有系统密钥环应答：" + why;
}

bool App::AgentEnabled(const std::string& agent) {
  return settings_->Read([&](const settings::Config& c) {
    auto it = c.enabled.find(agent);
    return it != c.enabled.end() && it->second;
  });
}

std::string App::InitialLanguage() const {
  // The page's choice first, then the installer's, then the system's locale.
  std::string chosen = settings_->Read([](const settings::Config& c) { return c.language; });
  if (!chosen.empty()) return chosen;
  if (auto text = platform::ReadFile(
          platform::JoinPath(platform::DirName(executable_), "installer-language.txt"), 4096)) {
    std::string lang(TrimSpace(*text));
    for (char& c : lang) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lang == "en" || lang == "zh") return lang;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto locale = platform::Getenv(name);
    if (!locale) continue;
    if (locale->starts_with("en")) return "en";
    if (locale->starts_with("zh")) return "zh";
    return {};  // the first one set decides, as for every program
  }
  return {};
}

Status App::SetLanguage(const std::string& language) {
  if (language != "zh" && language != "en") return Fail("unknown language " + language);
  bool changed = false;
  auto saved = settings_->Update([&](settings::Config& c) {
    if (c.language == language) return false;
    c.language = language;
    changed = true;
    return true;
  });
  if (!saved) return saved;
  // The secrets' markers are written in the chosen language from now on.
  ApplySecretsSetting();
  if (!changed) return saved;
  // And the mails: the service keeps the account's language with its preferences. Not
  // signed in, or the service away: the next start's pull hands it over.
  const auto signed_in = settings_->Read([](const settings::Config& c) {
    return std::pair{!c.owner_id.empty(), c.preferences};
  });
  if (signed_in.first) (void)SavePreferences(signed_in.second);
  return saved;
}

std::string App::LastError() {
  std::lock_guard lock(mu_);
  return last_error_;
}

}  // namespace quillmark::app
