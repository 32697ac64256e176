// The instance side of the endpoint: an HTTP server on a Unix socket in the run directory
// (or on 127.0.0.1 where a platform has none) that takes hook payloads from relays. Built on
// Boost.Beast, which (unlike Debian's compiled cpp-httplib) lets us enforce the header deadline and
// the 4096-byte header cap.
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

// How relays reach the server. A Unix socket in the 0700 run directory cannot be taken by
// another user after a crash, as a TCP port can.
enum class Transport { kUnixSocket, kTcp };
#ifdef _WIN32
inline constexpr Transport kHookTransport = Transport::kTcp;
#else
inline constexpr Transport kHookTransport = Transport::kUnixSocket;
#endif

// The socket's name in the run directory.
inline constexpr const char* kHookSocket = "hook.sock";

class Server {
 public:
  // Listens at <dir>/hook.sock (replacing one an ended instance left) or on a free port,
  // writes a fresh runtime.json (a new 0600 file replacing any earlier one) and starts
  // serving. Whether another instance runs is the single-instance guard's question, not
  // this one's.
  static Result<std::unique_ptr<Server>> Listen(const std::string& dir, HookHandler handler,
                                                Transport transport = kHookTransport);
  static Result<std::unique_ptr<Server>> Listen(const std::string& dir,
                                                IdentifiedHookHandler handler,
                                                Transport transport = kHookTransport);

  ~Server();
  // Closes the listener and every open connection, and removes runtime.json and the
  // socket while the file still names this server; safe to call twice.
  void Close();
  int port() const;                        // 0 on a Unix socket
  const std::string& socket_path() const;  // empty on TCP

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmark::endpoint
