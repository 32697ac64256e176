/*
 * Decides which announcements of a wait belong together and which one of them notifies. Offer
 * derives a group key from agent, session, turn and kind, then lets an earlier sighting of the
 * same request override it. Resolve, CloseTurn and CloseSession take requests and groups out
 * again. Two maps carry the state, groups by key and requests pointing at group keys, and one
 * mutex guards both.
 */
#include "capture/attention.h"

#include <cstdio>

#include "base/crypto.h"
#include "base/hex.h"

namespace quillmark::capture {

namespace {

std::string_view kindName(EventKind kind) {
  return kind == EventKind::kInputWait ? "input" : "permission";
}

// "legacy_" + the time rounded down to its half minute, as legacy_20260102T030430Z.
std::string legacyTurn(Time at) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(at);
  // The double modulo keeps the remainder between 0 and 29 for times before 1970 too: -1 gives 29,
  // so the bucket starts at -30 and not at 0.
  const auto bucket = secs - seconds(((secs.time_since_epoch().count() % 30) + 30) % 30);
  const auto day = floor<days>(bucket);
  const year_month_day ymd(day);
  const hh_mm_ss hms(bucket - day);
  char buf[40];
  const int n = std::snprintf(
      buf, sizeof buf, "legacy_%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()));
  return std::string(buf, n);
}

std::string requestKey(std::string_view agent, std::string_view session,
                       std::string_view request_id) {
  // The NUL separators keep neighbouring fields apart, so "ab" with "c" and "a" with "bc" give
  // different keys.
  std::string key;
  key.reserve(agent.size() + session.size() + request_id.size() + 2);
  key.append(agent);
  key += '\0';
  key.append(session);
  key += '\0';
  key.append(request_id);
  return key;
}

}  // namespace

std::string AttentionGroupKey(std::string_view agent, std::string_view session,
                              std::string_view turn_id, EventKind kind, Time at) {
  // The turn takes the place of the request id. The legacyTurn temporary lives until the end of
  // this statement, by which time requestKey has copied it.
  std::string key = requestKey(agent, session, turn_id.empty() ? legacyTurn(at) : turn_id);
  key += '\0';
  key.append(kindName(kind));
  return key;
}

std::string AttentionGroupID(std::string_view group_key) {
  const auto digest = Sha256(group_key);
  // Twelve bytes become 24 hex digits, so an identifier is 29 characters long.
  return "attn_" + HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 12));
}

AttentionTracker::OfferResult AttentionTracker::Offer(const CanonicalEvent& event,
                                                      const TurnSnapshot& turn) {
  const Time at = event.TimeOrNow();
  // The event's own turn id wins; the active turn only fills a gap. If both are empty, the key
  // falls back to the half-minute bucket.
  const std::string& turn_id = event.turn_id.empty() ? turn.turn_id : event.turn_id;
  const std::string own_key =
      AttentionGroupKey(event.agent, event.session_id, turn_id, event.kind, at);
  const std::string request_id =
      event.request_id.empty() ? AttentionGroupID(own_key) + ":anonymous" : event.request_id;

  OfferResult result;
  AttentionSnapshot& snap = result.snapshot;
  snap.agent = event.agent;
  snap.session_id = event.session_id;
  snap.turn_id = turn_id;
  snap.request_id = event.request_id;
  snap.kind = kindName(event.kind);
  snap.tool = event.tool;
  snap.raised_at = at;
  snap.confidence = event.confidence;
  snap.user_text = turn.user_text;
  snap.assistant_progress = turn.assistant_progress;
  snap.context_revision = turn.revision;
  if (turn.revision != 0) snap.context_source = kContextSourceTurnStore;
  snap.context_complete = turn.input_complete;

  std::lock_guard lock(mu_);
  // Age is measured against this event's time, not the clock. A group exactly 30 minutes old
  // stays.
  std::erase_if(groups_, [&](const auto& item) {
    return at - item.second.first_at > kAttentionGroupLifetime;
  });

  // A request stays in the group where it was first seen, whatever turn a later
  // announcement of it names.
  const std::string req_key = requestKey(event.agent, event.session_id, request_id);
  std::string key = own_key;
  if (auto r = requests_.find(req_key); r != requests_.end()) key = r->second;
  // Joining does not touch first_at, so repeats do not prolong a group's life.
  auto [it, opened] = groups_.try_emplace(key);
  Group& group = it->second;
  if (opened) group.first_at = at;
  group.ids.insert(request_id);
  requests_[req_key] = key;

  snap.attention_group_id = AttentionGroupID(key);
  // Weaker announcements still open or join the group but leave sent_at empty, so a later strong
  // one can notify.
  if (event.confirmed && event.confidence == Confidence::kHigh && !group.sent_at) {
    group.sent_at = at;
    snap.state = kAttentionNotified;
    result.notify = true;
  }
  return result;
}

void AttentionTracker::Resolve(std::string_view agent, std::string_view session,
                               std::string_view request_id) {
  std::lock_guard lock(mu_);
  auto r = requests_.find(requestKey(agent, session, request_id));
  if (r == requests_.end()) return;
  // Taken out before the erase, which destroys the entry r points to.
  const std::string key = std::move(r->second);
  requests_.erase(r);
  auto g = groups_.find(key);
  if (g == groups_.end()) return;
  g->second.ids.erase(std::string(request_id));
  // A group that already notified stays, so a repeat of the same wait is not mailed again.
  if (g->second.ids.empty() && !g->second.sent_at) groups_.erase(g);
}

void AttentionTracker::CloseTurn(std::string_view agent, std::string_view session,
                                 std::string_view turn_id) {
  // The trailing NUL stops turn "t1" from matching "t10", while both kinds of wait still match.
  std::string prefix = requestKey(agent, session, turn_id);
  prefix += '\0';
  std::lock_guard lock(mu_);
  closePrefix(prefix);
}

void AttentionTracker::CloseSession(std::string_view agent, std::string_view session) {
  std::string prefix(agent);
  prefix += '\0';
  prefix.append(session);
  prefix += '\0';
  std::lock_guard lock(mu_);
  closePrefix(prefix);
}

size_t AttentionTracker::GroupCount() const {
  std::lock_guard lock(mu_);
  return groups_.size();
}

// The caller must hold mu_, which is not recursive.
void AttentionTracker::closePrefix(const std::string& prefix) {
  std::erase_if(groups_, [&](const auto& item) { return item.first.starts_with(prefix); });
  // Matched by the group a request points to, not by its own key, so a request leaves together
  // with the group it joined.
  std::erase_if(requests_, [&](const auto& item) { return item.second.starts_with(prefix); });
}

}  // namespace quillmark::capture
