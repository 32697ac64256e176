/*
 * Writes Preferences as one compact JSON object and reads such an object over values already held.
 * Reading goes member by member into the caller's struct, so what it held before serves as the
 * defaults; after an error, flags read before the failing member may already have changed.
 */
#include "protocol/preferences.h"

#include "base/json_decode.h"
#include "base/json_encode.h"

namespace quillmark::protocol {

void AppendPreferences(std::string& out, const Preferences& p) {
  out += "{\"completed\":";
  out += JSONBool(p.completed);
  out += ",\"failed\":";
  out += JSONBool(p.failed);
  out += ",\"needs_input\":";
  out += JSONBool(p.needs_input);
  out += ",\"permission_required\":";
  out += JSONBool(p.permission);
  out += ",\"min_duration_seconds\":";
  out += std::to_string(p.min_duration);
  out += ",\"privacy_mode\":";
  out += JSONBool(p.privacy);
  out += ",\"paused\":";
  out += JSONBool(p.paused);
  if (!p.language.empty()) {
    out += ",\"language\":";
    AppendJSONString(out, p.language);
  }
  out += '}';
}

std::string EncodePreferences(const Preferences& p) {
  std::string out;
  AppendPreferences(out, p);
  return out;
}

Status DecodePreferences(const nlohmann::json& object, Preferences& p) {
  // A null in place of the whole object counts as nothing said: p stays as it is and the call
  // succeeds.
  if (object.is_null()) return Ok();
  if (!object.is_object()) return Fail("cannot read preferences as object");
  for (auto [key, field] : {std::pair<std::string_view, bool*>{"completed", &p.completed},
                            {"failed", &p.failed},
                            {"needs_input", &p.needs_input},
                            {"permission_required", &p.permission},
                            {"privacy_mode", &p.privacy},
                            {"paused", &p.paused}}) {
    if (auto s = ReadBool(object, key, *field); !s) return s;
  }
  if (auto s = ReadInt64(object, "min_duration_seconds", p.min_duration); !s) return s;
  // A copy is checked first, so a refused language does not reach p. Absent or null leaves the
  // current one in place, and an empty string passes and clears it.
  std::string language = p.language;
  if (auto s = ReadString(object, "language", language); !s) return s;
  if (!language.empty() && language != "zh" && language != "en")
    return Fail("unknown language " + language);
  p.language = std::move(language);
  return Ok();
}

}  // namespace quillmark::protocol
