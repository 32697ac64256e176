/*
 * Parses text, insists on an object and turns its integers, however deeply nested, into doubles,
 * so 3 and 3.0 look alike to callers.
 */
#include "base/lenient_json.h"

#include "base/json_decode.h"

namespace quillmark {

namespace {

void NumbersToDouble(nlohmann::json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // Above 2^53 neighbouring integers can become the same double.
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) NumbersToDouble(e);
  }
}

}  // namespace

std::optional<nlohmann::json> LenientObject(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto v = ParseJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  NumbersToDouble(*v);
  return v;
}

}  // namespace quillmark
