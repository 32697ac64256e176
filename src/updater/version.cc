/*
 * Splits version texts into four numbers and a label, and orders two such texts. CompareVersions
 * parses both sides itself, so callers pass raw text.
 */
#include "updater/version.h"

#include <re2/re2.h>

#include <charconv>
#include <utility>

namespace quillmark::updater {

namespace {

// compare() may return any negative or positive int; this narrows it to -1 or 1.
int Sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

}  // namespace

Result<Version> ParseVersion(std::string_view text) {
  static const RE2 kFull("^" + std::string(kVersionPattern) + "$");
  if (text.starts_with('v')) text.remove_prefix(1);
  std::string parts[5];
  if (!RE2::FullMatch(text, kFull, &parts[0], &parts[1], &parts[2], &parts[3], &parts[4])) {
    return Fail("invalid version");
  }
  Version v;
  for (size_t i = 0; i < 4; ++i) {
    // An absent fourth number leaves its group empty and keeps the 0 from Version.
    if (parts[i].empty()) continue;
    const auto [end, ec] =
        std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v.numbers[i]);
    // Digits beyond 64 bits are no version any release carries.
    if (ec != std::errc() || end != parts[i].data() + parts[i].size()) {
      return Fail("invalid version");
    }
  }
  v.label = std::move(parts[4]);
  return v;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  auto vb = ParseVersion(b);
  if (!va || !vb) return Sign(a.compare(b));
  for (size_t i = 0; i < 4; ++i) {
    if (va->numbers[i] != vb->numbers[i]) return va->numbers[i] < vb->numbers[i] ? -1 : 1;
  }
  if (va->label == vb->label) return 0;
  // The labels differ here, so at most one is empty: "1.2.3" against "1.2.3-rc.1" gives 1.
  if (va->label.empty()) return 1;
  if (vb->label.empty()) return -1;
  return Sign(va->label.compare(vb->label));
}

}  // namespace quillmark::updater
