// The service on the network: cpp-httplib (Debian's build, with OpenSSL) frames HTTP and
// HTTPS requests for the Service. It adds /healthz, optionally /metrics, the client's
// address for rate limits, and the request size limit.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/config.h"
#include "server/metrics.h"
#include "server/service.h"

namespace quillmark::server {

class HttpServer {
 public:
  struct Options {
    std::string host;
    int port = 0;  // 0: a free one
    std::string tls_cert, tls_key;
    bool behind_proxy = false;
    int threads = 8;
    Metrics* metrics = nullptr;                                  // /metrics when set
    std::function<std::map<std::string, int64_t>()> queue_depth;  // for /metrics
  };

  // Bound and serving on a thread of its own when this returns.
  static Result<std::unique_ptr<HttpServer>> Start(Service& service, Options options);
  ~HttpServer();  // stops

  int port() const { return port_; }
  void Stop();

 private:
  HttpServer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace quillmark::server
