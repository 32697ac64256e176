// The runtime directory and runtime.json, which tells relays where the running
// instance listens and which secret it expects.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quillmark::localipc {

struct Endpoint {
  int port = 0;
  std::string secret;  // 64 lowercase hex characters
};

inline constexpr const char* kRuntimeFile = "runtime.json";

// <home>/.quillmark/run, private to the user: created 0700 when missing, set back to
// 0700 when wider; refused when it is a symbolic link or another user's folder.
Result<std::string> Directory();

// Compact, members in this order, no trailing line break.
std::string EncodeEndpoint(const Endpoint& e);

// Read and decode errors come back as they are; a port outside 1..65535 or a
// secret that is not 64 characters long is "invalid endpoint". A symbolic link in place
// of the file is not followed.
Result<Endpoint> ReadEndpoint(const std::string& dir);

}  // namespace quillmark::localipc
