/*
 * Parses JSON text and reads typed members out of an object, reporting failure as a value.
 * ReadString, ReadBool and ReadInt64 share one contract built on FindMember: a missing or null
 * member succeeds and leaves out as it was, so the caller's default stands, and a wrong type fails
 * without touching out.
 */
#include "common/json_decode.h"

#include "common/utf8.h"

namespace quillmark {

std::optional<nlohmann::json> ParseJSON(std::string_view text) {
  // The whole text must be one value: {"a":1} x gives nullopt.
  auto v = nlohmann::json::parse(ReplaceInvalidUTF8(text), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

namespace {
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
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
  // Without an exact match, the last key that differs only in ASCII case wins. Keys iterate in
  // byte order, so of ID and Id a search for id finds Id.
  const nlohmann::json* found = nullptr;
  for (auto m = object.begin(); m != object.end(); ++m) {
    if (EqualFold(m.key(), key)) found = &m.value();
  }
  return found;
}

Status ReadString(const nlohmann::json& object, std::string_view key, std::string& out) {
  const auto* v = FindMember(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail("json: cannot read " + std::string(key) + " as text");
  out = v->get<std::string>();
  return Ok();
}

Status ReadBool(const nlohmann::json& object, std::string_view key, bool& out) {
  const auto* v = FindMember(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail("json: cannot read " + std::string(key) + " as bool");
  out = v->get<bool>();
  return Ok();
}

Status ReadInt64(const nlohmann::json& object, std::string_view key, int64_t& out) {
  const auto* v = FindMember(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  // Tested first because is_number_integer is also true for unsigned values, and
  // 9223372036854775808 would then wrap to a negative number.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail("json: " + std::string(key) + " out of range");
    }
    out = static_cast<int64_t>(v->get<uint64_t>());
    return Ok();
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return Ok();
  }
  // 1.0 and 1e3 end here too, since the parser holds them as floating point.
  return Fail("json: cannot read " + std::string(key) + " as int64");
}

}  // namespace quillmark
