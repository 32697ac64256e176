// Arbitrary bytes as a Codex hook payload: the parser must fail cleanly or return a message
// of its own source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codexhooks/event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = quillmark::codexhooks::ParseMessage(in);
  if (m && (m->source != "codex" || m->type.empty())) std::abort();
  if (!m && m.error().message().empty()) std::abort();
  return 0;
}
