// quillmark-server's database at a million events: a SQLite database the benchmark fills
// itself (10,000 accounts, 1M events over 35 days with their sent mails' history), then
// the hourly prune, claims of 8 mails with 30,000 due, and event intake through
// Service::Handle from 8 threads with and without that backlog while a sender drains it.
// --runs N: events per thread in each intake run (250).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "bench/args.h"
#include "bench/event.h"
#include "protocol/event.h"
#include "protocol/preferences.h"
#include "server/db.h"
#include "server/mail.h"
#include "server/mail_queue.h"
#include "server/mail_render.h"
#include "server/schema.h"
#include "server/service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace quillmark;

// Thread w of Intake signs in as account w * 997, so this count must stay above (kThreads - 1) *
// 997, which is 6,979 with eight threads. It also sets the density of the data: a million events
// over 10,000 accounts is 100 each.
constexpr int kAccounts = 10'000;
constexpr int kEvents = 1'000'000;
constexpr int kBacklog = 30'000;
constexpr int kThreads = 8;
constexpr double kPruneTargetMs = 50;
constexpr double kClaimTargetMs = 1;
constexpr double kBacklogTarget = 0.7;

// Zero-pads n so that ids of one kind have equal length and sort as text in number order:
// Pad("usr_", 42, 5) is "usr_00042". The min keeps the count of zeros from going below zero, so a
// number wider than width is written whole rather than cut.
std::string Pad(const char* prefix, int n, int width) {
  std::string digits = std::to_string(n);
  return prefix + std::string(width - std::min<int>(width, static_cast<int>(digits.size())), '0') +
         digits;
}

// Fill stores only the SHA-256 of this string as the session's access_hash, while Intake sends the
// string itself as the bearer token. Both must build it here, or requests would match no session.
std::string Token(int account) { return Pad("qma_bench_", account, 5); }

// Sorts its own copy, so the caller's samples keep their order. With 200 samples, p 0.5 reads
// index 100 and p 0.99 index 198; the min keeps p = 1 inside the vector, and no samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Prints only on failure and passes the outcome on, so a caller can test it and leave main in one
// line.
bool Check(const Status& s, const char* what) {
  if (!s) std::fprintf(stderr, "server_db_bench: %s: %s\n", what, s.error().message().c_str());
  return static_cast<bool>(s);
}

// Accounts, each signed in on one device, and kEvents events over the 35 days before now,
// every one mailed and sent; one transaction.
Status Fill(server::Db& db, int64_t now) {
  return db.Transact([&](server::Tx& tx) -> Status {
    (void)tx.Exec("PRAGMA cache_size = -262144", {});
    const std::string prefs = protocol::EncodePreferences(protocol::Preferences{});
    const int64_t day = 86'400'000;
    for (int a = 0; a < kAccounts; ++a) {
      const std::string user = Pad("usr_", a, 5), device = Pad("dev_", a, 5);
      const std::string email = Pad("u", a, 5) + "@example.com";
      // The rows go in from parent to child: the device names the user, and the session names
      // both.
      for (const auto& [sql, params] :
           std::initializer_list<std::pair<const char*, std::vector<server::Value>>>{
               {"INSERT INTO users (id, email, preferences, created_at) VALUES (?, ?, ?, ?)",
                {user, email, prefs, now - 40 * day}},
               {"INSERT INTO devices (id, user_id, uid, name, os, app_version, created_at, "
                "last_seen_at) VALUES (?, ?, ?, 'bench', 'linux', '0.1.0', ?, ?)",
                {device, user, Pad("uid-", a, 5), now - 40 * day, now}},
               {"INSERT INTO sessions (id, user_id, device_id, access_hash, access_expires_at, "
                "refresh_hash, refresh_expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {Pad("ses_", a, 5), user, device, Sha256Hex(Token(a)), now + 30 * day,
                 Sha256Hex(Pad("qmr_bench_", a, 5)), now + 60 * day, now - 40 * day}},
           }) {
        if (auto r = tx.Exec(sql, params); !r) return std::unexpected(r.error());
      }
    }
    // The span stops an hour short of 35 days, so the oldest event is 1 ms inside the period and
    // the newest about an hour old. Events lie about 3,020 ms apart, so moving the clock on by one
    // hour carries roughly 1,190 of them past 35 days.
    const int64_t span = 35 * day - 3'600'000;
    for (int i = 0; i < kEvents; ++i) {
      // Accounts take turns, so each one's 100 events are spread over the whole period, about 8.4
      // hours apart, instead of lying together in one stretch.
      const int a = i % kAccounts;
      const std::string user = Pad("usr_", a, 5), id = Pad("ntf_", i, 7);
      const int64_t at = now - 35 * day + 1 + span * i / kEvents;
      // The event row below carries this row's id as its notification_id. Their times follow one
      // event through: finished at - 100, received at, mailed at + 500 ms.
      auto n = tx.Exec(
          "INSERT INTO notifications (id, user_id, kind, to_addr, subject, message_id, status, "
          "attempts, next_attempt_at, last_error, created_at, sent_at) "
          "VALUES (?, ?, 'event', ?, '[Quillmark] quillmark: done', ?, 'sent', 1, ?, '', ?, ?)",
          {id, user, Pad("u", a, 5) + "@example.com", "<" + id + "@bench>", at, at, at + 500});
      if (!n) return std::unexpected(n.error());
      auto e = tx.Exec(
          "INSERT INTO events (user_id, event_id, event_type, agent, project, session_id, "
          "task_id, duration_seconds, finished_at, received_at, status, reason, notification_id) "
          "VALUES (?, ?, 'completed', 'claude', 'quillmark', 'session', ?, 300, ?, ?, 'queued', "
          "'', ?)",
          {user, Pad("evt_", i, 7), Pad("t", i, 7), at - 100, at, id});
      if (!e) return std::unexpected(e.error());
    }
    return Ok();
  });
}

// kBacklog mails due now, with the bodies real event mails have.
Status QueueBacklog(server::Db& db, int64_t now) {
  return db.Transact([&](server::Tx& tx) -> Status {
    const Time t = server::FromMs(now);
    for (int i = 0; i < kBacklog; ++i) {
      server::QueuedMail m;
      m.id = Pad("ntf_backlog_", i, 5);
      m.user_id = Pad("usr_", i % kAccounts, 5);
      m.kind = "event";
      server::RenderEventMail(MakeEvent(Pad("evt_backlog_", i, 5), t), "bench", m.mail);
      m.mail.to = Pad("u", i % kAccounts, 5) + "@example.com";
      m.mail.message_id = "<" + m.id + "@bench>";
      m.mail.date = t;
      // Each mail is stamped 1 ms earlier than the one before, from now back to 29,999 ms ago.
      // None lies in the future, and those inserted last have the oldest stamps.
      if (auto s = server::EnqueueMail(tx, m, now - i); !s) return s;
    }
    return Ok();
  });
}

// Takes each mail after a wait, as a relay on the network would.
class SlowTransport final : public server::Transport {
 public:
  explicit SlowTransport(microseconds wait) : wait_(wait) {}
  // The wait blocks the calling thread, and the empty result means success, so no mail is ever
  // retried on account of this transport.
  Expected<void, server::SendError> Send(const server::Mail&) override {
    std::this_thread::sleep_for(wait_);
    return {};
  }

 private:
  microseconds wait_;
};

// Events per second from kThreads accounts posting per_thread events each through Handle.
double Intake(server::Service& service, const std::string& tag, int per_thread, int* failed) {
  std::atomic<int> bad = 0;
  std::vector<std::thread> threads;
  const auto start = steady_clock::now();
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      // The step of 997 gives every thread an account of its own, scattered through the table: 0,
      // 997, 1994 and so on to 6979.
      const std::string auth = "Bearer " + Token(w * 997);
      for (int i = 0; i < per_thread; ++i) {
        // The tag keeps the two runs apart. The same accounts post in both, so without it the
        // second run would repeat the first one's event ids.
        const std::string id = "evt_" + tag + "_" + std::to_string(w) + "_" + std::to_string(i);
        const auto r = service.Handle("POST", "/v1/events", auth,
                                      protocol::EncodeEvent(MakeEvent(id, Now())), "10.0.0.1");
        bad += r.status != 200;
      }
    });
  }
  for (auto& t : threads) t.join();
  *failed = bad;
  // Failed events count in this rate too, so it means something only together with failed.
  return kThreads * per_thread / duration<double>(steady_clock::now() - start).count();
}

}  // namespace

// Returns 2 for bad arguments or no temporary directory, and 1 for a failed step or a missed
// target. A failed step ends the run at once; a missed target only sets status, so the later
// measurements are still printed.
int main(int argc, char** argv) {
  const int per_thread = RunsArg(argc, argv, 250, "server_db_bench");
  if (per_thread < 0) return 2;
  char tmpl[] = "/tmp/quillmark-server-db-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  // Declared before the database, the service and the senders, so it is destroyed after them and
  // the directory goes only once they are done with it. The error_code form keeps remove_all from
  // throwing inside a destructor.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{tmpl};

  auto db = server::OpenSqlite(cleanup.dir + "/quillmark.db", 4);
  if (!db) return Check(std::unexpected(db.error()), "open"), 1;
  if (!Check(server::Migrate(**db), "migrate")) return 1;
  // Time stands still for the service and the senders except where main moves it. It is atomic
  // because their threads may read it through the now callbacks.
  std::atomic<Time> clock{Now()};
  const int64_t start_ms = server::ToMs(clock.load());

  auto t = steady_clock::now();
  if (!Check(Fill(**db, start_ms), "fill")) return 1;
  // The write-ahead log is added because it can hold pages not yet copied into the main file. This
  // file_size throws if a file is absent, so the sizes are read while the database is open.
  std::printf(
      "SQLite with %d accounts and %d events over 35 days, each mail sent, built in %.1f s "
      "(%.0f MB)\n",
      kAccounts, kEvents, duration<double>(steady_clock::now() - t).count(),
      static_cast<double>(fs::file_size(cleanup.dir + "/quillmark.db") +
                          fs::file_size(cleanup.dir + "/quillmark.db-wal")) /
          1e6);
  int status = 0;

  server::Service::Options so;
  so.now = [&] { return clock.load(); };
  // Each posting account sends all its events at a single clock time, so ordinary limits would
  // refuse most of them.
  so.events_per_hour = 1'000'000;
  so.mails_per_day = 1'000'000;
  server::Service service(**db, so);

  // The hourly prune, an hour on: what expired in that hour goes.
  clock = clock.load() + 1h;
  t = steady_clock::now();
  if (!Check(service.Prune(), "prune")) return 1;
  const double prune_ms = duration<double, std::milli>(steady_clock::now() - t).count();
  std::printf(
      "  hourly prune (about %d events and their mails expired): %.1f ms (target <= %.0f ms)\n",
      kEvents / (35 * 24), prune_ms, kPruneTargetMs);
  if (prune_ms > kPruneTargetMs) status = 1;

  // Intake while a sender drains what it queues, first with nothing else due.
  SlowTransport relay(1ms);
  // Senders must share the service's clock, which is an hour ahead by now. By real time the
  // backlog's stamps would still lie in the future.
  server::MailSender::Options mo;
  mo.now = [&] { return clock.load(); };
  mo.poll = 50ms;
  int failed = 0;
  double alone = 0, behind = 0;
  {
    // The block ends this sender before the backlog is queued; left running, it would take mails
    // from it and compete with the timed claims.
    server::MailSender sender(**db, relay, mo);
    sender.Start();
    alone = Intake(service, "alone", per_thread, &failed);
  }
  if (failed) std::printf("  %d events FAILED\n", failed), status = 1;

  if (!Check(QueueBacklog(**db, server::ToMs(clock.load())), "backlog")) return 1;
  {
    // Claims of 8 (each with its finish) as a sender takes them from the backlog.
    struct None final : server::Transport {
      Expected<void, server::SendError> Send(const server::Mail&) override { return {}; }
    } none;
    server::MailSender once(**db, none, mo);
    std::vector<double> ms;
    // 200 rounds of 8 take 1,600 mails, which leaves 28,400 of the backlog for the second intake
    // run.
    for (int i = 0; i < 200; ++i) {
      t = steady_clock::now();
      auto n = once.RunOnce();
      ms.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
      if (!n || *n != 8) return Check(Fail("a claim took fewer than 8 mails"), "claim"), 1;
    }
    std::printf(
        "  claim of 8 mails with %d due, with its finish: p50 %.3f ms, p99 %.3f ms "
        "(target <= %.0f ms)\n",
        kBacklog, Percentile(ms, 0.5), Percentile(ms, 0.99), kClaimTargetMs);
    // Only the median is held to the target; the p99 is printed for information.
    if (Percentile(ms, 0.5) > kClaimTargetMs) status = 1;
  }
  {
    // Same relay and options as in the first run, so that the waiting mails are what differs
    // between the two rates.
    server::MailSender sender(**db, relay, mo);
    sender.Start();
    behind = Intake(service, "behind", per_thread, &failed);
  }
  if (failed) std::printf("  %d events FAILED\n", failed), status = 1;
  std::printf(
      "  intake from %d threads through Service::Handle, each mailed: %.0f events/s with "
      "no backlog, %.0f/s while %d mails wait: %.2fx (target >= %.1fx)\n",
      kThreads, alone, behind, kBacklog, behind / alone, kBacklogTarget);
  // The target is relative, so it does not depend on the machine's speed: 2,000 events/s alone
  // asks for at least 1,400 with the backlog.
  if (behind < kBacklogTarget * alone) status = 1;
  return status;
}
