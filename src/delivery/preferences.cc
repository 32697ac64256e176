/*
 * Turns preferences into a JSON object and back. Encoding appends to a string the caller may have
 * begun, so the object can sit inside a larger text; decoding writes straight into the caller's
 * struct.
 */
#include "delivery/preferences.h"

#include "base/json_decode.h"

namespace quillmark::delivery {

namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// Built by hand: the values are only booleans and one integer, so nothing needs escaping.
void AppendPreferences(std::string& out, const Preferences& p) {
  out += "{\"completed\":";
  out += Bool(p.completed);
  out += ",\"failed\":";
  out += Bool(p.failed);
  out += ",\"needs_input\":";
  out += Bool(p.needs_input);
  out += ",\"permission_required\":";
  out += Bool(p.permission);
  out += ",\"min_duration_seconds\":";
  out += std::to_string(p.min_duration);
  out += ",\"privacy_mode\":";
  out += Bool(p.privacy);
  out += ",\"paused\":";
  out += Bool(p.paused);
  out += '}';
}

std::string EncodePreferences(const Preferences& p) {
  std::string out;
  AppendPreferences(out, p);
  return out;
}

Status DecodePreferences(const nlohmann::json& object, Preferences& p) {
  // A null object succeeds and leaves p as it was.
  if (object.is_null()) return Ok();
  if (!object.is_object()) return Fail("cannot read preferences as object");
  for (auto [key, field] : {std::pair<std::string_view, bool*>{"completed", &p.completed},
                            {"failed", &p.failed},
                            {"needs_input", &p.needs_input},
                            {"permission_required", &p.permission},
                            {"privacy_mode", &p.privacy},
                            {"paused", &p.paused}}) {
    // The first bad field ends the decoding; fields read before it keep their new values in p.
    if (auto s = ReadBool(object, key, *field); !s) return s;
  }
  return ReadInt64(object, "min_duration_seconds", p.min_duration);
}

}  // namespace quillmark::delivery
