// Hiding secrets in a 1,500-code-point prompt, the longest text an event carries: median
// time per text, against the least work that reads the same text once (a copy and a
// search for the private-key header).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/args.h"
#include "capture/secrets.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double MedianMicros(int runs, const std::string& text, F&& f) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    std::string copy = text;
    const auto start = Clock::now();
    f(copy);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(us.begin(), us.begin() + static_cast<long>(us.size() / 2), us.end());
  return us[us.size() / 2];
}

// Prose with code, paths and a log line: about 1,500 code points, a third of them Chinese.
std::string Prompt(bool with_secret) {
  std::string out;
  const std::string parts[] = {
      "请把 src/server/db.cc 里的查询改成预编译语句，并补上测试。",
      "The build fails with: error: 'Result' was not declared in this scope (db.cc:212). ",
      "commit 3f1c2a9b8e7d6c5b4a39281706f5e4d3c2b1a098 touched max_tokens=4096 in config. ",
      "Run `ctest --test-dir build -R Db` and paste the output; keep password = "
      "os.environ[\"PW\"]. ",
  };
  auto code_points = [&] {
    return std::count_if(out.begin(), out.end(), [](char c) { return (c & 0xC0) != 0x80; });
  };
  for (size_t i = 0; code_points() < 1500; ++i) out += parts[i % 4];
  if (with_secret) out += " export GH_TOKEN=ghp_u8jzPde0IgxLd6GncfBAepfJBd0Kh8oOOL8d";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = RunsArg(argc, argv, 20000, "secrets_bench");
  if (runs < 0) return 2;
  volatile size_t sink = 0;
  int status = 0;
  for (bool with_secret : {false, true}) {
    const std::string text = Prompt(with_secret);
    // Warm the compiled patterns and the caches once.
    std::string warm = text;
    (void)quillmark::capture::HideSecrets(warm);
    const double floor =
        MedianMicros(runs, text, [&](std::string& t) { sink = sink + t.find("-----BEGIN"); });
    const double scrub = MedianMicros(runs, text, [&](std::string& t) {
      sink = sink + static_cast<size_t>(quillmark::capture::HideSecrets(t));
    });
    const bool met = scrub <= 20.0;
    if (!met) status = 1;
    std::printf(
        "%s, %zu bytes: HideSecrets median %.2f us, floor (copy + one search) %.2f us "
        "(target <= 20 us: %s)\n",
        with_secret ? "one token" : "no secret", text.size(), scrub, floor,
        met ? "met" : "NOT met");
  }
  return status;
}
