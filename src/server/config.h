// quillmark-server's settings: command-line flags over QUILLMARK_SERVER_… environment
// variables over a TOML file over the defaults.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quillmark::server {

struct Config {
  std::string listen = "127.0.0.1:8765";  // host:port; [::1]:port for IPv6
  std::string data_dir;                   // default: $XDG_DATA_HOME/quillmark-server
  std::string database;                   // default: SQLite in data_dir; postgres://… for a team
  std::string smtp;                       // smtp://host:port or smtps://…; empty: Maildir
  std::string smtp_user;
  std::string smtp_password;              // only from the environment or a file
  std::string smtp_ca_file;
  std::string from = "Quillmark <quillmark@localhost>";
  std::string tls_cert, tls_key;
  bool behind_proxy = false;              // a proxy in front terminates TLS
  // Peers whose X-Forwarded-For names the client (addresses or CIDR blocks); behind a
  // proxy without any, the proxy must be on this computer.
  std::vector<std::string> trusted_proxies;
  bool metrics = false;                   // serve /metrics
  // Where /metrics is served: empty for the main listener when it is on loopback or the
  // page has a token, else 127.0.0.1:9765.
  std::string metrics_listen;
  std::string metrics_token;              // only from the environment or a file
  // Per account; defaults a real user never meets.
  int events_per_hour = 600;
  int mails_per_day = 500;
  // Writes are refused with 507 while the data folder has less free space than this.
  int min_free_mb = 256;
  int max_connections = 8192;
  int max_connections_per_client = 64;
  std::vector<std::string> disposable_domains;
  int threads = 8;
  int mail_retry_seconds = 30;            // the first retry of a mail; doubled each time
  int mail_max_retry_seconds = 3600;      // up to this between two attempts
  // How long a mail is retried before it fails for good (Postfix's maximal_queue_lifetime).
  int mail_lifetime_seconds = 5 * 86400;
  int mail_connections = 4;               // SMTP connections sending side by side
  // How long a claimed mail stays with its sender unless renewed: a dead server's mail
  // goes to another after this.
  int mail_claim_seconds = 30;
  bool help = false;
  bool version = false;  // --version: print it and stop

  std::string host;  // from listen
  int port = 0;
  std::string metrics_host;  // from metrics_listen
  int metrics_port = 0;
};

inline constexpr const char* kServerUsage =
    "usage: quillmark-server [--listen ADDR] [--data DIR] [--database URL]\n"
    "                        [--smtp URL --from ADDR [--smtp-user USER]] [--smtp-ca FILE]\n"
    "                        [--tls-cert FILE --tls-key FILE] [--behind-proxy] [--metrics]\n"
    "                        [--trusted-proxies ADDR,CIDR...] [--metrics-listen ADDR]\n"
    "                        [--metrics-token-file FILE]\n"
    "                        [--events-per-hour N] [--mails-per-day N] [--min-free-mb N]\n"
    "                        [--max-connections N] [--max-connections-per-client N]\n"
    "                        [--threads N] [--mail-retry-seconds N]\n"
    "                        [--mail-max-retry-seconds N] [--mail-lifetime-seconds N]\n"
    "                        [--mail-connections N] [--mail-claim-seconds N]\n"
    "                        [--config FILE]\n"
    "       quillmark-server --help | --version\n"
    "Each setting may also come from QUILLMARK_SERVER_<NAME> (LISTEN, DATA, DATABASE, SMTP,\n"
    "SMTP_USER, SMTP_PASSWORD, SMTP_PASSWORD_FILE, SMTP_CA, FROM, TLS_CERT, TLS_KEY,\n"
    "BEHIND_PROXY, TRUSTED_PROXIES, METRICS, METRICS_LISTEN, METRICS_TOKEN,\n"
    "METRICS_TOKEN_FILE, EVENTS_PER_HOUR, MAILS_PER_DAY, MIN_FREE_MB, MAX_CONNECTIONS,\n"
    "MAX_CONNECTIONS_PER_CLIENT, THREADS, MAIL_RETRY_SECONDS, MAIL_MAX_RETRY_SECONDS,\n"
    "MAIL_LIFETIME_SECONDS, MAIL_CONNECTIONS, MAIL_CLAIM_SECONDS, CONFIG) or from the TOML\n"
    "file's key of the same name in lower case (disposable_domains: a list of domains\n"
    "refused at sign-in; trusted_proxies may be a list). The SMTP password is read only\n"
    "from QUILLMARK_SERVER_SMTP_PASSWORD or the file named by --smtp-password-file /\n"
    "smtp_password_file, the metrics token likewise.\n";

// Reads and checks everything; an error names the setting at fault.
Result<Config> LoadConfig(int argc, char** argv);


}  // namespace quillmark::server
