// The relay stamps Codex payloads with a parser of its own, on input nobody vouches for;
// a plain JSON library is the judge. An object comes back with every member and value it
// had (of a repeated key, the last), any "_quillmark_origin" replaced by ours; valid JSON
// that is not an object comes back byte for byte. Text the library refuses (invalid UTF-8
// in a string, say) may be stamped or not: the intake reads it leniently either way.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "relay/codex_origin.h"

using namespace quillmark;
using nlohmann::json;

namespace {

const relay::Origin kOrigin{"0123abcd", "cli", "/usr/lib/node_modules/codex/codex",
                            "/home/dev/.codex"};

json OriginJSON() {
  return {{"runtime_id", kOrigin.runtime_id},
          {"edition", kOrigin.edition},
          {"cli", kOrigin.cli},
          {"home", kOrigin.home}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The library stops reading at a NUL byte and would judge only what came before it.
  if (text.find('\0') != std::string::npos) return 0;
  auto stamped = relay::StampOrigin(text, [] { return kOrigin; });
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  if (!doc.is_object()) {
    if (!stamped || *stamped != text) std::abort();
    return 0;
  }
  if (!stamped) std::abort();  // inputs here are far below the size limit
  const json out = json::parse(*stamped, nullptr, false);
  if (out.is_discarded() || !out.is_object()) std::abort();
  json want = doc;  // the library keeps the last of repeated keys too
  want[std::string(relay::kOriginMember)] = OriginJSON();
  if (out != want) std::abort();
  return 0;
}
