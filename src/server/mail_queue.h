// The mail queue, a table of the database: every mail the service sends is a row that
// goes queued → sending → sent or failed. A row is claimed for a while before it is
// sent, so several processes on one database never send it at the same time, and one
// that dies mid-send leaves it to be claimed again; its Message-ID stays the same, so a
// mail sent twice that way is still recognisably one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/rfc3339.h"
#include "server/db.h"
#include "server/mail.h"

namespace quillmark::server {

class Metrics;

struct QueuedMail {
  std::string id;               // "ntf_…", also the notification id the client sees
  std::optional<std::string> user_id;
  std::string kind;             // "event", "test" or "code"
  Mail mail;
};

// Inside the caller's transaction, so that the mail exists exactly when what caused it
// does. mail.message_id must be set.
[[nodiscard]] Status EnqueueMail(Tx& tx, const QueuedMail& m, int64_t now_ms);

class MailSender {
 public:
  struct Options {
    std::function<Time()> now = [] { return quillmark::Now(); };
    int batch = 8;                                 // rows claimed at once
    std::chrono::milliseconds poll{2000};          // looks for due rows at least this often
    std::chrono::seconds lease{300};               // a claim older than this is taken back
    int max_attempts = 8;
    std::chrono::seconds first_retry{30};          // doubled each attempt
    std::chrono::seconds max_retry{3600};
    std::function<Status()> prune;                 // run about once an hour
    Metrics* metrics = nullptr;
  };

  MailSender(Db& db, Transport& transport, Options options);
  ~MailSender();  // stops

  void Start();
  void Stop();
  // Wakes the sender to look for due mail at once.
  void Wake();
  // Claims and sends what is due now, on the caller's thread; how many were claimed.
  Result<int> RunOnce();

 private:
  struct Claimed {
    std::string id;
    std::string kind;
    int attempts = 0;
    Mail mail;
  };
  using Sent = std::pair<Claimed, Expected<void, SendError>>;
  Result<std::vector<Claimed>> Claim();
  Status Finish(const std::vector<Sent>& batch);
  void Loop();

  Db& db_;
  Transport& transport_;
  Options options_;
  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  bool stop_ = false;
  bool woken_ = false;
  std::thread thread_;
};

}  // namespace quillmark::server
