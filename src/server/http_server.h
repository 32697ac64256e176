// The service on the network: Boost.Beast on Asio frames HTTP and HTTPS (asio::ssl)
// requests for the Service on a few I/O threads, so that thousands of idle or slow
// connections cost memory, not threads; the Service's handlers run on a pool of their own.
// It adds /healthz, optionally /metrics, the client's address for rate limits, and the
// request limits below.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/metrics.h"
#include "server/net.h"
#include "server/service.h"

namespace quillmark::server {

class HttpServer {
 public:
  struct Limits {
    // A request's head and body must have arrived this long after it began; a TLS
    // handshake too.
    std::chrono::milliseconds request_timeout{10'000};
    // How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds idle_timeout{5'000};
    std::chrono::milliseconds write_timeout{10'000};
    size_t max_header_bytes = 16 * 1024;
    size_t max_header_fields = 64;
    // Events are the largest bodies: four texts the client cut to 1,500 characters each.
    size_t max_body = 256 * 1024;
    // Open connections in all and per client (one IPv4 address, one IPv6 /64); a trusted
    // proxy's connections are not counted per client.
    int max_connections = 8192;
    int max_connections_per_client = 64;
  };

  struct Options {
    std::string host;
    int port = 0;  // 0: a free one
    std::string tls_cert, tls_key;
    // Peers whose X-Forwarded-For names the client; anyone else's is ignored.
    std::vector<Cidr> trusted_proxies;
    int threads = 8;     // for the Service's handlers
    int io_threads = 2;  // for the connections
    Limits limits;
    Metrics* metrics = nullptr;  // counts requests when set
    // Serves /metrics on this listener when set; with a token only to "Bearer <token>".
    bool serve_metrics = false;
    std::string metrics_token;
    bool metrics_only = false;  // a listener for /metrics and /healthz alone
    std::function<std::map<std::string, int64_t>()> queue_depth;  // for /metrics
    // For /healthz: whether the database takes a write now; false answers 503.
    std::function<bool()> database_writes;
  };

  // Bound and serving on threads of its own when this returns.
  static Result<std::unique_ptr<HttpServer>> Start(Service& service, Options options);
  ~HttpServer();  // stops

  int port() const { return port_; }
  // Stops accepting, lets handlers that run finish, and closes every connection.
  void Stop();

  struct Impl;

 private:
  HttpServer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace quillmark::server
