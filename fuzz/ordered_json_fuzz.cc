// Decoding and re-encoding an ordered document is stable: what MarshalJSON writes
// decodes again to the same members and the same text, and the indented form written to
// files reads back to the same document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/ordered_json.h"

using namespace quillmark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = DecodeOrderedObject(text);
  if (!doc) return 0;
  const std::string once = doc->MarshalJSON();
  if (!ValidateJSON(once)) std::abort();
  auto again = DecodeOrderedObject(once);
  if (!again || again->MarshalJSON() != once) std::abort();
  if (again->Keys() != doc->Keys()) std::abort();
  // The written form escapes <, > and & inside strings; apart from that it is the same.
  auto indented = DecodeOrderedObject(IndentJSON(once));
  if (!indented || CompactJSON(indented->MarshalJSON()) != CompactJSON(once)) std::abort();
  for (const Member& m : doc->members()) {
    (void)ChildObject(*doc, m.key);
    (void)JsonKindOf(m.raw);
  }
  return 0;
}
