// quillmark-server: the notification service. Serves until SIGINT or SIGTERM.
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/version.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "server/config.h"
#include "server/db.h"
#include "server/http_server.h"
#include "server/mail.h"
#include "server/mail_queue.h"
#include "server/metrics.h"
#include "server/net.h"
#include "server/schema.h"
#include "server/service.h"

namespace qs = quillmark::server;
namespace platform = quillmark::platform;

namespace {

int Fatal(const std::string& message) {
  std::cerr << "quillmark-server: " << message << std::endl;
  return 1;
}

// The domain of the sender address, for Message-IDs.
std::string MailDomain(const std::string& from) {
  const auto at = from.rfind('@');
  if (at == std::string::npos) return "quillmark.localhost";
  std::string domain = from.substr(at + 1);
  while (!domain.empty() && (domain.back() == '>' || domain.back() == ' ')) domain.pop_back();
  return domain.empty() ? "quillmark.localhost" : domain;
}

// The key sign-in codes are stored under: made once, kept in the data folder (0600).
quillmark::Result<std::string> CodeSecret(const std::string& data_dir) {
  const std::string path = platform::JoinPath(data_dir, "server.key");
  auto existing = platform::ReadFileLimited(path, 4096);
  if (!existing) return std::unexpected(existing.error());
  if (existing->exists && existing->data.size() >= 32) {
    if (auto mode = platform::FileMode(path); mode && (*mode & 077) != 0) {
      if (auto s = platform::Chmod(path, 0600); !s) return std::unexpected(s.error());
    }
    return existing->data;
  }
  auto key = quillmark::RandomBytes(32);
  if (!key) return std::unexpected(key.error());
  std::string hex = quillmark::HexEncode(*key);
  if (auto s = quillmark::WriteFileAtomicReplace(path, hex, 0600); !s) return std::unexpected(s.error());
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  auto config = qs::LoadConfig(argc, argv);
  if (!config) {
    std::cerr << "quillmark-server: " << config.error().message() << "\n" << qs::kServerUsage;
    return 2;
  }
  if (config->help) {
    std::cout << qs::kServerUsage;
    return 0;
  }
  if (config->version) {
    std::cout << "quillmark-server " << quillmark::kVersion << "\n";
    return 0;
  }
  // SIGINT and SIGTERM end the wait at the bottom, whichever thread receives them.
  platform::CatchStopSignals();
  // Everything in the data folder (the database, its journal, mail, the secret) is the
  // service's alone, and so is the folder: one others can read is tightened, one of
  // another user's refused.
  platform::SetCreationMask(0077);
  if (auto s = platform::MakePrivateDir(config->data_dir); !s) {
    return Fatal("data: " + s.error().message());
  }
  auto secret = CodeSecret(config->data_dir);
  if (!secret) return Fatal("data: " + secret.error().message());

  const std::string& url = config->database;
  const bool postgres = url.starts_with("postgres://") || url.starts_with("postgresql://");
  std::string sqlite_path = url.empty() ? platform::JoinPath(config->data_dir, "quillmark.db") : url;
  if (sqlite_path.starts_with("sqlite:")) sqlite_path.erase(0, 7);
  // A connection for each request worker, each mail connection and its claims' renewal:
  // none of them waits for another's transaction to end.
  const int connections = config->threads + config->mail_connections + 1;
  auto db = postgres ? qs::OpenPostgres(url, connections) : qs::OpenSqlite(sqlite_path, connections);
  if (!db) return Fatal(db.error().message());
  if (auto s = qs::Migrate(**db); !s) return Fatal(s.error().message());

  std::unique_ptr<qs::Transport> transport;
  std::string mail_where;
  std::string maildir;
  if (config->smtp.empty()) {
    maildir = platform::JoinPath(config->data_dir, "mail");
    transport = qs::NewMaildirTransport(maildir, config->from);
    mail_where = "Maildir " + maildir;
  } else {
    qs::SmtpOptions smtp;
    smtp.url = config->smtp;
    smtp.from = config->from;
    smtp.user = config->smtp_user;
    smtp.password = config->smtp_password;
    smtp.ca_file = config->smtp_ca_file;
    // Without TLS only to a relay on this computer.
    const std::string host = config->smtp.substr(config->smtp.find("://") + 3);
    smtp.plain_ok = config->smtp.starts_with("smtp://") &&
                    qs::IsLoopbackHost(host.substr(0, host.find_last_of(':')));
    transport = qs::NewSmtpTransport(smtp);
    mail_where = "SMTP " + config->smtp;
  }

  qs::Metrics metrics;
  qs::MailSender* sender_ptr = nullptr;
  qs::Service::Options so;
  so.disposable_domains = config->disposable_domains;
  so.mail_domain = MailDomain(config->from);
  // How one person on one machine signs in without a relay; never where others can reach
  // the service or a relay delivers the mail.
  so.print_codes = config->smtp.empty() && qs::IsLoopbackHost(config->host);
  if (so.print_codes) so.maildir = maildir;
  so.code_secret = *secret;
  so.events_per_hour = config->events_per_hour;
  so.mails_per_day = config->mails_per_day;
  const uint64_t min_free = static_cast<uint64_t>(config->min_free_mb) << 20;
  const std::string data_dir = config->data_dir;
  if (min_free > 0) {
    so.disk_low = [data_dir, min_free] {
      auto free = platform::FreeBytes(data_dir);
      return free && *free < min_free;
    };
  }
  so.metrics = &metrics;
  so.mail_queued = [&sender_ptr] {
    if (sender_ptr) sender_ptr->Wake();
  };
  // Within the client's own time-out; a mail still in flight then may still arrive.
  so.code_mail_sent = [&sender_ptr](const std::string& id) {
    if (!sender_ptr) return true;
    switch (sender_ptr->AwaitFirstAttempt(id, std::chrono::seconds(10))) {
      case qs::FirstAttempt::kSent:
      case qs::FirstAttempt::kPending:
        return true;
      case qs::FirstAttempt::kFailed:
        return false;
      case qs::FirstAttempt::kRetrying: {
        // Its reader is waiting now; a retry minutes later would bring a code they gave up on.
        auto dropped = sender_ptr->Drop(id, "the relay did not take the sign-in code at once");
        return !(dropped && *dropped);
      }
    }
    return true;
  };
  qs::Service service(**db, so);

  qs::MailSender::Options mo;
  mo.metrics = &metrics;
  mo.first_retry = std::chrono::seconds(config->mail_retry_seconds);
  mo.max_retry = std::chrono::seconds(config->mail_max_retry_seconds);
  mo.lifetime = std::chrono::seconds(config->mail_lifetime_seconds);
  // A Maildir is one folder: writers side by side only wait for its lock (and hold the
  // database's writer for each other's marks); the connections are SMTP sessions.
  mo.connections = config->smtp.empty() ? 1 : config->mail_connections;
  mo.lease = std::chrono::seconds(config->mail_claim_seconds);
  mo.code_lifetime = qs::Service::kCodeLifetime;
  mo.prune = [&service] { return service.Prune(); };
  qs::MailSender sender(**db, *transport, mo);
  sender_ptr = &sender;
  sender.Start();

  qs::HttpServer::Options ho;
  ho.host = config->host;
  ho.port = config->port;
  ho.tls_cert = config->tls_cert;
  ho.tls_key = config->tls_key;
  for (const auto& p : config->trusted_proxies) ho.trusted_proxies.push_back(*qs::ParseCidr(p));
  ho.threads = config->threads;
  ho.limits.max_connections = config->max_connections;
  ho.limits.max_connections_per_client = config->max_connections_per_client;
  ho.metrics = &metrics;
  // The queue's depth from the database at most every ten seconds, not a scan per request.
  struct DepthCache {
    std::mutex mu;
    std::chrono::steady_clock::time_point at;
    std::map<std::string, int64_t> depth;
  };
  auto cache = std::make_shared<DepthCache>();
  auto queue_depth = [&db, cache]() {
    std::lock_guard lock(cache->mu);
    const auto now = std::chrono::steady_clock::now();
    if (cache->at != std::chrono::steady_clock::time_point() && now - cache->at < std::chrono::seconds(10)) {
      return cache->depth;
    }
    std::map<std::string, int64_t> depth;
    (void)(*db)->Transact(
        [&](qs::Tx& tx) -> quillmark::Status {
          // What waits to be sent, over the index of due mail: the history is not counted.
          auto rows = tx.Query(
              "SELECT status, COUNT(*) FROM notifications WHERE status IN ('queued', 'sending') "
              "GROUP BY status",
              {});
          if (!rows) return std::unexpected(rows.error());
          for (const auto& r : *rows) depth[r.Text(0)] = r.Int(1);
          return quillmark::Ok();
        },
        qs::Access::kRead);
    cache->depth = depth;
    cache->at = now;
    return depth;
  };
  ho.queue_depth = queue_depth;
  // A write of nothing, at most once a second: a database that cannot write (a full
  // disk, a lost PostgreSQL) makes the service useless whatever else still answers.
  struct WriteProbe {
    std::mutex mu;
    std::chrono::steady_clock::time_point at;
    bool ok = true;
  };
  auto probe = std::make_shared<WriteProbe>();
  // SQLite's log may reuse its own room on a full disk, so the write passes while the
  // next row would not: there, no room is no health either, and neither is a disk the
  // service refuses writes on.
  const std::string db_dir = postgres ? std::string() : platform::DirName(sqlite_path);
  auto no_room = [db_dir, disk_low = so.disk_low] {
    if (disk_low && disk_low()) return true;
    if (db_dir.empty()) return false;
    auto free = platform::FreeBytes(db_dir);
    return free && *free < (uint64_t{1} << 20);
  };
  auto database_writes = [&db, probe, no_room]() {
    if (no_room()) return false;
    std::lock_guard lock(probe->mu);
    const auto now = std::chrono::steady_clock::now();
    if (probe->at != std::chrono::steady_clock::time_point() &&
        now - probe->at < std::chrono::seconds(1)) {
      return probe->ok;
    }
    probe->ok = (*db)
                    ->Transact([](qs::Tx& tx) -> quillmark::Status {
                      auto u = tx.Exec("UPDATE schema_version SET version = version", {});
                      if (!u) return std::unexpected(u.error());
                      return quillmark::Ok();
                    })
                    .has_value();
    probe->at = std::chrono::steady_clock::now();
    return probe->ok;
  };
  ho.database_writes = database_writes;
  // The page is served on the public listener only to its token, or when that listener is
  // on this computer; otherwise on a listener of its own, loopback unless told.
  std::optional<qs::HttpServer::Options> metrics_only;
  if (config->metrics) {
    if (config->metrics_listen.empty() &&
        (!config->metrics_token.empty() || qs::IsLoopbackHost(config->host))) {
      ho.serve_metrics = true;
      ho.metrics_token = config->metrics_token;
    } else {
      metrics_only.emplace();
      const bool given = !config->metrics_listen.empty();
      metrics_only->host = given ? config->metrics_host : "127.0.0.1";
      metrics_only->port = given ? config->metrics_port : 9765;
      metrics_only->threads = 1;
      metrics_only->io_threads = 1;
      metrics_only->metrics = &metrics;
      metrics_only->serve_metrics = true;
      metrics_only->metrics_only = true;
      metrics_only->metrics_token = config->metrics_token;
      metrics_only->queue_depth = queue_depth;
      metrics_only->database_writes = database_writes;
    }
  }
  auto http = qs::HttpServer::Start(service, ho);
  if (!http) {
    sender.Stop();
    return Fatal(http.error().message());
  }
  std::unique_ptr<qs::HttpServer> metrics_server;
  if (metrics_only) {
    auto m = qs::HttpServer::Start(service, *metrics_only);
    if (!m) {
      (*http)->Stop();
      sender.Stop();
      return Fatal("metrics: " + m.error().message());
    }
    metrics_server = std::move(*m);
  }
  const bool v6 = config->host.find(':') != std::string::npos;
  std::cout << "quillmark-server listening on " << (config->tls_cert.empty() ? "http" : "https")
            << "://" << (v6 ? "[" + config->host + "]" : config->host) << ":" << (*http)->port()
            << " (database: " << (postgres ? "PostgreSQL" : sqlite_path) << "; mail: "
            << mail_where;
  if (metrics_server) {
    const std::string& mh = metrics_only->host;
    std::cout << "; metrics: http://" << (mh.find(':') != std::string::npos ? "[" + mh + "]" : mh)
              << ":" << metrics_server->port() << "/metrics";
  }
  std::cout << ")" << std::endl;

  platform::WaitForStopSignal();
  if (metrics_server) metrics_server->Stop();
  (*http)->Stop();
  sender.Stop();
  return 0;
}
