// The service's HTTP interface without the HTTP: one request in (method, path, the
// Authorization header, body, the client's address), one JSON answer out. The listener
// (http_server.h) only frames requests for it, so tests drive it directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rfc3339.h"
#include "server/db.h"
#include "server/rate_limit.h"

namespace quillmark::server {

struct Reply {
  int status = 200;
  std::string body;  // JSON
  int retry_after_seconds = 0;  // when set, how long a refused client should wait
};

// Counters the /metrics page shows; all safe from any thread.
class Metrics;

class Service {
 public:
  struct Options {
    std::function<Time()> now = [] { return quillmark::Now(); };
    // Added to the built-in list of disposable-mailbox domains (subdomains match too).
    std::vector<std::string> disposable_domains;
    // Where mail reaches the relay from, for Message-ID.
    std::string mail_domain = "quillmark.localhost";
    // Prints each sign-in code on standard output (the embedded default without a relay).
    bool print_codes = false;
    // Called after a mail is queued, to wake the sender.
    std::function<void()> mail_queued;
    // Waits for a sign-in code's mail to leave; false when it could not and was dropped:
    // the code is void and the request answers 503. Unset: the request answers at once.
    std::function<bool(const std::string& mail_id)> code_mail_sent;
    Metrics* metrics = nullptr;
    // The key sign-in codes are stored under (an HMAC); empty: a fresh one for this
    // process, so codes do not outlive it.
    std::string code_secret;
    // Per account: events taken an hour, event mails a day.
    int events_per_hour = 600;
    int mails_per_day = 500;
    // True while the data folder is too full to take writes: they are answered 507.
    std::function<bool()> disk_low;
    // The Maildir mails are written to, when no relay sends them and only the people on
    // this computer can reach the service; a notification's status names it, so the
    // user is told where to look instead of their inbox. Empty otherwise.
    std::string maildir;
  };

  static constexpr std::chrono::minutes kCodeLifetime{10};
  static constexpr int kCodeTries = 5;
  // Wrong codes for one address (plus and dot variants folded) in a day, before every
  // open code is void and the owner is told; past it each code has a single try.
  static constexpr int kFailuresPerDay = 20;
  static constexpr std::chrono::hours kAccessLifetime{1};
  static constexpr std::chrono::days kRefreshLifetime{90};
  static constexpr std::chrono::days kRetention{35};
  static constexpr int kHistoryLength = 30;
  // Two waits of one turn this close together are one mail.
  static constexpr std::chrono::minutes kWaitMergeWindow{10};
  // A wait that reaches the service this long after it was raised is not mailed any more.
  static constexpr std::chrono::minutes kWaitExpiry{15};

  Service(Db& db, Options options);

  Reply Handle(std::string_view method, std::string_view path, std::string_view authorization,
               std::string_view body, std::string_view client);

  // Deletes what is past its keeping time; the sender calls it now and then.
  Status Prune();

  struct Session {
    std::string session_id, user_id, device_id, email, preferences, device_name;
  };

 private:
  Reply SendCode(std::string_view body, std::string_view client);
  Reply Verify(std::string_view body);
  Reply Refresh(std::string_view body);
  Reply Logout(const Session& s);
  Reply Me(const Session& s);
  Reply SavePreferences(const Session& s, std::string_view body);
  // Checks the token in the event's own transaction: one commit per event.
  Reply PostEvent(std::string_view token_hash, std::string_view body);
  Reply ListEvents(const Session& s);
  Reply TestMail(const Session& s);
  Reply GetNotification(const Session& s, std::string_view id);
  Reply RemoveDevice(const Session& s, std::string_view id);

  // The session an access token belongs to; nothing when the token is unknown, expired or
  // its session ended. token_hash: TokenHash of the Authorization header.
  Result<std::optional<Session>> Authenticate(std::string_view token_hash);
  // The same inside tx; *stale when its device's "last seen" is due to be written.
  Result<std::optional<Session>> FindSession(Tx& tx, std::string_view token_hash, int64_t now,
                                             bool* stale);
  // A refusal of a write when the disk is nearly full, or nothing.
  std::optional<Reply> DiskGuard() const;
  std::string CodeMac(std::string_view email, std::string_view nonce, std::string_view code) const;
  int64_t NowMs() const;
  std::string MessageID(std::string_view notification_id) const;

  Db& db_;
  Options options_;

  // Code requests per client network (an IPv4 /24, an IPv6 /64) and from everyone.
  RateLimiter networks_;
  RateLimiter everyone_;
};

}  // namespace quillmark::server
