#include "server/http_server.h"

#include <httplib.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "server/reply.h"

namespace quillmark::server {
namespace {

// Events are the largest bodies: four texts the client cut to 1,500 characters each.
constexpr size_t kMaxBody = 256 * 1024;

// The client's address: the connection's, or behind a proxy the last one the proxy added
// (earlier ones in the header are whatever the client claimed).
std::string ClientAddress(const httplib::Request& req, bool behind_proxy) {
  if (behind_proxy) {
    const std::string forwarded = req.get_header_value("X-Forwarded-For");
    if (!forwarded.empty()) {
      std::string_view last = forwarded;
      if (const auto comma = last.rfind(','); comma != std::string_view::npos) {
        last.remove_prefix(comma + 1);
      }
      while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
      while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
      if (!last.empty()) return std::string(last);
    }
  }
  return req.remote_addr;
}

}  // namespace

struct HttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
};

Result<std::unique_ptr<HttpServer>> HttpServer::Start(Service& service, Options options) {
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->impl_ = std::make_unique<Impl>();
  auto& server = s->impl_->server;
  if (!options.tls_cert.empty()) {
    server = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    return Fail("cannot load the TLS certificate " + options.tls_cert + " and key " +
                options.tls_key);
  }
  // Without it, every request on a kept-alive connection waits for the delayed ACK.
  server->set_tcp_nodelay(true);
  server->set_keep_alive_max_count(1000);
  // Also how long a stop waits for an idle kept-alive connection.
  server->set_keep_alive_timeout(5);
  server->set_read_timeout(std::chrono::seconds(15));
  server->set_write_timeout(std::chrono::seconds(15));
  server->set_payload_max_length(kMaxBody);
  const int threads = options.threads;
  server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };

  Metrics* metrics = options.metrics;
  auto queue_depth = options.queue_depth;
  const bool behind_proxy = options.behind_proxy;
  // One handler for every path: the Service routes. (A pre-routing handler would run
  // before the body is read.)
  auto handle = [&service, metrics, queue_depth, behind_proxy](const httplib::Request& req,
                                                               httplib::Response& res) {
    const auto started = std::chrono::steady_clock::now();
    if (req.path == "/healthz" && (req.method == "GET" || req.method == "HEAD")) {
      res.set_content("{\"status\":\"ok\"}", "application/json");
    } else if (req.path == "/metrics" && metrics && req.method == "GET") {
      res.set_content(metrics->Render(queue_depth ? queue_depth() : std::map<std::string, int64_t>{}),
                      "text/plain; version=0.0.4");
    } else {
      const Reply reply = service.Handle(req.method, req.path, req.get_header_value("Authorization"),
                                         req.body, ClientAddress(req, behind_proxy));
      res.status = reply.status;
      res.set_content(reply.body, "application/json; charset=utf-8");
    }
    res.set_header("Cache-Control", "no-store");
    if (metrics) {
      metrics->RequestServed(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
  };
  server->Get(".*", handle);
  server->Post(".*", handle);
  server->Patch(".*", handle);
  server->Put(".*", handle);
  server->Delete(".*", handle);
  server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Errors the framing found before a handler ran, such as a body over the limit.
    if (res.body.empty()) {
      const char* message = res.status == 413 ? "请求内容过大" : kMsgBadRequest;
      res.set_content(ErrorReply(res.status, res.status == 413 ? "too_large" : "bad_request",
                                 message).body,
                      "application/json; charset=utf-8");
    }
  });
  server->set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                   std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    const Reply r = Internal(Error("request handler: " + what));
    res.status = r.status;
    res.set_content(r.body, "application/json; charset=utf-8");
  });

  if (options.port == 0) {
    s->port_ = server->bind_to_any_port(options.host);
    if (s->port_ < 0) return Fail("cannot listen on " + options.host);
  } else {
    if (!server->bind_to_port(options.host, options.port)) {
      return Fail("cannot listen on " + options.host + ":" + std::to_string(options.port));
    }
    s->port_ = options.port;
  }
  s->impl_->thread = std::thread([srv = server.get()] { srv->listen_after_bind(); });
  return s;
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  if (!impl_) return;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace quillmark::server
