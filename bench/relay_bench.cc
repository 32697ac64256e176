// The relay's round trip against a minimal static C client doing the same POST,
// measured side by side in one run, plus the relay's instruction count under
// callgrind: for a Claude Code payload, and for a Codex payload that the relay stamps
// with its origin. Times are only reported; the exit status fails only when something
// could not run or a payload did not arrive as it should.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/args.h"
#include "codex/discovery.h"
#include "endpoint/server.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "relay/codex_origin.h"
#include "relay/endpoint_file.h"

namespace {

namespace fs = std::filesystem;
using quillmark::platform::ProcessSpec;
using quillmark::platform::RunProcess;

constexpr double kRatioTarget = 1.5;
constexpr long long kInstructionTarget = 250000;

// A Claude Code PostToolUse payload padded to exactly 4 KiB.
std::string MakePayload() {
  std::string head =
      R"({"session_id":"5f0c2a9e-7d41-4c39-9b1e-2f6a8d3c4e10",)"
      R"("transcript_path":"/home/user/.claude/projects/-home-user-src-app/5f0c2a9e.jsonl",)"
      R"("cwd":"/home/user/src/app","permission_mode":"default","hook_event_name":"PostToolUse",)"
      R"("tool_name":"Bash","tool_input":{"command":"ls -la src","description":"List sources"},)"
      R"("tool_response":{"stdout":")";
  const std::string tail = R"(","stderr":"","interrupted":false}})";
  std::string filler;
  while (head.size() + filler.size() + tail.size() < 4096) filler += "line of output\\n";
  filler.resize(4096 - head.size() - tail.size());
  if (filler.ends_with('\\')) filler.back() = 'x';  // never leave a dangling escape
  return head + filler + tail;
}

// A Codex Stop payload padded to exactly 4 KiB, already compact with its keys in order,
// so the stamp is all the relay adds.
std::string MakeCodexPayload() {
  std::string head = R"({"cwd":"/home/user/src/app","hook_event_name":"Stop",)"
                     R"("last_assistant_message":")";
  const std::string tail =
      R"(","model":"gpt-5.5","permission_mode":"default",)"
      R"("session_id":"019a2c3e-5f0c-7d41-9b1e-2f6a8d3c4e10","stop_hook_active":false,)"
      R"("transcript_path":"/home/user/.codex/sessions/2026/01/02/rollout-019a2c3e.jsonl",)"
      R"("turn_id":"019a2c3e-77aa-7c10-8e2d-51f0a9b6c3d4"})";
  std::string filler;
  while (head.size() + filler.size() + tail.size() < 4096) filler += "Done: tests pass.\\n";
  filler.resize(4096 - head.size() - tail.size());
  if (filler.ends_with('\\')) filler.back() = 'x';
  return head + filler + tail;
}

bool WriteFile(const std::string& path, const std::string& data) {
  auto f = quillmark::platform::OpenFile(path, quillmark::platform::OpenFor::kWriteTruncate, 0600);
  return f && f->WriteAll(data) && f->Close();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "==123== Collected : 187654" on valgrind's stderr; else "totals: N" in the out file.
long long Instructions(const std::string& err, const std::string& out_file) {
  if (auto at = err.find("Collected :"); at != std::string::npos) {
    return std::atoll(err.c_str() + at + std::strlen("Collected :"));
  }
  auto text = quillmark::platform::ReadFile(out_file, 64 << 20);
  if (!text) return -1;
  for (const char* key : {"\ntotals:", "\nsummary:"}) {
    if (auto at = text->find(key); at != std::string::npos) {
      return std::atoll(text->c_str() + at + std::strlen(key));
    }
  }
  return -1;
}

struct Measured {
  bool ok = false;
  long long instructions = -1;
};

// The relay (for agent) and the C client posting payload_file, alternating, then the
// relay once more under callgrind.
Measured Measure(const char* title, const std::string& agent, const std::string& payload_file,
                 int runs, const std::string& home, long& sent, int& client_failures) {
  auto spec_for = [&](std::vector<std::string> argv) {
    ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.stdin_file = payload_file;
    spec.discard_output = true;
    spec.timeout = std::chrono::seconds(30);
    return spec;
  };
  const std::string word = "quillmark-hook-" + agent;
  const ProcessSpec relay = spec_for({QUILLMARK_EXE, word});
  const ProcessSpec client = spec_for({MIN_CLIENT_EXE});

  // Returns the wall time in milliseconds, or a negative value if it could not run.
  auto run = [&](const ProcessSpec& spec) -> double {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = RunProcess(spec);
    const auto t1 = std::chrono::steady_clock::now();
    ++sent;
    if (!r) {
      std::fprintf(stderr, "relay_bench: %s: %s\n", spec.argv[0].c_str(),
                   r.error().message().c_str());
      return -1;
    }
    if (r->timed_out) {
      std::fprintf(stderr, "relay_bench: %s timed out\n", spec.argv[0].c_str());
      return -1;
    }
    if (r->exit_code != 0) ++client_failures;
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  };

  Measured m;
  // Warm the page cache and the server's threads before anything is timed.
  for (int i = 0; i < 5; ++i) {
    if (run(relay) < 0 || run(client) < 0) return m;
  }
  std::vector<double> relay_ms, client_ms;
  relay_ms.reserve(runs);
  client_ms.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    // Alternating, so drift in the machine's load hits both alike.
    const double a = run(relay), b = run(client);
    if (a < 0 || b < 0) return m;
    relay_ms.push_back(a);
    client_ms.push_back(b);
  }

  const double relay_med = Median(relay_ms), client_med = Median(client_ms);
  const double ratio = relay_med / client_med;
  std::printf("%s, %d runs each (median wall time per run)\n", title, runs);
  std::printf("  relay (quillmark %s): %.3f ms\n", word.c_str(), relay_med);
  std::printf("  minimal static C client: %.3f ms\n", client_med);
  std::printf("  ratio relay/C client: %.2f  (target <= %.1f: %s)\n", ratio, kRatioTarget,
              ratio <= kRatioTarget ? "met" : "NOT met");

  // Under callgrind the relay is slow, but its request still has to arrive.
  const std::string cg_out = home + "/callgrind-" + agent + ".out";
  ProcessSpec cg = spec_for(
      {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + cg_out, QUILLMARK_EXE, word});
  cg.discard_output = false;
  cg.timeout = std::chrono::seconds(120);
  auto r = RunProcess(cg);
  ++sent;
  if (!r || r->timed_out || r->exit_code != 0) {
    std::fprintf(stderr, "relay_bench: valgrind could not run: %s\n",
                 !r             ? r.error().message().c_str()
                 : r->timed_out ? "timed out"
                                : r->err.c_str());
  } else {
    m.instructions = Instructions(r->err, cg_out);
  }
  if (m.instructions >= 0) {
    std::printf("  relay instructions (callgrind, whole process): %lld  (target <= %lld: %s)\n",
                m.instructions, kInstructionTarget,
                m.instructions <= kInstructionTarget ? "met" : "NOT met");
  } else {
    std::printf("  relay instructions (callgrind): unavailable\n");
  }
  m.ok = m.instructions >= 0;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = RunsArg(argc, argv, 300, "relay_bench");
  if (runs < 0) return 2;

  // Codex starts hooks from its native executable, which the relay finds among its
  // ancestors: this benchmark runs as a copy of itself named codex, so that the Codex
  // relay takes the same path as under Codex.
  auto self = quillmark::platform::ExecutablePath();
  if (!self) {
    std::fprintf(stderr, "relay_bench: %s\n", self.error().message().c_str());
    return 2;
  }
  const char* reused = std::getenv("QUILLMARK_RELAY_BENCH_HOME");
  std::string home;
  if (reused == nullptr) {
    std::string tmpl = (fs::temp_directory_path() / "quillmark-relay-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("relay_bench: mkdtemp");
      return 2;
    }
    home = tmpl;
    const std::string codex = home + "/bin/codex";
    std::error_code ec;
    fs::create_directories(home + "/bin", ec);
    fs::copy_file(*self, codex, ec);
    if (ec) {
      std::fprintf(stderr, "relay_bench: copy to %s: %s\n", codex.c_str(), ec.message().c_str());
      return 2;
    }
    ::setenv("QUILLMARK_RELAY_BENCH_HOME", home.c_str(), 1);
    ::execv(codex.c_str(), argv);
    std::perror("relay_bench: exec");
    return 2;
  }
  home = reused;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("CODEX_HOME", (home + "/codex-home").c_str(), 1);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{home};

  auto dir = quillmark::relay::Directory();
  if (!dir) {
    std::fprintf(stderr, "relay_bench: %s\n", dir.error().message().c_str());
    return 2;
  }
  namespace cc = quillmark::relay;
  const std::string payload = MakePayload();
  const std::string codex_payload = MakeCodexPayload();
  // What the relay must post: the payload with the origin of this very executable.
  const std::string codex_exe = fs::canonical(*self).string();
  const std::string codex_home = home + "/codex-home";
  const cc::Origin origin{cc::RuntimeID("cli", codex_exe, codex_home), "cli", codex_exe,
                          codex_home};
  auto stamped = cc::StampOrigin(codex_payload, [&] { return origin; });
  if (!stamped || stamped->find(origin.runtime_id) == std::string::npos) {
    std::fprintf(stderr, "relay_bench: cannot stamp the Codex payload\n");
    return 2;
  }

  std::atomic<long> received{0}, mismatched{0};
  auto server = quillmark::endpoint::Server::Listen(
      *dir, [&](const std::string& agent, const std::string& body) -> quillmark::Status {
        // The C client always posts as claude, whichever payload it sends.
        const bool expected = agent == "claude" ? body == payload || body == codex_payload
                                                : agent == "codex" && body == *stamped;
        (expected ? received : mismatched).fetch_add(1, std::memory_order_relaxed);
        return quillmark::Ok();
      });
  if (!server) {
    std::fprintf(stderr, "relay_bench: %s\n", server.error().message().c_str());
    return 2;
  }

  const std::string payload_file = home + "/payload.json", codex_file = home + "/codex.json";
  if (!WriteFile(payload_file, payload) || !WriteFile(codex_file, codex_payload)) {
    std::fprintf(stderr, "relay_bench: cannot write the payload files in %s\n", home.c_str());
    return 2;
  }

  long sent = 0;
  int client_failures = 0;
  const Measured claude = Measure("relay round trip, Claude Code payload of 4 KiB", "claude",
                                  payload_file, runs, home, sent, client_failures);
  const Measured codex =
      Measure("relay round trip, Codex payload of 4 KiB, stamped with its origin", "codex",
              codex_file, runs, home, sent, client_failures);
  if (client_failures) std::printf("C client non-zero exits: %d\n", client_failures);

  // The handler runs before the response is written, so every answered request is counted.
  (*server)->Close();
  const long got = received.load(), lost = sent - got - mismatched.load();
  std::printf("payloads: sent %ld, received %ld, altered %ld\n", sent, got, mismatched.load());
  std::printf("lost: %ld\n", lost);
  if (!claude.ok || !codex.ok) return 2;
  return lost != 0 || mismatched.load() != 0 ? 1 : 0;
}
