// SHA-256 (base/sha256.h, shared with the relay) and cryptographic random bytes (OpenSSL's
// libcrypto; BCrypt on Windows).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmark {

std::array<unsigned char, 32> Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

Result<std::string> RandomBytes(size_t n);

}  // namespace quillmark
