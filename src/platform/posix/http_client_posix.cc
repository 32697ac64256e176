// Outbound HTTP(S) through libcurl. Kept in its own library: the relay must never load
// libcurl or OpenSSL.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/env.h"
#include "platform/http_client.h"

namespace quillmark::platform {

namespace {

// The state of one exchange, on the stack of Do or Stream. Perform hands its address to libcurl,
// the callbacks fill it in, and Perform reads it afterwards to tell a deliberate stop from a
// failure.
struct Transfer {
  std::string body;
  size_t limit = 0;
  bool capped = false;     // the body reached the limit and the transfer was stopped
  bool stopped = false;    // a Stream callback asked to stop
  bool head_done = false;  // the final answer's head has arrived
  long head_status = 0;
  std::optional<uint64_t> length;
  // Set for Stream: the body goes here instead of into `body`.
  const std::function<bool(const HttpHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_body = nullptr;
};

// Returning anything but len makes libcurl end with CURLE_WRITE_ERROR; capped or stopped must be
// set first, or Perform reports an error.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->on_body != nullptr) {
    if (!(*t->on_body)(std::string_view(data, len))) {
      t->stopped = true;
      return 0;  // stops the transfer
    }
    return len;
  }
  // The body never exceeds the limit, so this cannot wrap. With limit 10 and 8 bytes held, a piece
  // of 5 adds 2 and stops; a body of exactly 10 is not capped.
  const size_t room = t->limit - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->capped = true;
    return 0;  // stops the transfer
  }
  t->body.append(data, len);
  return len;
}

// libcurl calls this at least about once a second during a transfer, idle or not.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load(std::memory_order_relaxed) ? 1 : 0;
}

// Only s is folded, so prefix must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::optional<uint64_t> ParseLength(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                            value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole value must be a number that fits: "12x", "-1" and an empty value all give no length.
  if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
    return std::nullopt;
  }
  return n;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// a head.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the first space is at 8, and parsing from 9 gives 404.
    t->head_status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
    // Each status line starts a new head; a length from an earlier one must not carry over.
    t->length.reset();
  } else if (StartsWithNoCase(line, "content-length:")) {
    t->length = ParseLength(line.substr(15));
  } else if (line == "\r\n" || line == "\n") {
    // A 1xx head is followed by the real one.
    if (t->head_status >= 200) {
      // From here on a failure counts as kBody rather than kTransport.
      t->head_done = true;
      if (t->on_head != nullptr &&
          !(*t->on_head)(HttpHead{static_cast<int>(t->head_status), t->length})) {
        t->stopped = true;
        return 0;  // stops the transfer
      }
    }
  }
  return size * n;
}

// Loopback addresses never go through a proxy, whatever the environment names.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (auto v = Getenv(name)) {
      list += ',';
      list += *v;
      break;
    }
  }
  return list;
}

class CurlClient : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options) : options_(options), no_proxy_(NoProxyList()) {}

  ~CurlClient() override {
    // Only idle handles are in the list, so no exchange may still be running when the client is
    // destroyed.
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  // Nothing clears the flag again: a cancelled client stays cancelled.
  void Cancel() override { cancelled_.store(true); }

  Expected<HttpResponse, HttpError> Do(const HttpRequest& request,
                                            size_t read_limit) override {
    Transfer t;
    t.limit = read_limit;
    auto status = Perform(request, t);
    if (!status) return std::unexpected(status.error());
    return HttpResponse{*status, std::move(t.body), t.length};
  }

  Expected<HttpHead, HttpError> Stream(
      const HttpRequest& request, const std::function<bool(const HttpHead&)>& on_head,
      const std::function<bool(std::string_view)>& on_body) override {
    Transfer t;
    // Pointers to the caller's functions suffice, because Perform returns only when the transfer
    // is over.
    t.on_head = &on_head;
    t.on_body = &on_body;
    auto status = Perform(request, t);
    if (!status) return std::unexpected(status.error());
    return HttpHead{*status, t.length};
  }

 private:
  // The exchange into t; the final answer's status.
  Expected<int, HttpError> Perform(const HttpRequest& request, Transfer& t) {
    // Catches calls made after Cancel; exchanges already running are ended by OnProgress.
    if (cancelled_.load()) {
      return std::unexpected(HttpError{HttpError::Kind::kTransport, Error("curl: cancelled")});
    }
    CURL* h = Take();
    if (h == nullptr) {
      return std::unexpected(HttpError{HttpError::Kind::kTransport, Error("curl: no handle")});
    }
    // Returns the handle to the pool on every way out. Code that destroys the handle must set h to
    // null, or Give would store a dead one. A returned handle still refers to this call's locals,
    // which is why Take resets it before reuse.
    struct Return {
      CurlClient* self;
      CURL* h;
      ~Return() { self->Give(h); }
    } give_back{this, h};

    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip before a body.
    headers = curl_slist_append(headers, "Expect:");
    // libcurl does not copy the list, so it must live until the transfer ends.
    struct FreeHeaders {
      curl_slist* list;
      ~FreeHeaders() { curl_slist_free_all(list); }
    } free_headers{headers};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for time-outs, which would not suit several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    auto timeout = options_.timeout;
    // A request can only shorten the limit: with 20000 ms for the client, 5000 gives 5000 and
    // 30000 stays 20000.
    if (request.timeout.count() > 0) timeout = std::min(timeout, request.timeout);
    // At least 1, because libcurl takes 0 as no limit at all.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, timeout.count())));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host in the URL.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy_.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // Progress calls are off by default; without them Cancel could not reach a running transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled_);

    if (request.body) {
      // The explicit size lets the body contain zero bytes. libcurl does not copy the data, so
      // request must outlive the transfer.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
      if (request.method != "POST") {
        // POSTFIELDS makes the request a POST; this changes only the method word and still sends
        // the body.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    } else if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      // Tells libcurl to expect no body; changing just the method word would leave it waiting for
      // one.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode rc = curl_easy_perform(h);
    const bool cut_short = t.capped || t.stopped;
    // A write error that our own callbacks caused is a normal end.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && cut_short)) {
      std::string m = "curl: ";
      // errbuf carries the more specific text but may be empty.
      m += errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      if (!m.empty() && m.back() == '\n') m.pop_back();
      const auto kind = t.head_done ? HttpError::Kind::kBody : HttpError::Kind::kTransport;
      // A failed exchange may leave the connection in any state: do not reuse it.
      curl_easy_cleanup(h);
      give_back.h = nullptr;
      return std::unexpected(HttpError{kind, Error(std::move(m))});
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (cut_short) {
      // The rest of the answer was never read; the connection cannot carry another one.
      curl_easy_cleanup(h);
      give_back.h = nullptr;
    }
    if (status == 0) status = t.head_status;
    return static_cast<int>(status);
  }

  // Prefers the handle used last. The reset clears its options but keeps its open connections; a
  // new handle is made outside the lock when none is idle.
  CURL* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  // Accepts null, which marks a handle Perform has already destroyed. The pool grows to at most
  // the number of exchanges that ran at once.
  void Give(CURL* h) {
    if (h == nullptr) return;
    std::lock_guard lock(mu_);
    idle_.push_back(h);
  }

  const HttpClientOptions options_;
  const std::string no_proxy_;
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
  // Not thread-safe itself, so once, before any transfer.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  return std::make_shared<CurlClient>(options);
}

}  // namespace quillmark::platform
