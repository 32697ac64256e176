/*
 * Makes one request on a fresh connection and reduces the answer to its status number. Exchange
 * fixes a single deadline on entry and passes it to the connect, the send and each receive, so a
 * slow step leaves less time for the next. Connect returns a socket only after the owner check
 * passed, and the request text carrying the secret is built after that. A failure at any step
 * comes back as an error, while a refusal by the peer is an ordinary status for the caller to
 * judge.
 */
#include "relay/http_request.h"

#include <string>

#include "platform/net.h"

namespace quillmark::relay {

namespace {

// Connected, and checked to be this user's before the secret goes out. A TCP port is
// checked before connecting, so that a stranger's listener never sees the connection,
// and again after, when the listener holds it and cannot change hands before the request.
Status OwnedByMe(Result<uint32_t> owner) {
  // A failed lookup refuses the endpoint just as a foreign owner does.
  if (!owner) return std::unexpected(owner.error());
  if (*owner != platform::EffectiveUserID()) return Fail("endpoint of another user");
  return Ok();
}

Result<platform::Socket> Connect(const protocol::Endpoint& to, platform::Deadline deadline) {
  if (!to.socket.empty()) {
    // The peer's user can only be asked of a connected socket, so here the single check follows
    // the connect.
    auto sock = platform::ConnectUnix(to.socket, deadline);
    if (!sock) return std::unexpected(sock.error());
    if (auto s = OwnedByMe(platform::PeerUserID(sock->fd())); !s) return std::unexpected(s.error());
    return sock;
  }
  const auto port = static_cast<uint16_t>(to.port);
  if (auto s = OwnedByMe(platform::LoopbackListenerUserID(port)); !s) {
    return std::unexpected(s.error());
  }
  auto sock = platform::ConnectLoopback(port, deadline);
  if (!sock) return std::unexpected(sock.error());
  if (auto s = OwnedByMe(platform::LoopbackListenerUserID(port)); !s) {
    return std::unexpected(s.error());
  }
  return sock;
}

}  // namespace

Result<int> Exchange(int port, std::string_view method, std::string_view target,
                     std::string_view secret, std::string_view body,
                     std::chrono::milliseconds limit, std::string_view hook_id) {
  // The empty socket path is what selects TCP, both in Connect and in the Host header.
  return Exchange(protocol::Endpoint{port, std::string(secret), {}}, method, target, body, limit,
                  hook_id);
}

Result<int> Exchange(const protocol::Endpoint& to, std::string_view method, std::string_view target,
                     std::string_view body, std::chrono::milliseconds limit,
                     std::string_view hook_id) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto sock = Connect(to, deadline);
  if (!sock) return std::unexpected(sock.error());

  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(target);
  if (to.socket.empty()) {
    head.append(" HTTP/1.1\r\nHost: 127.0.0.1:").append(std::to_string(to.port));
  } else {
    head.append(" HTTP/1.1\r\nHost: localhost");
  }
  head.append("\r\nAuthorization: Bearer ").append(to.secret);
  if (!hook_id.empty()) head.append("\r\nX-Quillmark-Hook: ").append(hook_id);
  if (method == "POST") {
    head.append("\r\nContent-Type: application/json\r\nContent-Length: ");
    head.append(std::to_string(body.size()));
  }
  head.append("\r\nConnection: close\r\n\r\n");
  if (auto s = platform::SendAll(*sock, head, body, deadline); !s) return std::unexpected(s.error());

  // Only the status line matters: "HTTP/1.1 204 No Content".
  char buf[512];
  // One receive may bring only part of the status line, so bytes add up in buf. Twelve are enough:
  // "HTTP/1.1 204" is 8 for the version, a space and 3 digits. A newline before that also stops
  // the loop, and the length check below then rejects the line.
  size_t have = 0;
  for (;;) {
    auto n = platform::Recv(*sock, buf + have, sizeof buf - have, deadline);
    if (!n) return std::unexpected(n.error());
    // The peer closed before a whole status arrived.
    if (*n == 0) return Fail("malformed HTTP response");
    have += *n;
    std::string_view line(buf, have);
    if (line.size() >= 12 || line.find('\n') != std::string_view::npos) break;
    if (have == sizeof buf) break;
  }
  std::string_view line(buf, have);
  // Bytes 5 to 7, the version number, are not compared, so "HTTP/1.0 204" passes too.
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line[8] != ' ') {
    return Fail("malformed HTTP response");
  }
  int status = 0;
  // For "204" status goes 2, 20, 204. The digits are not checked for range.
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return Fail("malformed HTTP response");
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

}  // namespace quillmark::relay
