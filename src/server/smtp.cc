#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "server/mail.h"

namespace quillmark::server {

namespace {

// The bare address of "Name <addr>" or "addr", as the envelope wants it.
std::string EnvelopeAddress(std::string_view from) {
  const size_t open = from.rfind('<');
  if (open != std::string_view::npos) {
    const size_t close = from.find('>', open);
    return std::string(from.substr(open + 1, close == std::string_view::npos
                                                 ? std::string_view::npos
                                                 : close - open - 1));
  }
  while (!from.empty() && from.front() == ' ') from.remove_prefix(1);
  while (!from.empty() && from.back() == ' ') from.remove_suffix(1);
  return std::string(from);
}

// The "user:password@" of a URL, which must not reach an error message either.
std::string_view UserInfo(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  const size_t at = rest.find('@');
  if (at == std::string_view::npos || rest.substr(0, at).find('/') != std::string_view::npos) {
    return {};
  }
  return rest.substr(0, at);
}

void Scrub(std::string& text, std::string_view secret) {
  // An empty secret matches at every position, so the loop below would never end.
  if (secret.empty()) return;
  // Going on after the three stars keeps a secret such as "*" from matching its own replacement
  // forever.
  for (size_t pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
}

// What is still to be sent. It only views the message, so that string must outlive the transfer.
struct Upload {
  std::string_view data;
};

// libcurl calls this until it returns 0, which marks the end of the upload; that happens once the
// view is used up.
size_t ReadUpload(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* up = static_cast<Upload*>(userdata);
  const size_t n = std::min(size * nitems, up->data.size());
  std::memcpy(buf, up->data.data(), n);
  up->data.remove_prefix(n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Each easy handle keeps its connection open after a mail (libcurl's connection cache), so
// mails one after another on one handle share one SMTP session; several senders at once
// each take a handle of their own.
class SmtpTransport final : public Transport {
 public:
  explicit SmtpTransport(SmtpOptions options)
      : options_(std::move(options)), envelope_from_("<" + EnvelopeAddress(options_.from) + ">") {}

  ~SmtpTransport() override {
    for (Idle& i : idle_) curl_easy_cleanup(i.handle);
  }

  Expected<void, SendError> Send(const Mail& mail) override {
    std::unique_ptr<CURL, EasyDeleter> h(Take());
    if (!h) return Failure(false, "smtp: cannot start a transfer");
    auto sent = Transfer(h.get(), mail);
    // A failed transfer's connection may be in any state: the next mail starts afresh.
    if (sent) Give(h.release());
    return sent;
  }

 private:
  // A relay drops a session idle this long (Postfix: 300 s); a new one is cheaper than
  // finding that out on the next mail.
  static constexpr auto kIdleLimit = std::chrono::seconds(60);

  struct Idle {
    CURL* handle;
    std::chrono::steady_clock::time_point since;
  };

  CURL* Take() {
    std::vector<CURL*> stale;
    CURL* h = nullptr;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      while (!idle_.empty()) {
        Idle i = idle_.back();
        idle_.pop_back();
        if (now - i.since < kIdleLimit) {
          h = i.handle;
          break;
        }
        stale.push_back(i.handle);
      }
    }
    for (CURL* s : stale) curl_easy_cleanup(s);  // says QUIT: not under the lock
    if (h) {
      // Options go back to their defaults; the open connection stays.
      curl_easy_reset(h);
      return h;
    }
    return curl_easy_init();
  }

  void Give(CURL* h) {
    std::lock_guard lock(mu_);
    idle_.push_back({h, std::chrono::steady_clock::now()});
  }

  Expected<void, SendError> Transfer(CURL* c, const Mail& mail) {
    const std::string message = ComposeMail(mail, options_.from);
    Upload upload{message};
    std::unique_ptr<curl_slist, SlistDeleter> rcpt(
        curl_slist_append(nullptr, ("<" + EnvelopeAddress(mail.to) + ">").c_str()));
    if (!rcpt) return Failure(false, "smtp: out of memory");
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, options_.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Implicit TLS for smtps://; for smtp:// STARTTLS is required unless plain text is allowed.
    curl_easy_setopt(c, CURLOPT_USE_SSL,
                     static_cast<long>(options_.plain_ok ? CURLUSESSL_TRY : CURLUSESSL_ALL));
    if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (!options_.user.empty()) {
      curl_easy_setopt(c, CURLOPT_USERNAME, options_.user.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, options_.password.c_str());
    }
    const long total = static_cast<long>(std::max<int64_t>(1, options_.timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::min(total, 15L));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, total);
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, envelope_from_.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return {};
    long reply = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
    std::string text = "smtp: ";
    text += errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    while (text.ends_with('\n') || text.ends_with(' ')) text.pop_back();
    if (reply >= 400) text += " (reply " + std::to_string(reply) + ")";
    // A 5xx reply is the relay refusing this mail or this login; no retry can change that.
    // Anything else (no connection, a timeout, 4xx, a TLS failure) may pass another time.
    return Failure(reply >= 500 && reply < 600, std::move(text));
  }

 private:
  std::unexpected<SendError> Failure(bool permanent, std::string text) const {
    Scrub(text, options_.password);
    Scrub(text, UserInfo(options_.url));
    return std::unexpected(SendError{.permanent = permanent, .error = Error(std::move(text))});
  }

  const SmtpOptions options_;
  const std::string envelope_from_;
  std::mutex mu_;           // guards idle_
  std::vector<Idle> idle_;  // the last one given back is taken first
};

}  // namespace

std::unique_ptr<Transport> NewSmtpTransport(SmtpOptions options) {
  // Not thread-safe itself, so once, before any transfer (the HTTP client does the same;
  // libcurl counts the calls).
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  return std::make_unique<SmtpTransport>(std::move(options));
}

}  // namespace quillmark::server
