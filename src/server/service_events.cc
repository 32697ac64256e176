// Events: what is mailed and what is not, the history, test mails and the keeping time.
//
// An event is stored once per account and event id and decided at once, by the first rule
// that applies:
//   deduplicated      the same event id again (answered, nothing stored), or a completion
//                     or failure of a turn (agent, session, task) that already has one
//   paused            the account paused all notifications
//   disabled          the event's type is switched off
//   task_finished     a wait of a turn that has already completed or failed
//   attention_expired a wait that reaches the service more than 15 minutes after it began
//   short_task        a completion whose known duration is under min_duration_seconds
//   permission_merged a wait of a turn that already had a wait mailed in the last 10
//                     minutes
// Anything else is mailed. An event without any text is mailed too, saying the text could
// not be read, so content_incomplete and human_wait_unverified are never decided here.
#include <algorithm>

#include "base/utf8.h"
#include "protocol/event.h"
#include "protocol/preferences.h"
#include "server/mail_queue.h"
#include "server/mail_render.h"
#include "server/metrics.h"
#include "server/reply.h"
#include "server/service.h"

namespace quillmark::server {

using nlohmann::json;

namespace {

constexpr const char* kMsgBadEvent = "事件格式不正确";
constexpr const char* kMsgNoNotification = "通知不存在";

constexpr int64_t kMinuteMs = 60'000;
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr const char* kMsgTooMany = "通知过于频繁，请稍后再试";

// An account's allowances are counted per window of fixed length, one row each, so that
// checking one costs a lookup however much the account sends. How long until the window
// whose start and count are r's columns start_col and the next ends when its limit is
// spent; 0 while some is left or when there is no window yet (NULLs).
int64_t UsageWaitOf(const Row& r, size_t start_col, int64_t window_ms, int limit, int64_t now) {
  if (r.IsNull(start_col)) return 0;
  const int64_t start = r.Int(start_col);
  if (now - start >= window_ms || r.Int(start_col + 1) < limit) return 0;
  return start + window_ms - now;
}

// Counts one use of kind, in a new window when the last one is over.
Status Use(Tx& tx, const std::string& user, const char* kind, int64_t window_ms, int64_t now) {
  return tx.Write(
      "INSERT INTO account_usage (user_id, kind, window_start, used) VALUES (?, ?, ?, 1) "
      "ON CONFLICT (user_id, kind) DO UPDATE SET "
      "used = CASE WHEN account_usage.window_start > ? THEN account_usage.used + 1 ELSE 1 END, "
      "window_start = CASE WHEN account_usage.window_start > ? THEN account_usage.window_start "
      "ELSE excluded.window_start END",
      {user, std::string(kind), now, now - window_ms, now - window_ms});
}

// One event taken and its mail sent: both counts in one statement.
Status UseBoth(Tx& tx, const std::string& user, int64_t now) {
  return tx.Write(
      "INSERT INTO account_usage (user_id, kind, window_start, used) VALUES (?, 'events', ?, 1), "
      "(?, 'mails', ?, 1) ON CONFLICT (user_id, kind) DO UPDATE SET "
      "used = CASE WHEN account_usage.window_start > (CASE WHEN excluded.kind = 'events' THEN ? "
      "ELSE ? END) THEN account_usage.used + 1 ELSE 1 END, "
      "window_start = CASE WHEN account_usage.window_start > (CASE WHEN excluded.kind = "
      "'events' THEN ? ELSE ? END) THEN account_usage.window_start ELSE excluded.window_start END",
      {user, now, user, now, now - kHourMs, now - kDayMs, now - kHourMs, now - kDayMs});
}

bool Enabled(const protocol::Preferences& p, std::string_view type) {
  if (type == protocol::kCompleted) return p.completed;
  if (type == protocol::kFailed) return p.failed;
  if (type == protocol::kNeedsInput) return p.needs_input;
  return p.permission;
}

}  // namespace

Reply Service::PostEvent(std::string_view token_hash, std::string_view body) {
  if (token_hash.empty()) return ErrorReply(401, "unauthorized", kMsgUnauthorized);
  // Decoded before the transaction, answered after the token is checked: a caller without
  // a session learns nothing about its body.
  std::optional<Reply> invalid;
  protocol::Event e;
  if (const auto request = ParseObject(body); !request) {
    invalid = ErrorReply(400, "bad_request", kMsgBadRequest);
  } else if (auto decoded = protocol::DecodeEvent(*request); !decoded) {
    invalid = ErrorReply(422, "invalid_event",
                         std::string(kMsgBadEvent) + "：" + decoded.error().message());
  } else if (auto field = protocol::InvalidMember(*decoded)) {
    invalid =
        ErrorReply(422, "invalid_event", std::string(kMsgBadEvent) + "：" + std::string(*field));
  } else {
    e = std::move(*decoded);
  }
  if (e.project.empty()) e.project = std::string(protocol::kUntitledProject);
  // The client keeps this much of each text; no other sender stores more.
  for (std::string* text : {&e.summary, &e.input, &e.output}) {
    if (text->size() > protocol::kMaxTextRunes)
      *text = TruncateRunes(*text, protocol::kMaxTextRunes);
  }

  auto mail_id = NewID("ntf_");
  if (!mail_id) return Internal(mail_id.error());
  const int64_t now = NowMs();
  const int64_t finished = ToMs(e.finished_at);
  const bool has_turn = !e.session_id.empty() && !e.task_id.empty();

  std::string status = "queued", reason;
  int64_t received = now;
  bool unauthorized = false;
  bool repeated = false;  // the same event again: answered, not stored
  int64_t wait_ms = 0;    // over the account's limits: how long until it is not
  std::optional<std::string> notification;
  const int64_t merge_since =
      now - std::chrono::duration_cast<std::chrono::milliseconds>(kWaitMergeWindow).count();
  auto s = db_.Transact([&](Tx& tx) -> Status {
    // The sign-in check and everything the decision reads, in one statement: on
    // PostgreSQL each statement is a round trip, on SQLite each a step of its own. No row:
    // the token is unknown, expired or its session ended.
    auto read = tx.Query(
        "SELECT s.id, s.user_id, s.device_id, u.email, u.preferences, d.name, d.last_seen_at, "
        "EXISTS (SELECT 1 FROM events WHERE user_id = s.user_id AND event_id = ?), "
        // Not MAX(): of a correlated subquery SQLite reads every row it matches.
        "(SELECT received_at FROM events WHERE user_id = s.user_id ORDER BY received_at DESC "
        "LIMIT 1), "
        "EXISTS (SELECT 1 FROM events WHERE user_id = s.user_id AND agent = ? AND session_id = ? "
        "AND task_id = ? AND event_type IN ('completed', 'failed')), "
        "(SELECT window_start FROM account_usage WHERE user_id = s.user_id AND kind = 'events'), "
        "(SELECT used FROM account_usage WHERE user_id = s.user_id AND kind = 'events'), "
        "(SELECT window_start FROM account_usage WHERE user_id = s.user_id AND kind = 'mails'), "
        "(SELECT used FROM account_usage WHERE user_id = s.user_id AND kind = 'mails'), "
        "EXISTS (SELECT 1 FROM events WHERE user_id = s.user_id AND agent = ? AND session_id = ? "
        "AND task_id = ? AND event_type IN ('needs_input', 'permission_required') AND "
        // The turn's rows by its index, not the account's last minutes by theirs.
        "status <> 'suppressed' AND +received_at > ?) "
        "FROM sessions s JOIN users u ON u.id = s.user_id JOIN devices d ON d.id = s.device_id "
        "WHERE s.access_hash = ? AND s.ended_at IS NULL AND s.access_expires_at > ?",
        {e.event_id, e.agent, e.session_id, e.task_id, e.agent, e.session_id, e.task_id,
         merge_since, std::string(token_hash), now});
    if (!read) return std::unexpected(read.error());
    if (read->empty()) {
      unauthorized = true;
      return Ok();
    }
    const Row& r = read->front();
    const Session session{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5)};
    // Once a minute is enough for "last seen", and spares a write per event.
    if (now - r.Int(6) >= kMinuteMs) {
      if (auto u = tx.Write("UPDATE devices SET last_seen_at = ? WHERE id = ?",
                            {now, session.device_id});
          !u)
        return u;
    }
    if (invalid) return Ok();
    protocol::Preferences prefs;
    if (auto stored = ParseObject(session.preferences))
      (void)protocol::DecodePreferences(*stored, prefs);
    // The device may not know the account's latest choice; the service's is the one.
    if (prefs.privacy) e.summary.clear(), e.input.clear(), e.output.clear();

    // The decision's facts, from column 7 on, counted from there.
    const Row facts{std::vector<Value>(r.columns.begin() + 7, r.columns.end())};
    if (facts.Int(0) != 0) {
      repeated = true;
      status = "suppressed";
      reason = "deduplicated";
      return Ok();
    }
    if (const int64_t hour = UsageWaitOf(facts, 3, kHourMs, options_.events_per_hour, now)) {
      wait_ms = hour;
      return Ok();
    }
    // The history's order is the order of arrival, also for events of one millisecond.
    if (!facts.IsNull(1)) received = std::max(received, facts.Int(1) + 1);
    // Whether the event's turn has already completed or failed.
    const bool turn_ended = has_turn && facts.Int(2) != 0;
    bool mailed = false;
    auto decide = [&]() -> Result<std::string> {
      if (turn_ended && protocol::IsTerminal(e.type)) return std::string("deduplicated");
      if (prefs.paused) return std::string("paused");
      if (!Enabled(prefs, e.type)) return std::string("disabled");
      if (protocol::IsWait(e.type)) {
        if (turn_ended) return std::string("task_finished");
        if (now - finished > std::chrono::duration_cast<std::chrono::milliseconds>(kWaitExpiry).count())
          return std::string("attention_expired");
      }
      if (e.type == protocol::kCompleted && e.duration_seconds && prefs.min_duration > 0 &&
          *e.duration_seconds < prefs.min_duration)
        return std::string("short_task");
      if (protocol::IsWait(e.type) && has_turn && facts.Int(7) != 0)
        return std::string("permission_merged");
      return std::string();
    };
    auto decided = decide();
    if (!decided) return std::unexpected(decided.error());
    reason = *decided;
    if (!reason.empty()) {
      status = "suppressed";
    } else {
      if (const int64_t day = UsageWaitOf(facts, 5, kDayMs, options_.mails_per_day, now)) {
        wait_ms = day;
        return Ok();
      }
      mailed = true;
      QueuedMail m{*mail_id, session.user_id, "event", {}};
      m.mail.to = session.email;
      m.mail.message_id = MessageID(*mail_id);
      m.mail.date = FromMs(now);
      // Kept as the event, rendered when it is sent.
      const MailLanguage language = MailLanguageOf(prefs.language);
      m.mail.subject = EventMailSubject(e, language);
      m.event = protocol::EncodeEvent(e);
      m.device = session.device_name;
      m.language = language == MailLanguage::kEnglish ? "en" : "";
      if (auto q = EnqueueMail(tx, m, now); !q) return q;
      notification = *mail_id;
    }
    auto i = tx.Write(
        "INSERT INTO events (user_id, event_id, event_type, agent, project, session_id, task_id, "
        "duration_seconds, finished_at, received_at, status, reason, notification_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {session.user_id, e.event_id, e.type, e.agent, e.project, e.session_id, e.task_id,
         e.duration_seconds ? Value(*e.duration_seconds) : Value(nullptr), finished, received, status,
         reason, notification ? Value(*notification) : Value(nullptr)});
    if (!i) return std::unexpected(i.error());
    if (mailed) return UseBoth(tx, session.user_id, now);
    return Use(tx, session.user_id, "events", kHourMs, now);
  });
  if (!s) return Internal(s.error());
  if (unauthorized) return ErrorReply(401, "unauthorized", kMsgUnauthorized);
  if (invalid) return *invalid;
  // Not stored: the client keeps the event and comes back when told.
  if (wait_ms > 0) return Limited(wait_ms, kMsgTooMany);
  if (options_.metrics && !repeated) options_.metrics->EventAccepted(status, reason);
  if (notification && options_.mail_queued) options_.mail_queued();
  json answer{{"event_id", e.event_id}, {"status", status}};
  if (!reason.empty()) answer["reason"] = reason;
  if (notification) answer["notification_id"] = *notification;
  return JsonReply(answer);
}

Reply Service::ListEvents(const Session& session) {
  json events = json::array();
  auto s = db_.Transact([&](Tx& tx) -> Status {
    auto rows = tx.Query(
        "SELECT e.event_id, e.event_type, e.agent, e.project, e.duration_seconds, e.finished_at, "
        "COALESCE(n.status, e.status), e.reason FROM events e LEFT JOIN notifications n ON "
        "n.id = e.notification_id WHERE e.user_id = ? ORDER BY e.received_at DESC, e.event_id "
        "LIMIT ?",
        {session.user_id, int64_t{kHistoryLength}});
    if (!rows) return std::unexpected(rows.error());
    for (const Row& r : *rows) {
      events.push_back(json{{"event_id", r.Text(0)},
                            {"event_type", r.Text(1)},
                            {"agent", r.Text(2)},
                            {"project", r.Text(3)},
                            {"duration_seconds", r.IsNull(4) ? json(nullptr) : json(r.Int(4))},
                            {"finished_at", FormatMs(r.Int(5))},
                            {"status", r.Text(6)},
                            {"reason", r.Text(7)}});
    }
    return Ok();
  }, Access::kRead);
  if (!s) return Internal(s.error());
  return JsonReply(json{{"events", events}});
}

Reply Service::TestMail(const Session& session) {
  auto mail_id = NewID("ntf_");
  if (!mail_id) return Internal(mail_id.error());
  const int64_t now = NowMs();
  protocol::Preferences prefs;
  if (auto stored = ParseObject(session.preferences))
    (void)protocol::DecodePreferences(*stored, prefs);
  auto s = db_.Transact([&](Tx& tx) -> Status {
    QueuedMail m{*mail_id, session.user_id, "test", {}};
    m.mail.to = session.email;
    m.mail.message_id = MessageID(*mail_id);
    m.mail.date = FromMs(now);
    RenderTestMail(m.mail, MailLanguageOf(prefs.language));
    return EnqueueMail(tx, m, now);
  });
  if (!s) return Internal(s.error());
  if (options_.mail_queued) options_.mail_queued();
  return JsonReply(json{{"notification_id", *mail_id}, {"status", "queued"}});
}

Reply Service::GetNotification(const Session& session, std::string_view id) {
  std::optional<json> found;
  auto s = db_.Transact([&](Tx& tx) -> Status {
    auto rows = tx.Query(
        "SELECT status, created_at, sent_at FROM notifications WHERE id = ? AND user_id = ?",
        {std::string(id), session.user_id});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return Ok();
    const Row& r = rows->front();
    found = json{{"id", std::string(id)},
                 {"status", r.Text(0)},
                 {"created_at", FormatMs(r.Int(1))},
                 {"sent_at", r.IsNull(2) ? json(nullptr) : json(FormatMs(r.Int(2)))}};
    if (!options_.maildir.empty()) (*found)["maildir"] = options_.maildir;
    return Ok();
  }, Access::kRead);
  if (!s) return Internal(s.error());
  if (!found) return ErrorReply(404, "notification_not_found", kMsgNoNotification);
  return JsonReply(*found);
}

Status Service::Prune() {
  const int64_t now = NowMs();
  const int64_t cutoff =
      now - std::chrono::duration_cast<std::chrono::milliseconds>(kRetention).count();
  const int64_t day_ago = now - 24 * 3'600'000;
  // A retired refresh token outlived its use once a token issued with it would have expired.
  const int64_t retired_cutoff =
      now - std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshLifetime).count();
  // Each a batch of what is past its time, by an index; a batch is its own transaction, so
  // intake waits for one batch at most, however much has piled up.
  constexpr int64_t kBatch = 500;
  const std::pair<const char*, std::vector<Value>> steps[] = {
      {"DELETE FROM events WHERE (user_id, event_id) IN (SELECT user_id, event_id FROM events "
       "WHERE received_at < ? LIMIT ?)",
       {cutoff, kBatch}},
      {"DELETE FROM notifications WHERE id IN (SELECT id FROM notifications WHERE created_at < ? "
       "AND status IN ('sent', 'failed') LIMIT ?)",
       {cutoff, kBatch}},
      {"DELETE FROM codes WHERE id IN (SELECT id FROM codes WHERE expires_at < ? LIMIT ?)",
       {day_ago, kBatch}},
      {"DELETE FROM retired_tokens WHERE hash IN (SELECT hash FROM retired_tokens WHERE "
       "retired_at < ? LIMIT ?)",
       {retired_cutoff, kBatch}},
      // Their retired tokens go with them (ON DELETE CASCADE, by its index).
      {"DELETE FROM sessions WHERE id IN (SELECT id FROM sessions WHERE ended_at < ? LIMIT ?)",
       {cutoff, kBatch}},
      {"DELETE FROM sessions WHERE id IN (SELECT id FROM sessions WHERE refresh_expires_at < ? "
       "LIMIT ?)",
       {cutoff, kBatch}},
  };
  for (const auto& [sql, params] : steps) {
    for (;;) {
      int64_t deleted = 0;
      auto s = db_.Transact([&](Tx& tx) -> Status {
        auto d = tx.Exec(sql, params);
        if (!d) return std::unexpected(d.error());
        deleted = *d;
        return Ok();
      });
      if (!s) return s;
      if (deleted < kBatch) break;
    }
  }
  return Ok();
}

}  // namespace quillmark::server
