#include "app/app.h"

#include "agents/registry.h"
#include "app/build_settings.h"
#include "base/thread_edge.h"
#include "base/utf8.h"
#include "codex/discovery.h"
#include "codex/inspect.h"
#include "platform/env.h"
#include "platform/fs.h"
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
  auto recovered = settings::LoadRecovering(a->dir_, a->config_);
  if (!recovered) return std::unexpected(recovered.error());
  if (*recovered) set_aside.push_back(settings::RecoveryNotice(**recovered));
  // QUILLMARK_API_URL stands in for the built-in address, as scripts/run does for the
  // service it starts; an address the user chose still wins.
  const auto env_url = platform::Getenv("QUILLMARK_API_URL");
  a->config_.api_url = ResolveAPIURL(a->config_.api_url,
                                     env_url ? std::string_view(*env_url) : settings::kBuiltInAPIURL,
                                     settings::kLegacyAPIURL);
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
                       ? platform::JoinPath(platform::DirName(*exe), "quillmark")
                       : services.relay_executable;
  auto notice = updater::ConsumeUpdateResult(a->dir_);
  a->startup_notice_ = notice.message;
  a->startup_notice_error_ = notice.error || !set_aside.empty();
  for (const auto& text : set_aside) {
    if (!a->startup_notice_.empty()) a->startup_notice_ += '\n';
    a->startup_notice_ += text;
  }

  a->services_ = std::move(services);
  CodexOps& ops = a->services_.codex;
  if (!ops.discover) ops.discover = codex::Discover;
  if (!ops.inspect) ops.inspect = codex::Inspect;
  if (!ops.prepare) ops.prepare = codex::PrepareConsent;
  if (!ops.confirm) ops.confirm = codex::ConfirmConsent;
  if (!ops.open_review) ops.open_review = codex::OpenReview;
  updater::CleanupUpdateArtifacts(a->dir_);

  App* raw = a.get();
  a->deepseek_ = std::make_unique<deepseekattention::Tracker>(
      deepseekattention::kAttentionDelay,
      [raw](std::string payload) {
        if (auto s = raw->handleNormalizedHookDelayed("deepseek", payload, true); !s) {
          raw->setError(&s.error());
        }
      },
      a->clock_);

  if (auto it = a->config_.enabled.find("codex"); it != a->config_.enabled.end() && it->second) {
    // A moved executable or an edited hooks file is repaired at every start.
    Status st = [&]() -> Status {
      auto path = agents::ConfigPath(a->home_, "codex");
      if (!path) return std::unexpected(path.error());
      if (auto s = agents::Install(*path, a->executable_, "codex", true); !s) return s;
      return a->rememberCodexHome(platform::DirName(*path));
    }();
    if (!st) a->last_error_ = st.error().message();
  }

  if (!a->config_.api_url.empty()) {
    auto client = a->newClient(a->config_.api_url, a->config_.device_uid);
    if (client) {
      a->client_ = std::move(*client);
    } else {
      a->last_error_ = client.error().message();
    }
  }
  if (auto s = settings::Save(a->dir_, a->config_); !s) return std::unexpected(s.error());
  return a;
}

App::~App() {
  {
    std::lock_guard lock(tasks_mu_);
    stopped_ = true;
    tick_.reset();
    sync_.reset();
    spool_.reset();
    update_quit_.reset();
    captures_.clear();
  }
  server_.reset();
  deepseek_.reset();
  // With the last reference gone, a real clock waits for calls still running; they may
  // still use the client, so it goes after.
  clock_.reset();
  std::lock_guard lock(mu_);
  client_.reset();
}

void App::Startup(shell::Context& ctx) {
  bool show = false;
  {
    std::lock_guard lock(mu_);
    ctx_ = &ctx;
    show = show_pending_;
    show_pending_ = false;
  }
  if (show) Show();

  // Without the endpoint every hook would be lost unseen: the instance says why and
  // ends instead of running on without it.
  auto fail = [&](const Error& err) {
    setError(&err);
    {
      std::lock_guard lock(mu_);
      startup_failure_ = "cannot start the hook endpoint: " + err.message();
    }
    ctx.Quit();
  };
  auto dir = localipc::Directory();
  if (!dir) {
    return fail(dir.error());
  } else {
    auto server = localipc::Server::Listen(
        *dir, [this](const std::string& agent, const std::string& payload) {
          return handleHook(agent, payload);
        });
    if (server) {
      server_ = std::move(*server);
      takeSpool(*dir);
      // Once more a little later, for relays that read the old runtime.json and kept their
      // hook after the first pass had looked.
      std::lock_guard lock(tasks_mu_);
      if (!stopped_) {
        spool_ = clock_->AfterFunc(5s, [this, d = *dir] {
          if (auto s = CallCatching([&] { takeSpool(d); }); !s) setError(&s.error());
        });
      }
    } else {
      return fail(server.error());
    }
  }
  scheduleTick();
  {
    std::lock_guard lock(tasks_mu_);
    if (!stopped_) {
      sync_ = clock_->AfterFunc(0s, [this] {
        if (auto s = CallCatching([this] { syncAccountPreferences(); }); !s) setError(&s.error());
      });
    }
  }
  // The tray starts here once there is one.
}

std::string App::StartupFailure() {
  std::lock_guard lock(mu_);
  return startup_failure_;
}

void App::Shutdown(shell::Context&) {
  {
    std::lock_guard lock(tasks_mu_);
    stopped_ = true;
    if (tick_) tick_->Stop();
    if (spool_) spool_->Stop();
    captures_.clear();  // held-back hooks are lost with the process, as a crash would lose them
  }
  codex_cancel_ = true;
  // A delivery in flight would hold up the stop for up to its whole time limit.
  if (auto client = cloudClient()) (*client)->Cancel();
  if (server_) server_->Close();
  deepseek_->Close();
}

void App::Show() {
  shell::Context* ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
    if (ctx == nullptr) {
      show_pending_ = true;
      return;
    }
  }
  ctx->WindowShow();
  ctx->WindowUnminimise();
}

void App::Quit() {
  shell::Context* ctx;
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
    ctx = ctx_;
  }
  if (ctx != nullptr) ctx->Quit();
}

void App::setError(const Error* err) { setError(err ? std::string_view(err->message()) : ""); }

void App::setError(std::string_view message) {
  std::lock_guard lock(mu_);
  last_error_ = std::string(message);
}

Result<std::shared_ptr<delivery::Client>> App::cloudClient() {
  std::lock_guard lock(mu_);
  if (!client_) return Fail(kNoServiceAddress);
  return client_;
}

std::string App::InitialLanguage() const {
  auto text = platform::ReadFile(
      platform::JoinPath(platform::DirName(executable_), "installer-language.txt"), 4096);
  if (!text) return {};
  std::string lang(TrimSpace(*text));
  for (char& c : lang) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lang == "en" || lang == "zh" ? lang : "";
}

std::string App::LastError() {
  std::lock_guard lock(mu_);
  return last_error_;
}

std::optional<Time> App::LastSeen(const std::string& agent) {
  std::lock_guard lock(mu_);
  auto it = last_hook_.find(agent);
  if (it == last_hook_.end()) return std::nullopt;
  return it->second.at;
}

settings::Config App::Config() {
  std::lock_guard lock(mu_);
  return config_;
}

Status App::updateConfig(const std::function<bool(settings::Config&)>& change) {
  std::lock_guard save(save_mu_);
  settings::Config next;
  {
    std::lock_guard lock(mu_);
    next = config_;
  }
  if (!change(next)) return Ok();
  if (auto s = settings::Save(dir_, next); !s) return s;
  std::lock_guard lock(mu_);
  config_ = std::move(next);
  return Ok();
}

}  // namespace quillmark::app
