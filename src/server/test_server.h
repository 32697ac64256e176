// Test-only: the real quillmark-server executable as a child process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace quillmark::server {

class TestServer {
 public:
  // Starts it on a loopback port (0: a free one) with its data under dir and its output in
  // dir/server.log; the port it listens on, or a failure with that output.
  Result<int> Start(const std::string& dir, std::vector<std::string> args, int port = 0);
  // Ends it at once (SIGKILL), as a crash would.
  void Kill();
  // Asks it to stop and waits; its exit code.
  Result<int> Stop();
  std::string log() const;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string log_;
  int port_ = 0;
  std::optional<platform::Child> child_;
};

}  // namespace quillmark::server
