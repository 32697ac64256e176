/*
 * Walks a JSON value recursively and appends its text to one growing string. AppendJSON picks the
 * form by type and hands strings, object keys and floating-point numbers to the two helpers, which
 * can also be called alone. Everything is appended, so text already in the output stays in front.
 */
#include "base/json_encode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/utf8.h"

namespace quillmark {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Marks the start of the run not yet written. Plain characters only move i; the run is copied in
  // one piece when something needs escaping, and start then moves past that character.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    auto d = DecodeRune(s, i);
    // The size tells a bad byte from a genuine U+FFFD in the text, which takes three bytes and is
    // copied unchanged. Only one byte is skipped, so decoding resumes right after it.
    if (d.rune == kReplacementChar && d.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.substr(start));
  out += '"';
}

void AppendJSONNumber(std::string& out, double v) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Plain notation between 1e-6 and 1e21, exponent form outside it.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision to_chars writes the fewest digits that read back as the same double. Below
  // 1e21 the plain form has at most 21 digits before the point, so the buffer is large enough.
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // e-07 → e-7, keeping the sign.
    auto e = s.find('e');
    // Drops the padding of a two-digit exponent: 1.5e-07 becomes 1.5e-7, while 1e+21 has no
    // leading zero and stays.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4) {
      s.erase(e + 2, 1);
    }
  }
  out += s;
}

void AppendJSON(std::string& out, const nlohmann::json& v) {
  using nlohmann::json;
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      break;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case json::value_t::number_float:
      AppendJSONNumber(out, v.get<double>());
      break;
    case json::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        AppendJSON(out, e);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      // Sorts pointers to the keys, not copies; they stay valid because the object is not changed
      // meanwhile. Strings compare as unsigned bytes, so non-ASCII names come after ASCII ones.
      std::vector<const std::string*> keys;
      keys.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
      out += '{';
      bool first = true;
      for (const auto* k : keys) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, *k);
        out += ':';
        AppendJSON(out, v.at(*k));
      }
      out += '}';
      break;
    }
    case json::value_t::binary:
      // Binary values have no JSON text form, so they are written as null and the output still
      // parses.
      out += "null";
      break;
  }
}

std::string EncodeJSON(const nlohmann::json& value) {
  std::string out;
  AppendJSON(out, value);
  return out;
}

}  // namespace quillmark
