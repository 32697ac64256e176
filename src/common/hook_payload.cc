#include "common/hook_payload.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "common/utf8.h"

namespace quillmark {

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Result<nlohmann::json> DecodeFirstValue(std::string text) {
  size_t i = 0;
  while (i < text.size() && IsJSONSpace(text[i])) ++i;
  if (i == text.size()) return Fail("empty hook payload");
  // Strings may carry invalid UTF-8; the agents' own decoders read it as U+FFFD.
  std::istringstream in(ReplaceInvalidUTF8(text));
  const size_t size = in.str().size();
  nlohmann::json value;
  try {
    in >> value;  // stops after the first value: whatever follows is not looked at
  } catch (const nlohmann::json::parse_error& e) {
    // The parser counts the end of input as one more character read.
    if (e.byte > size) {
      return Fail("hook payload 超过 " + std::to_string(kHookPayloadLimitMiB) + " MiB 上限,已丢弃");
    }
    return Fail(e.what());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return value;
}

}  // namespace

Result<nlohmann::json> DecodeHookPayload(std::istream& in) {
  std::string text;
  char buf[65536];
  while (text.size() <= kHookPayloadLimit) {
    in.read(buf, static_cast<std::streamsize>(
                     std::min(sizeof buf, kHookPayloadLimit + 1 - text.size())));
    if (in.gcount() <= 0) break;
    text.append(buf, static_cast<size_t>(in.gcount()));
  }
  return DecodeFirstValue(std::move(text));
}

Result<nlohmann::json> DecodeHookPayload(std::string_view in) {
  return DecodeFirstValue(std::string(in.substr(0, kHookPayloadLimit + 1)));
}

namespace {

Result<nlohmann::json> AsRecord(Result<nlohmann::json> v) {
  if (!v) return v;
  if (v->is_null()) return nlohmann::json::object();
  if (!v->is_object()) {
    return Fail(std::string("hook payload must be a JSON object, not ") + v->type_name());
  }
  return v;
}

}  // namespace

Result<nlohmann::json> DecodeHookRecord(std::istream& in) {
  return AsRecord(DecodeHookPayload(in));
}

Result<nlohmann::json> DecodeHookRecord(std::string_view in) {
  return AsRecord(DecodeHookPayload(in));
}

}  // namespace quillmark
