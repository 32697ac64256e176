// Compact JSON text the way the service and the agents' tools expect it: object
// keys in byte order, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8
// bytes written as U+FFFD, numbers in their shortest form.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmark {

void AppendJSONString(std::string& out, std::string_view s);
void AppendJSONNumber(std::string& out, double v);
// "true" or "false".
inline const char* JSONBool(bool b) { return b ? "true" : "false"; }

// Objects come out with keys in byte order whatever container they are held in.
std::string EncodeJSON(const nlohmann::json& value);
void AppendJSON(std::string& out, const nlohmann::json& value);

}  // namespace quillmark
