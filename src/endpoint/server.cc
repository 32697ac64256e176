#include "endpoint/server.h"

#include <boost/beast/http/field.hpp>

#include <map>
#include <mutex>
#include <optional>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/json_encode.h"
#include "base/rfc3339.h"
#include "base/thread_edge.h"
#include "endpoint/http_session.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "protocol/agents.h"
#include "protocol/runtime_file.h"

namespace quillmark::endpoint {

namespace http = boost::beast::http;

namespace {

constexpr size_t kMaxHeaderBytes = 4096;
constexpr int kThreads = 8;

// The value of one hex digit in either case, so 'c' and 'C' both give 12, or -1 for anything else.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a space, "%XX" a byte; a bad escape fails.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two characters must follow the percent sign. "%4" has size 2 and fails at i = 0, since 0 +
      // 2 >= 2; "%41" passes and gives 4 << 4 | 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>((hi << 4) | lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of a query parameter; pairs that do not decode are skipped.
std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair holding a semicolon is dropped whole, not split at it.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    // Without "=" the whole pair is the key and the value is empty. For "agent=a%20b&agent=c", the
    // name "agent" yields "a b", and the second pair is not looked at.
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (*key == name) return *value;
  }
  // A missing parameter and an empty one look the same to the caller.
  return {};
}

// What a text answer carries: a body and its type, nosniff for plain text.
HttpResponse Answer(http::status status, std::optional<std::string> body,
                    const char* content_type = "text/plain; charset=utf-8") {
  HttpResponse res;
  res.version(11);
  res.result(status);
  if (body) {
    res.set(http::field::content_type, content_type);
    if (std::string_view(content_type).starts_with("text/plain")) {
      res.set("X-Content-Type-Options", "nosniff");
    }
    res.body() = std::move(*body);
  }
  return res;
}

HttpResponse Error(http::status status, std::string_view message) {
  return Answer(status, std::string(message) + "\n");
}

// The endpoint's routes, shared by the server and every connection.
class HookRoutes : public HttpHandler {
 public:
  std::string expected_auth;  // "Bearer <secret>"
  IdentifiedHookHandler handler;
  Time started_at;

  void OnRequest(const std::shared_ptr<HttpSession>& session) override {
    const auto& req = session->request();
    if (!req[http::field::origin].empty()) {
      return session->Respond(Error(http::status::unauthorized, "unauthorized"));
    }
    const auto auth = req[http::field::authorization];
    if (!ConstantTimeEqual(std::string_view(auth.data(), auth.size()), expected_auth)) {
      return session->Respond(Error(http::status::unauthorized, "unauthorized"));
    }

    std::string_view target(req.target().data(), req.target().size());
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const auto method = req.method();
    if (method == http::verb::get && path == "/health") {
      return session->Respond(Answer(http::status::no_content, std::nullopt));
    }
    if (method == http::verb::get && path == "/status") {
      return session->Respond(Answer(http::status::ok, StatusJSON(), "application/json"));
    }
    if (method == http::verb::post && path == "/hook") {
      std::string query =
          q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
      return session->ReadBody([this, query = std::move(query)](
                                   const std::shared_ptr<HttpSession>& session,
                                   HttpSession::Body body) { OnHook(*session, body, query); });
    }
    session->Respond(Error(http::status::not_found, "404 page not found"));
  }

  HttpResponse OnBadHead(http::status status) override {
    return Answer(status, std::to_string(static_cast<int>(status)) + " " +
                              std::string(http::obsolete_reason(status)));
  }

 private:
  void OnHook(HttpSession& session, HttpSession::Body body, const std::string& query) {
    if (body != HttpSession::Body::kRead) {
      return session.Respond(Error(http::status::payload_too_large, "payload too large"));
    }
    const std::string agent = QueryValue(query, "agent");
    if (!protocol::SupportedAgent(agent)) {
      return session.Respond(Error(http::status::bad_request, "invalid agent"));
    }
    const auto id = session.request()["X-Quillmark-Hook"];
    const std::string hook_id(id.data(), id.size());
    Status handled = Ok();
    if (auto s = CallCatching([&] { handled = handler(agent, session.request().body(), hook_id); });
        !s) {
      return session.Respond(Error(http::status::internal_server_error, "internal error"));
    }
    if (!handled) {
      // Not taken for now (a full disk, a full queue): 503 makes the relay keep it.
      if (handled.error().later()) {
        return session.Respond(Error(http::status::service_unavailable, "hook not taken"));
      }
      return session.Respond(Error(http::status::bad_request, "invalid hook"));
    }
    {
      std::lock_guard lock(mu_);
      last_received_[agent] = Now();
    }
    session.Respond(Answer(http::status::no_content, std::nullopt));
  }

  std::string StatusJSON() {
    nlohmann::json last = nlohmann::json::object();
    {
      std::lock_guard lock(mu_);
      for (const auto& [agent, t] : last_received_) last[agent] = FormatRFC3339(t);
    }
    // Members in this order, as clients read them.
    std::string out = "{\"last_received\":";
    AppendJSON(out, last);
    out += ",\"started_at\":";
    AppendJSONString(out, FormatRFC3339(started_at));
    out += "}\n";
    return out;
  }

  std::mutex mu_;  // guards last_received_ only
  std::map<std::string, Time> last_received_;
};

}  // namespace

struct Server::Impl {
  std::unique_ptr<HttpListener> listener;
  std::shared_ptr<HookRoutes> routes = std::make_shared<HookRoutes>();
  protocol::Endpoint endpoint;
  std::string runtime_file;  // set once written, so that Close removes it
  std::once_flag closed;

  // Only while the file still names this server: a newer instance's file and socket stay.
  void RemoveRuntimeFile() {
    auto current = protocol::ReadEndpoint(platform::DirName(runtime_file));
    if (!current || current->port != endpoint.port || current->secret != endpoint.secret) return;
    if (auto s = platform::Remove(runtime_file); !s) {
      // Harmless: relays then find nobody listening, and the next start replaces it.
    }
    if (!endpoint.socket.empty()) (void)platform::Remove(endpoint.socket);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

int Server::port() const { return impl_->endpoint.port; }

const std::string& Server::socket_path() const { return impl_->endpoint.socket; }

void Server::Close() {
  // Null when impl_ has been moved from, which leaves nothing to close.
  if (!impl_) return;
  std::call_once(impl_->closed, [this] {
    // Joins the io threads, so no handler is still running when Close returns.
    if (impl_->listener) impl_->listener->Close();
    // Left behind, the file would hand the next relays' payloads and the secret to
    // whatever process takes the port next.
    if (!impl_->runtime_file.empty()) impl_->RemoveRuntimeFile();
  });
}

Result<std::unique_ptr<Server>> Server::Listen(const std::string& dir, HookHandler handler,
                                               Transport transport) {
  return Listen(dir,
                IdentifiedHookHandler([handler = std::move(handler)](
                                          const std::string& agent, const std::string& payload,
                                          const std::string&) { return handler(agent, payload); }),
                transport);
}

Result<std::unique_ptr<Server>> Server::Listen(const std::string& dir,
                                               IdentifiedHookHandler handler,
                                               Transport transport) {
  auto impl = std::make_unique<Impl>();
  HttpOptions options;
  options.max_header_bytes = kMaxHeaderBytes;
  options.max_body_bytes = protocol::kMaxPayload;
  Result<std::unique_ptr<HttpListener>> listener = Fail("no listener");
  if (transport == Transport::kUnixSocket) {
    const std::string path = platform::JoinPath(dir, kHookSocket);
    // One an instance left when it was killed; nobody else can put anything in the folder.
    (void)platform::Remove(path);
    listener = HttpListener::OpenUnix(path, kThreads, options);
    impl->endpoint.socket = path;
  } else {
    listener = HttpListener::Open(0, kThreads, options);
  }
  if (!listener) return std::unexpected(listener.error());
  impl->listener = std::move(*listener);
  impl->endpoint.port = impl->listener->port();

  auto random = RandomBytes(32);
  if (!random) return std::unexpected(random.error());
  impl->endpoint.secret = HexEncode(*random);

  // Always a new owner-only file renamed over the old one: neither an earlier file's
  // mode nor a symbolic link planted in its place may decide who reads the secret.
  const std::string file = platform::JoinPath(dir, protocol::kRuntimeFile);
  if (auto s = WriteFileAtomicReplace(file, protocol::EncodeEndpoint(impl->endpoint), 0600); !s) {
    return std::unexpected(s.error());
  }
  impl->runtime_file = file;

  impl->routes->expected_auth = "Bearer " + impl->endpoint.secret;
  impl->routes->handler = std::move(handler);
  impl->routes->started_at = Now();
  auto served = impl->listener->Serve(impl->routes, "the hook endpoint");
  if (!served) {
    Server failed(std::move(impl));  // stops and joins the threads that did start
    return std::unexpected(served.error());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace quillmark::endpoint
