/*
 * Checks SHA-256 digests against known values, and checks that feeding the input in pieces makes
 * no difference. Each known input goes through both Sha256Digest and Sha256Hex, so the two headers
 * must agree.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/hex.h"

namespace quillmark {
namespace {

std::string Hex(const std::array<unsigned char, 32>& d) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first block's padding.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Sha256Digest(c.input)), c.digest) << c.input.size() << " bytes";
    EXPECT_EQ(Sha256Hex(c.input), c.digest) << "crypto.h, " << c.input.size() << " bytes";
  }
}

// Pieces of every size around the block boundary give the digest of the whole.
TEST(Sha256, IncrementalUpdatesMatchOneShot) {
  std::string data;
  // The multiplier is odd, so the byte pattern repeats only after 256 bytes and neighbouring
  // 64-byte blocks differ; a block hashed twice or out of order would show.
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7 + 3);
  // Padding takes at least 9 bytes, so 55 is the longest input that fits one block and 119 (64 +
  // 55) the longest that fits two.
  for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
    const std::string_view whole(data.data(), len);
    for (size_t piece : {1u, 3u, 63u, 64u, 65u}) {
      Sha256Hasher h;
      for (size_t at = 0; at < len; at += piece) h.Update(whole.substr(at, piece));
      EXPECT_EQ(Hex(h.Finish()), Hex(Sha256Digest(whole))) << len << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace quillmark
