#include "protocol/ui_file.h"

#include <nlohmann/json.hpp>

#include "base/json_decode.h"
#include "base/json_encode.h"

namespace quillmark::protocol {

std::string EncodeUIAddress(const UIAddress& a) {
  return EncodeJSON(nlohmann::json{{"token", a.token}, {"url", a.url}}) + "\n";
}

std::optional<UIAddress> DecodeUIAddress(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  UIAddress a;
  for (auto [key, field] :
       {std::pair<const char*, std::string*>{"url", &a.url}, {"token", &a.token}}) {
    auto it = doc->find(key);
    if (it != doc->end() && it->is_string()) *field = it->get<std::string>();
  }
  return a;
}

}  // namespace quillmark::protocol
