/*
 * Edits JSON objects while keeping the order of their members and the exact text of each value.
 * Scanner checks the grammar and moves through the text; DecodeOrderedObject uses its positions to
 * cut out each member's raw text, and MarshalJSON joins the pieces again. Nested objects stay raw
 * until ChildObject decodes them, and changes return to the parent through SetChildObject. The
 * compacting and indenting functions work on characters without checking them, so their input must
 * already be valid.
 */
#include "base/ordered_json.h"

#include <cstdio>

#include "base/json_encode.h"
#include "base/utf8.h"

namespace quillmark {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A character for an error text: printable ASCII in quotes, any other byte in hex.
std::string Quote(char c) {
  const auto b = static_cast<unsigned char>(c);
  // The unsigned value sends bytes from 0x80 up to the hex form, so an error text never contains
  // half of a UTF-8 character: 0xE4 reads as "byte 0xE4".
  if (b < 0x20 || b >= 0x7F) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    return std::string("byte 0x") + kHex[b >> 4] + kHex[b & 15];
  }
  return std::string("'") + c + "'";
}

constexpr const char* kEndedEarly = "JSON text ends too early";
constexpr const char* kEmptyJSON = "empty JSON text";

// A validating scanner over the whole text. An error names the offending character, its
// byte offset and what the grammar allowed there.
class Scanner {
 public:
  // Keeps a view, not a copy, so the text must outlive the scanner.
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  bool AtEnd() {
    // Skipping first means that after a false result Peek stands on the next token.
    SkipSpace();
    return pos_ >= s_.size();
  }
  size_t pos() const { return pos_; }
  // No bounds check: call AtEnd first and go on only when it returns false.
  char Peek() const { return s_[pos_]; }
  void Advance() { ++pos_; }

  Status Error(std::string_view context) {
    // At the end there is no character to name, so the context is dropped. Elsewhere pos_ must
    // stand on the offending character when this is called.
    if (pos_ >= s_.size()) return Fail(kEndedEarly);
    return Fail("unexpected " + Quote(s_[pos_]) + " at byte " + std::to_string(pos_) + ", " +
                std::string(context));
  }

  // Reads one value; [start, end) of its text is left in the out parameters.
  Status Value(size_t depth = 0) {
    SkipSpace();
    if (pos_ >= s_.size()) return Fail(kEndedEarly);
    // Value, Object and Array call each other once per level, so the limit bounds the stack that
    // hostile nesting can use. The outermost value counts as level 0.
    if (depth > 10000) return Fail("JSON nested deeper than 10000 levels");
    char c = s_[pos_];
    switch (c) {
      case '{': return Object(depth);
      case '[': return Array(depth);
      case '"': return String(nullptr);
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number();
        return Error("expected a value");
    }
  }

  // Reads a string token; unescapes into out when given (invalid UTF-8 becomes U+FFFD).
  Status String(std::string* out) {
    // The caller has already seen the quote; it is not checked again here.
    ++pos_;  // opening quote
    std::string raw;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        // Repaired once the string is complete, because the loop copies multi-byte characters one
        // byte at a time.
        if (out) *out = ReplaceInvalidUTF8(raw);
        return Ok();
      }
      if (c < 0x20) return Error("control characters must be escaped in a string");
      if (c != '\\') {
        raw += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      // A backslash as the last character leaves the loop and is reported as text that ends early.
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      switch (e) {
        case '"': raw += '"'; break;
        case '\\': raw += '\\'; break;
        case '/': raw += '/'; break;
        case 'b': raw += '\b'; break;
        case 'f': raw += '\f'; break;
        case 'n': raw += '\n'; break;
        case 'r': raw += '\r'; break;
        case 't': raw += '\t'; break;
        case 'u': {
          char32_t r;
          if (!Hex4(r)) return Error("expected four hex digits after \\u");
          if (r >= 0xD800 && r < 0xDC00) {
            // A surrogate pair, or a lone half that reads as U+FFFD.
            char32_t lo;
            size_t save = pos_;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              if (!Hex4(lo)) return Error("expected four hex digits after \\u");
              if (lo >= 0xDC00 && lo < 0xE000) {
                // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                // The second escape is no low half, so it is put back and read on its own. It may
                // itself begin a valid pair.
                pos_ = save;
                r = kReplacementChar;
              }
            } else {
              r = kReplacementChar;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = kReplacementChar;
          }
          AppendRune(raw, r);
          break;
        }
        default:
          // Steps back onto the unknown letter so that Error names it and its offset.
          --pos_;
          return Error("expected one of \" \\ / b f n r t u after a backslash");
      }
    }
    return Fail(kEndedEarly);
  }

 private:
  // Reads four digits, highest first, so 00e9 gives 0xE9. A character that is no hex digit stays
  // current, which lets the caller's Error point at it.
  bool Hex4(char32_t& r) {
    if (pos_ + 4 > s_.size()) return false;
    r = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) {
        --pos_;
        return false;
      }
      r = (r << 4) | static_cast<char32_t>(v);
    }
    return true;
  }

  Status Literal(std::string_view word) {
    // Compares letter by letter to report the first wrong one. What follows the word is left to
    // the caller, which refuses the "x" in "nullx".
    for (char w : word) {
      if (pos_ >= s_.size()) return Fail(kEndedEarly);
      if (s_[pos_] != w) return Error("expected " + Quote(w) + " in " + std::string(word));
      ++pos_;
    }
    return Ok();
  }

  Status Number() {
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') {
      ++pos_;
      if (!digit()) return Error("expected a digit after the minus sign");
    }
    // A leading zero stands alone: in "012" the number ends after the 0 and the caller then finds
    // an unexpected "1".
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return Error("expected a digit after the decimal point");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return Error("expected a digit in the exponent");
      while (digit()) ++pos_;
    }
    return Ok();
  }

  Status Object(size_t depth) {
    ++pos_;
    SkipSpace();
    // The empty object is settled before the loop, which insists on a member name. That is why the
    // trailing comma in {"a":1,} is refused at the brace.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Ok();
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(kEndedEarly);
      if (s_[pos_] != '"') return Error("expected a member name in quotes");
      // Names are checked but not kept; duplicates pass.
      if (auto st = String(nullptr); !st) return st;
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(kEndedEarly);
      if (s_[pos_] != ':') return Error("expected ':' after a member name");
      ++pos_;
      if (auto st = Value(depth + 1); !st) return st;
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(kEndedEarly);
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return Ok();
      }
      return Error("expected ',' or '}' after a member");
    }
  }

  Status Array(size_t depth) {
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Ok();
    }
    for (;;) {
      // After a comma a value must follow, so [1,] fails here at the closing bracket.
      if (auto st = Value(depth + 1); !st) return st;
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(kEndedEarly);
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return Ok();
      }
      return Error("expected ',' or ']' after an element");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Copies valid JSON without insignificant white space, escaping what HTML would misread.
void AppendCompactString(std::string& out, std::string_view s, size_t& i) {
  // On entry i stands on the opening quote; on return it is just past the closing one.
  out += '"';
  ++i;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      // Both characters are copied together, so an escaped quote does not end the string. Valid
      // input guarantees that the second one exists.
      out += c;
      out += s[i + 1];
      i += 2;
      continue;
    }
    if (c == '"') {
      out += '"';
      ++i;
      return;
    }
    if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9 in UTF-8; other characters starting
    // with E2 are copied as they are.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      continue;
    }
    out += c;
    ++i;
  }
}

void Newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace

bool OrderedObject::Get(std::string_view key, std::string* raw) const {
  for (const auto& m : members_) {
    if (m.key == key) {
      // A null raw turns the call into a test for presence.
      if (raw) *raw = m.raw;
      return true;
    }
  }
  return false;
}

void OrderedObject::Set(std::string_view key, std::string raw) {
  for (auto& m : members_) {
    if (m.key == key) {
      // An existing member keeps its place and a new one goes to the end. The raw text is not
      // checked here, and MarshalJSON writes it out as it is.
      m.raw = std::move(raw);
      return;
    }
  }
  members_.push_back({std::string(key), std::move(raw)});
}

void OrderedObject::Delete(std::string_view key) {
  std::erase_if(members_, [&](const Member& m) { return m.key == key; });
}

std::vector<std::string> OrderedObject::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(members_.size());
  for (const auto& m : members_) keys.push_back(m.key);
  return keys;
}

std::string OrderedObject::MarshalJSON() const {
  std::string out = "{";
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out += ',';
    AppendJSONString(out, members_[i].key);
    out += ':';
    // An empty raw text would leave nothing after the colon, so null stands in for it.
    out += members_[i].raw.empty() ? "null" : members_[i].raw;
  }
  out += '}';
  return out;
}

Result<OrderedObject> DecodeOrderedObject(std::string_view text) {
  Scanner sc(text);
  if (sc.AtEnd()) return Fail(kEmptyJSON);
  const char first = sc.Peek();
  if (first != '{') {
    // What stood there instead, in its plain text form.
    std::string shown;
    if (first == '[') {
      shown = "[";
    } else if (first == '"') {
      // The value is scanned before the type is reported, so a malformed one gets its syntax error
      // instead. A well-formed string is shown without quotes.
      if (auto st = sc.String(&shown); !st) return std::unexpected(st.error());
    } else if (first == 'n' || first == 't' || first == 'f' || first == '-' || (first >= '0' && first <= '9')) {
      size_t start = sc.pos();
      if (auto st = sc.Value(); !st) return std::unexpected(st.error());
      shown = std::string(text.substr(start, sc.pos() - start));
    } else {
      return std::unexpected(sc.Error("expected a value").error());
    }
    return Fail("期望 JSON 对象,实际读到 " + shown);
  }
  sc.Advance();
  std::vector<Member> members;
  if (!sc.AtEnd() && sc.Peek() == '}') {
    sc.Advance();
  } else {
    for (;;) {
      if (sc.AtEnd()) return Fail(kEndedEarly);
      if (sc.Peek() != '"')
        return std::unexpected(sc.Error("expected a member name in quotes").error());
      Member m;
      if (auto st = sc.String(&m.key); !st) return std::unexpected(st.error());
      if (sc.AtEnd()) return Fail(kEndedEarly);
      if (sc.Peek() != ':')
        return std::unexpected(sc.Error("expected ':' after a member name").error());
      sc.Advance();
      // White space is skipped before start is taken, and Value stops right behind the last
      // character. From {"a": [1, 2] } the raw text is "[1, 2]", inner space included.
      sc.SkipSpace();
      const size_t start = sc.pos();
      if (auto st = sc.Value(); !st) return std::unexpected(st.error());
      m.raw = std::string(text.substr(start, sc.pos() - start));
      members.push_back(std::move(m));
      if (sc.AtEnd()) return Fail(kEndedEarly);
      if (sc.Peek() == ',') {
        sc.Advance();
        continue;
      }
      if (sc.Peek() == '}') {
        sc.Advance();
        break;
      }
      return std::unexpected(sc.Error("expected ',' or '}' after a member").error());
    }
  }
  if (!sc.AtEnd()) return Fail("JSON 对象之后存在多余内容");
  return OrderedObject(std::move(members));
}

Result<OrderedObject> ChildObject(const OrderedObject& object, std::string_view key) {
  std::string raw;
  // A missing, blank or null member counts as an empty object, so callers can add to it directly.
  // Any other non-object gets the error from DecodeOrderedObject.
  if (!object.Get(key, &raw)) return OrderedObject();
  Scanner sc(raw);
  if (sc.AtEnd()) return OrderedObject();
  std::string_view trimmed(raw);
  while (!trimmed.empty() && IsSpace(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && IsSpace(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed == "null") return OrderedObject();
  return DecodeOrderedObject(raw);
}

void SetChildObject(OrderedObject& object, std::string_view key, const OrderedObject& child) {
  // The child is written out as text at this moment; later changes to it need another call.
  object.Set(key, child.MarshalJSON());
}

Status ValidateJSON(std::string_view text) {
  Scanner sc(text);
  if (auto st = sc.Value(); !st) return st;
  // AtEnd allows trailing white space, while "1 2" fails at byte 2.
  if (!sc.AtEnd()) return sc.Error("expected nothing after the value");
  return Ok();
}

std::string CompactJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (IsSpace(c)) {
      ++i;
    } else if (c == '"') {
      // Strings are handled apart because white space inside them belongs to the value.
      AppendCompactString(out, s, i);
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string IndentJSON(std::string_view valid_json) {
  // Compacting first removes the old layout, so the result does not depend on it and the character
  // after a bracket is a token.
  const std::string s = CompactJSON(valid_json);
  std::string out;
  out.reserve(s.size() * 2);
  int depth = 0;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      size_t start = i++;
      while (s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      ++i;
      out.append(s, start, i - start);
      continue;
    }
    ++i;
    switch (c) {
      case '{':
      case '[':
        out += c;
        // Empty objects and arrays stay on one line and leave the depth alone.
        if (i < s.size() && (s[i] == '}' || s[i] == ']')) {
          out += s[i++];
        } else {
          Newline(out, ++depth);
        }
        break;
      case '}':
      case ']':
        // The depth drops before the line break, so the closing bracket lines up with the line
        // that opened it.
        Newline(out, --depth);
        out += c;
        break;
      case ',':
        out += c;
        Newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string JsonKindOf(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  if (text.empty()) return "空";
  // The first character alone decides and nothing is validated; whatever matches no case counts as
  // a number, so the answer holds for valid JSON.
  switch (text.front()) {
    case '"': return "字符串";
    case '[': return "数组";
    case 't':
    case 'f': return "布尔值";
    case 'n': return "null";
    case '{': return "对象";
    default: return "数字";
  }
}

}  // namespace quillmark
