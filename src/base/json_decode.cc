/*
 * Turns untrusted text into a JSON document and reads typed members from it. ParseJSON repairs bad
 * bytes and lone surrogate escapes first, so that the strict parser refuses text for its syntax
 * alone. The Read functions share FindMember for the lookup and write to their output only when a
 * value of the right type is present, so callers can preset defaults.
 */
#include "base/json_decode.h"

#include "base/utf8.h"

namespace quillmark {

std::optional<nlohmann::json> ParseJSON(std::string_view text) {
  std::string valid = ReplaceInvalidUTF8(text);
  RepairLoneSurrogates(valid);
  auto v = nlohmann::json::parse(valid, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

namespace {

// The code unit of a "\uXXXX" escape starting at i, or -1.
int EscapedUnit(const std::string& s, size_t i) {
  // The length check comes first, so callers may pass an index at or past the end and get -1,
  // which is neither a high nor a low half.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + d;
  }
  return unit;
}

bool IsHigh(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

bool RepairLoneSurrogates(std::string& json) {
  bool changed = false;
  // A backslash only ever starts an escape: outside strings valid JSON has none.
  for (size_t i = json.find('\\'); i != std::string::npos && i + 1 < json.size();
       i = json.find('\\', i)) {
    const int unit = EscapedUnit(json, i);
    if (!IsHigh(unit) && !IsLow(unit)) {
      i += 2;  // any other escape, an escaped backslash included, is two characters or more
      continue;
    }
    // A whole pair is two escapes of six characters each.
    if (IsHigh(unit) && IsLow(EscapedUnit(json, i + 6))) {
      i += 12;
      continue;
    }
    json.replace(i + 2, 4, "FFFD");
    changed = true;
    i += 6;
  }
  return changed;
}

namespace {
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  const nlohmann::json* found = nullptr;
  for (auto m = object.begin(); m != object.end(); ++m) {
    // With several inexact matches the last one visited wins. The pointer leads into the object
    // and is good only while the object stays unchanged.
    if (EqualFold(m.key(), key)) found = &m.value();
  }
  return found;
}

Status ReadString(const nlohmann::json& object, std::string_view key, std::string& out) {
  const auto* v = FindMember(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail("cannot read " + std::string(key) + " as text");
  out = v->get<std::string>();
  return Ok();
}

Status ReadBool(const nlohmann::json& object, std::string_view key, bool& out) {
  const auto* v = FindMember(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail("cannot read " + std::string(key) + " as bool");
  out = v->get<bool>();
  return Ok();
}

Status ReadInt64(const nlohmann::json& object, std::string_view key, int64_t& out) {
  const auto* v = FindMember(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  // Must come before the signed test, which is also true for unsigned values. 9223372036854775808
  // fits uint64_t but not int64_t and is refused here instead of wrapping to a negative number.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(std::string(key) + " out of range");
    }
    out = static_cast<int64_t>(v->get<uint64_t>());
    return Ok();
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return Ok();
  }
  // Fractions and exponents end here because the parser holds them as floating point, and so do
  // integers too large for 64 bits.
  return Fail("cannot read " + std::string(key) + " as int64");
}

}  // namespace quillmark
