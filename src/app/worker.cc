// Delivery: the worker that drains the outbox into the service, and the one-time pull of
// the account's preferences.
#include "app/app.h"
#include "common/json_decode.h"

namespace quillmark::app {

namespace {
using namespace std::chrono_literals;
constexpr auto kTick = 3s;
constexpr auto kStaleAfter = 23h;

// Which failures are worth another attempt: the service's own verdicts on the request
// are final, except for sign-in (401) and rate limits (429).
bool ShouldRetry(const cloud::Failure& f) {
  const cloud::APIError* api = f.api();
  if (api == nullptr) return true;
  if (api->status >= 400 && api->status <= 499) return api->status == 401 || api->status == 429;
  return true;
}
}  // namespace

void App::scheduleTick() {
  std::lock_guard lock(tasks_mu_);
  if (stopped_) return;
  tick_ = clock_->AfterFunc(kTick, [this] {
    workerTick();
    scheduleTick();
  });
}

void App::workerTick() {
  std::string owner;
  std::shared_ptr<cloud::Client> client;
  bool privacy;
  {
    std::lock_guard lock(mu_);
    owner = config_.owner_id;
    client = client_;
    privacy = config_.preferences.privacy;
  }
  if (!client || owner.empty() || !client->LoggedIn()) return;
  const Time now = clock_->Now();
  auto item = queue_->Next(owner, now);
  if (!item) return;

  const outbox::Stamp& expires = item->expires_at;
  const bool stale = (!expires.zero() && now >= expires.time) ||
                     now - item->event.finished_at > kStaleAfter;
  if (stale) {
    (void)queue_->Finish(item->event.event_id, false);
    return;
  }
  events::Event event = item->event;
  if (privacy) {
    event.summary.clear();
    event.input.clear();
    event.output.clear();
  }
  auto posted = client->Request("POST", "/v1/events", events::EncodeEvent(event),
                                [](const nlohmann::json&) -> quillmark::Status { return Ok(); });
  const bool retry = !posted && ShouldRetry(posted.error());
  if (auto s = queue_->Finish(event.event_id, retry); !s) {
    setError(&s.error());
    return;
  }
  if (posted) {
    setError(nullptr);
  } else {
    setError(posted.error().message());
  }
}

void App::syncAccountPreferences() {
  std::lock_guard op(op_);
  auto client = cloudClient();
  if (!client || !(*client)->LoggedIn()) return;
  settings::Preferences prefs = settings::Preferences::Zero();
  auto got = (*client)->Request("GET", "/v1/me", std::nullopt,
                                [&prefs](const nlohmann::json& me) -> quillmark::Status {
                                  const auto* p = FindMember(me, "preferences");
                                  if (p == nullptr || p->is_null()) return Ok();
                                  return settings::DecodePreferences(*p, prefs);
                                });
  if (!got) return;
  std::lock_guard lock(mu_);
  if (config_.preferences == prefs) return;
  settings::Config copy = config_;
  copy.preferences = prefs;
  if (settings::Save(dir_, copy)) config_ = std::move(copy);
}

}  // namespace quillmark::app
