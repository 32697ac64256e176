/*
 * Derives a short, repeatable id for a Codex installation by hashing its edition, cleaned paths
 * and the executable's size and time.
 */
#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "relay/codex_origin.h"

namespace quillmark::relay {

std::string RuntimeID(std::string_view edition, std::string_view cli, std::string_view home,
                      bool ignore_case) {
  std::string text(edition);
  // The zero byte keeps "ab" + "c" apart from "a" + "bc".
  text += '\0';
  text += CleanPath(cli);
  text += '\0';
  text += CleanPath(home);
  // Size and time make a replaced or updated executable a new runtime.
  if (auto info = platform::StatPath(std::string(cli)); info && info->exists) {
    text += '\0';
    text += std::to_string(info->size);
    text += ':';
    text += std::to_string(info->mtime_ns);
  }
  const auto digest = Sha256Digest(ignore_case ? ToLowerText(text) : text);
  // Twelve of the 32 digest bytes are kept, giving 24 hex digits.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 12));
}

}  // namespace quillmark::relay
