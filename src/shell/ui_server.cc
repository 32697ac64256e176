#include "shell/ui_server.h"

#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/json_decode.h"
#include "base/json_encode.h"
#include "base/thread_edge.h"
#include "endpoint/http_session.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "protocol/ui_file.h"
#include "shell/page.h"

namespace quillmark::shell {

namespace beast = boost::beast;
namespace http = beast::http;
using endpoint::HttpResponse;
using endpoint::HttpSession;
using namespace std::chrono_literals;

namespace {

// The hook endpoint's deadlines, which are the sessions' own. Twice the hook endpoint's
// header cap: cookies ignore the port, so a browser sends those of every other server it
// knows on the loopback (none of them is ever ours).
constexpr size_t kMaxHeaderBytes = 8192;
constexpr size_t kMaxBody = 1 << 20;
// Operations run on threads of their own, so two serving threads are plenty.
constexpr int kThreads = 2;
// Per local user, so that another user's connections never lock the owner out.
constexpr int kMaxConnectionsPerUser = 64;
constexpr int kMaxStreams = 16;
constexpr int kMaxCalls = 16;
// An event stream whose reader falls this far behind is dropped rather than buffered.
constexpr size_t kMaxQueuedBytes = 1 << 20;
// How long and how much of a refused request is read and dropped before closing.
constexpr auto kLingerTimeout = 2s;
constexpr size_t kMaxDrained = 4 * kMaxBody;
constexpr size_t kMaxFileBytes = 64 * 1024;
// One-time addresses not yet opened, and the page sessions they opened; past the cap the
// oldest goes.
constexpr size_t kMaxPendingAddresses = 16;
constexpr size_t kMaxSessions = 32;

// No external resources: only the page's own files, which set styles through the DOM.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// One server-sent event; a line break in the data starts another data line, which the
// reader joins back with "\n".
std::string EventFrame(std::string_view name, std::string_view data) {
  std::string frame = "event: ";
  for (char c : name) {
    if (c != '\r' && c != '\n') frame += c;
  }
  frame += "\ndata: ";
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' || data[i] == '\n') {
      if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      frame += "\ndata: ";
    } else {
      frame += data[i];
    }
  }
  frame += "\n\n";
  return frame;
}

// Operation names are plain words; anything else cannot name one.
bool ValidOperation(std::string_view op) {
  if (op.empty() || op.size() > 64) return false;
  for (char c : op) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
      return false;
  }
  return true;
}

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// Every answer's headers, after whatever the caller set on res.
HttpResponse Answer(http::status status, std::string body,
                    const char* content_type = "text/plain; charset=utf-8", HttpResponse res = {}) {
  res.version(11);
  res.result(status);
  if (!body.empty()) res.set(http::field::content_type, content_type);
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  res.body() = std::move(body);
  return res;
}

HttpResponse Error(http::status status, std::string_view message) {
  return Answer(status, std::string(message) + "\n");
}

// The browser shell's routes, shared by the server, every connection and every
// operation in flight.
class Routes : public endpoint::HttpHandler, public std::enable_shared_from_this<Routes> {
 public:
  std::string token;
  std::string bearer;  // "Bearer <token>"
  std::string origin;  // "http://127.0.0.1:PORT"
  UIServer::Caller call;

  std::mutex mu;  // guards what follows
  bool closed = false;
  std::map<HttpSession*, std::weak_ptr<HttpSession>> streams;
  std::deque<std::string> pending;   // one-time address codes, oldest first
  std::deque<std::string> sessions;  // "Bearer <secret>" of each page session, oldest first

  // A code for one more one-time address.
  Result<std::string> NewCode() {
    auto random = RandomBytes(32);
    if (!random) return std::unexpected(random.error());
    std::string code = HexEncode(*random);
    std::lock_guard lock(mu);
    if (pending.size() >= kMaxPendingAddresses) pending.pop_front();
    pending.push_back(code);
    return code;
  }

  void OnRequest(const std::shared_ptr<HttpSession>& session) override {
    const auto& req = session->request();
    // A name other than the loopback's is a page of some other site that had its name
    // pointed at 127.0.0.1.
    if (!HostAllowed(req))
      return session->Respond(Error(http::status::forbidden, "forbidden host"));
    if (!OriginAllowed(req)) {
      return session->Respond(Error(http::status::forbidden, "forbidden origin"));
    }

    const std::string_view target = View(req.target());
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const auto method = req.method();

    // The page's files are the same for everyone and carry no secret: a browser loads
    // them without any header of ours. The page then trades the code in its address for
    // a session it sends as a header, which no other page can make the browser send.
    if (method == http::verb::get) {
      if (auto file = FindPageFile(path)) {
        HttpResponse res;
        res.set("Content-Security-Policy", beast::string_view(kPolicy.data(), kPolicy.size()));
        return session->Respond(
            Answer(http::status::ok, std::string(file->bytes), file->type.data(), std::move(res)));
      }
    }
    if (method == http::verb::post && path == "/session") {
      return session->ReadBody([this](const std::shared_ptr<HttpSession>& session,
                                      HttpSession::Body body) { OnSessionBody(session, body); });
    }
    if (!Authorized(req))
      return session->Respond(Error(http::status::unauthorized, "unauthorized"));
    if (method == http::verb::post && path == "/address") {
      // Only the command line's token mints addresses; a page session cannot.
      if (!ConstantTimeEqual(View(req[http::field::authorization]), bearer))
        return session->Respond(Error(http::status::forbidden, "forbidden"));
      auto code = NewCode();
      if (!code) return session->Respond(Error(http::status::service_unavailable, "no address"));
      std::string answer = "{\"url\":";
      AppendJSONString(answer, origin + "/?token=" + *code);
      answer += "}";
      return session->Respond(Answer(http::status::ok, std::move(answer), "application/json"));
    }

    if (method == http::verb::get && path == "/events") return OpenStream(session);
    if (method == http::verb::post && path.starts_with("/bridge/")) {
      std::string op(path.substr(8));
      if (!ValidOperation(op)) {
        return session->Respond(Error(http::status::not_found, "404 page not found"));
      }
      return session->ReadBody(
          [this, op = std::move(op)](const std::shared_ptr<HttpSession>& session,
                                     HttpSession::Body body) mutable {
            OnBody(session, body, std::move(op));
          });
    }
    session->Respond(Error(http::status::not_found, "404 page not found"));
  }

  HttpResponse OnBadHead(http::status status) override {
    return Answer(status, std::to_string(static_cast<int>(status)) + " " +
                              std::string(http::obsolete_reason(status)) + "\n");
  }

 private:
  // A loopback name with any port: an SSH forward (ssh -L 8080:127.0.0.1:PORT) brings
  // the browser here under its own port. The name is what keeps out a site that had its
  // name pointed at 127.0.0.1.
  static bool HostAllowed(const endpoint::HttpRequest& req) {
    if (req.count(http::field::host) != 1) return false;
    const auto host = View(req[http::field::host]);
    for (std::string_view name : {"127.0.0.1:", "localhost:", "[::1]:"}) {
      if (!host.starts_with(name)) continue;
      const auto port = host.substr(name.size());
      return !port.empty() && port.size() <= 5 &&
             port.find_first_not_of("0123456789") == std::string_view::npos;
    }
    return false;
  }

  // Browsers name the page that made a request; only our own may call, which is the one
  // at the address the browser asked for. Without the header the caller is no browser
  // (the command line).
  static bool OriginAllowed(const endpoint::HttpRequest& req) {
    const auto n = req.count(http::field::origin);
    if (n == 0) return true;
    if (n != 1) return false;
    const auto origin = View(req[http::field::origin]);
    return origin.starts_with("http://") && origin.substr(7) == View(req[http::field::host]);
  }

  // The command line's token or a page session, in the Authorization header only: a
  // cookie or an address is what another program can make the browser send.
  bool Authorized(const endpoint::HttpRequest& req) {
    const auto given = View(req[http::field::authorization]);
    bool found = ConstantTimeEqual(given, bearer);
    std::lock_guard lock(mu);
    // Every candidate is compared, so the time tells nothing of which one matched.
    for (const auto& s : sessions) found |= ConstantTimeEqual(given, s);
    return found;
  }

  // POST /session: the body is the code of a one-time address, which opens one page
  // session and never another.
  void OnSessionBody(const std::shared_ptr<HttpSession>& session, HttpSession::Body body) {
    if (body == HttpSession::Body::kTooLarge) {
      return session->Respond(Error(http::status::payload_too_large, "payload too large"));
    }
    if (body != HttpSession::Body::kRead) return session->Close();
    const std::string& code = session->request().body();
    auto random = RandomBytes(32);
    if (!random) return session->Respond(Error(http::status::service_unavailable, "no session"));
    const std::string secret = HexEncode(*random);
    bool used = false;
    {
      std::lock_guard lock(mu);
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (ConstantTimeEqual(code, *it)) {
          pending.erase(it);
          used = true;
          break;
        }
      }
      if (used) {
        if (sessions.size() >= kMaxSessions) sessions.pop_front();
        sessions.push_back("Bearer " + secret);
      }
    }
    if (!used) {
      return session->Respond(Error(http::status::unauthorized, "address already used"));
    }
    session->Respond(
        Answer(http::status::ok, "{\"session\":\"" + secret + "\"}", "application/json"));
  }

  void OnBody(const std::shared_ptr<HttpSession>& session, HttpSession::Body body, std::string op) {
    if (body == HttpSession::Body::kTooLarge) {
      return session->Respond(Error(http::status::payload_too_large, "payload too large"));
    }
    if (body != HttpSession::Body::kRead) return session->Close();
    std::string args = std::move(session->request().body());
    auto parsed = ParseJSON(args);
    if (!parsed || !parsed->is_array()) {
      return session->Respond(
          Error(http::status::bad_request, "the body must be a JSON array of arguments"));
    }
    auto deferred = session->Defer();
    if (!deferred) {
      if (deferred.error() == HttpSession::DeferError::kClosing) return session->Close();
      return session->Respond(
          Error(http::status::service_unavailable, "too many operations in progress"));
    }
    // Kept here too, to answer with when no thread starts.
    auto later = std::make_shared<endpoint::Deferred>(std::move(*deferred));
    auto started = CallCatching([&] {
      std::thread(RunCall, shared_from_this(), later, std::move(op), std::move(args)).detach();
    });
    if (!started) {
      session->Respond(Error(http::status::service_unavailable, "cannot start the operation"));
    }
  }

  // On a thread of its own: the operation may block for a long time.
  static void RunCall(std::shared_ptr<Routes> self, std::shared_ptr<endpoint::Deferred> later,
                      std::string op, std::string args) noexcept {
    std::string answer;
    auto built = CallCatching([&] {
      Result<std::string> result = Fail("no answer");
      if (auto s = CallCatching([&] { result = self->call(op, args); }); !s) {
        result = std::unexpected(s.error());
      }
      if (result) {
        answer = "{\"result\":" + (result->empty() ? std::string("null") : *result) + "}";
      } else {
        answer = "{\"error\":";
        AppendJSONString(answer, result.error().message());
        answer += "}";
      }
    });
    if (!built) answer = "{\"error\":\"out of memory\"}";
    (void)CallCatching([&] {
      (void)later->Respond(Answer(http::status::ok, std::move(answer), "application/json"));
    });
    // Whatever is left of the session goes with later, while the server cannot yet be gone.
  }

  void OpenStream(const std::shared_ptr<HttpSession>& session) {
    bool full = false;
    {
      std::lock_guard lock(mu);
      if (closed) return session->Close();
      if (streams.size() >= kMaxStreams) {
        full = true;
      } else {
        streams[session.get()] = session;
      }
    }
    if (full) {
      return session->Respond(Error(http::status::service_unavailable, "too many event streams"));
    }
    // The session holds its routes, so these outlive it.
    session->OpenStream(
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n\r\n",
        [this, key = session.get()] {
          std::lock_guard lock(mu);
          auto it = streams.find(key);
          if (it != streams.end() && it->second.lock().get() == key) streams.erase(it);
        });
  }
};

}  // namespace

struct UIServer::Impl {
  std::unique_ptr<endpoint::HttpListener> listener;
  std::shared_ptr<Routes> routes = std::make_shared<Routes>();
  int port = 0;
  std::string file;  // set once written, so that Close removes it
  std::once_flag closed;

  // Only while the file still holds this server's token.
  void RemoveFile() {
    auto text = platform::ReadFile(file, kMaxFileBytes);
    if (!text) return;
    auto written = protocol::DecodeUIAddress(*text);
    if (!written || written->token != routes->token) return;
    if (auto s = platform::Remove(file); !s) {
      // Harmless: the command line then finds nobody listening at the address.
    }
  }
};

UIServer::UIServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UIServer::~UIServer() { Close(); }

int UIServer::port() const { return impl_->port; }

const std::string& UIServer::token() const { return impl_->routes->token; }

std::string UIServer::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

Result<std::string> UIServer::OneTimeAddress() {
  auto code = impl_->routes->NewCode();
  if (!code) return std::unexpected(code.error());
  return address() + "?token=" + *code;
}

void UIServer::Publish(std::string_view name, std::string_view json) {
  if (!impl_) return;
  auto& routes = *impl_->routes;
  // The caller's thread carries on whatever happens here.
  (void)CallCatching([&] {
    auto frame = std::make_shared<const std::string>(EventFrame(name, json));
    std::lock_guard lock(routes.mu);
    if (routes.closed) return;
    for (auto& [key, weak] : routes.streams) {
      if (auto session = weak.lock()) (void)session->Write(frame);
    }
  });
}

void UIServer::Close() {
  if (!impl_) return;
  std::call_once(impl_->closed, [this] {
    auto& impl = *impl_;
    // First, so that the command line stops finding a server that is going away.
    if (!impl.file.empty()) impl.RemoveFile();
    {
      std::lock_guard lock(impl.routes->mu);
      impl.routes->closed = true;
      impl.routes->streams.clear();
    }
    // Waits for the operations in flight: the Caller may hold on to what the owner is
    // about to destroy.
    impl.listener->Close();
  });
}

Result<std::unique_ptr<UIServer>> UIServer::Start(Options options, Caller call) {
  auto impl = std::make_unique<Impl>();
  endpoint::HttpOptions http;
  http.max_header_bytes = kMaxHeaderBytes;
  http.max_body_bytes = kMaxBody;
  http.max_sessions_per_peer = kMaxConnectionsPerUser;
  http.max_deferred = kMaxCalls;
  http.max_stream_queue = kMaxQueuedBytes;
  http.max_drained = kMaxDrained;
  http.linger_timeout = kLingerTimeout;
  auto listener = endpoint::HttpListener::Open(options.port, kThreads, http);
  if (!listener) return std::unexpected(listener.error());
  impl->listener = std::move(*listener);
  impl->port = impl->listener->port();

  auto random = RandomBytes(32);
  if (!random) return std::unexpected(random.error());

  Routes& routes = *impl->routes;
  const std::string port = std::to_string(impl->port);
  routes.token = HexEncode(*random);
  routes.bearer = "Bearer " + routes.token;
  routes.origin = "http://127.0.0.1:" + port;
  routes.call = std::move(call);

  if (!options.run_dir.empty()) {
    const std::string file = platform::JoinPath(options.run_dir, std::string(protocol::kUIFile));
    const std::string address = "http://127.0.0.1:" + port + "/";
    // A new owner-only file renamed over any old one: the token opens every operation.
    const std::string text = protocol::EncodeUIAddress({address, routes.token});
    if (auto s = WriteFileAtomicReplace(file, text, 0600); !s) return std::unexpected(s.error());
    impl->file = file;
  }

  auto served = impl->listener->Serve(impl->routes, "the browser shell's server");
  if (!served) {
    UIServer failed(std::move(impl));  // stops and joins the threads that did start
    return std::unexpected(served.error());
  }
  return std::unique_ptr<UIServer>(new UIServer(std::move(impl)));
}

}  // namespace quillmark::shell
