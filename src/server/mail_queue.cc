#include "server/mail_queue.h"

#include <algorithm>
#include <iostream>

#include "base/thread_edge.h"
#include "protocol/event.h"
#include "server/mail_render.h"
#include "server/metrics.h"
#include "server/reply.h"

namespace quillmark::server {
namespace {

constexpr int64_t kPruneEveryMs = 3'600'000;

int64_t Ms(std::chrono::milliseconds d) { return d.count(); }

// Of a finished sign-in code not even the subject is kept: only what the history shows.
std::string Finished(std::string_view kind) { return kind == "code" ? ", subject = ''" : ""; }

// A finished mail's body (the agent's texts, a sign-in code) has no use any more.
Status DropBody(Tx& tx, const std::string& id) {
  auto d = tx.Exec("DELETE FROM mail_bodies WHERE id = ?", {id});
  if (!d) return std::unexpected(d.error());
  return Ok();
}

void Log(const std::string& what) { std::cerr << "quillmark-server: " << what << std::endl; }

// A mail kept as its event gets its text and HTML; its subject stays the stored one.
Expected<void, SendError> Compose(Mail& mail, const std::string& stored, std::string_view device,
                                  std::string_view language) {
  if (stored.empty()) return {};
  auto object = ParseObject(stored);
  auto event =
      object ? protocol::DecodeEvent(*object) : Result<protocol::Event>(Fail("not an object"));
  if (!event) {
    return std::unexpected(SendError{
        true, Error("the stored event of the mail cannot be read: " + event.error().message())});
  }
  std::string subject = std::move(mail.subject);
  RenderEventMail(*event, device, mail, MailLanguageOf(language));
  mail.subject = std::move(subject);
  return {};
}

}  // namespace

Status EnqueueMail(Tx& tx, const QueuedMail& m, int64_t now_ms) {
  // A sign-in code is due from the start of time: it goes before every event mail of a
  // backlog, since its reader is waiting and it expires in minutes.
  const int64_t due = m.kind == "code" ? 0 : now_ms;
  if (auto i = tx.Write(
          "INSERT INTO notifications (id, user_id, kind, to_addr, subject, message_id, status, "
          "attempts, next_attempt_at, last_error, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, 'queued', 0, ?, '', ?)",
          {m.id, m.user_id ? Value(*m.user_id) : Value(nullptr), m.kind, m.mail.to,
           m.mail.subject, m.mail.message_id, due, now_ms});
      !i)
    return i;
  // The body apart, written once: claiming and finishing rewrite only the small row.
  if (!m.event.empty()) {
    return tx.Write(
        "INSERT INTO mail_bodies (id, body_text, body_html, event, device, language) "
        "VALUES (?, '', '', ?, ?, ?)",
        {m.id, m.event, m.device, m.language});
  }
  return tx.Write("INSERT INTO mail_bodies (id, body_text, body_html) VALUES (?, ?, ?)",
                  {m.id, m.mail.text, m.mail.html});
}

MailSender::MailSender(Db& db, Transport& transport, Options options)
    : db_(db), transport_(transport), options_(std::move(options)) {}

MailSender::~MailSender() { Stop(); }

void MailSender::Start() {
  const int n = std::max(1, options_.connections);
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([this, i] {
      if (auto s = CallCatching([&] { Loop(i == 0); }); !s)
        Log("mail sender stopped: " + s.error().message());
    });
  }
  threads_.emplace_back([this] {
    if (auto s = CallCatching([&] { RenewLoop(); }); !s) Log("mail claims: " + s.error().message());
  });
}

void MailSender::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  queued_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void MailSender::Wake() {
  {
    std::lock_guard lock(mu_);
    ++wakes_;
  }
  // One mail needs one sender; one that is busy sees the count when it next waits.
  queued_.notify_one();
}

Result<std::vector<MailSender::Claimed>> MailSender::Claim(const Claimed* done) {
  const int64_t now = ToMs(options_.now());
  const int64_t lease = now + Ms(options_.lease);
  std::vector<Claimed> claimed;
  int dropped = 0;
  auto s = db_.Transact([&](Tx& tx) -> Status {
    claimed.clear();
    dropped = 0;
    if (done != nullptr) {
      if (auto f = MarkSent(tx, *done, now); !f) return f;
    }
    // "sending" rows whose lease ran out belong to a process that stopped mid-send: their
    // due time is the lease's end, so they come in the due index's order with the rest.
    std::string sql =
        "SELECT n.id, n.kind, n.to_addr, n.subject, b.body_text, b.body_html, n.message_id, "
        "n.created_at, n.attempts, b.event, b.device, b.language "
        "FROM notifications n JOIN mail_bodies b ON b.id = n.id "
        "WHERE n.status IN ('queued', 'sending') AND "
        "n.next_attempt_at <= ? ORDER BY n.next_attempt_at, n.id LIMIT ?";
    sql += db_.ClaimSuffix();
    auto due = tx.Query(sql, {now, int64_t{options_.batch}});
    if (!due) return std::unexpected(due.error());
    for (const Row& r : *due) {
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
      c.event = r.Text(9);
      c.device = r.Text(10);
      c.language = r.Text(11);
      const auto life = c.kind == "code" ? options_.code_lifetime : options_.lifetime;
      c.expires_ms = r.Int(7) + Ms(life);
      if (c.kind == "code" && now >= c.expires_ms) {
        auto u =
            tx.Exec("UPDATE notifications SET status = 'failed', last_error = ?" +
                        Finished(c.kind) + " WHERE id = ?",
                    {std::string("the sign-in code expired before its mail could be sent"), c.id});
        if (!u) return std::unexpected(u.error());
        if (auto d = DropBody(tx, c.id); !d) return d;
        ++dropped;
        continue;
      }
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
  if (done != nullptr) Released(*done, "sent");
  if (options_.metrics) {
    for (int i = 0; i < dropped; ++i) options_.metrics->MailFinished("failed");
  }
  if (dropped > 0) finished_.notify_all();
  return claimed;
}

Status MailSender::MarkSent(Tx& tx, const Claimed& c, int64_t now) {
  // Only this claim's own row: a claim that ran out may belong to another sender now.
  auto u = tx.Exec(
      "UPDATE notifications SET status = 'sent', next_attempt_at = ?, "
      "last_error = '', sent_at = ?" +
          Finished(c.kind) + " WHERE id = ? AND status = 'sending' AND attempts = ?",
      {now, now, c.id, int64_t{c.attempts}});
  if (!u) return std::unexpected(u.error());
  // Another sender's claim keeps the body it sends.
  if (*u > 0) return DropBody(tx, c.id);
  return Ok();
}

void MailSender::Released(const Claimed& c, std::string_view status) {
  if (options_.metrics) options_.metrics->MailFinished(std::string(status));
  {
    std::lock_guard lock(mu_);
    held_.erase(c.id);
  }
  finished_.notify_all();
}

Status MailSender::Finish(const Claimed& c, const Expected<void, SendError>& sent) {
  const int64_t now = ToMs(options_.now());
  std::string status = "sent";
  std::string error;
  int64_t next = now;
  if (!sent) {
    error = sent.error().error.message();
    const auto delay = std::min<std::chrono::seconds>(
        options_.first_retry * (int64_t{1} << std::min(c.attempts - 1, 20)), options_.max_retry);
    next = now + std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    if (sent.error().permanent || now >= c.expires_ms ||
        (c.kind == "code" && next >= c.expires_ms)) {
      status = "failed";
    } else {
      // The last try falls on the end of the mail's lifetime.
      status = "queued";
      next = std::min(next, c.expires_ms);
    }
  }
  std::string sql =
      "UPDATE notifications SET status = ?, next_attempt_at = ?, last_error = ?, sent_at = ?";
  if (status != "queued") sql += Finished(c.kind);
  // Only this claim's own row: a claim that ran out may belong to another sender now.
  sql += " WHERE id = ? AND status = 'sending' AND attempts = ?";
  auto s = db_.Transact([&](Tx& tx) -> Status {
    auto u = tx.Exec(sql, {status, next, error, status == "sent" ? Value(now) : Value(nullptr),
                           c.id, int64_t{c.attempts}});
    if (!u) return std::unexpected(u.error());
    // Another sender's claim keeps the body it sends.
    if (*u > 0 && status != "queued") return DropBody(tx, c.id);
    return Ok();
  });
  if (s && options_.metrics) options_.metrics->MailFinished(status == "queued" ? "retry" : status);
  return s;
}

Status MailSender::FinishRetrying(const Claimed& c, const Expected<void, SendError>& sent) {
  auto s = Finish(c, sent);
  // A mail the relay took is sent whatever the database says now: while it restarts the
  // mark is tried again (the claim renewed meanwhile), not left to a re-send.
  const auto until = std::chrono::steady_clock::now() + 2 * options_.lease;
  while (!s && sent && std::chrono::steady_clock::now() < until) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stop_; })) break;
    }
    s = Finish(c, sent);
  }
  {
    std::lock_guard lock(mu_);
    held_.erase(c.id);
  }
  finished_.notify_all();
  return s;
}

Result<int> MailSender::RunOnce() {
  std::optional<Claimed> carried;
  return Run(carried, nullptr);
}

Result<int> MailSender::Run(std::optional<Claimed>& carried, const uint64_t* seen) {
  auto claimed = Claim(carried ? &*carried : nullptr);
  if (!claimed) {
    if (carried) {
      // The mark goes on its own, tried again as any other.
      (void)FinishRetrying(*carried, Expected<void, SendError>{});
      carried.reset();
    }
    return std::unexpected(claimed.error());
  }
  carried.reset();
  bool more = false;  // another claim follows at once
  {
    std::lock_guard lock(mu_);
    for (const Claimed& c : *claimed) held_[c.id] = c.attempts;
    more = seen != nullptr && static_cast<int>(claimed->size()) == options_.batch;
  }
  Status failed = Ok();
  for (size_t i = 0; i < claimed->size(); ++i) {
    Claimed& c = (*claimed)[i];
    // Rendered here, out of the claim's transaction and off the path of the event's request.
    auto composed = Compose(c.mail, c.event, c.device, c.language);
    auto sent = composed ? transport_.Send(c.mail)
                         : Expected<void, SendError>(std::unexpected(composed.error()));
    if (!sent) Log("mail " + c.id + ": " + sent.error().error.message());
    if (sent && i + 1 == claimed->size() && seen != nullptr) {
      std::lock_guard lock(mu_);
      more = more || (wakes_ != *seen && !stop_);
    }
    if (sent && i + 1 == claimed->size() && more) {
      // The next claim's transaction marks it, before any other mail is sent: a crash
      // still re-sends at most this one.
      carried = std::move(c);
      break;
    }
    // Marked at once: a crash after this re-sends none of the batch's mails sent so far.
    auto s = FinishRetrying(c, sent);
    if (!s && failed) failed = s;
  }
  if (!failed) return std::unexpected(failed.error());
  return static_cast<int>(claimed->size());
}

void MailSender::Renew() {
  std::map<std::string, int> held;
  {
    std::lock_guard lock(mu_);
    held = held_;
  }
  if (held.empty()) return;
  const int64_t lease = ToMs(options_.now()) + Ms(options_.lease);
  auto s = db_.Transact([&](Tx& tx) -> Status {
    for (const auto& [id, attempts] : held) {
      auto u = tx.Exec(
          "UPDATE notifications SET next_attempt_at = ? WHERE id = ? AND status = 'sending' AND "
          "attempts = ?",
          {lease, id, int64_t{attempts}});
      if (!u) return std::unexpected(u.error());
    }
    return Ok();
  });
  if (!s) Log("mail claims: " + s.error().message());
}

void MailSender::RenewLoop() {
  // Three renewals within one lease: one that fails or comes late still leaves time.
  const auto every =
      std::max<std::chrono::milliseconds>(options_.lease / 3, std::chrono::milliseconds(10));
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, every, [&] { return stop_; })) return;
    }
    Renew();
  }
}

void MailSender::Loop(bool prunes) {
  int64_t last_prune = 0;
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      seen = wakes_;
    }
    // A full batch means more may be due; so does mail queued while the batch was sent.
    std::optional<Claimed> carried;
    for (;;) {
      auto n = Run(carried, &seen);
      if (!n) Log("mail queue: " + n.error().message());
      std::unique_lock lock(mu_);
      if (carried && !stop_) {
        seen = wakes_;
        continue;
      }
      if (carried) {
        lock.unlock();
        (void)FinishRetrying(*carried, Expected<void, SendError>{});
        break;
      }
      if (!n || stop_ || *n < options_.batch) break;
    }
    const int64_t now = ToMs(options_.now());
    if (prunes && options_.prune && now - last_prune >= kPruneEveryMs) {
      last_prune = now;
      if (auto s = options_.prune(); !s) Log("pruning: " + s.error().message());
    }
    std::unique_lock lock(mu_);
    queued_.wait_for(lock, options_.poll, [&] { return stop_ || wakes_ != seen; });
  }
}

FirstAttempt MailSender::AwaitFirstAttempt(const std::string& id, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::string status;
    int64_t attempts = 0;
    (void)db_.Transact(
        [&](Tx& tx) -> Status {
          auto rows = tx.Query("SELECT status, attempts FROM notifications WHERE id = ?", {id});
          if (!rows) return std::unexpected(rows.error());
          if (!rows->empty()) {
            status = rows->front().Text(0);
            attempts = rows->front().Int(1);
          }
          return Ok();
        },
        Access::kRead);
    if (status == "sent") return FirstAttempt::kSent;
    if (status == "failed") return FirstAttempt::kFailed;
    if (status == "queued" && attempts > 0) return FirstAttempt::kRetrying;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return FirstAttempt::kPending;
    // Another process may be the one sending it: the row is read again now and then.
    std::unique_lock lock(mu_);
    finished_.wait_for(
        lock, std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
  }
}

Result<bool> MailSender::Drop(const std::string& id, const std::string& reason) {
  int64_t changed = 0;
  auto s = db_.Transact([&](Tx& tx) -> Status {
    auto u = tx.Exec(
        "UPDATE notifications SET status = 'failed', last_error = ?, "
        "subject = CASE WHEN kind = 'code' THEN '' ELSE subject END "
        "WHERE id = ? AND status = 'queued'",
        {reason, id});
    if (!u) return std::unexpected(u.error());
    changed = *u;
    if (changed > 0) return DropBody(tx, id);
    return Ok();
  });
  if (!s) return std::unexpected(s.error());
  if (changed > 0 && options_.metrics) options_.metrics->MailFinished("failed");
  return changed > 0;
}

}  // namespace quillmark::server
