// Arbitrary bytes as a hook payload of the agent chosen by the first byte, through one
// long-lived normaliser so that sequences of hooks build up turn and wait state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "capture/normalizer.h"
#include "protocol/agents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quillmark::capture::Normalizer normalizer;
  static quillmark::Time now = quillmark::Now();
  if (size == 0) return 0;
  const auto agent =
      quillmark::protocol::kAgentIDs[data[0] % quillmark::protocol::kAgentIDs.size()];
  std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  now += std::chrono::milliseconds(data[0]);
  auto r = normalizer.Normalize(agent, payload, now, (data[0] & 0x80) == 0);
  if (r && *r) {
    const auto& e = **r;
    if (e.agent != agent || e.event_id.empty() || e.type.empty() || e.session_id.empty()) std::abort();
    if (e.duration_seconds && *e.duration_seconds < 0) std::abort();
  }
  if (!r && r.error().message().empty()) std::abort();
  return 0;
}
