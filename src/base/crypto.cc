/*
 * Fills a string with n bytes from OpenSSL's random generator, or returns an error without any
 * bytes.
 */
#include "base/crypto.h"

#include <openssl/rand.h>


namespace quillmark {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("random source failed");
  }
  return out;
}

}  // namespace quillmark
