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

// Where hooks go: a Unix socket in the run directory when socket is set (only those who
// may enter that 0700 folder can listen or connect there), else TCP at 127.0.0.1:port,
// for platforms without one and for files an older instance wrote.
struct Endpoint {
  int port = 0;
  std::string secret;  // 64 lowercase hex characters
  std::string socket;  // the socket's path; in the file only its name
};

// Compact, members in this order ("port" only for TCP, "socket" only for a Unix socket),
// no trailing line break.
std::string EncodeEndpoint(const Endpoint& e);

// Reads <dir>/runtime.json, with socket as <dir>/<name>. Read and decode errors come back
// as they are; a secret that is not 64 characters long, a socket name that is not a plain
// file name, or no socket and a port outside 1..65535 is "invalid endpoint". A symbolic
// link in place of the file is not followed.
Result<Endpoint> ReadEndpoint(const std::string& dir);

}  // namespace quillmark::protocol
