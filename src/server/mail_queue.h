// The mail queue, a table of the database: every mail the service sends is a row that
// goes queued → sending → sent or failed. A row is claimed for a short while, renewed as
// long as its sender lives, so several processes on one database never send it at the
// same time, and one that dies leaves it to be claimed again soon. Each mail is marked
// the moment its relay accepted it, so a crash re-sends at most the ones in flight; their
// Message-ID stays the same, so a mail sent twice that way is still recognisably one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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
  // An event's mail may be kept as what it is made from, far smaller than its text and
  // HTML, and rendered when it is sent: the event as EncodeEvent writes it (mail.text and
  // mail.html are then not stored), the device's name and the language's code.
  std::string event;
  std::string device;
  std::string language;
};

// Inside the caller's transaction, so that the mail exists exactly when what caused it
// does. mail.message_id must be set.
[[nodiscard]] Status EnqueueMail(Tx& tx, const QueuedMail& m, int64_t now_ms);

// What became of a mail's first attempt, as a caller waiting for it sees.
enum class FirstAttempt {
  kSent,      // the relay accepted it
  kFailed,    // failed for good
  kRetrying,  // the first attempt failed and a later one is due
  kPending,   // no attempt has ended yet
};

class MailSender {
 public:
  struct Options {
    std::function<Time()> now = [] { return quillmark::Now(); };
    int batch = 8;                                 // rows one connection claims at once
    int connections = 4;                           // SMTP connections sending side by side
    std::chrono::milliseconds poll{2000};          // looks for due rows at least this often
    // A claim lasts this long and is renewed while its mails are being sent; the claims of
    // a process that died are taken back when they run out.
    std::chrono::milliseconds lease{30'000};
    std::chrono::seconds first_retry{30};          // doubled each attempt
    std::chrono::seconds max_retry{3600};
    // How long a mail is tried before it fails for good with the last attempt's reason.
    std::chrono::seconds lifetime{std::chrono::days(5)};
    // A sign-in code mail that cannot leave before its code expires is dropped.
    std::chrono::seconds code_lifetime{std::chrono::minutes(10)};
    std::function<Status()> prune;                 // run about once an hour
    Metrics* metrics = nullptr;
  };

  MailSender(Db& db, Transport& transport, Options options);
  ~MailSender();  // stops

  // A thread per connection, each claiming and sending on its own, and one that renews
  // their claims.
  void Start();
  void Stop();
  // Wakes the sender to look for due mail at once.
  void Wake();
  // Claims and sends what is due now, on the caller's thread, each mail marked as its
  // relay answers; how many were claimed.
  Result<int> RunOnce();
  // Waits up to wait for the first attempt at mail id to end, whichever process makes it.
  FirstAttempt AwaitFirstAttempt(const std::string& id, std::chrono::milliseconds wait);
  // Marks a queued mail failed with reason before anyone sends it; false when it is
  // already being sent or was.
  Result<bool> Drop(const std::string& id, const std::string& reason);

 private:
  struct Claimed {
    std::string id;
    std::string kind;
    int attempts = 0;  // this one included; also tells this claim from a later one
    int64_t expires_ms = 0;
    Mail mail;
    std::string event, device, language;  // as QueuedMail's: rendered before it is sent
  };
  // Marks done sent, when given, in the claim's own transaction.
  Result<std::vector<Claimed>> Claim(const Claimed* done = nullptr);
  Status MarkSent(Tx& tx, const Claimed& c, int64_t now);
  Status Finish(const Claimed& c, const Expected<void, SendError>& sent);
  // Finish, a mail the relay took tried again for a while; the claim is let go.
  Status FinishRetrying(const Claimed& c, const Expected<void, SendError>& sent);
  // The bookkeeping of a mail marked finished with the next claim.
  void Released(const Claimed& c, std::string_view status);
  // One claim and its sends. With seen (the wakes counted before), the last mail sent is
  // left in carried, unmarked, when another claim follows at once: a full batch, or mail
  // queued since; that claim marks it.
  Result<int> Run(std::optional<Claimed>& carried, const uint64_t* seen);
  // Pushes the lease of every mail this process holds.
  void Renew();
  void Loop(bool prunes);
  void RenewLoop();

  Db& db_;
  Transport& transport_;
  Options options_;
  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  // Mail was queued: only the senders wait on it, so that a wake never lands on the renewer.
  std::condition_variable queued_;
  std::condition_variable finished_;  // an attempt ended
  bool stop_ = false;
  uint64_t wakes_ = 0;
  std::map<std::string, int> held_;  // claimed mails by id: their attempt
  std::vector<std::thread> threads_;
};

}  // namespace quillmark::server
