#include "delivery/worker.h"

#include "base/json_decode.h"
#include "base/thread_edge.h"
#include "protocol/service.h"

namespace quillmark::delivery {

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
}  // namespace

bool ShouldRetry(const Failure& f) {
  const APIError* api = f.api();
  if (api == nullptr) return true;
  if (api->status >= 400 && api->status <= 499) return api->status == 401 || api->status == 429;
  return true;
}

void Worker::Start() {
  Schedule();
  std::lock_guard lock(mu_);
  if (stopped_) return;
  pull_ = parts_.clock->AfterFunc(0s, [this] {
    if (auto s = CallCatching([this] { Pull(); }); !s) parts_.error(s.error().message());
  });
}

void Worker::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (tick_) tick_->Stop();
  if (pull_) pull_->Stop();
}

bool Worker::Stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::string Worker::LastFailure() {
  std::lock_guard lock(mu_);
  return last_failure_;
}

void Worker::Schedule() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  tick_ = parts_.clock->AfterFunc(kTick, [this] {
    // A tick that throws must not end delivery: the next one is scheduled all the same.
    if (auto s = CallCatching([this] { Tick(); }); !s) parts_.error(s.error().message());
    Schedule();
  });
}

void Worker::Tick() {
  const Account account = parts_.account();
  outbox::Queue& queue = *parts_.queue;
  Clock& clock = *parts_.clock;
  // What the disk refused before goes first: there may be room again.
  (void)queue.Flush();

  std::optional<Status> outcome;  // of the last post
  const std::string& owner = account.owner;
  if (account.client && !owner.empty() && account.client->LoggedIn()) {
    const Time start = clock.Now();
    for (int n = 0; n < kBurst; ++n) {
      if (Stopped()) break;
      const Time now = clock.Now();
      if (now - start >= kBurstTime) break;
      auto item = queue.Next(owner, now);
      // Nothing due: every item waits after failures. The oldest try a minute back
      // decides whether the service is asked again now, with the item due soonest.
      const bool probe = !item;
      if (probe) {
        if (last_attempt_ && now - *last_attempt_ < kProbeEvery) break;
        item = queue.Soonest(owner);
        if (!item) break;
      }

      const outbox::Stamp& expires = item->expires_at;
      const bool stale =
          (!expires.zero() && now >= expires.time) || now - item->event.finished_at > kStaleAfter;
      if (stale) {
        (void)queue.Finish(item->event.event_id, false);  // a failed write shows below
        continue;
      }
      protocol::Event event = item->event;
      if (account.privacy) {
        event.summary.clear();
        event.input.clear();
        event.output.clear();
      }
      last_attempt_ = now;
      auto posted =
          account.client->Request("POST", protocol::kEventsPath, protocol::EncodeEvent(event),
                                  [](const nlohmann::json&) -> quillmark::Status { return Ok(); });
      const bool retry = !posted && ShouldRetry(posted.error());
      // A failed write shows below; the outcome stands in memory, so a delivered event
      // is not posted again meanwhile.
      const APIError* api = posted ? nullptr : posted.error().api();
      if (retry && (probe || (api != nullptr && api->retry_after > 0))) {
        // Not due, or the service said when to come back: not counted against the item.
        (void)queue.Postpone(event.event_id);
      } else {
        (void)queue.Finish(event.event_id, retry);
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
        (void)queue.Resume(owner);
      }
      failing_ = false;
      last_answer_ = now;
    }
  }

  // A queue the disk refuses matters more than one delivery's outcome.
  if (auto err = queue.WriteError()) {
    parts_.error(err->message());
    unwritten_error_ = err->message();
    return;
  }
  if (!unwritten_error_.empty()) {
    parts_.clear_error(unwritten_error_);
    unwritten_error_.clear();
  }
  if (!outcome) return;
  const std::string failure = *outcome ? std::string() : outcome->error().message();
  {
    std::lock_guard lock(mu_);
    last_failure_ = failure;
  }
  parts_.error(failure);
}

void Worker::Pull() {
  parts_.serialize([this] {
    auto client = parts_.account().client;
    if (!client || !client->LoggedIn()) return;
    protocol::Preferences prefs = protocol::Preferences::Zero();
    auto got = client->Request("GET", protocol::kMePath, std::nullopt,
                               [&prefs](const nlohmann::json& me) -> quillmark::Status {
                                 const auto* p = FindMember(me, "preferences");
                                 if (p == nullptr || p->is_null()) return Ok();
                                 return protocol::DecodePreferences(*p, prefs);
                               });
    if (!got) return;
    const std::string language = parts_.language ? parts_.language() : std::string();
    if (!language.empty() && language != prefs.language) {
      // Best effort: the next pull, or the next save of the preferences, tries again.
      (void)client->Request("PATCH", protocol::kPreferencesPath,
                            nlohmann::json{{"language", language}}.dump(), {});
    }
    prefs.language.clear();  // the instance keeps its own in its settings
    if (auto saved = parts_.pulled(prefs); !saved) parts_.error(saved.error().message());
  });
}

}  // namespace quillmark::delivery
