// Byte-level HTTP for tests that must send what a well-behaved client would not.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "platform/net.h"

namespace quillmark::testing {

struct RawResponse {
  int status = 0;  // 0 when the connection closed without an answer
  std::string head;
  std::string body;
};

// Sends the bytes as they are and reads until the peer closes or the limit passes.
RawResponse RawExchange(int port, const std::string& request,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));
// The same over the Unix socket at path.
RawResponse RawExchangeUnix(const std::string& path, const std::string& request,
                            std::chrono::milliseconds limit = std::chrono::seconds(5));

// A request with Connection: close and Content-Length when a body is given.
std::string BuildRequest(const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers,
                         const std::string& body = "");

// One request as a server reads it: head and a Content-Length body.
struct ReceivedRequest {
  std::string head;
  std::string body;
};
ReceivedRequest ReadRequest(platform::Socket& conn, std::chrono::milliseconds limit);

}  // namespace quillmark::testing
