// A listener on 127.0.0.1 (TCP) or on a Unix socket, served by a few io threads: what the
// hook endpoint and the browser shell's server share beneath their HTTP.
#pragma once

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace quillmark::endpoint {

class Listener {
 public:
  // Gets each accepted socket, already on a strand of its own, on an io thread. A
  // handler that throws loses that connection only.
  using Socket = boost::asio::generic::stream_protocol::socket;
  using OnAccept = std::function<void(Socket)>;

  // Bound and listening (port 0: a free one) but accepting nothing until Serve, so that
  // what the port decides can be set up first.
  static Result<std::unique_ptr<Listener>> Open(int port, int threads);
  // The same on a Unix socket at path, which must not exist yet; port() is then 0.
  static Result<std::unique_ptr<Listener>> OpenUnix(const std::string& path, int threads);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts accepting on the io threads. what: named in the error when they cannot start;
  // those that did start run until Stop.
  Status Serve(OnAccept on_accept, std::string_view what);

  int port() const { return port_; }

  // Stops the io threads and waits for them. Pending operations stay, so that work
  // running elsewhere may still post to a connection's strand until Close.
  void Stop();
  // Stops, closes the acceptor and destroys every pending operation, and with them every
  // open connection. Safe to call twice; the destructor calls it.
  void Close();

 private:
  Listener(int port, int threads);
  void Accept();

  int threads_;
  int port_ = 0;
  OnAccept on_accept_;
  std::unique_ptr<boost::asio::io_context> ioc_;
  std::unique_ptr<boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>>
      acceptor_;
  std::unique_ptr<boost::asio::steady_timer> backoff_;
  std::vector<std::thread> workers_;
  std::once_flag stopped_, closed_;
};

}  // namespace quillmark::endpoint
