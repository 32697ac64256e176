// Arbitrary bytes as a captured text: hiding secrets never breaks valid UTF-8, and what it
// leaves holds no secret (a marker is none, and no replacement makes a new one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "capture/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmark::capture;
  if (size == 0) return 0;
  const auto language = (data[0] & 1) != 0 ? MarkerLanguage::kEnglish : MarkerLanguage::kChinese;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool valid = quillmark::IsValidUTF8(text);
  const std::string before = text;
  const int hidden = HideSecrets(text, language);
  if (hidden == 0 && text != before) std::abort();
  if (valid && !quillmark::IsValidUTF8(text)) std::abort();
  if (HideSecrets(text, language) != 0) std::abort();
  return 0;
}
