/*
 * Hashes through the shared SHA-256 code, with a hex form built on HexEncode, and draws random
 * bytes from OpenSSL; a failed draw becomes an error, so no unfilled buffer is returned.
 */
#include "base/crypto.h"

#include <openssl/rand.h>

#include "base/hex.h"
#include "base/sha256.h"

namespace quillmark {

std::array<unsigned char, 32> Sha256(std::string_view data) { return Sha256Digest(data); }

std::string Sha256Hex(std::string_view data) {
  auto d = Sha256(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("random source failed");
  }
  return out;
}

}  // namespace quillmark
