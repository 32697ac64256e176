// The relay's round trip against a minimal static C client doing the same POST,
// measured side by side in one run, plus the relay's instruction count under
// callgrind. Times are only reported; the exit status fails only when something
// could not run or a payload did not arrive.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/args.h"
#include "localipc/endpoint.h"
#include "localipc/server.h"
#include "platform/fs.h"
#include "platform/process.h"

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

}  // namespace

int main(int argc, char** argv) {
  const int runs = RunsArg(argc, argv, 300, "relay_bench");
  if (runs < 0) return 2;

  std::string tmpl = (fs::temp_directory_path() / "quillmark-relay-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("relay_bench: mkdtemp");
    return 2;
  }
  const std::string home = tmpl;
  ::setenv("HOME", home.c_str(), 1);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{home};

  auto dir = quillmark::localipc::Directory();
  if (!dir) {
    std::fprintf(stderr, "relay_bench: %s\n", dir.error().message().c_str());
    return 2;
  }
  const std::string payload = MakePayload();
  std::atomic<long> received{0}, mismatched{0};
  auto server = quillmark::localipc::Server::Listen(
      *dir, [&](const std::string& agent, const std::string& body) -> quillmark::Status {
        if (agent == "claude" && body == payload) {
          received.fetch_add(1, std::memory_order_relaxed);
        } else {
          mismatched.fetch_add(1, std::memory_order_relaxed);
        }
        return quillmark::Ok();
      });
  if (!server) {
    std::fprintf(stderr, "relay_bench: %s\n", server.error().message().c_str());
    return 2;
  }

  const std::string payload_file = home + "/payload.json";
  {
    auto f = quillmark::platform::OpenFile(payload_file, quillmark::platform::OpenFor::kWriteTruncate, 0600);
    if (!f || !f->WriteAll(payload) || !f->Close()) {
      std::fprintf(stderr, "relay_bench: cannot write %s\n", payload_file.c_str());
      return 2;
    }
  }

  auto spec_for = [&](std::vector<std::string> argv) {
    ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.stdin_file = payload_file;
    spec.discard_output = true;
    spec.timeout = std::chrono::seconds(30);
    return spec;
  };
  const ProcessSpec relay = spec_for({QUILLMARK_EXE, "quillmark-hook-claude"});
  const ProcessSpec client = spec_for({MIN_CLIENT_EXE});

  long sent = 0;
  int client_failures = 0;
  // Returns the wall time in milliseconds, or a negative value if it could not run.
  auto run = [&](const ProcessSpec& spec) -> double {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = RunProcess(spec);
    const auto t1 = std::chrono::steady_clock::now();
    ++sent;
    if (!r) {
      std::fprintf(stderr, "relay_bench: %s: %s\n", spec.argv[0].c_str(), r.error().message().c_str());
      return -1;
    }
    if (r->timed_out) {
      std::fprintf(stderr, "relay_bench: %s timed out\n", spec.argv[0].c_str());
      return -1;
    }
    if (r->exit_code != 0) ++client_failures;
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  };

  // Warm the page cache and the server's threads before anything is timed.
  for (int i = 0; i < 5; ++i) {
    if (run(relay) < 0 || run(client) < 0) return 2;
  }
  std::vector<double> relay_ms, client_ms;
  relay_ms.reserve(runs);
  client_ms.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    // Alternating, so drift in the machine's load hits both alike.
    const double a = run(relay), b = run(client);
    if (a < 0 || b < 0) return 2;
    relay_ms.push_back(a);
    client_ms.push_back(b);
  }

  const double relay_med = Median(relay_ms), client_med = Median(client_ms);
  const double ratio = relay_med / client_med;
  std::printf("relay round trip, 4 KiB payload, %d runs each (median wall time per run)\n", runs);
  std::printf("  relay (quillmark quillmark-hook-claude): %.3f ms\n", relay_med);
  std::printf("  minimal static C client:                 %.3f ms\n", client_med);
  std::printf("  ratio relay/C client: %.2f  (target <= %.1f: %s)\n", ratio, kRatioTarget,
              ratio <= kRatioTarget ? "met" : "NOT met");
  if (client_failures) std::printf("  C client non-zero exits: %d\n", client_failures);

  // Under callgrind the relay is slow, but its request still has to arrive.
  const std::string cg_out = home + "/callgrind.out";
  ProcessSpec cg = spec_for({"valgrind", "--tool=callgrind", "--callgrind-out-file=" + cg_out,
                             QUILLMARK_EXE, "quillmark-hook-claude"});
  cg.discard_output = false;
  cg.timeout = std::chrono::seconds(120);
  auto r = RunProcess(cg);
  ++sent;
  long long instructions = -1;
  if (!r || r->timed_out || r->exit_code != 0) {
    std::fprintf(stderr, "relay_bench: valgrind could not run: %s\n",
                 !r ? r.error().message().c_str() : r->timed_out ? "timed out" : r->err.c_str());
  } else {
    instructions = Instructions(r->err, cg_out);
  }
  if (instructions >= 0) {
    std::printf("relay instructions (callgrind, whole process): %lld  (target <= %lld: %s)\n",
                instructions, kInstructionTarget,
                instructions <= kInstructionTarget ? "met" : "NOT met");
  } else {
    std::printf("relay instructions (callgrind): unavailable\n");
  }

  // The handler runs before the response is written, so every answered request is counted.
  (*server)->Close();
  const long got = received.load(), lost = sent - got;
  std::printf("payloads: sent %ld, received %ld, altered %ld\n", sent, got, mismatched.load());
  std::printf("lost: %ld\n", lost);
  if (instructions < 0) return 2;
  return lost != 0 || mismatched.load() != 0 ? 1 : 0;
}
