/*
 * Turns each accepted connection into a chain of asynchronous Beast operations. ReadHead leads
 * through OnHead to the handler, and Respond either loops back to ReadHead or ends the connection;
 * ReadBody, Defer and OpenStream are the detours between. Every pending operation holds a
 * shared_ptr to its session, so a session lives until nothing is pending and nobody else keeps it.
 * Other threads reach a session by posting to its stream's executor, which is why its own fields
 * have no lock, while the counts in Shared are atomic or under a mutex.
 */
#include "endpoint/http_session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>

#include "base/thread_edge.h"
#include "platform/net.h"

namespace quillmark::endpoint {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using socket_base = asio::socket_base;

namespace {

constexpr size_t kDrainChunk = 16 * 1024;

// The key of the peers whose user cannot be told.
constexpr uint32_t kUnknownPeer = UINT32_MAX;

}  // namespace

// Shared by the listener, its sessions and the answers they deferred.
struct HttpSession::Shared {
  HttpOptions options;
  // Null until HttpListener::Serve sets it, before the first connection can be accepted; sessions
  // then read it without a lock.
  std::shared_ptr<HttpHandler> handler;
  // Counts session objects rather than open sockets: one whose socket is closed still counts while
  // a Deferred or a handler holds it.
  std::atomic<int> sessions{0};

  std::mutex peers_mu;            // guards peers only
  std::map<uint32_t, int> peers;  // open sessions per user

  std::mutex mu;  // guards what follows
  std::condition_variable deferred_done;
  // Raised by Defer and lowered by ~Deferred; HttpListener::Close waits for it to reach 0.
  int deferred = 0;
  bool closing = false;
};

Deferred::Deferred(std::shared_ptr<HttpSession> session) : session_(std::move(session)) {}

// A moved-from Deferred has a null session and returns early, so each successful Defer is counted
// down exactly once.
Deferred::~Deferred() {
  if (!session_) return;
  // A copy of its own, since dropping the session may destroy it and with it the last other
  // reference to the mutex used below.
  auto shared = session_->shared_;
  // The session first: once the count is down, Close may destroy what it runs on.
  session_.reset();
  std::lock_guard lock(shared->mu);
  --shared->deferred;
  shared->deferred_done.notify_all();
}

Status Deferred::Respond(HttpResponse response, bool may_keep_alive) {
  return CallCatching([&] {
    // The posted task owns the session and the response, so the Deferred may be destroyed as soon
    // as this returns.
    asio::post(session_->stream_.get_executor(),
               [session = session_, response = std::move(response), may_keep_alive]() mutable {
                 session->Respond(std::move(response), may_keep_alive);
               });
  });
}

HttpSession::HttpSession(Listener::Socket socket, std::shared_ptr<Shared> shared,
                         std::optional<uint32_t> peer)
    : stream_(std::move(socket)), shared_(std::move(shared)), peer_(peer) {
  ++shared_->sessions;
}

// Gives back both counts. A user's entry is erased at zero, so the map holds only users with open
// sessions.
HttpSession::~HttpSession() {
  --shared_->sessions;
  if (peer_) {
    std::lock_guard lock(shared_->peers_mu);
    auto it = shared_->peers.find(*peer_);
    if (it != shared_->peers.end() && --it->second <= 0) shared_->peers.erase(it);
  }
}

void HttpSession::ReadHead(std::chrono::steady_clock::duration wait) {
  // A parser serves one message only, so each request gets a new one; buffer_ is kept, as it may
  // already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(shared_->options.max_header_bytes));
  // The size is judged once the handler has seen the head, not while it is read.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  // Runs from the start of the wait, not from the head's arrival: with the default 3 s, a head
  // that takes 1.5 s leaves 1.5 s for the body.
  request_deadline_ = std::chrono::steady_clock::now() + shared_->options.read_timeout;
  stream_.expires_after(wait);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
}

void HttpSession::OnHead(beast::error_code ec) {
  if (ec == http::error::header_limit) {
    return Respond(shared_->handler->OnBadHead(http::status::request_header_fields_too_large),
                   false);
  }
  // The client left, stayed silent too long or the operation was cancelled, so the connection ends
  // without an answer.
  if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
      ec == asio::error::eof) {
    return Close();
  }
  if (ec) return Respond(shared_->handler->OnBadHead(http::status::bad_request), false);
  shared_->handler->OnRequest(shared_from_this());
}

void HttpSession::ReadBody(OnBody on_body) {
  // A chunked body declares no length; it passes this check and is stopped by body_limit during
  // the read instead. For a declared length over the cap, on_body runs before ReadBody returns.
  const auto length = parser_->content_length();
  if (length && *length > shared_->options.max_body_bytes) {
    return on_body(shared_from_this(), Body::kTooLarge);
  }
  parser_->body_limit(shared_->options.max_body_bytes);
  stream_.expires_at(request_deadline_);
  http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this(), on_body = std::move(on_body)](beast::error_code ec, size_t) {
        on_body(self, ec == http::error::body_limit ? Body::kTooLarge
                      : ec                          ? Body::kBroken
                                                    : Body::kRead);
      });
}

void HttpSession::Respond(HttpResponse response, bool may_keep_alive) {
  // A request whose body was left unread cannot be followed by another one.
  const bool unread = !(parser_ && parser_->is_done());
  // The test of unread comes first because it also covers a missing parser, which the later terms
  // would dereference.
  const bool keep_alive =
      may_keep_alive && !unread && parser_->is_header_done() && parser_->get().keep_alive();
  // A member rather than a local, because the asynchronous write refers to it until it completes.
  res_ = std::move(response);
  // Set before keep_alive, which picks the Connection header by version: in 1.1 staying open is
  // the default and closing must be stated.
  res_.version(11);
  res_.keep_alive(keep_alive);
  res_.prepare_payload();
  stream_.expires_after(shared_->options.write_timeout);
  http::async_write(stream_, res_,
                    [self = shared_from_this(), keep_alive, unread](beast::error_code ec, size_t) {
                      if (!ec && unread && self->shared_->options.max_drained > 0)
                        return self->Linger();
                      if (ec || !keep_alive) return self->Close();
                      // An idle kept-alive connection gets the read limit for its next request.
                      self->ReadHead(self->shared_->options.read_timeout);
                    });
}

Expected<Deferred, HttpSession::DeferError> HttpSession::Defer() {
  // Checking closing and raising the count under one lock means Close either sees this answer and
  // waits for it, or it is refused here. With max_deferred 0 the test is 0 >= 0, so every call is
  // refused.
  std::lock_guard lock(shared_->mu);
  if (shared_->closing) return std::unexpected(DeferError::kClosing);
  if (shared_->deferred >= shared_->options.max_deferred) return std::unexpected(DeferError::kBusy);
  ++shared_->deferred;
  return Deferred(shared_from_this());
}

void HttpSession::OpenStream(std::string head, std::function<void()> on_end) {
  streaming_ = true;
  on_end_ = std::move(on_end);
  // Until the client or the server ends it; its length is where the connection ends.
  stream_.expires_never();
  // Must start before the head is queued: WriteNext sets a deadline on the stream, and a read
  // begun after that would inherit it and end a quiet stream after write_timeout.
  WaitForEnd();
  Enqueue(std::make_shared<const std::string>(std::move(head)));
}

Status HttpSession::Write(std::shared_ptr<const std::string> frame) {
  return CallCatching([&] {
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), frame = std::move(frame)] { self->Enqueue(frame); });
  });
}

void HttpSession::Enqueue(const std::shared_ptr<const std::string>& frame) {
  // Frames that arrive before OpenStream or after the end are dropped silently.
  if (!streaming_ || ended_) return;
  // The frame being written still counts, as it leaves the queue only when its write is done. With
  // the default cap of 1048576, 1000000 bytes queued and a 50000 byte frame make 1050000, and the
  // stream ends.
  if (queued_bytes_ + frame->size() > shared_->options.max_stream_queue) return EndStream();
  queued_bytes_ += frame->size();
  queued_.push_back(frame);
  WriteNext();
}

// A client sends nothing on an event stream: whatever arrives, data or the end, ends it.
void HttpSession::WaitForEnd() {
  stream_.async_read_some(
      asio::buffer(discard_),
      [self = shared_from_this()](beast::error_code, size_t) { self->EndStream(); });
}

void HttpSession::WriteNext() {
  // One write at a time, since overlapping writes could interleave their bytes; the completion
  // handler below starts the next one.
  if (writing_ || ended_ || queued_.empty()) return;
  writing_ = true;
  // Only the write gets the deadline: the read waiting for the end is already under way.
  stream_.expires_after(shared_->options.write_timeout);
  asio::async_write(stream_, asio::buffer(*queued_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      if (ec || self->ended_) return self->EndStream();
                      self->queued_bytes_ -= self->queued_.front()->size();
                      self->queued_.pop_front();
                      self->WriteNext();
                    });
}

void HttpSession::EndStream() {
  if (ended_) return;
  // Set before on_end and Close, whose effects can lead back here: closing cancels the waiting
  // read, and its handler calls EndStream again.
  ended_ = true;
  if (auto on_end = std::move(on_end_)) on_end();
  // The frames stay until the session goes: a write under way may still read one.
  Close();
}

void HttpSession::Linger() {
  beast::error_code ignored;
  // Only the sending side is shut, so the client sees the answer end while its remaining bytes can
  // still be received.
  stream_.socket().shutdown(socket_base::shutdown_send, ignored);
  // Set once for the whole drain; Drain does not renew it, so a slow sender cannot stretch it.
  stream_.expires_after(shared_->options.linger_timeout);
  Drain(0);
}

void HttpSession::Drain(size_t drained) {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(kDrainChunk),
                          [self = shared_from_this(), drained](beast::error_code ec, size_t n) {
                            // Checked after each read, so the total may pass the cap by up to one
                            // chunk: with a cap of 20000, a first read of 16384 goes on and a
                            // second one makes 32768 and closes.
                            if (ec || drained + n > self->shared_->options.max_drained) {
                              return self->stream_.close();
                            }
                            self->Drain(drained + n);
                          });
}

// On an open event stream this cancels the waiting read, whose handler then runs on_end through
// EndStream. A repeated call is harmless, as the shutdown error is ignored.
void HttpSession::Close() {
  beast::error_code ignored;
  stream_.socket().shutdown(socket_base::shutdown_send, ignored);
  stream_.close();
}

HttpListener::HttpListener(std::unique_ptr<Listener> listener,
                           std::shared_ptr<HttpSession::Shared> shared)
    : listener_(std::move(listener)), shared_(std::move(shared)) {}

HttpListener::~HttpListener() { Close(); }

Result<std::unique_ptr<HttpListener>> HttpListener::Open(int port, int threads,
                                                         HttpOptions options) {
  auto listener = Listener::Open(port, threads);
  if (!listener) return std::unexpected(listener.error());
  auto shared = std::make_shared<HttpSession::Shared>();
  shared->options = std::move(options);
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(*listener), std::move(shared)));
}

Result<std::unique_ptr<HttpListener>> HttpListener::OpenUnix(const std::string& path, int threads,
                                                             HttpOptions options) {
  auto listener = Listener::OpenUnix(path, threads);
  if (!listener) return std::unexpected(listener.error());
  auto shared = std::make_shared<HttpSession::Shared>();
  shared->options = std::move(options);
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(*listener), std::move(shared)));
}

Status HttpListener::Serve(std::shared_ptr<HttpHandler> handler, std::string_view what) {
  // Has to precede the listener's Serve, whose callback starts sessions that use the handler.
  shared_->handler = std::move(handler);
  return listener_->Serve(
      [shared = shared_](Listener::Socket socket) {
        const int cap = shared->options.max_sessions;
        const int peer_cap = shared->options.max_sessions_per_peer;
        std::optional<uint32_t> peer;
        bool refused = cap > 0 && shared->sessions.load() >= cap;
        if (!refused && peer_cap > 0) {
          auto uid = platform::PeerUserID(socket.native_handle());
          peer = uid ? *uid : kUnknownPeer;
          std::lock_guard lock(shared->peers_mu);
          // A new user starts at 0 and so gets in, as peer_cap is above 0 here. With a cap of 2
          // the count goes to 1, then 2, and a third connection is refused until a session is
          // destroyed.
          int& open = shared->peers[*peer];
          if (open >= peer_cap) {
            refused = true;
            peer.reset();
          } else {
            ++open;
          }
        }
        if (refused) {
          // Closed at once rather than left waiting in the queue.
          beast::error_code ignored;
          socket.close(ignored);
          return;
        }
        // Owned by a shared_ptr before ReadHead, which calls shared_from_this. From here the
        // session's destructor gives back the peer's count.
        std::shared_ptr<HttpSession> session(new HttpSession(std::move(socket), shared, peer));
        session->ReadHead(shared->options.header_timeout);
      },
      what);
}

void HttpListener::Close() {
  // A concurrent second caller blocks until the first has finished, so the listener is closed
  // whenever Close returns.
  std::call_once(closed_, [this] {
    {
      // Comes first, so that no new Deferred can appear while the wait below counts down.
      std::lock_guard lock(shared_->mu);
      shared_->closing = true;
    }
    listener_->Stop();
    {
      // Their answers are posted to the io context, which must outlive them.
      std::unique_lock lock(shared_->mu);
      shared_->deferred_done.wait(lock, [&] { return shared_->deferred == 0; });
    }
    listener_->Close();
  });
}

}  // namespace quillmark::endpoint
