/*
 * Accepts connections on a loopback TCP port or a Unix socket and hands them to a callback on a
 * few io threads. Open and OpenUnix give an acceptor that already listens; Serve stores the
 * callback, queues the first accept and starts the threads, and from then on a finished accept
 * queues the next. Stop joins the threads but keeps pending operations, and Close, which runs Stop
 * first, destroys them with the context.
 */
#include "endpoint/listener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <string>

#include "base/thread_edge.h"
#include "platform/net.h"

namespace quillmark::endpoint {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using generic = asio::generic::stream_protocol;
using namespace std::chrono_literals;

namespace {

// How long accepting pauses when the process is out of descriptors or memory: retrying
// at once would only spin until some connection closes.
constexpr auto kAcceptBackoff = 100ms;

bool OutOfResources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

Listener::Listener(int port, int threads)
    : threads_(threads),
      port_(port),
      ioc_(std::make_unique<asio::io_context>(threads)),
      acceptor_(std::make_unique<asio::basic_socket_acceptor<generic>>(*ioc_)),
      backoff_(std::make_unique<asio::steady_timer>(*ioc_)) {}

Listener::~Listener() { Close(); }

Result<std::unique_ptr<Listener>> Listener::Open(int port, int threads) {
  // Checked before the cast below, which would wrap: 65536 would become 0 and bind a free port.
  if (port < 0 || port > 65535) return Fail("invalid port " + std::to_string(port));
  std::unique_ptr<Listener> l(new Listener(port, threads));
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  l->acceptor_->open(generic(ep.protocol()), ec);
  if (!ec) l->acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) l->acceptor_->bind(generic::endpoint(ep), ec);
  if (!ec) l->acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  // Read back because port 0 lets the kernel choose. The generic endpoint holds a raw socket
  // address, IPv4 as opened above, with its port in network byte order.
  const auto local = l->acceptor_->local_endpoint();
  l->port_ = ntohs(reinterpret_cast<const sockaddr_in*>(local.data())->sin_port);
  return l;
}

Result<std::unique_ptr<Listener>> Listener::OpenUnix(const std::string& path, int threads) {
  // The platform's listener reaches paths too long for a socket address.
  auto fd = platform::ListenUnix(path);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<Listener> l(new Listener(0, threads));
  boost::system::error_code ec;
  // Released only after assign succeeds: the acceptor then closes the descriptor, and a second
  // owner would close it again.
  l->acceptor_->assign(generic(AF_UNIX, 0), fd->fd(), ec);
  if (ec) return Fail("listen unix " + path + ": " + ec.message());
  (void)fd->Release();
  return l;
}

Status Listener::Serve(OnAccept on_accept, std::string_view what) {
  on_accept_ = std::move(on_accept);
  // The accept is queued before a thread starts, since run returns at once when the context has no
  // work. Starting a thread can throw, hence the catch around the whole.
  auto started = CallCatching([&] {
    Accept();
    for (int i = 0; i < threads_; ++i) {
      workers_.emplace_back([ioc = ioc_.get()] {
        // A handler that throws loses its own connection; the thread serves on.
        while (!CallCatching([ioc] { ioc->run(); }) && !ioc->stopped()) {
        }
      });
    }
  });
  if (!started) return Fail("cannot start " + std::string(what) + ": " + started.error().message());
  return Ok();
}

void Listener::Accept() {
  acceptor_->async_accept(asio::make_strand(*ioc_),
                          [this](boost::system::error_code ec, generic::socket socket) {
                            if (ec == asio::error::operation_aborted || !acceptor_->is_open())
                              return;
                            if (OutOfResources(ec)) {
                              backoff_->expires_after(kAcceptBackoff);
                              backoff_->async_wait([this](boost::system::error_code wait_ec) {
                                if (!wait_ec) Accept();
                              });
                              return;
                            }
                            // Other errors skip the callback but still fall through to the next
                            // accept.
                            if (!ec) {
                              socket.set_option(tcp::no_delay(true), ec);
                              ec.clear();  // a Unix socket refuses it, harmlessly
                              // Caught here so that the next accept is still queued.
                              (void)CallCatching([&] { on_accept_(std::move(socket)); });
                            }
                            Accept();
                          });
}

void Listener::Stop() {
  // Joins the io threads, so it must not run on one of them.
  std::call_once(stopped_, [this] {
    ioc_->stop();
    for (auto& t : workers_) t.join();
  });
}

void Listener::Close() {
  // A flag apart from Stop's, as Stop runs inside this call and call_once on the same flag would
  // deadlock. The acceptor and the timer refer to the context, so they go before it.
  std::call_once(closed_, [this] {
    Stop();
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    acceptor_.reset();
    backoff_.reset();
    // Destroying the context destroys every pending operation and with it every open
    // connection.
    ioc_.reset();
  });
}

}  // namespace quillmark::endpoint
