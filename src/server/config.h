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
  bool behind_proxy = false;              // trust X-Forwarded-For for the client's address
  bool metrics = false;                   // serve /metrics
  std::vector<std::string> disposable_domains;
  int threads = 8;
  int mail_retry_seconds = 30;            // the first retry of a mail; doubled each time
  bool help = false;

  std::string host;  // from listen
  int port = 0;
};

inline constexpr const char* kServerUsage =
    "usage: quillmark-server [--listen ADDR] [--data DIR] [--database URL]\n"
    "                        [--smtp URL --from ADDR [--smtp-user USER]] [--smtp-ca FILE]\n"
    "                        [--tls-cert FILE --tls-key FILE] [--behind-proxy] [--metrics]\n"
    "                        [--threads N] [--mail-retry-seconds N] [--config FILE]\n"
    "Each setting may also come from QUILLMARK_SERVER_<NAME> (LISTEN, DATA, DATABASE, SMTP,\n"
    "SMTP_USER, SMTP_PASSWORD, SMTP_PASSWORD_FILE, SMTP_CA, FROM, TLS_CERT, TLS_KEY,\n"
    "BEHIND_PROXY, METRICS, THREADS, MAIL_RETRY_SECONDS, CONFIG) or from the TOML file's\n"
    "key of the same name in lower case (disposable_domains: a list of domains refused\n"
    "at sign-in). The SMTP password is read only from QUILLMARK_SERVER_SMTP_PASSWORD or\n"
    "the file named by --smtp-password-file / smtp_password_file.\n";

// Reads and checks everything; an error names the setting at fault.
Result<Config> LoadConfig(int argc, char** argv);

bool IsLoopbackHost(const std::string& host);

}  // namespace quillmark::server
