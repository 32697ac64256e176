/*
 * Writes and reads the small JSON record of where hooks are sent. EncodeEndpoint stores only the
 * socket's base name, and ReadEndpoint joins it to the directory it read from, so the path is
 * rebuilt on reading. A socket takes precedence over a port, whose range counts only without one.
 */
#include "protocol/runtime_file.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/fs.h"

namespace quillmark::protocol {

std::string EncodeEndpoint(const Endpoint& e) {
  // The secret is hex and the socket's name our own plain word, so neither needs escaping.
  if (e.socket.empty()) {
    return "{\"port\":" + std::to_string(e.port) + ",\"secret\":\"" + e.secret + "\"}";
  }
  return "{\"secret\":\"" + e.secret + "\",\"socket\":\"" + platform::BaseName(e.socket) + "\"}";
}

namespace {

// Only key is folded to lower case, so want must be given in lower case: "Port" matches "port",
// but a want of "PORT" would match nothing.
bool KeyIs(const std::string& key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// Only a name inside the run directory: the file cannot send a relay anywhere else.
bool PlainName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

}  // namespace

Result<Endpoint> ReadEndpoint(const std::string& dir) {
  auto text = platform::ReadFileNoFollow(platform::JoinPath(dir, kRuntimeFile), 1 << 20);
  if (!text) return std::unexpected(text.error());
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("invalid runtime.json");
  if (!doc.is_object()) return Fail("runtime.json is not an object");
  Endpoint e;
  // Member names match without regard to case; unknown members are ignored.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const auto& v = it.value();
    if (KeyIs(it.key(), "port")) {
      if (v.is_null()) continue;
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // Out of range is noted as -1 rather than refused here, because a socket may still make
        // the port irrelevant: 70000 becomes -1 and fails only in the check at the end.
        e.port = u > 65535 ? -1 : static_cast<int>(u);
      } else if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        e.port = (i < 1 || i > 65535) ? -1 : static_cast<int>(i);
      } else {
        return Fail("invalid port in runtime.json");
      }
    } else if (KeyIs(it.key(), "secret")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return Fail("invalid secret in runtime.json");
      e.secret = v.get<std::string>();
    } else if (KeyIs(it.key(), "socket")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return Fail("invalid socket in runtime.json");
      e.socket = v.get<std::string>();
      // An empty name is refused here too, whereas null counts as no socket.
      if (!PlainName(e.socket)) return Fail("invalid endpoint");
    }
  }
  // A missing or null secret is still empty at this point and fails here.
  if (e.secret.size() != 64) return Fail("invalid endpoint");
  if (!e.socket.empty()) {
    e.socket = platform::JoinPath(dir, e.socket);
    // Clears the out-of-range mark, so the caller sees 0, the default.
    if (e.port < 0) e.port = 0;
    return e;
  }
  if (e.port < 1 || e.port > 65535) return Fail("invalid endpoint");
  return e;
}

}  // namespace quillmark::protocol
