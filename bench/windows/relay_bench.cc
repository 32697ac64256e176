// The Windows relay's round trip against the minimal C client (min_client.c), both
// started as an agent starts a hook and posting 4 KiB to a real endpoint; under Wine the
// ratio is what compares, not the times.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/args.h"
#include "endpoint/server.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "relay/endpoint_file.h"

namespace {

using quillmark::platform::ProcessSpec;

constexpr double kRatioTarget = 1.5;

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the two middle
// values: 100 runs give the mean of v[49] and v[50]. At least one value is needed, as an empty
// vector has no middle to read.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace platform = quillmark::platform;
  const int runs = RunsArg(argc, argv, 100, "relay_bench");
  if (runs < 0) return 2;
  auto home = platform::ScratchDir::Create("quillmark-relay-bench-");
  if (!home) return 2;
  // Both children get exactly this environment. It is also put into this process before
  // Directory() is called, so the server here and the programs it times start from the same
  // scratch home.
  const std::vector<std::string> env = {
      "USERPROFILE=" + home->path(), "SystemRoot=" + platform::Getenv("SystemRoot").value_or("")};
  for (const auto& e : env) _putenv(e.c_str());
  auto dir = quillmark::relay::Directory();
  if (!dir) {
    std::fprintf(stderr, "relay_bench: %s\n", dir.error().message().c_str());
    return 2;
  }
  const std::string payload(4096, 'x');
  // Posts arrive while main waits inside RunProcess, so the handler counts on another thread and
  // the counters must be atomic.
  std::atomic<long> received{0}, altered{0};
  auto server = quillmark::endpoint::Server::Listen(
      *dir, [&](const std::string&, const std::string& body) -> quillmark::Status {
        (body == payload ? received : altered).fetch_add(1);
        return quillmark::Ok();
      });
  if (!server) {
    std::fprintf(stderr, "relay_bench: %s\n", server.error().message().c_str());
    return 2;
  }
  const std::string file = platform::JoinPath(home->path(), "payload.json");
  {
    // The inner scope and the checked Close finish the file before a child opens it as stdin.
    auto f = platform::OpenFile(file, platform::OpenFor::kWriteTruncate, 0600);
    if (!f || !f->WriteAll(payload) || !f->Close()) return 2;
  }
  auto spec = [&](std::vector<std::string> argv) {
    return ProcessSpec{.argv = std::move(argv),
                       .env = env,
                       .stdin_file = file,
                       .timeout = std::chrono::seconds(30),
                       .discard_output = true};
  };
  const ProcessSpec relay = spec({QUILLMARK_EXE, "quillmark-hook-claude"});
  const ProcessSpec client = spec({MIN_CLIENT_EXE});
  long sent = 0;
  // Returns wall time in milliseconds, or -1 on a failed start, a timeout or a nonzero exit. No
  // real duration is negative, so callers test for less than 0. The run counts as sent even when
  // it fails.
  auto run = [&](const ProcessSpec& s) -> double {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = platform::RunProcess(s);
    const auto t1 = std::chrono::steady_clock::now();
    ++sent;
    if (!r || r->timed_out || r->exit_code != 0) return -1;
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  };
  // Warm-up times are dropped, but their posts still count: with 100 runs, sent ends at 2 * (5 +
  // 100) = 210, and received must match that.
  for (int i = 0; i < 5; ++i) {
    if (run(relay) < 0 || run(client) < 0) {
      std::fprintf(stderr, "relay_bench: a warm-up run failed\n");
      return 2;
    }
  }
  std::vector<double> relay_ms, client_ms;
  for (int i = 0; i < runs; ++i) {
    // Alternating, so drift in the machine's load hits both alike.
    const double a = run(relay), b = run(client);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "relay_bench: a run failed\n");
      return 2;
    }
    relay_ms.push_back(a);
    client_ms.push_back(b);
  }
  (*server)->Close();
  const double r = Median(relay_ms), c = Median(client_ms);
  std::printf(
      "relay round trip on Windows, 4 KiB payload, %d runs each (median wall time per run)\n",
      runs);
  std::printf("  relay (quillmark.exe quillmark-hook-claude): %.3f ms\n", r);
  std::printf("  minimal C client: %.3f ms\n", c);
  std::printf("  ratio relay/C client: %.2f  (target <= %.1f: %s)\n", r / c, kRatioTarget,
              r / c <= kRatioTarget ? "met" : "NOT met");
  std::printf("payloads: sent %ld, received %ld, altered %ld\n", sent, received.load(),
              altered.load());
  // The exit code judges delivery, not speed: a missed ratio is printed and still exits 0. A lost
  // or altered payload gives 1, and setup or run failures gave 2 earlier.
  return received.load() == sent && altered.load() == 0 ? 0 : 1;
}
