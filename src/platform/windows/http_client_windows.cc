// Outbound HTTP(S) through WinHTTP: redirects never followed, a time limit per exchange,
// the body read only up to a limit. Kept in its own library, as on Linux: the relay
// loads no HTTP client. The system's certificate store decides what TLS trusts; a
// ca_file cannot replace it here.
#include <windows.h>

#include <winhttp.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <set>

#include "platform/http_client.h"
#include "platform/windows/wide.h"

namespace quillmark::platform {

namespace {

// Closes its handle on every way out of the scope, early error returns included. A copy would
// close the same handle twice, so keep it where it is created.
struct Closer {
  HINTERNET h = nullptr;
  ~Closer() {
    if (h) WinHttpCloseHandle(h);
  }
};

// The default argument is evaluated in the caller, so the error code is read before anything in
// this function can overwrite it. Failures while reading the body do not come through here,
// because they carry kBody.
HttpError Transport(std::string_view what, DWORD err = GetLastError()) {
  if (err == ERROR_WINHTTP_TIMEOUT)
    return {HttpError::Kind::kTransport, Error(std::string(what) + ": timed out")};
  return {HttpError::Kind::kTransport, WinError(what, "", err)};
}

class WinHttpClient : public HttpClient {
 public:
  explicit WinHttpClient(HttpClientOptions options) : options_(std::move(options)) {
    // The last argument, 0, makes the session synchronous: calls block their thread, which is why
    // Cancel has to close handles. The system's proxy settings are not used. If opening fails,
    // session_ stays null and Stream reports it.
    session_ = WinHttpOpen(L"Quillmark", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
  }
  ~WinHttpClient() override {
    if (session_) WinHttpCloseHandle(session_);
  }

  // Collects what Stream delivers. Reaching read_limit is a success with the body cut there, not
  // an error.
  Expected<HttpResponse, HttpError> Do(const HttpRequest& request, size_t read_limit) override {
    HttpResponse response;
    auto head = Stream(
        request,
        [&](const HttpHead& h) {
          response.status = h.status;
          response.content_length = h.content_length;
          return true;
        },
        [&](std::string_view piece) {
          // The body never grows past read_limit, so this cannot wrap. With a limit of 10 and 8
          // bytes held, a piece of 5 adds 2 and stops the reading; a piece of exactly 2 stops it
          // too.
          const size_t room = read_limit - response.body.size();
          response.body.append(piece.substr(0, room));
          return piece.size() < room;
        });
    if (!head) return std::unexpected(head.error());
    return response;
  }

  // Calls on_head once and then on_body for each piece, on the caller's thread. If either returns
  // false, the exchange ends early and still counts as a success.
  Expected<HttpHead, HttpError> Stream(
      const HttpRequest& request, const std::function<bool(const HttpHead&)>& on_head,
      const std::function<bool(std::string_view)>& on_body) override {
    if (cancelled_.load()) return std::unexpected(Cancelled(HttpError::Kind::kTransport));
    if (!session_) return std::unexpected(Transport("http session"));
    // A request can shorten the client's limit but not extend it; a timeout of zero or less means
    // the client's own.
    const auto limit = request.timeout.count() > 0 ? std::min(request.timeout, options_.timeout)
                                                   : options_.timeout;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int ms = static_cast<int>(limit.count());

    std::wstring url = Wide(request.url);
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    // A nonzero length beside a null pointer asks for pointers into url instead of copies. They
    // are not null-terminated, hence the lengths used below, and url must outlive them.
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        parts.dwSchemeLength = 1;
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts))
      return std::unexpected(Transport("url " + request.url));
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    // The query string arrives apart from the path, as extra info, and has to be put back.
    const std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    const bool tls = parts.nScheme == INTERNET_SCHEME_HTTPS;

    // No network traffic yet: the connection is made when the request is sent. Declared before
    // req, so that the request handle is closed first.
    Closer connection{WinHttpConnect(session_, host.c_str(), parts.nPort, 0)};
    if (!connection.h) return std::unexpected(Transport("connect"));
    const std::wstring method = Wide(request.method);
    InFlight req(
        this, WinHttpOpenRequest(connection.h, method.c_str(), path.empty() ? L"/" : path.c_str(),
                                 nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 tls ? WINHTTP_FLAG_SECURE : 0));
    // The null check must come first: a handle that failed to open is not registered either, and
    // would be reported as cancelled.
    if (!req.h) return std::unexpected(Transport("request"));
    if (!req.registered) return std::unexpected(Cancelled(HttpError::Kind::kTransport));
    // A redirect answer reaches the caller as it is, with its 3xx status.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(req.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD no_cookies = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);
    // Resolving, connecting, sending and receiving each get the limit separately; the deadline for
    // the whole exchange is checked in the body loop.
    WinHttpSetTimeouts(req.h, ms, ms, ms, ms);

    std::wstring headers;
    for (const auto& [name, value] : request.headers) headers += Wide(name + ": " + value + "\r\n");
    const std::string body = request.body.value_or("");
    if (!WinHttpSendRequest(req.h,
                            headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(-1L), const_cast<char*>(body.data()),
                            static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) ||
        !WinHttpReceiveResponse(req.h, nullptr)) {
      // Cancel makes a blocked call fail by closing its handle. It sets the flag before that, so
      // testing the flag first gives "cancelled" and not an error about the handle.
      if (cancelled_.load()) return std::unexpected(Cancelled(HttpError::Kind::kTransport));
      return std::unexpected(Transport("http"));
    }
    HttpHead head;
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    head.status = static_cast<int>(status);
    wchar_t length[32];
    // size is both input and output, so it has to be set again to the buffer's size in bytes.
    size = sizeof length;
    if (WinHttpQueryHeaders(req.h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                            length, &size, WINHTTP_NO_HEADER_INDEX)) {
      // On success size is in bytes without the terminator: "1234" gives 8, hence 4 characters.
      // content_length is set only if the whole text is a number that fits; a missing header is no
      // error.
      const std::string text = Narrow(std::wstring_view(length, size / sizeof(wchar_t)));
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && end == text.data() + text.size()) head.content_length = n;
    }
    if (!on_head(head)) return head;
    char buf[16384];
    for (;;) {
      // Checked before each read, as are the time limit and the flag, so a server that sends
      // slowly but steadily cannot outlast the deadline.
      if (cancelled_.load()) return std::unexpected(Cancelled(HttpError::Kind::kBody));
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(HttpError{HttpError::Kind::kBody, Error("read body: timed out")});
      }
      DWORD got = 0;
      if (!WinHttpReadData(req.h, buf, sizeof buf, &got)) {
        if (cancelled_.load()) return std::unexpected(Cancelled(HttpError::Kind::kBody));
        return std::unexpected(HttpError{HttpError::Kind::kBody, WinError("read body", "")});
      }
      // Zero bytes from a successful read mark the end of the body.
      if (got == 0) return head;
      if (!on_body(std::string_view(buf, got))) return head;
    }
  }

  // Closing a request handle from another thread ends the call blocked on it.
  void Cancel() override {
    // Set before the lock is taken: a request that registers later sees the flag and gives up, and
    // one that registered earlier is in the set and gets closed. Nothing resets the flag, so the
    // client stays unusable afterwards.
    cancelled_.store(true);
    std::lock_guard lock(mu_);
    for (HINTERNET h : in_flight_) WinHttpCloseHandle(h);
    in_flight_.clear();
  }

 private:
  // A request handle that Cancel may close meanwhile: whoever takes it out of the set
  // closes it.
  struct InFlight {
    WinHttpClient* client;
    HINTERNET h;
    bool registered = false;
    InFlight(WinHttpClient* c, HINTERNET handle) : client(c), h(handle) {
      if (!h) return;
      std::lock_guard lock(client->mu_);
      // Read under the lock. If Cancel sets the flag just after this, it still has to wait for mu_
      // and then finds the handle in the set.
      registered = !client->cancelled_.load();
      if (registered) client->in_flight_.insert(h);
    }
    ~InFlight() {
      if (!h) return;
      std::lock_guard lock(client->mu_);
      // An unregistered handle was never visible to Cancel, so it is closed here. A registered one
      // is closed here only if it was still in the set; otherwise Cancel has closed it, and a
      // second close could hit a reused handle.
      if (!registered || client->in_flight_.erase(h) > 0) WinHttpCloseHandle(h);
    }
  };

  static HttpError Cancelled(HttpError::Kind kind) { return {kind, Error("cancelled")}; }

  std::mutex mu_;  // guards in_flight_
  std::set<HINTERNET> in_flight_;
  const HttpClientOptions options_;
  // Set in the constructor and unchanged until the destructor, so Stream reads it without the
  // lock. No Stream may still be running when the client is destroyed.
  HINTERNET session_ = nullptr;
  // Atomic because Stream tests it between blocking calls without taking mu_.
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
  return std::make_shared<WinHttpClient>(std::move(options));
}

}  // namespace quillmark::platform
