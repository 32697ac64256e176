// The instance side of the endpoint: an HTTP server on 127.0.0.1 that takes hook
// payloads from relays. Built on Boost.Beast, which (unlike Debian's compiled
// cpp-httplib) lets us enforce the header deadline and the 4096-byte header cap.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quillmark::localipc {

// Called once per accepted hook, possibly from several threads at once.
using HookHandler = std::function<Status(const std::string& agent, const std::string& payload)>;

inline constexpr const char* kAlreadyRunning = "Quillmark 已在运行，请从系统托盘打开";

class Server {
 public:
  // Fails with kAlreadyRunning when runtime.json names a live instance; otherwise
  // listens on a free port, writes a fresh runtime.json (0600) and starts serving.
  static Result<std::unique_ptr<Server>> Listen(const std::string& dir, HookHandler handler);

  ~Server();
  // Closes the listener and every open connection; safe to call twice.
  void Close();
  int port() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmark::localipc
