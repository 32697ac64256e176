#include "endpoint/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/json_encode.h"
#include "base/rfc3339.h"
#include "base/thread_edge.h"
#include "endpoint/listener.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "protocol/agents.h"
#include "protocol/runtime_file.h"

namespace quillmark::localipc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxHeaderBytes = 4096;
constexpr int kThreads = 8;

// Shared by the server and every connection.
struct State {
  std::string expected_auth;  // "Bearer <secret>"
  HookHandler handler;
  Time started_at;
  std::mutex mu;  // guards last_received only
  std::map<std::string, Time> last_received;

  std::string StatusJSON() {
    nlohmann::json last = nlohmann::json::object();
    {
      std::lock_guard lock(mu);
      for (const auto& [agent, t] : last_received) last[agent] = FormatRFC3339(t);
    }
    // Members in this order, as clients read them.
    std::string out = "{\"last_received\":";
    AppendJSON(out, last);
    out += ",\"started_at\":";
    AppendJSONString(out, FormatRFC3339(started_at));
    out += "}\n";
    return out;
  }
};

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
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (*key == name) return *value;
  }
  return {};
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<State> state)
      : stream_(std::move(socket)), state_(std::move(state)) {}

  void Start() { ReadHeader(kHeaderTimeout); }

 private:
  void ReadHeader(std::chrono::seconds wait) {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // The size is judged after the authorisation checks, not while the head is read.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    request_deadline_ = std::chrono::steady_clock::now() + kReadTimeout;
    stream_.expires_after(wait);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return Respond(http::status::request_header_fields_too_large,
                     "431 Request Header Fields Too Large", false);
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof) {
      return Shutdown();
    }
    if (ec) return Respond(http::status::bad_request, "400 Bad Request", false);

    const auto& req = parser_->get();
    if (!req[http::field::origin].empty()) return Error(http::status::unauthorized, "unauthorized");
    const auto auth = req[http::field::authorization];
    if (!ConstantTimeEqual(std::string_view(auth.data(), auth.size()), state_->expected_auth)) {
      return Error(http::status::unauthorized, "unauthorized");
    }

    std::string_view target(req.target().data(), req.target().size());
    const auto q = target.find('?');
    path_ = std::string(target.substr(0, q));
    query_ = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    const auto method = req.method();
    if (method == http::verb::get && path_ == "/health") {
      return Respond(http::status::no_content, std::nullopt, true);
    }
    if (method == http::verb::get && path_ == "/status") {
      return Respond(http::status::ok, state_->StatusJSON(), true, "application/json");
    }
    if (method == http::verb::post && path_ == "/hook") {
      const auto length = parser_->content_length();
      if (length && *length > protocol::kMaxPayload)
        return Error(http::status::payload_too_large, "payload too large");
      parser_->body_limit(protocol::kMaxPayload);
      stream_.expires_at(request_deadline_);
      return http::async_read(
          stream_, buffer_, *parser_,
          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
    }
    Error(http::status::not_found, "404 page not found");
  }

  void OnBody(beast::error_code ec) {
    if (ec) return Error(http::status::payload_too_large, "payload too large");
    const std::string agent = QueryValue(query_, "agent");
    if (!protocol::SupportedAgent(agent)) return Error(http::status::bad_request, "invalid agent");
    Status handled = Ok();
    if (auto s = CallCatching([&] { handled = state_->handler(agent, parser_->get().body()); });
        !s) {
      return Error(http::status::internal_server_error, "internal error");
    }
    if (!handled) return Error(http::status::bad_request, "invalid hook");
    {
      std::lock_guard lock(state_->mu);
      state_->last_received[agent] = Now();
    }
    Respond(http::status::no_content, std::nullopt, true);
  }

  void Error(http::status status, std::string_view message) {
    Respond(status, std::string(message) + "\n", true, "text/plain; charset=utf-8");
  }

  void Respond(http::status status, std::optional<std::string> body, bool may_keep_alive,
               const char* content_type = "text/plain; charset=utf-8") {
    // A request whose body was left unread cannot be followed by another one.
    const bool keep_alive = may_keep_alive && parser_ && parser_->is_header_done() &&
                            parser_->is_done() && parser_->get().keep_alive();
    res_ = {};
    res_.version(11);
    res_.result(status);
    if (body) {
      res_.set(http::field::content_type, content_type);
      if (std::string_view(content_type).starts_with("text/plain")) {
        res_.set("X-Content-Type-Options", "nosniff");
      }
      res_.body() = std::move(*body);
    }
    res_.keep_alive(keep_alive);
    res_.prepare_payload();
    stream_.expires_after(kWriteTimeout);
    http::async_write(
        stream_, res_, [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
          if (ec || !keep_alive) return self->Shutdown();
          // An idle kept-alive connection gets the read limit for its next request.
          self->ReadHeader(std::chrono::duration_cast<std::chrono::seconds>(kReadTimeout));
        });
  }

  void Shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<State> state_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::chrono::steady_clock::time_point request_deadline_;
  std::string path_, query_;
};

}  // namespace

struct Server::Impl {
  std::unique_ptr<Listener> listener;
  std::shared_ptr<State> state = std::make_shared<State>();
  protocol::Endpoint endpoint;
  std::string runtime_file;  // set once written, so that Close removes it
  std::once_flag closed;

  // Only while the file still names this server: a newer instance's file stays.
  void RemoveRuntimeFile() {
    auto current = protocol::ReadEndpoint(platform::DirName(runtime_file));
    if (!current || current->port != endpoint.port || current->secret != endpoint.secret) return;
    if (auto s = platform::Remove(runtime_file); !s) {
      // Harmless: relays then find nobody listening, and the next start replaces it.
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

int Server::port() const { return impl_->endpoint.port; }

void Server::Close() {
  if (!impl_) return;
  std::call_once(impl_->closed, [this] {
    if (impl_->listener) impl_->listener->Close();
    // Left behind, the file would hand the next relays' payloads and the secret to
    // whatever process takes the port next.
    if (!impl_->runtime_file.empty()) impl_->RemoveRuntimeFile();
  });
}

Result<std::unique_ptr<Server>> Server::Listen(const std::string& dir, HookHandler handler) {
  auto impl = std::make_unique<Impl>();
  auto listener = Listener::Open(0, kThreads);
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

  impl->state->expected_auth = "Bearer " + impl->endpoint.secret;
  impl->state->handler = std::move(handler);
  impl->state->started_at = Now();
  auto served = impl->listener->Serve(
      [state = impl->state](tcp::socket socket) {
        std::make_shared<Session>(std::move(socket), state)->Start();
      },
      "the hook endpoint");
  if (!served) {
    Server failed(std::move(impl));  // stops and joins the threads that did start
    return std::unexpected(served.error());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace quillmark::localipc
