// runtime.json in the run directory, which tells relays where the running instance's
// hook endpoint listens and which secret it expects, and what a relay may send there.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace quillmark::protocol {

inline constexpr const char* kRuntimeFile = "runtime.json";

// The most bytes of one hook payload the relay forwards and the endpoint takes.
inline constexpr size_t kMaxPayload = 262144;

struct Endpoint {
  int port = 0;
  std::string secret;  // 64 lowercase hex characters
};

// Compact, members in this order, no trailing line break.
std::string EncodeEndpoint(const Endpoint& e);

// Reads <dir>/runtime.json. Read and decode errors come back as they are; a port outside
// 1..65535 or a secret that is not 64 characters long is "invalid endpoint". A symbolic
// link in place of the file is not followed.
Result<Endpoint> ReadEndpoint(const std::string& dir);

}  // namespace quillmark::protocol
