// Delivery: the worker that drains the outbox into the service, and the one-time pull of
// the account's preferences.
#include "app/app.h"
#include "base/json_decode.h"
#include "base/thread_edge.h"

namespace quillmark::app {

namespace {
using namespace std::chrono_literals;
constexpr auto kTick = 3s;
constexpr auto kStaleAfter = 23h;
// While the service takes events, one tick posts up to this many, for up to this long:
// a backlog drains in seconds, and a stop or a sign-out waits for one burst at most.
constexpr int kBurst = 50;
constexpr auto kBurstTime = 2s;
// When every item waits out its back-off (up to an hour), the service is still asked at
// least once a minute: this plus one tick.
constexpr auto kProbeEvery = 57s;

// Which failures are worth another attempt: the service's own verdicts on the request
// are final, except for sign-in (401) and rate limits (429).
bool ShouldRetry(const delivery::Failure& f) {
  const delivery::APIError* api = f.api();
  if (api == nullptr) return true;
  if (api->status >= 400 && api->status <= 499) return api->status == 401 || api->status == 429;
  return true;
}
}  // namespace

void App::scheduleTick() {
  std::lock_guard lock(tasks_mu_);
  if (stopped_) return;
  tick_ = clock_->AfterFunc(kTick, [this] {
    // A tick that throws must not end delivery: the next one is scheduled all the same.
    if (auto s = CallCatching([this] { workerTick(); }); !s) setError(&s.error());
    scheduleTick();
  });
}

void App::workerTick() {
  std::string owner;
  std::shared_ptr<delivery::Client> client;
  bool privacy;
  {
    std::lock_guard lock(mu_);
    owner = config_.owner_id;
    client = client_;
    privacy = config_.preferences.privacy;
  }
  // What the disk refused before goes first: there may be room again.
  (void)queue_->Flush();

  std::optional<delivery::Status> outcome;  // of the last post
  if (client && !owner.empty() && client->LoggedIn()) {
    const Time start = clock_->Now();
    for (int n = 0; n < kBurst; ++n) {
      {
        std::lock_guard lock(tasks_mu_);
        if (stopped_) break;
      }
      const Time now = clock_->Now();
      if (now - start >= kBurstTime) break;
      auto item = queue_->Next(owner, now);
      // Nothing due: every item waits after failures. The oldest try a minute back
      // decides whether the service is asked again now, with the item due soonest.
      const bool probe = !item;
      if (probe) {
        if (last_attempt_ && now - *last_attempt_ < kProbeEvery) break;
        item = queue_->Soonest(owner);
        if (!item) break;
      }

      const outbox::Stamp& expires = item->expires_at;
      const bool stale =
          (!expires.zero() && now >= expires.time) || now - item->event.finished_at > kStaleAfter;
      if (stale) {
        (void)queue_->Finish(item->event.event_id, false);  // a failed write shows below
        continue;
      }
      capture::Event event = item->event;
      if (privacy) {
        event.summary.clear();
        event.input.clear();
        event.output.clear();
      }
      last_attempt_ = now;
      auto posted =
          client->Request("POST", "/v1/events", capture::EncodeEvent(event),
                          [](const nlohmann::json&) -> quillmark::Status { return Ok(); });
      const bool retry = !posted && ShouldRetry(posted.error());
      // A failed write shows below; the outcome stands in memory, so a delivered event
      // is not posted again meanwhile.
      const delivery::APIError* api = posted ? nullptr : posted.error().api();
      if (retry && (probe || (api != nullptr && api->retry_after > 0))) {
        // Not due, or the service said when to come back: not counted against the item.
        (void)queue_->Postpone(event.event_id);
      } else {
        (void)queue_->Finish(event.event_id, retry);
      }
      outcome = std::move(posted);
      if (retry) {
        failing_ = true;
        break;  // not taking events now; the back-off says when to try again
      }
      // Back after failures: what waited out the outage need not wait out its back-off
      // too. At most once a minute, so that an item the service keeps turning away
      // (a rate limit) does not use up its attempts on every tick.
      if (failing_ && (!last_answer_ || now - *last_answer_ >= kProbeEvery)) {
        (void)queue_->Resume(owner);
      }
      failing_ = false;
      last_answer_ = now;
    }
  }

  // A queue the disk refuses matters more than one delivery's outcome.
  if (auto err = queue_->WriteError()) {
    setError(&*err);
    unwritten_error_ = err->message();
    return;
  }
  if (!unwritten_error_.empty()) {
    std::lock_guard lock(mu_);
    if (last_error_ == unwritten_error_) last_error_.clear();
    unwritten_error_.clear();
  }
  if (!outcome) return;
  {
    std::lock_guard lock(mu_);
    delivery_error_ = *outcome ? std::string() : outcome->error().message();
  }
  if (*outcome) {
    setError(nullptr);
  } else {
    setError(outcome->error().message());
  }
}

void App::syncAccountPreferences() {
  std::lock_guard op(op_);
  auto client = cloudClient();
  if (!client || !(*client)->LoggedIn()) return;
  delivery::Preferences prefs = delivery::Preferences::Zero();
  auto got = (*client)->Request("GET", "/v1/me", std::nullopt,
                                [&prefs](const nlohmann::json& me) -> quillmark::Status {
                                  const auto* p = FindMember(me, "preferences");
                                  if (p == nullptr || p->is_null()) return Ok();
                                  return delivery::DecodePreferences(*p, prefs);
                                });
  if (!got) return;
  auto saved = updateConfig([&prefs](settings::Config& c) {
    if (c.preferences == prefs) return false;
    c.preferences = prefs;
    return true;
  });
  if (!saved) setError(&saved.error());
}

}  // namespace quillmark::app
