// The origin stamp of Codex payloads, on the relay's path for every Codex hook: one
// validating pass over the payload, then one writing pass, without a JSON library.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_encode.h"
#include "base/utf8.h"
#include "relay/codex_origin.h"

namespace quillmark::relay {

namespace {

// Nesting deeper than this is refused, so that a hostile payload cannot exhaust the stack.
constexpr int kMaxDepth = 10000;

struct RawMember {
  std::string key;       // unescaped
  std::string_view raw;  // the value's text as it stands in the payload
  bool compact = false;  // raw must be compacted and escaped before it is written
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escape \uXXXX at s[i], or -1.
int32_t U4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t r = 0;
  for (size_t k = i + 2; k < i + 6; ++k) r = r * 16 + HexValue(s[k]);
  return r;
}

// The text of a valid string token without its quotes and escapes. Each byte that does
// not start a valid UTF-8 sequence, and each \uXXXX surrogate that is not half of a
// high-low pair, becomes U+FFFD.
std::string Unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      const char e = s[i + 1];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t r = static_cast<char32_t>(U4(s, i));
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            const int32_t r2 = U4(s, i);
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
              i += 6;
            } else {
              r = kReplacementChar;
            }
          }
          AppendRune(out, r);
          continue;
        }
        default:
          out += e;
          break;  // " \ /
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const auto d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.size == 1) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

// Checks one JSON value against the JSON grammar and notes where it ends. Invalid UTF-8
// inside strings passes here; Unquote replaces it.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t pos() const { return pos_; }
  bool AtEnd() {
    SkipSpace();
    return pos_ == s_.size();
  }
  bool Peek(char c) {
    SkipSpace();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  // Inside a value, white space means the value must be compacted.
  void SkipSpace() {
    const size_t start = pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
    dirty_ |= pos_ != start;
  }

  // Whether the text since the last call needs rewriting: white space between tokens, or
  // characters that are escaped in the output.
  bool TakeDirty() {
    const bool d = dirty_;
    dirty_ = false;
    return d;
  }

  // A string token at pos; *escaped tells whether it needs unquoting.
  bool String(bool* escaped) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    const size_t n = s_.size();
    while (pos_ < n) {
      // Plain bytes sixteen or eight at a time, up to the first byte that needs a look.
#if defined(__SSE2__)
      if (pos_ + 16 <= n) {
        const int special = Special16(s_.data() + pos_);
        if (special == 0) {
          pos_ += 16;
          continue;
        }
        pos_ += static_cast<size_t>(std::countr_zero(static_cast<unsigned>(special)));
      } else
#endif
          if (pos_ + 8 <= n) {
        const uint64_t special = Special(Load8(s_.data() + pos_));
        if (special == 0) {
          pos_ += 8;
          continue;
        }
        const int bit = std::endian::native == std::endian::little ? std::countr_zero(special)
                                                                   : std::countl_zero(special);
        pos_ += static_cast<size_t>(bit) / 8;
      }
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!Escape()) return false;
        *escaped = true;
      } else if (c >= 0x80) {
        *escaped = true;  // may hold invalid UTF-8
        // Runs of non-ASCII text (Chinese, say) stay in this loop.
        for (; pos_ < n && static_cast<unsigned char>(s_[pos_]) >= 0x80; ++pos_) {
          if (static_cast<unsigned char>(s_[pos_]) == 0xE2 && pos_ + 2 < n &&
              static_cast<unsigned char>(s_[pos_ + 1]) == 0x80 &&
              (static_cast<unsigned char>(s_[pos_ + 2]) & ~1u) == 0xA8) {
            dirty_ = true;  // U+2028 or U+2029
          }
        }
      } else if (c < 0x20) {
        return false;
      } else {
        dirty_ |= c == '<' || c == '>' || c == '&';
        ++pos_;
      }
    }
    return false;
  }

  bool Value(int depth) {
    SkipSpace();
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{': {
        if (depth + 1 > kMaxDepth) return false;
        ++pos_;
        if (Take('}')) return true;
        for (;;) {
          SkipSpace();
          bool escaped = false;
          if (!String(&escaped) || !Take(':') || !Value(depth + 1)) return false;
          if (Take('}')) return true;
          if (!Take(',')) return false;
        }
      }
      case '[': {
        if (depth + 1 > kMaxDepth) return false;
        ++pos_;
        if (Take(']')) return true;
        for (;;) {
          if (!Value(depth + 1)) return false;
          if (Take(']')) return true;
          if (!Take(',')) return false;
        }
      }
      case '"': {
        bool escaped = false;
        return String(&escaped);
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

 private:
  static uint64_t Load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  // Non-zero when a byte of the word ends the string, starts an escape, is a control
  // character, is not ASCII or is one of < > &. The marker bit of the first such byte is
  // exact; later ones may be false alarms, which are never looked at.
  static uint64_t Special(uint64_t v) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    auto byte = [&](unsigned char b) { return zero(v ^ (kOnes * b)); };
    return ((v - kOnes * 0x20) & ~v & kHighs) | (v & kHighs) | byte('"') | byte('\\') | byte('<') |
           byte('>') | byte('&');
  }

#if defined(__SSE2__)
  // The same test for sixteen bytes, one bit per byte in order.
  static int Special16(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto eq = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    // Signed: control characters and every byte from 0x80 on.
    const __m128i low_or_high = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_or_si128(eq('"'), eq('\\')), low_or_high),
                                   _mm_or_si128(_mm_or_si128(eq('<'), eq('>')), eq('&')));
    return _mm_movemask_epi8(m);
  }
#endif

  // The escape at pos.
  bool Escape() {
    const size_t n = s_.size();
    if (pos_ + 1 >= n) return false;
    switch (s_[pos_ + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        pos_ += 2;
        return true;
      case 'u':
        if (pos_ + 6 > n) return false;
        for (size_t k = pos_ + 2; k < pos_ + 6; ++k) {
          if (HexValue(s_[k]) < 0) return false;
        }
        pos_ += 6;
        return true;
      default:
        return false;
    }
  }

  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool Number() {
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool dirty_ = false;
};

// The members of a top-level JSON object; false for anything else, valid or not.
bool ParseObject(std::string_view text, std::vector<RawMember>& members) {
  Scanner sc(text);
  if (!sc.Take('{')) return false;
  if (!sc.Take('}')) {
    for (;;) {
      sc.SkipSpace();
      const size_t key_start = sc.pos();
      bool escaped = false;
      if (!sc.String(&escaped)) return false;
      const std::string_view key = text.substr(key_start + 1, sc.pos() - key_start - 2);
      if (!sc.Take(':')) return false;
      sc.SkipSpace();
      const size_t value_start = sc.pos();
      sc.TakeDirty();
      if (!sc.Value(1)) return false;
      const bool dirty = sc.TakeDirty();
      members.push_back({escaped ? Unquote(key) : std::string(key),
                         text.substr(value_start, sc.pos() - value_start), dirty});
      if (sc.Take('}')) break;
      if (!sc.Take(',')) return false;
    }
  }
  return sc.AtEnd();
}

// A valid value without insignificant white space. Inside strings <, >, &, U+2028 and
// U+2029 are written as \u003c, \u003e, \u0026, \u2028 and \u2029, the escapes every
// other JSON text the instance receives carries.
void AppendCompact(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t n = raw.size();
  size_t start = 0;
  bool in_string = false;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '<' || c == '>' || c == '&') {
        out.append(raw.substr(start, i - start));
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        start = i + 1;
      } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(raw[i + 2]) & ~1u) == 0xA8) {
        out.append(raw.substr(start, i - start));
        out += (raw[i + 2] & 1) ? "\\u2029" : "\\u2028";
        i += 2;
        start = i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      out.append(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  out.append(raw.substr(start));
}

std::string Encode(const std::vector<RawMember>& sorted, size_t size_hint) {
  std::string out;
  out.reserve(size_hint);
  out += '{';
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1].key == sorted[i].key) continue;  // last wins
    if (out.size() > 1) out += ',';
    AppendJSONString(out, sorted[i].key);
    out += ':';
    if (sorted[i].compact) {
      AppendCompact(out, sorted[i].raw);
    } else {
      out.append(sorted[i].raw);
    }
  }
  out += '}';
  return out;
}

}  // namespace

Result<std::string> StampOrigin(std::string payload,
                                const std::function<Origin()>& origin_of_hook) {
  std::vector<RawMember> members;
  if (!ParseObject(payload, members)) return payload;
  std::erase_if(members, [](const RawMember& m) { return m.key == kOriginMember; });

  std::string stamp;
  if (const Origin origin = origin_of_hook(); !origin.edition.empty()) {
    AppendOrigin(stamp, origin);
    members.push_back({std::string(kOriginMember), stamp});
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const RawMember& a, const RawMember& b) { return a.key < b.key; });

  std::string out = Encode(members, payload.size() + stamp.size() + 32);
  if (out.size() <= kMaxStampedPayload) return out;
  if (!stamp.empty()) {
    std::erase_if(members, [](const RawMember& m) { return m.key == kOriginMember; });
    out = Encode(members, payload.size());
    if (out.size() <= kMaxStampedPayload) return out;
  }
  return Fail("payload too large");
}

}  // namespace quillmark::relay
