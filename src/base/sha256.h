// SHA-256 (FIPS 180-4) in plain C++: the relay links it without OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillmark {

class Sha256Hasher {
 public:
  Sha256Hasher();
  void Update(std::string_view data);
  std::array<unsigned char, 32> Finish();

 private:
  void Block(const unsigned char* p);

  uint32_t h_[8];
  unsigned char buf_[64];
  size_t used_ = 0;
  uint64_t total_ = 0;
};

std::array<unsigned char, 32> Sha256Digest(std::string_view data);

}  // namespace quillmark
