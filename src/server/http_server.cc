#include "server/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "base/hex.h"
#include "base/thread_edge.h"
#include "server/reply.h"

namespace quillmark::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kMsgTooLarge = "请求内容过大";

// An address as asio prints it, IPv4-mapped IPv6 as plain IPv4.
std::string AddressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

// What the connection cap counts one client under: an IPv4 address, or an IPv6 /64, which
// one subscriber usually holds whole.
std::string ConnectionKey(const std::string& address) {
  return address.find(':') == std::string::npos ? address : ClientNetwork(address);
}

// The Service's handlers, off the I/O threads. One idle worker at a time waits awake a
// little for the next job before it sleeps: on a short request waking a sleeping thread
// costs about as much as the handler's own work, and a client that posts again at once
// sends its next request within that wait.
class HandlerPool {
 public:
  explicit HandlerPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~HandlerPool() { Join(); }

  void Post(std::function<void()> job) {
    size_t queued = 0;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      queued = jobs_.size();
      queued_.store(queued);
    }
    // The awake worker takes one job; any more need another.
    if (queued > 1 || !spinning_.load()) cv_.notify_one();
  }

  // Runs what is queued, then ends the workers.
  void Join() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  static constexpr std::chrono::microseconds kAwake{200};

  void Work() {
    for (;;) {
      bool idle = false;
      if (queued_.load() == 0 && spinning_.compare_exchange_strong(idle, true)) {
        const auto until = Clock::now() + kAwake;
        while (queued_.load() == 0 && Clock::now() < until) std::this_thread::yield();
        spinning_.store(false);
      }
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        queued_.store(jobs_.size());
      }
      // A job that throws loses its own request; the worker serves on.
      (void)CallCatching(job);
    }
  }

  std::mutex mu_;  // guards jobs_ and stop_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::atomic<size_t> queued_{0};      // jobs_.size(), read without the lock
  std::atomic<bool> spinning_{false};  // a worker waits awake
  std::vector<std::thread> threads_;
};

}  // namespace

struct HttpServer::Impl {
  Service* service = nullptr;
  Options options;
  std::optional<ssl::context> tls;
  std::mutex mu;  // guards open and per_client, held only to count
  int open = 0;
  std::unordered_map<std::string, int> per_client;
  // After what its connections use: destroying them destroys them. Each I/O thread runs a
  // context of its own, and a connection lives on one of them: one connection's reads,
  // handler and writes never wake a second I/O thread. The first (ioc) also accepts; it
  // goes first, since its pending accept holds a socket of the next connection's context.
  std::vector<std::unique_ptr<asio::io_context>> more;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  asio::io_context ioc;
  size_t next_context = 0;  // the accepting thread's only
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<HandlerPool> pool;
  std::vector<std::thread> io_threads;
  std::once_flag stopped;

  // A connection's place under the caps; false when it has none.
  bool Admit(const std::string& key, bool counted_per_client) {
    std::lock_guard lock(mu);
    if (open >= options.limits.max_connections) return false;
    if (counted_per_client) {
      int& n = per_client[key];
      if (n >= options.limits.max_connections_per_client) return false;
      ++n;
    }
    ++open;
    return true;
  }
  void Release(const std::string& key, bool counted_per_client) {
    std::lock_guard lock(mu);
    --open;
    if (!counted_per_client) return;
    if (auto it = per_client.find(key); it != per_client.end() && --it->second <= 0) {
      per_client.erase(it);
    }
  }

  // The client behind a trusted proxy: walking X-Forwarded-For from its end, the first
  // address no trusted proxy holds. Anyone else's header is what that client claims.
  std::string ClientAddress(const std::string& peer, std::string_view forwarded) const {
    if (forwarded.empty() || !InAny(peer, options.trusted_proxies)) return peer;
    std::string last = peer;
    while (!forwarded.empty()) {
      const auto comma = forwarded.rfind(',');
      std::string_view hop =
          comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1);
      forwarded = comma == std::string_view::npos ? std::string_view() : forwarded.substr(0, comma);
      while (!hop.empty() && hop.front() == ' ') hop.remove_prefix(1);
      while (!hop.empty() && hop.back() == ' ') hop.remove_suffix(1);
      if (hop.empty()) continue;
      last = std::string(hop.substr(0, 64));
      if (!InAny(last, options.trusted_proxies)) return last;
    }
    return last;
  }

  void Accept();
};

namespace {

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Stream stream, HttpServer::Impl* server, std::string peer, std::string key,
             bool counted)
      : stream_(std::move(stream)),
        server_(server),
        limits_(server->options.limits),
        peer_(std::move(peer)),
        key_(std::move(key)),
        counted_(counted) {}
  ~Connection() { server_->Release(key_, counted_); }

  void Start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      Read(true);
    } else {
      beast::get_lowest_layer(stream_).expires_after(limits_.request_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->Close();
                                self->Read(true);
                              });
    }
  }

 private:
  auto& Lowest() { return beast::get_lowest_layer(stream_); }

  void Read(bool first) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
    parser_->body_limit(limits_.max_body);
    // A request has its whole time from when it may begin: a kept-alive connection's
    // wait for its next one counts as well, so no client holds one by trickling bytes.
    const auto began = Clock::now();
    deadline_ = began + limits_.request_timeout + (first ? std::chrono::milliseconds(0)
                                                         : limits_.idle_timeout);
    Lowest().expires_at(first ? deadline_ : began + limits_.idle_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return Refuse(431, "bad_request", kMsgBadRequest);
    }
    // A Content-Length over the limit is refused with the head.
    if (ec == http::error::body_limit) return Refuse(413, "too_large", kMsgTooLarge);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == ssl::error::stream_truncated) {
        return Close();
      }
      return Refuse(400, "bad_request", kMsgBadRequest);
    }
    const auto& req = parser_->get();
    if (static_cast<size_t>(std::distance(req.begin(), req.end())) > limits_.max_header_fields) {
      return Refuse(431, "bad_request", kMsgBadRequest);
    }
    if (const auto length = parser_->content_length(); length && *length > limits_.max_body) {
      return Refuse(413, "too_large", kMsgTooLarge);
    }
    if (parser_->is_done()) return Dispatch();
    // Room for the whole body at once: grown by its default steps of 512 bytes, an
    // event's body takes several reads, each a trip through the reactor.
    if (const auto length = parser_->content_length()) {
      buffer_.reserve(buffer_.size() + static_cast<size_t>(*length));
    }
    Lowest().expires_at(deadline_);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec == http::error::body_limit) {
                         return self->Refuse(413, "too_large", kMsgTooLarge);
                       }
                       if (ec) return self->Close();
                       self->Dispatch();
                     });
  }

  void Dispatch() {
    started_ = Clock::now();
    auto& req = parser_->get();
    std::string_view target(req.target().data(), req.target().size());
    target = target.substr(0, target.find('?'));
    const auto method = req.method();
    const auto& o = server_->options;
    if (target == "/healthz" && (method == http::verb::get || method == http::verb::head)) {
      if (o.database_writes && !o.database_writes()) {
        return Respond({503, "{\"status\":\"database cannot write\"}"}, "application/json");
      }
      return Respond({200, "{\"status\":\"ok\"}"}, "application/json");
    }
    if (target == "/metrics" && o.serve_metrics && method == http::verb::get) {
      const auto auth = req[http::field::authorization];
      if (!o.metrics_token.empty() &&
          !ConstantTimeEqual(std::string_view(auth.data(), auth.size()),
                             "Bearer " + o.metrics_token)) {
        return Respond(ErrorReply(401, "unauthorized", kMsgUnauthorized), kJson);
      }
      const auto depth = o.queue_depth ? o.queue_depth() : std::map<std::string, int64_t>{};
      return Respond({200, o.metrics ? o.metrics->Render(depth) : std::string()},
                     "text/plain; version=0.0.4");
    }
    if (o.metrics_only) return Respond(ErrorReply(404, "not_found", kMsgNotFound), kJson);

    // The Service may wait on the database: never on an I/O thread.
    const auto forwarded = req["X-Forwarded-For"];
    std::string client =
        server_->ClientAddress(peer_, std::string_view(forwarded.data(), forwarded.size()));
    const auto auth = req[http::field::authorization];
    server_->pool->Post([self = this->shared_from_this(), method = std::string(req.method_string()),
                         path = std::string(target), auth = std::string(auth),
                         body = std::move(req.body()), client = std::move(client)]() mutable {
      Reply reply;
      if (auto s = CallCatching(
              [&] { reply = self->server_->service->Handle(method, path, auth, body, client); });
          !s) {
        reply = Internal(s.error());
      }
      auto executor = self->stream_.get_executor();
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        // Nothing else touches the connection until it reads again: the answer leaves from
        // here, sparing the I/O thread's wake-up before it; only what the socket would not
        // take at once is left to the I/O thread.
        const bool keep_alive = self->Prepare(std::move(reply), kJson);
        const bool sent = self->WriteNow();
        asio::post(executor, [self = std::move(self), keep_alive, sent] {
          if (!sent) return self->WriteRest(keep_alive);
          if (!keep_alive) return self->Close();
          self->Read(false);
        });
      } else {
        asio::post(executor, [self = std::move(self), reply = std::move(reply)]() mutable {
          self->Respond(std::move(reply), kJson);
        });
      }
    });
  }

  // The prepared answer as it goes on the wire, written without waiting; true when all of
  // it went.
  bool WriteNow() {
    std::ostringstream wire;
    wire << res_;
    wire_ = std::move(wire).str();
    written_ = 0;
    auto& socket = stream_.socket();
    beast::error_code ec;
    socket.non_blocking(true, ec);
    while (!ec && written_ < wire_.size()) {
      written_ +=
          socket.write_some(asio::buffer(wire_.data() + written_, wire_.size() - written_), ec);
    }
    return written_ == wire_.size();
  }

  // What WriteNow left, on the I/O thread, under the write time-out.
  void WriteRest(bool keep_alive) {
    Lowest().expires_after(limits_.write_timeout);
    asio::async_write(stream_, asio::buffer(wire_.data() + written_, wire_.size() - written_),
                      [self = this->shared_from_this(), keep_alive](beast::error_code ec, size_t) {
                        if (ec || !keep_alive) return self->Close();
                        self->Read(false);
                      });
  }

  // An answer to a request whose rest is not read: the connection ends after it.
  void Refuse(int status, std::string_view code, std::string_view message) {
    started_ = Clock::now();
    closing_ = true;
    Respond(ErrorReply(status, code, message), kJson);
  }

  void Respond(Reply reply, const char* content_type) {
    const bool keep_alive = Prepare(std::move(reply), content_type);
    Lowest().expires_after(limits_.write_timeout);
    http::async_write(stream_, res_,
                      [self = this->shared_from_this(), keep_alive](beast::error_code ec, size_t) {
                        if (ec || !keep_alive) return self->Close();
                        self->Read(false);
                      });
  }

  // Sets res_ to the answer; whether the connection stays open after it.
  bool Prepare(Reply reply, const char* content_type) {
    const bool keep_alive = !closing_ && parser_ && parser_->is_done() && parser_->get().keep_alive();
    const bool head = parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
    res_ = {};
    res_.version(parser_ && parser_->is_header_done() ? parser_->get().version() : 11);
    res_.result(static_cast<unsigned>(reply.status));
    res_.set(http::field::content_type, content_type);
    res_.set(http::field::cache_control, "no-store");
    if (reply.retry_after_seconds > 0) {
      res_.set(http::field::retry_after, std::to_string(reply.retry_after_seconds));
    }
    if (head) {
      res_.content_length(reply.body.size());
    } else {
      res_.body() = std::move(reply.body);
      res_.prepare_payload();
    }
    res_.keep_alive(keep_alive);
    // Requests the framing refused are not the service's answers.
    if (auto* m = server_->options.metrics; m && !closing_) {
      m->RequestServed(std::chrono::duration<double>(Clock::now() - started_).count());
    }
    return keep_alive;
  }

  void Close() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.close();
    } else {
      // A short wait for the peer's close_notify; then the socket goes either way.
      Lowest().expires_after(std::chrono::seconds(1));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        self->Lowest().close();
      });
    }
  }

  Stream stream_;
  HttpServer::Impl* server_;
  const HttpServer::Limits& limits_;
  std::string peer_, key_;
  bool counted_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::string wire_;  // res_ serialized, of which written_ bytes went
  size_t written_ = 0;
  Clock::time_point deadline_, started_;
  bool closing_ = false;
};

}  // namespace

void HttpServer::Impl::Accept() {
  asio::io_context& home = next_context == 0 ? ioc : *more[next_context - 1];
  next_context = (next_context + 1) % (more.size() + 1);
  acceptor->async_accept(asio::make_strand(home), [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or memory: pause instead of spinning until a connection closes.
      if (ec != asio::error::operation_aborted) {
        auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(100));
        timer->async_wait([this, timer](beast::error_code) { Accept(); });
      }
      return;
    }
    beast::error_code addr_ec;
    const auto remote = socket.remote_endpoint(addr_ec);
    if (!addr_ec) {
      const std::string peer = AddressText(remote.address());
      const bool proxy = InAny(peer, options.trusted_proxies);
      const std::string key = ConnectionKey(peer);
      if (Admit(key, !proxy)) {
        socket.set_option(tcp::no_delay(true), addr_ec);
        (void)CallCatching([&] {
          if (tls) {
            std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
                beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls),
                this, peer, key, !proxy)
                ->Start();
          } else {
            std::make_shared<Connection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                            this, peer, key, !proxy)
                ->Start();
          }
        });
      }
      // Over a cap the socket closes here, before a byte is read.
    }
    Accept();
  });
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(Service& service, Options options) {
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->impl_ = std::make_unique<Impl>();
  Impl& impl = *s->impl_;
  impl.service = &service;
  impl.options = std::move(options);
  const Options& o = impl.options;

  if (!o.tls_cert.empty()) {
    auto loaded = CallCatching([&] {
      impl.tls.emplace(ssl::context::tls_server);
      impl.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                            ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      impl.tls->use_certificate_chain_file(o.tls_cert);
      impl.tls->use_private_key_file(o.tls_key, ssl::context::pem);
      if (SSL_CTX_check_private_key(impl.tls->native_handle()) != 1) {
        throw std::runtime_error("key does not match");
      }
    });
    if (!loaded) {
      return Fail("cannot load the TLS certificate " + o.tls_cert + " and key " + o.tls_key);
    }
  }

  beast::error_code ec;
  auto address = asio::ip::make_address(o.host, ec);
  if (ec) {
    tcp::resolver resolver(impl.ioc);
    const auto found = resolver.resolve(o.host, "", ec);
    if (ec || found.empty()) return Fail("cannot listen on " + o.host + ": unknown host");
    address = found.begin()->endpoint().address();
  }
  const tcp::endpoint ep(address, static_cast<unsigned short>(o.port));
  impl.acceptor.emplace(impl.ioc);
  impl.acceptor->open(ep.protocol(), ec);
  if (!ec) impl.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl.acceptor->bind(ep, ec);
  if (!ec) impl.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Fail("cannot listen on " + o.host + ":" + std::to_string(o.port) + ": " + ec.message());
  }
  s->port_ = impl.acceptor->local_endpoint().port();

  impl.pool = std::make_unique<HandlerPool>(std::max(1, o.threads));
  auto started = CallCatching([&] {
    for (int i = 1; i < std::max(1, o.io_threads); ++i) {
      impl.more.push_back(std::make_unique<asio::io_context>());
      // Runs while it has no connection, too.
      impl.keep_running.push_back(asio::make_work_guard(*impl.more.back()));
    }
    impl.Accept();
    for (int i = 0; i < std::max(1, o.io_threads); ++i) {
      asio::io_context& ioc = i == 0 ? impl.ioc : *impl.more[i - 1];
      impl.io_threads.emplace_back([&ioc] {
        // A handler that throws loses its own connection; the thread serves on.
        while (!CallCatching([&] { ioc.run(); }) && !ioc.stopped()) {
        }
      });
    }
  });
  if (!started) return Fail("cannot start the HTTP threads: " + started.error().message());
  return s;
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  if (!impl_) return;
  std::call_once(impl_->stopped, [this] {
    Impl& impl = *impl_;
    if (!impl.pool) return;  // never started
    // Handlers running finish; what they post back waits in the stopped context, which
    // destroys it, and with it every connection, when it goes.
    impl.ioc.stop();
    for (auto& c : impl.more) c->stop();
    for (auto& t : impl.io_threads) t.join();
    beast::error_code ignored;
    impl.acceptor->close(ignored);
    impl.pool->Join();
  });
}

}  // namespace quillmark::server
