#include "server/mail_queue.h"

#include <algorithm>
#include <iostream>

#include "base/thread_edge.h"
#include "server/metrics.h"

namespace quillmark::server {
namespace {

constexpr int64_t kPruneEveryMs = 3'600'000;

}  // namespace

Status EnqueueMail(Tx& tx, const QueuedMail& m, int64_t now_ms) {
  auto i = tx.Exec(
      "INSERT INTO notifications (id, user_id, kind, to_addr, subject, message_id, status, "
      "attempts, next_attempt_at, last_error, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 'queued', 0, ?, '', ?)",
      {m.id, m.user_id ? Value(*m.user_id) : Value(nullptr), m.kind, m.mail.to, m.mail.subject,
       m.mail.message_id, now_ms, now_ms});
  if (!i) return std::unexpected(i.error());
  // The body apart, written once: claiming and finishing rewrite only the small row.
  auto b = tx.Exec("INSERT INTO mail_bodies (id, body_text, body_html) VALUES (?, ?, ?)",
                   {m.id, m.mail.text, m.mail.html});
  if (!b) return std::unexpected(b.error());
  return Ok();
}

MailSender::MailSender(Db& db, Transport& transport, Options options)
    : db_(db), transport_(transport), options_(std::move(options)) {}

MailSender::~MailSender() { Stop(); }

void MailSender::Start() {
  thread_ = std::thread([this] {
    if (auto s = CallCatching([this] { Loop(); }); !s) {
      std::cerr << "quillmark-server: mail sender stopped: " << s.error().message() << std::endl;
    }
  });
}

void MailSender::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MailSender::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

Result<std::vector<MailSender::Claimed>> MailSender::Claim() {
  const int64_t now = ToMs(options_.now());
  std::vector<Claimed> claimed;
  auto s = db_.Transact([&](Tx& tx) -> Status {
    // "sending" rows whose lease ran out belong to a process that stopped mid-send.
    std::string sql =
        "SELECT n.id, n.kind, n.to_addr, n.subject, b.body_text, b.body_html, n.message_id, "
        "n.created_at, n.attempts FROM notifications n JOIN mail_bodies b ON b.id = n.id "
        "WHERE n.status IN ('queued', 'sending') AND "
        "n.next_attempt_at <= ? ORDER BY n.next_attempt_at, n.id LIMIT ?";
    sql += db_.ClaimSuffix();
    auto rows = tx.Query(sql, {now, int64_t{options_.batch}});
    if (!rows) return std::unexpected(rows.error());
    const int64_t lease = now + std::chrono::duration_cast<std::chrono::milliseconds>(
                                    options_.lease).count();
    for (const Row& r : *rows) {
      Claimed c;
      c.id = r.Text(0);
      c.kind = r.Text(1);
      c.mail.to = r.Text(2);
      c.mail.subject = r.Text(3);
      c.mail.text = r.Text(4);
      c.mail.html = r.Text(5);
      c.mail.message_id = r.Text(6);
      c.mail.date = FromMs(r.Int(7));
      c.attempts = static_cast<int>(r.Int(8)) + 1;
      auto u = tx.Exec(
          "UPDATE notifications SET status = 'sending', attempts = ?, next_attempt_at = ? "
          "WHERE id = ?",
          {int64_t{c.attempts}, lease, c.id});
      if (!u) return std::unexpected(u.error());
      claimed.push_back(std::move(c));
    }
    return Ok();
  });
  if (!s) return std::unexpected(s.error());
  return claimed;
}

Status MailSender::Finish(const std::vector<Sent>& batch) {
  const int64_t now = ToMs(options_.now());
  struct Update {
    std::string sql;
    std::vector<Value> params;
  };
  std::vector<Update> updates;
  for (const auto& [c, sent] : batch) {
    std::string status;
    std::string error;
    int64_t next = now;
    if (sent) {
      status = "sent";
    } else {
      error = sent.error().error.message();
      if (sent.error().permanent || c.attempts >= options_.max_attempts) {
        status = "failed";
      } else {
        status = "queued";
        auto delay = options_.first_retry * (int64_t{1} << std::min(c.attempts - 1, 20));
        delay = std::min<std::chrono::seconds>(delay, options_.max_retry);
        next = now + std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
      }
    }
    if (options_.metrics) options_.metrics->MailFinished(status == "queued" ? "retry" : status);
    // A finished mail's body (the agent's texts, a sign-in code) has no use any more: only
    // what the history shows is kept, and of a sign-in code not even its subject.
    std::string sql =
        "UPDATE notifications SET status = ?, next_attempt_at = ?, last_error = ?, sent_at = ?";
    if (status != "queued" && c.kind == "code") sql += ", subject = ''";
    sql += " WHERE id = ? AND status = 'sending'";
    updates.push_back({std::move(sql), {status, next, error,
                                        status == "sent" ? Value(now) : Value(nullptr), c.id}});
    if (status != "queued") updates.push_back({"DELETE FROM mail_bodies WHERE id = ?", {c.id}});
  }
  // One transaction for the batch: the database's write lock is what event intake waits on.
  return db_.Transact([&](Tx& tx) -> Status {
    for (const auto& u : updates) {
      if (auto r = tx.Exec(u.sql, u.params); !r) return std::unexpected(r.error());
    }
    return Ok();
  });
}

Result<int> MailSender::RunOnce() {
  auto claimed = Claim();
  if (!claimed) return std::unexpected(claimed.error());
  std::vector<Sent> batch;
  batch.reserve(claimed->size());
  for (Claimed& c : *claimed) {
    auto sent = transport_.Send(c.mail);
    if (!sent) {
      std::cerr << "quillmark-server: mail " << c.id << ": " << sent.error().error.message()
                << std::endl;
    }
    batch.push_back({std::move(c), std::move(sent)});
  }
  if (auto s = Finish(batch); !s) return std::unexpected(s.error());
  return static_cast<int>(batch.size());
}

void MailSender::Loop() {
  int64_t last_prune = 0;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      woken_ = false;
    }
    // A full batch means more may be due.
    for (;;) {
      auto n = RunOnce();
      if (!n) std::cerr << "quillmark-server: mail queue: " << n.error().message() << std::endl;
      std::lock_guard lock(mu_);
      if (!n || stop_ || *n < options_.batch) break;
    }
    const int64_t now = ToMs(options_.now());
    if (options_.prune && now - last_prune >= kPruneEveryMs) {
      last_prune = now;
      if (auto s = options_.prune(); !s) {
        std::cerr << "quillmark-server: pruning: " << s.error().message() << std::endl;
      }
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, options_.poll, [&] { return stop_ || woken_; });
  }
}

}  // namespace quillmark::server
