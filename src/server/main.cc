// quillmark-server: the notification service. Serves until SIGINT or SIGTERM.
#include <iostream>

#include "platform/fs.h"
#include "platform/signals.h"
#include "server/config.h"
#include "server/db.h"
#include "server/http_server.h"
#include "server/mail.h"
#include "server/mail_queue.h"
#include "server/metrics.h"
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

}  // namespace

int main(int argc, char** argv) {
  auto config = qs::LoadConfig(argc, argv);
  if (!config) {
    std::cerr << "quillmark-server: " << config.error().message() << "\n" << qs::kServerUsage;
    // A bad configuration exits with 2, failures later in startup with 1.
    return 2;
  }
  if (config->help) {
    std::cout << qs::kServerUsage;
    return 0;
  }
  // SIGINT and SIGTERM end the wait at the bottom, whichever thread receives them.
  platform::CatchStopSignals();
  if (auto s = platform::MakeDirs(config->data_dir, 0700); !s) {
    return Fatal("data: " + s.error().message());
  }

  const std::string& url = config->database;
  // Either scheme selects PostgreSQL. Anything else is a SQLite path, with or without the
  // "sqlite:" prefix, and an empty setting means quillmark.db in the data directory.
  const bool postgres = url.starts_with("postgres://") || url.starts_with("postgresql://");
  std::string sqlite_path = url.empty() ? platform::JoinPath(config->data_dir, "quillmark.db") : url;
  if (sqlite_path.starts_with("sqlite:")) sqlite_path.erase(0, 7);
  // Half as many connections as threads, but at least two: 8 threads give 4, 3 threads give 2.
  const int connections = std::max(2, config->threads / 2);
  auto db = postgres ? qs::OpenPostgres(url, connections) : qs::OpenSqlite(sqlite_path, connections);
  if (!db) return Fatal(db.error().message());
  // The schema is brought up to date before the service and the mail sender are given the
  // database.
  if (auto s = qs::Migrate(**db); !s) return Fatal(s.error().message());

  std::unique_ptr<qs::Transport> transport;
  std::string mail_where;
  if (config->smtp.empty()) {
    const std::string maildir = platform::JoinPath(config->data_dir, "mail");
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
  // Service and sender need each other: the service wakes the sender, the sender prunes through
  // the service. The callback holds a reference to this pointer, so it does nothing until the
  // sender exists and the pointer is set.
  qs::MailSender* sender_ptr = nullptr;
  qs::Service::Options so;
  so.disposable_domains = config->disposable_domains;
  so.mail_domain = MailDomain(config->from);
  so.print_codes = config->smtp.empty();
  so.metrics = &metrics;
  so.mail_queued = [&sender_ptr] {
    if (sender_ptr) sender_ptr->Wake();
  };
  qs::Service service(**db, so);

  qs::MailSender::Options mo;
  mo.metrics = &metrics;
  mo.first_retry = std::chrono::seconds(config->mail_retry_seconds);
  // The sender borrows the service, the database, the transport and the metrics. All are declared
  // before it, so they are destroyed after it.
  mo.prune = [&service] { return service.Prune(); };
  qs::MailSender sender(**db, *transport, mo);
  sender_ptr = &sender;
  sender.Start();

  qs::HttpServer::Options ho;
  ho.host = config->host;
  ho.port = config->port;
  ho.tls_cert = config->tls_cert;
  ho.tls_key = config->tls_key;
  ho.behind_proxy = config->behind_proxy;
  ho.threads = config->threads;
  if (config->metrics) {
    ho.metrics = &metrics;
    ho.queue_depth = [&db]() {
      // Filled from the database at each call. The transaction's result is dropped, so if the
      // query fails the map stays empty and the caller gets no depths rather than an error.
      std::map<std::string, int64_t> depth;
      (void)(*db)->Transact([&](qs::Tx& tx) -> quillmark::Status {
        auto rows = tx.Query("SELECT status, COUNT(*) FROM notifications GROUP BY status", {});
        if (!rows) return std::unexpected(rows.error());
        // Assigned, not added: PostgreSQL may run this function again after a conflict, and a
        // second run must not double the counts.
        for (const auto& r : *rows) depth[r.Text(0)] = r.Int(1);
        return quillmark::Ok();
      });
      return depth;
    };
  }
  auto http = qs::HttpServer::Start(service, ho);
  if (!http) {
    // The sender is already running at this point, so it is stopped before main returns and
    // destroys what it uses.
    sender.Stop();
    return Fatal(http.error().message());
  }
  // A colon in the host means an IPv6 address, which a URL needs in brackets: "::1" is printed as
  // "[::1]".
  const bool v6 = config->host.find(':') != std::string::npos;
  std::cout << "quillmark-server listening on " << (config->tls_cert.empty() ? "http" : "https")
            << "://" << (v6 ? "[" + config->host + "]" : config->host) << ":" << (*http)->port()
            << " (database: " << (postgres ? "PostgreSQL" : sqlite_path) << "; mail: "
            << mail_where << ")" << std::endl;

  // Blocks until a stop signal. The HTTP server then stops first, while the sender its requests
  // may wake is still there.
  platform::WaitForStopSignal();
  (*http)->Stop();
  sender.Stop();
  return 0;
}
