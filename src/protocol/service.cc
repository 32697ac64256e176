#include "protocol/service.h"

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
}

}  // namespace quillmark::protocol
