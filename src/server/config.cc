#include "server/config.h"

#include <charconv>
#include <map>
#include <optional>

#include <toml++/toml.h>

#include "base/utf8.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "server/net.h"

namespace quillmark::server {
namespace {

// One row serves flag, variable and file: "smtp-user" is the flag, and smtp_user gives both
// QUILLMARK_SERVER_SMTP_USER and the TOML key. A new row also needs a branch in LoadConfig, or its
// value is read and dropped.
struct Key {
  const char* flag;  // without "--"
  const char* name;  // the TOML key; the variable is QUILLMARK_SERVER_ + upper case
  bool boolean = false;
};

constexpr Key kKeys[] = {
    {"listen", "listen"},
    {"data", "data"},
    {"database", "database"},
    {"smtp", "smtp"},
    {"smtp-user", "smtp_user"},
    {"smtp-password-file", "smtp_password_file"},
    {"smtp-ca", "smtp_ca"},
    {"from", "from"},
    {"tls-cert", "tls_cert"},
    {"tls-key", "tls_key"},
    {"behind-proxy", "behind_proxy", true},
    {"metrics", "metrics", true},
    {"config", "config"},
    {"threads", "threads"},
    {"mail-retry-seconds", "mail_retry_seconds"},
    {"mail-max-retry-seconds", "mail_max_retry_seconds"},
    {"mail-lifetime-seconds", "mail_lifetime_seconds"},
    {"mail-connections", "mail_connections"},
    {"mail-claim-seconds", "mail_claim_seconds"},
    {"trusted-proxies", "trusted_proxies"},
    {"metrics-listen", "metrics_listen"},
    {"metrics-token-file", "metrics_token_file"},
    {"events-per-hour", "events_per_hour"},
    {"mails-per-day", "mails_per_day"},
    {"min-free-mb", "min_free_mb"},
    {"max-connections", "max_connections"},
    {"max-connections-per-client", "max_connections_per_client"},
};

Status ParseInt(const std::string& name, const std::string& s, int lo, int hi, int& out) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) {
    return Fail(name + ": expected " + std::to_string(lo) + " to " + std::to_string(hi) +
                ", got " + s);
  }
  out = v;
  return Ok();
}

// "a, b,c" as its items.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto comma = s.find(',');
    std::string item(TrimSpace(s.substr(0, comma)));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::string EnvName(std::string_view name) {
  std::string out = "QUILLMARK_SERVER_";
  for (char c : name) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// An empty value counts as false, so --metrics= turns it off. Spelling is case-sensitive: "True"
// is an error.
Result<bool> ParseBool(std::string_view what, std::string_view v) {
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off" || v.empty()) return false;
  return Fail(std::string(what) + ": not a boolean: " + std::string(v));
}

Result<std::string> ReadSecretFile(const std::string& key, const std::string& path) {
  auto text = platform::ReadFile(path, 4096);
  if (!text) return Fail(key + ": cannot read " + path);
  std::string s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// "host:port" or "[v6]:port"; what names the setting in messages.
Status SplitHostPort(const std::string& what, const std::string& text, std::string& host, int& port) {
  std::string_view l = text;
  size_t colon;
  if (l.starts_with('[')) {
    const auto close = l.find(']');
    if (close == std::string_view::npos || close + 1 >= l.size() || l[close + 1] != ':')
      return Fail(what + ": expected [host]:port, got " + text);
    host = std::string(l.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = l.rfind(':');
    if (colon == std::string_view::npos) return Fail(what + ": expected host:port, got " + text);
    host = std::string(l.substr(0, colon));
  }
  const auto digits = l.substr(colon + 1);
  int p = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
  if (ec != std::errc() || end != digits.data() + digits.size() || p < 0 || p > 65535)
    return Fail(what + ": bad port in " + text);
  if (host.empty()) host = "0.0.0.0";
  port = p;
  return Ok();
}

}  // namespace

Result<Config> LoadConfig(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Config c;
      c.help = true;
      return c;
    }
    if (arg == "--version") {
      Config c;
      c.version = true;
      return c;
    }
    if (!arg.starts_with("--")) return Fail("unexpected argument: " + std::string(arg));
    arg.remove_prefix(2);
    std::string value;
    bool has_value = false;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
      has_value = true;
    }
    const Key* key = nullptr;
    for (const auto& k : kKeys) {
      if (arg == k.flag) key = &k;
    }
    if (!key) return Fail("unknown flag: --" + std::string(arg));
    if (!has_value) {
      if (key->boolean) {
        value = "true";
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return Fail("--" + std::string(arg) + " needs a value");
      }
    }
    flags[key->name] = value;
  }

  // The file named by a flag or the environment; its values come below both.
  std::optional<toml::table> file;
  std::string config_path;
  if (auto it = flags.find("config"); it != flags.end()) {
    config_path = it->second;
  } else if (auto env = platform::Getenv(EnvName("config").c_str())) {
    config_path = *env;
  }
  if (!config_path.empty()) {
    auto text = platform::ReadFile(config_path, 1 << 20);
    if (!text) return Fail("config: cannot read " + config_path);
    try {
      file = toml::parse(*text, config_path);
    } catch (const toml::parse_error& e) {
      return Fail("config: " + config_path + ": " + std::string(e.description()));
    }
  }

  auto lookup = [&](const Key& k) -> Result<std::optional<std::string>> {
    if (auto it = flags.find(k.name); it != flags.end()) return std::optional(it->second);
    if (auto env = platform::Getenv(EnvName(k.name).c_str())) return std::optional(*env);
    if (file) {
      if (auto node = (*file)[k.name]) {
        if (auto s = node.value<std::string>()) return std::optional(*s);
        if (auto b = node.value<bool>(); b && node.is_boolean()) {
          return std::optional<std::string>(*b ? "true" : "false");
        }
        if (auto n = node.value<int64_t>()) return std::optional(std::to_string(*n));
        if (auto list = node.as_array()) {
          std::string joined;
          for (const auto& item : *list) {
            auto s = item.value<std::string>();
            if (!s) return Fail(std::string("config: ") + k.name + " must be a list of strings");
            joined += (joined.empty() ? "" : ",") + *s;
          }
          return std::optional(joined);
        }
        return Fail(std::string("config: ") + k.name + " has the wrong type");
      }
    }
    return std::optional<std::string>();
  };

  Config c;
  for (const auto& k : kKeys) {
    auto v = lookup(k);
    if (!v) return std::unexpected(v.error());
    if (!*v) continue;
    const std::string name = k.name;
    const std::string& s = **v;
    if (k.boolean) {
      auto b = ParseBool(name, s);
      if (!b) return std::unexpected(b.error());
      (name == "metrics" ? c.metrics : c.behind_proxy) = *b;
    } else if (name == "listen") c.listen = s;
    else if (name == "data") c.data_dir = s;
    else if (name == "database") c.database = s;
    else if (name == "smtp") c.smtp = s;
    else if (name == "smtp_user") c.smtp_user = s;
    else if (name == "smtp_ca") c.smtp_ca_file = s;
    else if (name == "from") c.from = s;
    else if (name == "tls_cert") c.tls_cert = s;
    else if (name == "tls_key") c.tls_key = s;
    else if (name == "metrics_listen") c.metrics_listen = s;
    else if (name == "trusted_proxies") {
      c.trusted_proxies = SplitList(s);
      for (const auto& p : c.trusted_proxies) {
        if (auto cidr = ParseCidr(p); !cidr) {
          return Fail("trusted_proxies: " + cidr.error().message());
        }
      }
    } else if (name == "smtp_password_file" || name == "metrics_token_file") {
      auto secret = ReadSecretFile(name, s);
      if (!secret) return std::unexpected(secret.error());
      (name == "smtp_password_file" ? c.smtp_password : c.metrics_token) = *secret;
    } else {
      struct IntKey {
        const char* name;
        int lo, hi;
        int* out;
      };
      const IntKey ints[] = {
          {"threads", 1, 256, &c.threads},
          {"mail_retry_seconds", 1, 3600, &c.mail_retry_seconds},
          {"mail_max_retry_seconds", 1, 86400, &c.mail_max_retry_seconds},
          {"mail_lifetime_seconds", 1, 366 * 86400, &c.mail_lifetime_seconds},
          {"mail_connections", 1, 64, &c.mail_connections},
          {"mail_claim_seconds", 1, 3600, &c.mail_claim_seconds},
          {"events_per_hour", 1, 1'000'000, &c.events_per_hour},
          {"mails_per_day", 1, 1'000'000, &c.mails_per_day},
          {"min_free_mb", 0, 1'000'000, &c.min_free_mb},
          {"max_connections", 16, 1'000'000, &c.max_connections},
          {"max_connections_per_client", 1, 1'000'000, &c.max_connections_per_client},
      };
      for (const auto& k : ints) {
        if (name != k.name) continue;
        if (auto st = ParseInt(name, s, k.lo, k.hi, *k.out); !st) return std::unexpected(st.error());
      }
    }
  }
  if (c.smtp_password.empty()) {
    if (auto env = platform::Getenv(EnvName("smtp_password").c_str())) c.smtp_password = *env;
  }
  if (c.metrics_token.empty()) {
    if (auto env = platform::Getenv(EnvName("metrics_token").c_str())) c.metrics_token = *env;
  }
  if (file) {
    if (auto list = (*file)["disposable_domains"].as_array()) {
      for (const auto& d : *list) {
        auto s = d.value<std::string>();
        if (!s) return Fail("config: disposable_domains must be a list of strings");
        std::string lower;
        for (char ch : *s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        c.disposable_domains.push_back(lower);
      }
    }
  }

  if (auto s = SplitHostPort("listen", c.listen, c.host, c.port); !s) return std::unexpected(s.error());
  if (!c.metrics_listen.empty()) {
    if (auto s = SplitHostPort("metrics_listen", c.metrics_listen, c.metrics_host, c.metrics_port); !s)
      return std::unexpected(s.error());
  }
  if (c.tls_cert.empty() != c.tls_key.empty()) return Fail("tls_cert and tls_key go together");
  // Tokens and sign-in codes cross this connection: in the clear only on this computer.
  if (!IsLoopbackHost(c.host) && c.tls_cert.empty() && !c.behind_proxy) {
    return Fail("refusing to listen on " + c.host +
                " without TLS: give --tls-cert and --tls-key, or --behind-proxy when a proxy "
                "in front terminates TLS");
  }
  // With no proxy named, only one on this computer can be the one in front.
  if (c.behind_proxy && c.trusted_proxies.empty() && !IsLoopbackHost(c.host)) {
    return Fail("behind_proxy without trusted_proxies listens on loopback only: name the "
                "proxy's address in --trusted-proxies, or listen on 127.0.0.1");
  }
  if (c.behind_proxy && c.trusted_proxies.empty()) c.trusted_proxies = {"127.0.0.0/8", "::1"};
  if (c.data_dir.empty()) {
    if (auto xdg = platform::Getenv("XDG_DATA_HOME")) {
      c.data_dir = platform::JoinPath(*xdg, "quillmark-server");
    } else {
      auto home = platform::HomeDir();
      if (!home) return Fail("data: no --data and no home directory");
      c.data_dir = platform::JoinPath(*home, ".local/share/quillmark-server");
    }
  }
  if (!c.smtp.empty() && !(c.smtp.starts_with("smtp://") || c.smtp.starts_with("smtps://"))) {
    return Fail("smtp: expected smtp://host:port or smtps://host:port");
  }
  if (!c.smtp.empty() && c.smtp.find('@') != std::string::npos) {
    return Fail("smtp: put the login in smtp_user and QUILLMARK_SERVER_SMTP_PASSWORD, not the URL");
  }
  return c;
}

}  // namespace quillmark::server
