// base/crypto.h on Windows: random bytes from BCrypt (the system's CNG) instead of
// OpenSSL, which has no mingw build here. SHA-256 is base's own routine on every system.
#include <windows.h>

#include <bcrypt.h>

#include "base/crypto.h"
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
  if (n > 0 && BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                               BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return Fail("random source failed");
  }
  return out;
}

}  // namespace quillmark
