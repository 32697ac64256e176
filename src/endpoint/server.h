// The instance side of the endpoint: an HTTP server on 127.0.0.1 that takes hook
// payloads from relays. Built on Boost.Beast, which (unlike Debian's compiled
// cpp-httplib) lets us enforce the header deadline and the 4096-byte header cap.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmark::endpoint {

// Called once per accepted hook, possibly from several threads at once. An error is
// answered 400, or 503 when it is later() (the relay then keeps the hook).
using HookHandler = std::function<Status(const std::string& agent, const std::string& payload)>;
// The same, with the identity the hook's relay gave it (the X-Quillmark-Hook header; empty
// from relays that give none).
using IdentifiedHookHandler = std::function<Status(
    const std::string& agent, const std::string& payload, const std::string& hook_id)>;

class Server {
 public:
  // Listens on a free port, writes a fresh runtime.json (a new 0600 file replacing any
  // earlier one) and starts serving. Whether another instance runs is the single-instance
  // guard's question, not this one's.
  static Result<std::unique_ptr<Server>> Listen(const std::string& dir, HookHandler handler);
  static Result<std::unique_ptr<Server>> Listen(const std::string& dir,
                                                IdentifiedHookHandler handler);

  ~Server();
  // Closes the listener and every open connection, and removes runtime.json while it
  // still names this server; safe to call twice.
  void Close();
  int port() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmark::endpoint
