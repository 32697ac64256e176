// A minimal HTTP/1.1 exchange over one loopback connection: enough for the relay
// and the start-up probe, without pulling a client library into the relay.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "protocol/runtime_file.h"

namespace quillmark::relay {

// Sends one request with the endpoint's secret and returns the response status. The body
// is never read and redirects are not followed: whatever status comes first is the
// answer. Nothing is sent unless what answers runs as this user: the peer of a Unix socket,
// the owner of the listener on a TCP port ("endpoint of another user" otherwise). hook_id,
// when given, goes as the X-Quillmark-Hook header.
Result<int> Exchange(const protocol::Endpoint& to, std::string_view method, std::string_view target,
                     std::string_view body, std::chrono::milliseconds limit,
                     std::string_view hook_id = {});
// The same at 127.0.0.1:port.
Result<int> Exchange(int port, std::string_view method, std::string_view target,
                     std::string_view secret, std::string_view body,
                     std::chrono::milliseconds limit, std::string_view hook_id = {});

}  // namespace quillmark::relay
