// HTTP/1.1 sessions on a Listener's connections: what the hook endpoint and the browser
// shell's server share above TCP or a Unix socket. A session reads each head within its size cap
// and deadline, a body within its cap and the whole request's deadline, writes an answer within its
// deadline and keeps the connection for the next request when it may; an answer may come later from
// another thread, or be an event stream written over time. What a request means is the server's
// HttpHandler.
//
// Boost.Beast, which (unlike Debian's compiled cpp-httplib) lets us enforce the header
// deadline and the header cap, and serves idle connections without a thread each.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "endpoint/listener.h"

namespace quillmark::endpoint {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The deadlines of a loopback HTTP exchange: a request head must arrive within the first,
// the whole request within the second, an answer must be written within the third.
inline constexpr std::chrono::seconds kHeaderTimeout{2};
inline constexpr std::chrono::seconds kReadTimeout{3};
inline constexpr std::chrono::seconds kWriteTimeout{3};

struct HttpOptions {
  size_t max_header_bytes = 4096;
  size_t max_body_bytes = 0;
  // A new connection's head must arrive within header_timeout. Each request must be read
  // whole within read_timeout of when its head was awaited, which is also how long a
  // kept-alive connection waits for its next one.
  std::chrono::steady_clock::duration header_timeout = kHeaderTimeout;
  std::chrono::steady_clock::duration read_timeout = kReadTimeout;
  std::chrono::steady_clock::duration write_timeout = kWriteTimeout;
  // Open connections beyond this are closed as soon as they are accepted; 0: no cap.
  int max_sessions = 0;
  // The same for the connections of one user (the peer's uid, as the platform tells it;
  // those it cannot tell count as one more user): so that others cannot fill what the
  // owner needs. 0: no cap.
  int max_sessions_per_peer = 0;
  // How many answers may be deferred at once (HttpSession::Defer); 0: none.
  int max_deferred = 0;
  // An event stream whose unwritten frames would come to more is ended.
  size_t max_stream_queue = 1 << 20;
  // After answering a request whose rest was left unread, up to this much of it is read
  // and dropped for up to linger_timeout before closing: closing with it unread would
  // reset the connection, and the reset can take the answer with it. 0: closed at once.
  size_t max_drained = 0;
  std::chrono::steady_clock::duration linger_timeout = std::chrono::seconds(2);
};

class HttpSession;

// A server's routes. Runs on the io threads, on the strand of the session it is given.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // A request's head has arrived, its body is unread. Each request ends in one of the
  // session's Respond, ReadBody (and then one of these), Defer, OpenStream or Close.
  virtual void OnRequest(const std::shared_ptr<HttpSession>& session) = 0;
  // The answer to a head that is too large (431) or cannot be read as HTTP (400); the
  // connection ends after it.
  virtual HttpResponse OnBadHead(boost::beast::http::status status) = 0;
};

// An answer another thread gives later; until then the session reads nothing. The
// listener's Close waits until every Deferred is gone. Move-only.
class Deferred {
 public:
  Deferred(Deferred&&) noexcept = default;
  Deferred& operator=(Deferred&&) = delete;
  // One not answered leaves its session to end when nothing else holds it.
  ~Deferred();

  // Any thread, once: hands the answer to the session's strand (see HttpSession::Respond).
  Status Respond(HttpResponse response, bool may_keep_alive = true);

 private:
  friend class HttpSession;
  explicit Deferred(std::shared_ptr<HttpSession> session);

  std::shared_ptr<HttpSession> session_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  enum class Body { kRead, kTooLarge, kBroken };
  // Gets the session back, so that it need not keep it.
  using OnBody = std::function<void(const std::shared_ptr<HttpSession>& session, Body body)>;
  enum class DeferError { kClosing, kBusy };

  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;
  ~HttpSession();

  // The request whose head arrived, with its body once ReadBody gave kRead.
  HttpRequest& request() { return parser_->get(); }

  // The following run on the session's strand, from the handler.

  // Writes the answer, with Connection and Content-Length set here. The connection then
  // waits for the next request if may_keep_alive, the request was read whole and its
  // client keeps connections; otherwise it ends.
  void Respond(HttpResponse response, bool may_keep_alive = true);
  // Reads the body, by the whole request's deadline: kTooLarge for one over
  // max_body_bytes (a declared length over it is not read at all), kBroken when the
  // client stops sending, errs or runs out of time.
  void ReadBody(OnBody on_body);
  // The answer moves to another thread. kClosing while the listener closes (the session
  // should then end), kBusy with max_deferred answers outstanding.
  Expected<Deferred, DeferError> Defer();
  // Writes head and then each frame Write queues, until the client sends anything or
  // closes, a write fails or misses its deadline, or the queue outgrows max_stream_queue.
  // on_end runs once, on the strand, when it ends; the connection ends with it.
  void OpenStream(std::string head, std::function<void()> on_end);
  // Ends the connection without an answer.
  void Close();

  // Any thread: queues a frame on the event stream; nothing once it ended.
  Status Write(std::shared_ptr<const std::string> frame);

 private:
  friend class HttpListener;
  friend class Deferred;
  struct Shared;
  HttpSession(Listener::Socket socket, std::shared_ptr<Shared> shared,
              std::optional<uint32_t> peer);

  void ReadHead(std::chrono::steady_clock::duration wait);
  void OnHead(boost::beast::error_code ec);
  void Enqueue(const std::shared_ptr<const std::string>& frame);
  void WaitForEnd();
  void WriteNext();
  void EndStream();
  void Linger();
  void Drain(size_t drained);

  boost::beast::basic_stream<boost::asio::generic::stream_protocol> stream_;
  std::shared_ptr<Shared> shared_;
  std::optional<uint32_t> peer_;  // counted against its user's cap
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  HttpResponse res_;
  std::chrono::steady_clock::time_point request_deadline_;
  // The event stream: its frames not yet written, and how it ends.
  bool streaming_ = false;
  std::deque<std::shared_ptr<const std::string>> queued_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool ended_ = false;
  std::function<void()> on_end_;
  char discard_[64];
};

// A Listener whose every connection is an HttpSession of one handler.
class HttpListener {
 public:
  // Bound (port 0: a free one) but serving nothing until Serve, like Listener::Open.
  static Result<std::unique_ptr<HttpListener>> Open(int port, int threads, HttpOptions options);
  // The same on a Unix socket at path, like Listener::OpenUnix.
  static Result<std::unique_ptr<HttpListener>> OpenUnix(const std::string& path, int threads,
                                                        HttpOptions options);

  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Starts serving. what: named in the error when the io threads cannot start.
  Status Serve(std::shared_ptr<HttpHandler> handler, std::string_view what);

  int port() const { return listener_->port(); }

  // Stops accepting and serving, refuses further Defer, waits until every Deferred is
  // gone (so never from a thread that holds one), then ends every connection. Safe to
  // call twice; the destructor calls it.
  void Close();

 private:
  HttpListener(std::unique_ptr<Listener> listener, std::shared_ptr<HttpSession::Shared> shared);

  std::unique_ptr<Listener> listener_;
  std::shared_ptr<HttpSession::Shared> shared_;
  std::once_flag closed_;
};

}  // namespace quillmark::endpoint
