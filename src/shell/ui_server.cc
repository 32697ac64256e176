#include "shell/ui_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/json_decode.h"
#include "base/json_encode.h"
#include "base/thread_edge.h"
#include "endpoint/listener.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "protocol/ui_file.h"
#include "shell/page.h"

namespace quillmark::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The hook endpoint's deadlines.
using localipc::kHeaderTimeout;
using localipc::kReadTimeout;
using localipc::kWriteTimeout;
// Twice the hook endpoint's: cookies ignore the port, so a browser sends ours along with
// those of every other server it knows on the loopback.
constexpr size_t kMaxHeaderBytes = 8192;
constexpr size_t kMaxBody = 1 << 20;
// Operations run on threads of their own, so two serving threads are plenty.
constexpr int kThreads = 2;
constexpr int kMaxConnections = 64;
constexpr int kMaxStreams = 16;
constexpr int kMaxCalls = 16;
// An event stream whose reader falls this far behind is dropped rather than buffered.
constexpr size_t kMaxQueuedBytes = 1 << 20;
// How long and how much of a refused request is read and dropped before closing.
constexpr auto kLingerTimeout = 2s;
constexpr size_t kMaxDrained = 4 * kMaxBody;
constexpr size_t kDrainChunk = 16 * 1024;
constexpr size_t kMaxFileBytes = 64 * 1024;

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

class Session;

// Shared by the server, every connection and every operation in flight.
struct State {
  std::string token;
  std::string bearer;  // "Bearer <token>"
  std::string hosts[2];
  std::string origins[2];
  UIServer::Caller call;
  std::atomic<int> connections{0};

  std::mutex mu;  // guards what follows
  std::condition_variable calls_done;
  int calls = 0;
  bool closed = false;
  std::map<Session*, std::weak_ptr<Session>> streams;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<State> state)
      : stream_(std::move(socket)), state_(std::move(state)) {
    ++state_->connections;
  }
  ~Session() { --state_->connections; }

  void Start() { ReadHeader(kHeaderTimeout); }

  auto executor() { return stream_.get_executor(); }

  // On the session's strand, like everything else here.
  void Enqueue(const std::shared_ptr<const std::string>& frame) {
    if (ended_) return;
    if (queued_bytes_ + frame->size() > kMaxQueuedBytes) return EndStream();
    queued_bytes_ += frame->size();
    queued_.push_back(frame);
    WriteNext();
  }

  void Answer(std::string json) {
    Respond(http::status::ok, std::move(json), true, "application/json");
  }

 private:
  void ReadHeader(std::chrono::seconds wait) {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // The size is judged after the access checks, not while the head is read.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    request_deadline_ = std::chrono::steady_clock::now() + kReadTimeout;
    stream_.expires_after(wait);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  bool HostAllowed(const http::request<http::string_body>& req) const {
    if (req.count(http::field::host) != 1) return false;
    const auto host = View(req[http::field::host]);
    return host == state_->hosts[0] || host == state_->hosts[1];
  }

  // Browsers name the page that made a request; only our own may call. Without the
  // header the caller is no browser (the command line).
  bool OriginAllowed(const http::request<http::string_body>& req) const {
    const auto n = req.count(http::field::origin);
    if (n == 0) return true;
    if (n != 1) return false;
    const auto origin = View(req[http::field::origin]);
    return origin == state_->origins[0] || origin == state_->origins[1];
  }

  bool Authorized(const http::request<http::string_body>& req) const {
    if (ConstantTimeEqual(View(req[http::field::authorization]), state_->bearer)) return true;
    bool found = false;
    const auto [begin, end] = req.equal_range(http::field::cookie);
    for (auto it = begin; it != end; ++it) {
      std::string_view cookies = View(it->value());
      while (!cookies.empty()) {
        const auto semi = cookies.find(';');
        std::string_view pair = cookies.substr(0, semi);
        cookies = semi == std::string_view::npos ? std::string_view() : cookies.substr(semi + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos || pair.substr(0, eq) != UIServer::kCookieName) continue;
        // Every candidate is compared, so the time tells nothing of which one matched.
        found |= ConstantTimeEqual(pair.substr(eq + 1), state_->token);
      }
    }
    return found;
  }

  // The value of token= in the query, if the query has one.
  static std::optional<std::string_view> TokenParameter(std::string_view query) {
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (pair.starts_with("token=")) return pair.substr(6);
    }
    return std::nullopt;
  }

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return Respond(http::status::request_header_fields_too_large,
                     "431 Request Header Fields Too Large\n", false);
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof) {
      return Shutdown();
    }
    if (ec) return Respond(http::status::bad_request, "400 Bad Request\n", false);

    const auto& req = parser_->get();
    // A name other than the loopback's is a page of some other site that had its name
    // pointed at 127.0.0.1.
    if (!HostAllowed(req)) return Error(http::status::forbidden, "forbidden host");
    if (!OriginAllowed(req)) return Error(http::status::forbidden, "forbidden origin");

    const std::string_view target = View(req.target());
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query =
        q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    const auto method = req.method();

    if (method == http::verb::get && path == "/") {
      if (auto token = TokenParameter(query)) {
        if (!ConstantTimeEqual(*token, state_->token))
          return Error(http::status::unauthorized, "unauthorized");
        // The token leaves the address bar at once and lives on in a cookie scripts cannot read.
        res_ = {};
        res_.set(http::field::location, "/");
        res_.set(http::field::set_cookie, std::string(UIServer::kCookieName) + "=" + state_->token +
                                              "; Path=/; HttpOnly; SameSite=Strict");
        return Send(http::status::see_other, "", true);
      }
    }
    if (!Authorized(req)) return Error(http::status::unauthorized, "unauthorized");

    if (method == http::verb::get) {
      if (auto file = FindPageFile(path)) {
        res_ = {};
        res_.set("Content-Security-Policy", beast::string_view(kPolicy.data(), kPolicy.size()));
        return Send(http::status::ok, std::string(file->bytes), true, file->type.data());
      }
    }
    if (method == http::verb::get && path == "/events") return OpenStream();
    if (method == http::verb::post && path.starts_with("/bridge/")) {
      op_ = std::string(path.substr(8));
      if (!ValidOperation(op_)) return Error(http::status::not_found, "404 page not found");
      const auto length = parser_->content_length();
      if (length && *length > kMaxBody)
        return Error(http::status::payload_too_large, "payload too large");
      parser_->body_limit(kMaxBody);
      stream_.expires_at(request_deadline_);
      return http::async_read(
          stream_, buffer_, *parser_,
          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
    }
    Error(http::status::not_found, "404 page not found");
  }

  void OnBody(beast::error_code ec) {
    if (ec == http::error::body_limit)
      return Error(http::status::payload_too_large, "payload too large");
    if (ec) return Shutdown();
    std::string args = std::move(parser_->get().body());
    auto parsed = ParseJSON(args);
    if (!parsed || !parsed->is_array()) {
      return Error(http::status::bad_request, "the body must be a JSON array of arguments");
    }
    bool busy = false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return Shutdown();
      busy = state_->calls >= kMaxCalls;
      if (!busy) ++state_->calls;
    }
    if (busy) return Error(http::status::service_unavailable, "too many operations in progress");
    auto started = CallCatching([&] {
      std::thread(RunCall, state_, shared_from_this(), std::move(op_), std::move(args)).detach();
    });
    if (!started) {
      FinishCall(*state_);
      Error(http::status::service_unavailable, "cannot start the operation");
    }
  }

  // On a thread of its own: the operation may block for a long time.
  static void RunCall(std::shared_ptr<State> state, std::shared_ptr<Session> self, std::string op,
                      std::string args) noexcept {
    {
      auto session = std::move(self);
      std::string answer;
      auto built = CallCatching([&] {
        Result<std::string> result = Fail("no answer");
        if (auto s = CallCatching([&] { result = state->call(op, args); }); !s) {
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
        auto ex = session->executor();
        asio::post(ex, [session = std::move(session), answer = std::move(answer)]() mutable {
          session->Answer(std::move(answer));
        });
      });
      // Whatever is left of the session goes here, while the server cannot yet be gone.
    }
    FinishCall(*state);
  }

  static void FinishCall(State& state) {
    std::lock_guard lock(state.mu);
    --state.calls;
    state.calls_done.notify_all();
  }

  void OpenStream() {
    bool full = false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return Shutdown();
      if (state_->streams.size() >= kMaxStreams) {
        full = true;
      } else {
        state_->streams[this] = weak_from_this();
      }
    }
    if (full) return Error(http::status::service_unavailable, "too many event streams");
    // Until the client or the server ends it; its length is where the connection ends.
    auto head = std::make_shared<const std::string>(
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n\r\n");
    stream_.expires_never();
    WaitForEnd();
    Enqueue(head);
  }

  // A client sends nothing on an event stream: whatever arrives, data or the end, ends it.
  void WaitForEnd() {
    stream_.async_read_some(
        asio::buffer(discard_),
        [self = shared_from_this()](beast::error_code, size_t) { self->EndStream(); });
  }

  void WriteNext() {
    if (writing_ || ended_ || queued_.empty()) return;
    writing_ = true;
    // Only the write gets the deadline: the read waiting for the end is already under way.
    stream_.expires_after(kWriteTimeout);
    asio::async_write(stream_, asio::buffer(*queued_.front()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        if (ec || self->ended_) return self->EndStream();
                        self->queued_bytes_ -= self->queued_.front()->size();
                        self->queued_.pop_front();
                        self->WriteNext();
                      });
  }

  void EndStream() {
    if (ended_) return;
    ended_ = true;
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->streams.find(this);
      if (it != state_->streams.end() && it->second.lock().get() == this) state_->streams.erase(it);
    }
    // The frames stay until the session goes: a write under way may still read one.
    Shutdown();
  }

  void Error(http::status status, std::string_view message) {
    res_ = {};
    Send(status, std::string(message) + "\n", true);
  }

  void Respond(http::status status, std::string body, bool may_keep_alive,
               const char* content_type = "text/plain; charset=utf-8") {
    res_ = {};
    Send(status, std::move(body), may_keep_alive, content_type);
  }

  // Sends res_ with whatever headers the caller set on it.
  void Send(http::status status, std::string body, bool may_keep_alive,
            const char* content_type = "text/plain; charset=utf-8") {
    // A request whose body was left unread cannot be followed by another one.
    const bool keep_alive = may_keep_alive && parser_ && parser_->is_header_done() &&
                            parser_->is_done() && parser_->get().keep_alive();
    res_.version(11);
    res_.result(status);
    if (!body.empty()) res_.set(http::field::content_type, content_type);
    res_.set("X-Content-Type-Options", "nosniff");
    res_.set(http::field::cache_control, "no-store");
    res_.set("Referrer-Policy", "no-referrer");
    res_.set("X-Frame-Options", "DENY");
    res_.body() = std::move(body);
    res_.keep_alive(keep_alive);
    res_.prepare_payload();
    stream_.expires_after(kWriteTimeout);
    const bool unread = !(parser_ && parser_->is_done());
    http::async_write(
        stream_, res_,
        [self = shared_from_this(), keep_alive, unread](beast::error_code ec, size_t) {
          if (!ec && unread) return self->Linger();
          if (ec || !keep_alive) return self->Shutdown();
          // An idle kept-alive connection gets the read limit for its next request.
          self->ReadHeader(std::chrono::duration_cast<std::chrono::seconds>(kReadTimeout));
        });
  }

  // Closing with the rest of a request unread would reset the connection, and the reset
  // can take the answer with it before the client reads it: the client may still be
  // sending a body too large to take. So the rest is read and dropped for a while first.
  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTimeout);
    Drain(0);
  }

  void Drain(size_t drained) {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kDrainChunk),
                            [self = shared_from_this(), drained](beast::error_code ec, size_t n) {
                              if (ec || drained + n > kMaxDrained) return self->stream_.close();
                              self->Drain(drained + n);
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
  std::string op_;
  // The event stream's frames not yet written.
  std::deque<std::shared_ptr<const std::string>> queued_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool ended_ = false;
  char discard_[64];
};

}  // namespace

struct UIServer::Impl {
  std::unique_ptr<localipc::Listener> listener;
  std::shared_ptr<State> state = std::make_shared<State>();
  int port = 0;
  std::string file;  // set once written, so that Close removes it
  std::once_flag closed;

  // Only while the file still holds this server's token.
  void RemoveFile() {
    auto text = platform::ReadFile(file, kMaxFileBytes);
    if (!text) return;
    auto written = protocol::DecodeUIAddress(*text);
    if (!written || written->token != state->token) return;
    if (auto s = platform::Remove(file); !s) {
      // Harmless: the command line then finds nobody listening at the address.
    }
  }
};

UIServer::UIServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UIServer::~UIServer() { Close(); }

int UIServer::port() const { return impl_->port; }

const std::string& UIServer::token() const { return impl_->state->token; }

std::string UIServer::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->state->token;
}

void UIServer::Publish(std::string_view name, std::string_view json) {
  if (!impl_) return;
  auto& state = *impl_->state;
  // The caller's thread carries on whatever happens here.
  (void)CallCatching([&] {
    auto frame = std::make_shared<const std::string>(EventFrame(name, json));
    std::lock_guard lock(state.mu);
    if (state.closed) return;
    for (auto& [key, weak] : state.streams) {
      if (auto session = weak.lock()) {
        asio::post(session->executor(), [session, frame] { session->Enqueue(frame); });
      }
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
      std::lock_guard lock(impl.state->mu);
      impl.state->closed = true;
      impl.state->streams.clear();
    }
    impl.listener->Stop();
    {
      // Their answers are posted to the context, which must outlive them.
      std::unique_lock lock(impl.state->mu);
      impl.state->calls_done.wait(lock, [&] { return impl.state->calls == 0; });
    }
    impl.listener->Close();
  });
}

Result<std::unique_ptr<UIServer>> UIServer::Start(Options options, Caller call) {
  auto impl = std::make_unique<Impl>();
  auto listener = localipc::Listener::Open(options.port, kThreads);
  if (!listener) return std::unexpected(listener.error());
  impl->listener = std::move(*listener);
  impl->port = impl->listener->port();

  auto random = RandomBytes(32);
  if (!random) return std::unexpected(random.error());

  State& state = *impl->state;
  const std::string port = std::to_string(impl->port);
  state.token = HexEncode(*random);
  state.bearer = "Bearer " + state.token;
  state.hosts[0] = "127.0.0.1:" + port;
  state.hosts[1] = "localhost:" + port;
  state.origins[0] = "http://" + state.hosts[0];
  state.origins[1] = "http://" + state.hosts[1];
  state.call = std::move(call);

  if (!options.run_dir.empty()) {
    const std::string file = platform::JoinPath(options.run_dir, std::string(protocol::kUIFile));
    const std::string address = "http://127.0.0.1:" + port + "/?token=" + state.token;
    // A new owner-only file renamed over any old one: the token opens every operation.
    const std::string text = protocol::EncodeUIAddress({address, state.token});
    if (auto s = WriteFileAtomicReplace(file, text, 0600); !s) return std::unexpected(s.error());
    impl->file = file;
  }

  auto served = impl->listener->Serve(
      [state = impl->state](tcp::socket socket) {
        if (state->connections.load() >= kMaxConnections) {
          // Closed at once rather than left waiting in the queue.
          beast::error_code ignored;
          socket.close(ignored);
          return;
        }
        std::make_shared<Session>(std::move(socket), state)->Start();
      },
      "the browser shell's server");
  if (!served) {
    UIServer failed(std::move(impl));  // stops and joins the threads that did start
    return std::unexpected(served.error());
  }
  return std::unique_ptr<UIServer>(new UIServer(std::move(impl)));
}

}  // namespace quillmark::shell
