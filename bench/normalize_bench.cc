// Normalize throughput on typical 2 KiB payloads: a prompt and a stop per turn, spread
// over many sessions, on one thread.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/args.h"
#include "capture/normalizer.h"

// All payloads are built before the clock starts, so only the Normalize calls and the light loop
// around them are timed. One Normalizer serves the whole run and keeps what it remembers between
// turns.
int main(int argc, char** argv) {
  using namespace std::chrono;
  const int runs = RunsArg(argc, argv, 500, "normalize_bench");
  if (runs < 0) return 2;
  // The default of 500 makes 50,000 turns, which is 100,000 payloads.
  const int turns = runs * 100;
  const std::string text(1800, 'x');
  std::vector<std::string> payloads;
  payloads.reserve(2000);
  for (int s = 0; s < 1000; ++s) {
    // Starting at 100000 keeps the id the same width for all 1000 sessions, so payload sizes do
    // not vary. Session s fills slots 2s (the prompt) and 2s + 1 (the stop).
    const std::string common = R"("session_id":"5f0c2a9e-7d41-4c39-9b1e-)" + std::to_string(100000 + s) +
                               R"(","cwd":"/home/dev/src/app","transcript_path":"","permission_mode":"default")";
    payloads.push_back("{" + common + R"(,"hook_event_name":"UserPromptSubmit","prompt":")" + text + "\"}");
    payloads.push_back("{" + common + R"(,"hook_event_name":"Stop","stop_hook_active":false,"last_assistant_message":")" + text + "\"}");
  }
  quillmark::capture::Normalizer n;
  auto now = quillmark::Now();
  int events = 0;
  const auto start = steady_clock::now();
  for (int i = 0; i < turns; ++i) {
    // Turn 1234 uses session 234, slots 468 and 469; each session comes round again after 1000
    // turns.
    const size_t s = static_cast<size_t>(i % 1000) * 2;
    // Time is simulated: it moves on 1 ms per turn, and the stop is dated 1 ms after its prompt.
    now += milliseconds(1);
    (void)n.Normalize("claude", payloads[s], now, true);
    auto r = n.Normalize("claude", payloads[s + 1], now + milliseconds(1), true);
    // The outer test is for a call that failed, the inner one for a call that worked but produced
    // no event.
    if (r && *r) ++events;
  }
  const double secs = duration<double>(steady_clock::now() - start).count();
  const double rate = 2.0 * turns / secs;
  std::printf("Normalize, %zu-byte payloads, %d payloads on one thread: %.0f payloads/s (target >= 100000: %s)\n",
              payloads[0].size(), 2 * turns, rate, rate >= 100000 ? "met" : "NOT met");
  std::printf("completions: %d of %d turns\n", events, turns);
  // Every stop must have produced an event; a missed rate is only printed and does not change the
  // status.
  return events == turns ? 0 : 1;
}
