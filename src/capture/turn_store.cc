/*
 * Folds hook events into per-turn records held in memory and answers which turn of a session is
 * running. An event goes through Apply, which filters it, takes the lock, expires old turns, finds
 * or creates the turn and updates it, then calls the listener once the lock is released. Three
 * containers describe the same turns and must change together under mu_: turns_ owns the records,
 * latest_ points from a session to the turn that events without a turn id go to, and by_created_
 * orders turn keys by age. The lower-case methods and evictOne expect the caller to hold mu_.
 */
#include "capture/turn_store.h"

#include <cstdio>
#include <utility>

#include "base/json_encode.h"

namespace quillmark::capture {

namespace {

// The NUL between the parts keeps pairs apart that would otherwise join alike: "ab" with "c" and
// "a" with "bc" give different keys, provided the parts hold no NUL themselves.
std::string sessionKey(std::string_view agent, std::string_view session) {
  std::string key;
  key.reserve(agent.size() + session.size() + 1);
  key.append(agent);
  key += '\0';
  key.append(session);
  return key;
}

std::string turnKey(std::string_view agent, std::string_view session, std::string_view turn) {
  std::string key = sessionKey(agent, session);
  key += '\0';
  key.append(turn);
  return key;
}

bool acceptedByStore(EventKind kind) {
  switch (kind) {
    case EventKind::kTurnStarted:
    case EventKind::kUserInput:
    case EventKind::kAssistantProgress:
    case EventKind::kAssistantFinal:
    case EventKind::kTurnCompleted:
    case EventKind::kTurnFailed:
    case EventKind::kTurnInterrupted:
      return true;
    case EventKind::kPermissionWait:
    case EventKind::kInputWait:
      return false;
  }
  return false;
}

// Stores text when it is new; reports whether the turn changed.
bool storeText(std::string& field, const std::string& text, std::string& source,
               std::string_view source_name) {
  // Empty text never erases what is stored, and a repeat of the same text leaves both the source
  // and, through the callers, the revision as they were.
  if (text.empty() || text == field) return false;
  field = text;
  source = source_name;
  return true;
}

}  // namespace

std::string_view EventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::kTurnStarted:
      return "turn_started";
    case EventKind::kUserInput:
      return "user_input";
    case EventKind::kAssistantProgress:
      return "assistant_progress";
    case EventKind::kAssistantFinal:
      return "assistant_final";
    case EventKind::kTurnCompleted:
      return "turn_completed";
    case EventKind::kTurnFailed:
      return "turn_failed";
    case EventKind::kTurnInterrupted:
      return "turn_interrupted";
    case EventKind::kPermissionWait:
      return "permission_wait";
    case EventKind::kInputWait:
      return "input_wait";
  }
  return "";
}

std::string_view ConfidenceName(Confidence confidence) {
  switch (confidence) {
    case Confidence::kNone:
      return "";
    case Confidence::kHigh:
      return "high";
    case Confidence::kMedium:
      return "medium";
  }
  return "";
}

std::string_view TurnStatusName(TurnStatus status) {
  switch (status) {
    case TurnStatus::kNone:
      return "";
    case TurnStatus::kRunning:
      return "running";
    case TurnStatus::kCompleted:
      return "completed";
    case TurnStatus::kFailed:
      return "failed";
    case TurnStatus::kInterrupted:
      return "interrupted";
  }
  return "";
}

std::string EncodeContentSources(const ContentSources& sources) {
  std::string out = "{";
  // The first element spells out the pair type so that the other braced pairs can convert to it;
  // the list order fixes the key order in the output.
  for (auto [key, value] : {std::pair<std::string_view, const std::string*>{"user", &sources.user},
                            {"progress", &sources.progress},
                            {"final", &sources.final}}) {
    if (value->empty()) continue;
    // A size above 1 means a member already follows the brace. With user and final set and
    // progress empty, one comma is written, between those two; with all three empty the result is
    // {}.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    AppendJSONString(out, *value);
  }
  out += '}';
  return out;
}

Time CanonicalEvent::TimeOrNow() const {
  return timestamp && *timestamp != kZeroTime ? *timestamp : Now();
}

std::string TurnSnapshot::String() const {
  std::string out = agent;
  out += '/';
  out += session_id;
  out += '/';
  out += turn_id;
  out += '@';
  out += std::to_string(revision);
  return out;
}

std::string SyntheticTurnID(Time timestamp) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day stays non-negative even for times before
  // 1970, where a truncating cast would not.
  const auto day = floor<days>(timestamp);
  const year_month_day ymd(day);
  const hh_mm_ss hms(timestamp - day);
  char buf[64];
  const int n = std::snprintf(
      buf, sizeof buf, "prompt_%04d%02u%02uT%02d%02d%02d.%09lldZ", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
  return std::string(buf, n);
}

std::string SyntheticTurnID(std::string_view hook_id) {
  std::string id = "prompt_";
  id += hook_id;
  return id;
}

TurnStore::ApplyResult TurnStore::Apply(const CanonicalEvent& event) {
  if (!acceptedByStore(event.kind)) return {};
  bool changed = false;
  ApplyResult r;
  {
    std::lock_guard lock(mu_);
    r = apply(event, changed);
  }
  // Runs after the lock is released because mu_ is not recursive: a listener that calls back into
  // the store would otherwise deadlock. Progress and final texts raise the revision but leave
  // changed false, so they cause no call.
  if (changed && listener_) listener_(r.turn);
  return r;
}

void TurnStore::Restore(const TurnSnapshot& turn) {
  if (turn.status != TurnStatus::kRunning || turn.turn_id.empty()) return;
  std::lock_guard lock(mu_);
  std::string key = turnKey(turn.agent, turn.session_id, turn.turn_id);
  if (turns_.contains(key)) return;
  if (turns_.size() >= kMaxTurns) evictOne();
  // Age counts from the turn's own start where it is known, so a restart does not renew its 24
  // hours. A turn that is already too old is dropped by the next cleanup.
  Entry entry{.turn = turn, .created = turn.started_at.value_or(Now())};
  by_created_.emplace(entry.created, key);
  // The last turn restored for a session becomes its latest, so the order of Restore calls decides
  // where events without a turn id go. The key is copied here and into by_created_ before the next
  // line moves it.
  latest_[sessionKey(turn.agent, turn.session_id)] = key;
  turns_.emplace(std::move(key), std::move(entry));
}

TurnStore::ApplyResult TurnStore::apply(const CanonicalEvent& event, bool& changed) {
  const Time ts = event.TimeOrNow();
  // Must come before resolve, so that an expired turn cannot take the event and the pointer
  // resolve returns is not removed afterwards. Age is measured against the event's time.
  cleanup(ts);
  Entry* entry = resolve(event, ts, /*allow_create=*/true);
  if (entry == nullptr) return {};
  TurnSnapshot& turn = entry->turn;
  // A finished turn refuses the event, but its project and origin still follow the hooks.
  if (!event.project.empty()) turn.project = event.project;
  if (!event.origin.empty()) turn.origin = event.origin;
  if (turn.status != TurnStatus::kRunning) return {turn, false};

  switch (event.kind) {
    case EventKind::kUserInput:
      // The first input counts as a change even when it carries no text, as in privacy mode; later
      // inputs count only if they set the start or alter the text.
      changed = !turn.has_user_input;
      turn.has_user_input = true;
      // A start once set never moves, so a second opening input on a running turn keeps the first
      // time.
      if (event.starts_turn && !turn.started_at) {
        turn.started_at = ts;
        changed = true;
      }
      if (storeText(turn.user_text, event.text, turn.content_source.user, kSourceOfficialHook)) {
        ++turn.revision;
        changed = true;
      }
      break;
    case EventKind::kAssistantProgress:
      turn.has_progress = true;
      if (storeText(turn.assistant_progress, event.text, turn.content_source.progress,
                    kSourceOfficialEvent)) {
        ++turn.revision;
      }
      break;
    case EventKind::kAssistantFinal:
      turn.has_final_output = true;
      if (storeText(turn.final_assistant_text, event.text, turn.content_source.final,
                    kSourceOfficialHook)) {
        ++turn.revision;
      }
      break;
    case EventKind::kTurnCompleted:
    case EventKind::kTurnFailed:
    case EventKind::kTurnInterrupted:
      turn.status = event.kind == EventKind::kTurnCompleted ? TurnStatus::kCompleted
                    : event.kind == EventKind::kTurnFailed  ? TurnStatus::kFailed
                                                            : TurnStatus::kInterrupted;
      turn.finished_at = ts;
      // A turn created by its prompt has revision 1, then 2 with the prompt text, 3 with a final
      // text and 4 here. From now on the status check above refuses further events, so a turn ends
      // once.
      ++turn.revision;
      changed = true;
      break;
    // A turn start has nothing left to do here: resolve has already found the turn, or created it
    // with its start time.
    default:
      break;
  }
  // These three say that text is stored, whereas the has_ flags say that an event arrived; an
  // input without text sets has_user_input and leaves input_complete false.
  turn.input_complete = !turn.user_text.empty();
  turn.progress_available = !turn.assistant_progress.empty();
  turn.output_complete = !turn.final_assistant_text.empty();
  return {turn, true};
}

TurnStore::ResolveResult TurnStore::ResolveActive(std::string_view agent, std::string_view session,
                                                  std::string_view turn_id, Time now) {
  std::lock_guard lock(mu_);
  cleanup(now);
  if (!turn_id.empty()) {
    auto it = turns_.find(turnKey(agent, session, turn_id));
    if (it == turns_.end()) return {};
    // The 30-minute window does not apply to a turn named by id. A finished turn is still
    // returned, with found false.
    return {it->second.turn, it->second.turn.status == TurnStatus::kRunning};
  }
  const Entry* active = nullptr;
  for (const auto& [key, entry] : turns_) {
    const TurnSnapshot& turn = entry.turn;
    if (turn.agent != agent || turn.session_id != session) continue;
    if (turn.status != TurnStatus::kRunning) continue;
    // A turn started at 10:00 still counts at 10:30 exactly but not later. Skipping it here also
    // keeps a stale running turn from making the session ambiguous.
    if (turn.started_at && now - *turn.started_at > kActiveTurnWindow) continue;
    // Two candidates: the wait cannot be placed, so it belongs to no turn.
    if (active != nullptr) return {};
    active = &entry;
  }
  if (active == nullptr) return {};
  return {active->turn, true};
}

void TurnStore::CloseSession(std::string_view agent, std::string_view session) {
  std::lock_guard lock(mu_);
  for (auto it = turns_.begin(); it != turns_.end();) {
    // removeTurn invalidates the iterator it is given, so the next one is taken first; erasing
    // from an unordered_map leaves the others valid.
    auto next = std::next(it);
    if (it->second.turn.agent == agent && it->second.turn.session_id == session) removeTurn(it);
    it = next;
  }
  latest_.erase(sessionKey(agent, session));
}

size_t TurnStore::Size() const {
  std::lock_guard lock(mu_);
  return turns_.size();
}

void TurnStore::cleanup(Time now) {
  // The set is sorted by time, so the loop can stop at the first turn young enough. Running turns
  // expire too, and each pass removes one set element, which ends the loop.
  while (!by_created_.empty() && now - by_created_.begin()->first > kTurnLifetime) {
    auto it = turns_.find(by_created_.begin()->second);
    if (it == turns_.end()) {
      by_created_.erase(by_created_.begin());
    } else {
      removeTurn(it);
    }
  }
}

void TurnStore::removeTurn(std::unordered_map<std::string, Entry>::iterator it) {
  const TurnSnapshot& turn = it->second.turn;
  // Removing an older turn must not unlink a newer one, hence the key comparison. When the latest
  // turn itself goes, latest_ does not fall back to an earlier turn of the session.
  if (auto l = latest_.find(sessionKey(turn.agent, turn.session_id));
      l != latest_.end() && l->second == it->first) {
    latest_.erase(l);
  }
  // The pair must match the one inserted, so an entry's created time must not change while it is
  // stored. The turns_ erase comes last because turn and the key are references into that node.
  by_created_.erase({it->second.created, it->first});
  turns_.erase(it);
}

TurnStore::Entry* TurnStore::resolve(const CanonicalEvent& event, Time ts, bool allow_create) {
  if (!event.turn_id.empty()) {
    auto it = turns_.find(turnKey(event.agent, event.session_id, event.turn_id));
    if (it != turns_.end()) return &it->second;
    return allow_create ? newTurn(event, event.turn_id, ts) : nullptr;
  }
  if (auto l = latest_.find(sessionKey(event.agent, event.session_id)); l != latest_.end()) {
    if (auto it = turns_.find(l->second); it != turns_.end()) {
      Entry& last = it->second;
      // With reuse_finished, a repeated end event gets the finished turn back and apply refuses
      // it; without it, an end event after a finished turn goes on to open a new one.
      if (last.turn.status == TurnStatus::kRunning || event.reuse_finished) return &last;
      // Content that arrives after a turn has ended does not open a new one.
      const bool content = (event.kind == EventKind::kUserInput && !event.starts_turn) ||
                           event.kind == EventKind::kAssistantProgress ||
                           event.kind == EventKind::kAssistantFinal;
      if (content) return nullptr;
    }
  }
  if (!allow_create) return nullptr;
  // Not the arrival time when the hook has an identity: a replay of it must find or make
  // the same turn.
  return newTurn(event,
                 event.hook_id.empty() ? SyntheticTurnID(ts) : SyntheticTurnID(event.hook_id), ts);
}

TurnStore::Entry* TurnStore::newTurn(const CanonicalEvent& event, const std::string& turn_id,
                                     Time ts) {
  std::string key = turnKey(event.agent, event.session_id, turn_id);
  // A replayed hook with id h7 maps to prompt_h7 again and gets the existing turn, even a finished
  // one, which apply then refuses.
  if (auto it = turns_.find(key); it != turns_.end()) return &it->second;
  // Evicting before the insert keeps the count within kMaxTurns and means the new turn can never
  // be the victim.
  if (turns_.size() >= kMaxTurns) evictOne();

  Entry entry;
  TurnSnapshot& turn = entry.turn;
  turn.agent = event.agent;
  turn.origin = event.origin;
  turn.session_id = event.session_id;
  turn.turn_id = turn_id;
  turn.project = event.project;
  if (event.starts_turn || event.kind == EventKind::kTurnStarted) turn.started_at = ts;
  turn.status = TurnStatus::kRunning;
  turn.revision = 1;
  entry.created = ts;
  by_created_.emplace(ts, key);

  latest_[sessionKey(event.agent, event.session_id)] = key;
  // The pointer survives later rehashing, since unordered_map keeps its elements in place, but not
  // removal of the turn, so it must not be used after the lock is released.
  return &turns_.emplace(std::move(key), std::move(entry)).first->second;
}

// At the bound one turn must go. The oldest finished turn costs nothing; only when every
// turn is still running does the oldest running one go, as the least likely to end.
void TurnStore::evictOne() {
  if (by_created_.empty()) return;
  // Starts as the oldest turn of all and is replaced by the first finished one. With t1 running
  // since 09:00 and t2 and t3, created at 09:05 and 09:10, both finished, t2 goes.
  auto victim = by_created_.begin();
  for (auto it = by_created_.begin(); it != by_created_.end(); ++it) {
    auto t = turns_.find(it->second);
    if (t != turns_.end() && t->second.turn.status != TurnStatus::kRunning) {
      victim = it;
      break;
    }
  }
  if (auto t = turns_.find(victim->second); t != turns_.end()) {
    removeTurn(t);
  } else {
    by_created_.erase(victim);
  }
}

}  // namespace quillmark::capture
