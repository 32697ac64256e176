#include "server/schema.h"

#include <string>
#include <vector>

namespace quillmark::server {
namespace {

// Times are milliseconds since the Unix epoch; flags are 0 and 1. Only SQL that SQLite and
// PostgreSQL read alike.
const std::vector<std::vector<const char*>> kSteps = {
    // 1: accounts, sessions, events and the mail queue.
    {
        R"(CREATE TABLE users (
             id TEXT PRIMARY KEY,
             email TEXT NOT NULL UNIQUE,
             preferences TEXT NOT NULL,
             created_at BIGINT NOT NULL))",
        R"(CREATE TABLE devices (
             id TEXT PRIMARY KEY,
             user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
             uid TEXT NOT NULL,
             name TEXT NOT NULL,
             os TEXT NOT NULL,
             app_version TEXT NOT NULL,
             created_at BIGINT NOT NULL,
             last_seen_at BIGINT NOT NULL,
             UNIQUE (user_id, uid)))",
        R"(CREATE TABLE sessions (
             id TEXT PRIMARY KEY,
             user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
             device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
             access_hash TEXT NOT NULL UNIQUE,
             access_expires_at BIGINT NOT NULL,
             refresh_hash TEXT NOT NULL UNIQUE,
             refresh_expires_at BIGINT NOT NULL,
             created_at BIGINT NOT NULL,
             ended_at BIGINT))",
        "CREATE INDEX sessions_device ON sessions (device_id)",
        // Refresh tokens already exchanged: presenting one again means it was copied.
        R"(CREATE TABLE retired_tokens (
             hash TEXT PRIMARY KEY,
             session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
             retired_at BIGINT NOT NULL))",
        R"(CREATE TABLE codes (
             id TEXT PRIMARY KEY,
             email TEXT NOT NULL,
             code_hash TEXT NOT NULL,
             client TEXT NOT NULL,
             created_at BIGINT NOT NULL,
             expires_at BIGINT NOT NULL,
             tries INTEGER NOT NULL,
             used INTEGER NOT NULL))",
        "CREATE INDEX codes_email ON codes (email, created_at)",
        R"(CREATE TABLE notifications (
             id TEXT PRIMARY KEY,
             user_id TEXT,
             kind TEXT NOT NULL,
             to_addr TEXT NOT NULL,
             subject TEXT NOT NULL,
             body_text TEXT NOT NULL,
             body_html TEXT NOT NULL,
             message_id TEXT NOT NULL,
             status TEXT NOT NULL,
             attempts INTEGER NOT NULL,
             next_attempt_at BIGINT NOT NULL,
             last_error TEXT NOT NULL,
             created_at BIGINT NOT NULL,
             sent_at BIGINT))",
        "CREATE INDEX notifications_due ON notifications (status, next_attempt_at)",
        "CREATE INDEX notifications_user ON notifications (user_id, created_at)",
        R"(CREATE TABLE events (
             user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
             event_id TEXT NOT NULL,
             event_type TEXT NOT NULL,
             agent TEXT NOT NULL,
             project TEXT NOT NULL,
             session_id TEXT NOT NULL,
             task_id TEXT NOT NULL,
             duration_seconds BIGINT,
             finished_at BIGINT NOT NULL,
             received_at BIGINT NOT NULL,
             status TEXT NOT NULL,
             reason TEXT NOT NULL,
             notification_id TEXT,
             PRIMARY KEY (user_id, event_id)))",
        "CREATE INDEX events_turn ON events (user_id, agent, session_id, task_id)",
        "CREATE INDEX events_recent ON events (user_id, received_at)",
    },
    // 2: a code belongs to the request that asked for it (its nonce, hashed); limits count
    // an address with its plus and dot variants folded together.
    {
        "ALTER TABLE codes ADD COLUMN nonce_hash TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE codes ADD COLUMN folded TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE codes ADD COLUMN network TEXT NOT NULL DEFAULT ''",
        "CREATE INDEX codes_folded ON codes (folded, created_at)",
        "CREATE INDEX notifications_to ON notifications (to_addr, kind, created_at)",
        // An account's events this hour and event mails this day, one row each.
        R"(CREATE TABLE account_usage (
             user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
             kind TEXT NOT NULL,
             window_start BIGINT NOT NULL,
             used BIGINT NOT NULL,
             PRIMARY KEY (user_id, kind)))",
    },
    // 3: a mail's body in a table of its own, written once and deleted once the mail is
    // sent or failed; an index for every query that runs per request or per prune.
    {
        R"(CREATE TABLE mail_bodies (
             id TEXT PRIMARY KEY REFERENCES notifications(id) ON DELETE CASCADE,
             body_text TEXT NOT NULL,
             body_html TEXT NOT NULL))",
        "INSERT INTO mail_bodies (id, body_text, body_html) SELECT id, body_text, body_html "
        "FROM notifications WHERE status IN ('queued', 'sending')",
        "ALTER TABLE notifications DROP COLUMN body_text",
        "ALTER TABLE notifications DROP COLUMN body_html",
        // Only what is still to be sent, in the order it is claimed: a claim reads the few
        // rows it takes, however long the history.
        "DROP INDEX notifications_due",
        "CREATE INDEX notifications_due ON notifications (next_attempt_at, id) "
        "WHERE status IN ('queued', 'sending')",
        // An account's mails of a day are counted from its events' index alone.
        "DROP INDEX notifications_user",
        "DROP INDEX events_recent",
        "CREATE INDEX events_recent ON events (user_id, received_at, notification_id)",
        "CREATE INDEX notifications_created ON notifications (created_at)",
        // Looked up for sign-in alerts alone: no other mail need keep it.
        "DROP INDEX notifications_to",
        "CREATE INDEX notifications_to ON notifications (to_addr, created_at) "
        "WHERE kind = 'signin_alert'",
        "CREATE INDEX events_received ON events (received_at)",
        "CREATE INDEX codes_expires ON codes (expires_at)",
        "CREATE INDEX retired_tokens_session ON retired_tokens (session_id)",
        "CREATE INDEX retired_tokens_retired ON retired_tokens (retired_at)",
        "CREATE INDEX sessions_ended ON sessions (ended_at)",
        "CREATE INDEX sessions_refresh_expires ON sessions (refresh_expires_at)",
    },
    // 4: an event's mail may be kept as its event, its device's name and its language, a
    // third of the rendered text and HTML and within one page, and rendered when sent.
    // Bodies already stored stay as they are.
    {
        "ALTER TABLE mail_bodies ADD COLUMN event TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE mail_bodies ADD COLUMN device TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE mail_bodies ADD COLUMN language TEXT NOT NULL DEFAULT ''",
        // The prune reads only finished mails by age: a mail enters the index when it is
        // finished, on the sender's side, rather than when its event is taken.
        "DROP INDEX notifications_created",
        "CREATE INDEX notifications_created ON notifications (created_at) "
        "WHERE status IN ('sent', 'failed')",
    },
};

static_assert(kSchemaVersion == 4, "a new version needs its step in kSteps");

}  // namespace

Status Migrate(Db& db, int up_to) {
  for (size_t step = 0; step < kSteps.size() && static_cast<int>(step) < up_to; ++step) {
    const int target = static_cast<int>(step) + 1;
    bool newer = false;
    auto s = db.Transact([&](Tx& tx) -> Status {
      if (auto s = db.LockSchema(tx); !s) return s;
      if (auto s = tx.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)",
                           {});
          !s) {
        return std::unexpected(s.error());
      }
      auto rows = tx.Query("SELECT version FROM schema_version", {});
      if (!rows) return std::unexpected(rows.error());
      const int current = rows->empty() ? 0 : static_cast<int>(rows->front().Int(0));
      if (current > kSchemaVersion) {
        newer = true;
        return Fail("database schema version " + std::to_string(current) +
                    " is newer than this server's " + std::to_string(kSchemaVersion));
      }
      if (current >= target) return Ok();
      for (const char* sql : kSteps[step]) {
        if (auto s = tx.Exec(sql, {}); !s) return std::unexpected(s.error());
      }
      auto set = rows->empty()
                     ? tx.Exec("INSERT INTO schema_version (version) VALUES (?)", {int64_t{target}})
                     : tx.Exec("UPDATE schema_version SET version = ?", {int64_t{target}});
      if (!set) return std::unexpected(set.error());
      return Ok();
    });
    if (!s) return s;
    if (newer) break;
  }
  return Ok();
}

}  // namespace quillmark::server
