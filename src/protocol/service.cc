#include "protocol/service.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/json_decode.h"

namespace quillmark::protocol {

std::string EncodeServiceError(std::string_view code, std::string_view message) {
  return nlohmann::json{{"error", code}, {"message", message}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void DecodeServiceError(std::string_view body, ServiceError& e) {
  auto doc = ParseJSON(body);
  if (!doc || !doc->is_object()) return;
  for (auto [key, field] :
       {std::pair<const char*, std::string*>{"error", &e.code}, {"message", &e.message}}) {
    const auto* v = FindMember(*doc, key);
    if (v != nullptr && v->is_string()) *field = v->get<std::string>();
  }
  if (const auto* v = FindMember(*doc, "retry_after"); v != nullptr && v->is_number_integer()) {
    e.retry_after = static_cast<int>(std::clamp<int64_t>(v->get<int64_t>(), 0, 86'400));
  }
}

}  // namespace quillmark::protocol
