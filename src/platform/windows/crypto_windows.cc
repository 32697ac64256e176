// base/crypto.h on Windows: random bytes from BCrypt (the system's CNG) instead of
// OpenSSL, which has no mingw build here. SHA-256 is base's own routine on every system.
#include <windows.h>

#include <bcrypt.h>

#include "base/crypto.h"

namespace quillmark {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                               BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return Fail("random source failed");
  }
  return out;
}

}  // namespace quillmark
