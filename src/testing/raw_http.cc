/*
 * Exchanges HTTP messages as raw text over sockets, so that tests control and see the text itself.
 * Both client functions connect and then share ExchangeOn, which sends, reads until the peer stops
 * and cuts at the first blank line, all under one deadline. ReadRequest plays the server and stops
 * once the body announced by Content-Length has come.
 */
#include "testing/raw_http.h"

#include <cstdlib>

namespace quillmark::testing {

namespace {

// read_anyway: a Unix socket's peer may answer and close before taking the whole request,
// and the answer can still be read after the send failed.
RawResponse ExchangeOn(Result<platform::Socket> s, const std::string& request,
                       platform::Deadline deadline, bool read_anyway) {
  RawResponse r;
  if (!s) return r;
  if (!platform::SendAll(*s, request, {}, deadline) && !read_anyway) return r;
  std::string all;
  char buf[65536];
  for (;;) {
    auto n = platform::Recv(*s, buf, sizeof buf, deadline);
    // A failed read ends the loop like a normal close, and what came before it is still parsed.
    if (!n || *n == 0) break;
    all.append(buf, *n);
  }
  auto end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return r;
  // In "HTTP/1.1 200 OK" the code starts at offset 9, so 12 bytes are the least that hold it.
  r.status = std::atoi(all.substr(9, 3).c_str());
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  return r;
}

}  // namespace

RawResponse RawExchange(int port, const std::string& request, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  return ExchangeOn(platform::ConnectLoopback(static_cast<uint16_t>(port), deadline), request,
                    deadline, false);
}

RawResponse RawExchangeUnix(const std::string& path, const std::string& request,
                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  return ExchangeOn(platform::ConnectUnix(path, deadline), request, deadline, true);
}

std::string BuildRequest(const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  return req + body;
}

ReceivedRequest ReadRequest(platform::Socket& conn, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string all;
  char buf[65536];
  ReceivedRequest r;
  for (;;) {
    auto end = all.find("\r\n\r\n");
    if (end != std::string::npos) {
      r.head = all.substr(0, end);
      size_t want = 0;
      auto cl = r.head.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", matched with exactly this case; without the header
      // want stays 0 and the body is empty.
      if (cl != std::string::npos) want = std::strtoul(r.head.c_str() + cl + 16, nullptr, 10);
      if (all.size() - end - 4 >= want) {
        r.body = all.substr(end + 4, want);
        return r;
      }
    }
    auto n = platform::Recv(conn, buf, sizeof buf, deadline);
    // When the peer stops in mid-body, r has its head but an empty body.
    if (!n || *n == 0) return r;
    all.append(buf, *n);
  }
}

}  // namespace quillmark::testing
