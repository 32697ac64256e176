// Reading the last turn of a 20 MiB transcript: RecoverVisibleTurn (backward scan from the
// end) against a plain forward parse of the whole 16 MiB tail with nlohmann, line by line,
// measured side by side for a Codex and a Claude Code transcript. Times are only reported;
// the exit status fails only when something could not run or the two readings disagree.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/args.h"
#include "capture/transcript.h"

namespace {

using nlohmann::json;

// Builds a synthetic transcript for each agent in a temporary directory, times two readers on that
// same file, and prints the median times and their ratio. A Shape supplies the record builders,
// and MakeTranscript strings their output into one text of newline-ended JSON records.
// RecoverVisibleTurn and PlainForward each reduce the file to a VisibleTurn, and main compares the
// two turns with each other and with the texts that were planted at the end.
constexpr double kRatioTarget = 100;
constexpr size_t kFileSize = 20 << 20;
// Smaller than the file but far larger than kAfterLastPrompt, so the plain reader starts mid-file
// and still has the last prompt in its tail.
constexpr size_t kTailSize = 16 << 20;
constexpr size_t kAfterLastPrompt = 300 << 10;

// Takes a copy, so sorting leaves the caller's samples in order. It needs at least one sample; an
// even count averages the middle two, so {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The same n and seed give the same text, so transcripts are repeatable. The result may run past n
// by up to 10 bytes, because whole words are appended, each with a space.
std::string Filler(size_t n, unsigned seed) {
  static const char* words[] = {"src/app.ts", "passed", "const", "return", "build",
                                "->",         "ok",     "\\n",   "error",  "function",
                                "{",          "}",      "test",  "value"};
  std::string s;
  while (s.size() < n) {
    // Unsigned arithmetic wraps, which is well defined. The index comes from the upper bits
    // because the low bits of such a generator repeat quickly. Seed 0 becomes 12345, which shifts
    // down to 0 and picks the first word.
    seed = seed * 1103515245 + 12345;
    s += words[(seed >> 16) % (sizeof words / sizeof *words)];
    s += ' ';
  }
  return s;
}

// Records of one agent's transcript: a prompt, the work in between, a reply.
struct Shape {
  std::string (*prompt)(const std::string&);
  // May return several records joined by newlines, but without a final newline, which
  // MakeTranscript adds.
  std::string (*work)(unsigned);
  std::string (*reply)(const std::string&);
};

std::string CodexMessage(const std::string& role, const std::string& type,
                         const std::string& text) {
  // dump() without an indent keeps the record on one line and escapes newlines inside strings,
  // which the line-by-line reading depends on.
  return json{{"timestamp", "2026-01-02T10:00:01.000Z"},
              {"type", "response_item"},
              {"payload",
               {{"type", "message"},
                {"role", role},
                {"content", json::array({{{"type", type}, {"text", text}}})}}}}
      .dump();
}

const Shape kCodex = {
    [](const std::string& t) { return CodexMessage("user", "input_text", t); },
    [](unsigned i) {
      json call = {{"timestamp", "2026-01-02T10:00:02.000Z"},
                   {"type", "response_item"},
                   {"payload",
                    {{"type", "function_call"},
                     {"name", "shell"},
                     {"arguments", R"({"command":["npm","test"]})"},
                     {"call_id", "call_" + std::to_string(i)}}}};
      // Shares its call_id with the call above. The filler length cycles with i: 1500 bytes at 0,
      // 6499 at 4999, then 1500 again at 5000.
      json out = {{"timestamp", "2026-01-02T10:00:03.000Z"},
                  {"type", "response_item"},
                  {"payload",
                   {{"type", "function_call_output"},
                    {"call_id", "call_" + std::to_string(i)},
                    {"output", Filler(1500 + i % 5000, i)}}}};
      // Not a response_item, so PlainForward parses it in full and then drops it.
      json tokens = {{"timestamp", "2026-01-02T10:00:04.000Z"},
                     {"type", "event_msg"},
                     {"payload",
                      {{"type", "token_count"},
                       {"info", {{"total_token_usage", {{"input_tokens", 1000 + i}}}}}}}};
      return call.dump() + "\n" + out.dump() + "\n" + tokens.dump();
    },
    [](const std::string& t) { return CodexMessage("assistant", "output_text", t); },
};

json ClaudeRecord(const std::string& type, json message) {
  return {{"parentUuid", "p"},
          {"isSidechain", false},
          {"userType", "external"},
          {"cwd", "/home/u/proj"},
          {"sessionId", "s1"},
          {"version", "2.1.3"},
          {"type", type},
          {"message", std::move(message)},
          {"uuid", "u"},
          {"timestamp", "2026-01-02T10:00:00Z"}};
}

const Shape kClaude = {
    [](const std::string& t) {
      // The prompt's content is a bare string while replies use an array of blocks, so both forms
      // that PlainForward accepts occur.
      return ClaudeRecord("user", {{"role", "user"}, {"content", t}}).dump();
    },
    [](unsigned i) {
      json use = ClaudeRecord("assistant",
                              {{"role", "assistant"},
                               {"content", json::array({{{"type", "tool_use"},
                                                         {"id", "toolu_" + std::to_string(i)},
                                                         {"name", "Bash"},
                                                         {"input", {{"command", "npm test"}}}}})}});
      std::string output = Filler(1500 + i % 5000, i);
      // Carries type and role "user" just like a prompt. Only the block type tells them apart:
      // with no "text" block, join returns an empty string and the turn is left alone.
      json result = ClaudeRecord(
          "user", {{"role", "user"},
                   {"content", json::array({{{"tool_use_id", "toolu_" + std::to_string(i)},
                                             {"type", "tool_result"},
                                             {"content", output}}})}});
      // The output is stored a second time, so this record is roughly twice as long as its filler.
      result["toolUseResult"] = {{"stdout", output}, {"stderr", ""}};
      return use.dump() + "\n" + result.dump();
    },
    [](const std::string& t) {
      return ClaudeRecord("assistant",
                          {{"role", "assistant"},
                           {"content", json::array({{{"type", "text"}, {"text", t}}})}})
          .dump();
    },
};

// About 20 MiB of turns; the last prompt lies about 300 KB before the end.
std::string MakeTranscript(const Shape& shape) {
  std::string s;
  unsigned i = 0;
  while (s.size() < kFileSize - kAfterLastPrompt) {
    s += shape.prompt("prompt " + std::to_string(i)) + "\n";
    // i advances here, so a turn that opens with "prompt 0" closes with "reply 4" and the next one
    // opens with "prompt 4".
    for (int k = 0; k < 4; ++k) s += shape.work(i++) + "\n";
    s += shape.reply("reply " + std::to_string(i)) + "\n";
  }
  // From here on only work records follow until the final reply, so no later prompt can replace
  // this one.
  s += shape.prompt("the last prompt") + "\n";
  while (s.size() < kFileSize - 2000) s += shape.work(i++) + "\n";
  s += shape.reply("the final reply") + "\n";
  return s;
}

// The plain reading: every line of the 16 MiB tail through nlohmann, in order.
quillmark::capture::VisibleTurn PlainForward(const std::string& path, bool codex) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(0, std::ios::end);
  const auto size = static_cast<size_t>(f.tellg());
  const size_t start = size > kTailSize ? size - kTailSize : 0;
  std::string tail(size - start, '\0');
  f.seekg(static_cast<std::streamoff>(start));
  f.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // A tail that starts mid-file probably begins inside a record, so everything through the first
  // newline is dropped. Without a newline, npos + 1 wraps to 0 and the whole tail is treated as
  // one line.
  size_t pos = start ? tail.find('\n') + 1 : 0;

  // Joins the non-empty texts of the blocks of one type with a blank line between them; content
  // that is not an array gives an empty string.
  auto join = [](const json& content, const char* type) {
    std::string out;
    if (!content.is_array()) return out;
    for (const auto& b : content) {
      if (!b.is_object() || b.value("type", "") != type) continue;
      std::string t = b.value("text", "");
      if (t.empty()) continue;
      if (!out.empty()) out += "\n\n";
      out += t;
    }
    return out;
  };
  quillmark::capture::VisibleTurn turn;
  while (pos < tail.size()) {
    size_t end = tail.find('\n', pos);
    if (end == std::string::npos) end = tail.size();
    // With exceptions off, malformed text yields a discarded value, which the is_object check
    // below skips along with empty lines.
    json r = json::parse(tail.begin() + pos, tail.begin() + end, nullptr, false);
    // Must advance before any of the continue statements below, or a skipped record would be read
    // forever.
    pos = end + 1;
    if (!r.is_object()) continue;
    std::string user, reply;
    if (codex) {
      if (r.value("type", "") != "response_item") continue;
      // r is not const, so a missing key is inserted as null and then fails the is_object check.
      const json& p = r["payload"];
      if (!p.is_object() || p.value("type", "") != "message") continue;
      if (p.value("role", "") == "user") user = join(p.value("content", json()), "input_text");
      if (p.value("role", "") == "assistant") {
        reply = join(p.value("content", json()), "output_text");
      }
    } else {
      const json& m = r["message"];
      if (!m.is_object() || r.value("isSidechain", false)) continue;
      const json& c = m.value("content", json());
      if (r.value("type", "") == "user" && m.value("role", "") == "user") {
        user = c.is_string() ? c.get<std::string>() : join(c, "text");
      }
      if (r.value("type", "") == "assistant") reply = join(c, "text");
    }
    // A prompt opens a new turn and clears the reply of the one before; a later reply overwrites
    // an earlier one. Records that yield neither change nothing.
    if (!user.empty()) {
      turn.user_text = user;
      turn.final_text.clear();
    } else if (!reply.empty()) {
      turn.final_text = reply;
    }
  }
  return turn;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = RunsArg(argc, argv, 200, "transcript_bench");
  if (runs < 0) return 2;
  const int plain_runs = std::max(3, runs / 20);

  char dir_template[] = "/tmp/quillmark-transcript-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    std::perror("transcript_bench: mkdtemp");
    return 1;
  }
  const std::string dir = dir_template;

  int status = 0;
  for (const auto& [agent, shape, session] :
       {std::tuple{"codex", &kCodex, "019a"}, std::tuple{"claude", &kClaude, "s1"}}) {
    const std::string path = dir + "/" + agent + ".jsonl";
    {
      std::ofstream out(path, std::ios::binary);
      out << MakeTranscript(*shape);
      if (!out) {
        std::fprintf(stderr, "transcript_bench: cannot write %s\n", path.c_str());
        status = 1;
        continue;
      }
    }
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };

    quillmark::capture::VisibleTurn scanned, plain;
    std::vector<double> scan_ms, plain_ms;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      auto r = quillmark::capture::RecoverVisibleTurn(
          agent, path, session, {std::filesystem::path(path).parent_path().string()});
      scan_ms.push_back(ms(t0, Clock::now()));
      if (!r) {
        std::fprintf(stderr, "transcript_bench: %s\n", r.error().message().c_str());
        status = 1;
        break;
      }
      scanned = *r;
    }
    for (int i = 0; i < plain_runs; ++i) {
      auto t0 = Clock::now();
      plain = PlainForward(path, std::strcmp(agent, "codex") == 0);
      plain_ms.push_back(ms(t0, Clock::now()));
    }
    const double scan = Median(scan_ms), full = Median(plain_ms), ratio = full / scan;
    std::printf("%s transcript of %.1f MiB, last prompt %zu KiB before the end (median)\n", agent,
                static_cast<double>(std::filesystem::file_size(path)) / (1 << 20),
                kAfterLastPrompt >> 10);
    std::printf("  RecoverVisibleTurn (backward scan), %d runs: %.3f ms\n", runs, scan);
    std::printf("  plain forward parse of the 16 MiB tail (nlohmann), %d runs: %.3f ms\n",
                plain_runs, full);
    std::printf("  ratio plain/scan: %.0fx  (target >= %.0fx: %s)\n", ratio, kRatioTarget,
                ratio >= kRatioTarget ? "met" : "NOT met");
    if (scanned != plain || scanned.user_text != "the last prompt" ||
        scanned.final_text != "the final reply") {
      std::printf("  MISMATCH: scan {%s | %s}, plain {%s | %s}\n", scanned.user_text.c_str(),
                  scanned.final_text.c_str(), plain.user_text.c_str(), plain.final_text.c_str());
      status = 1;
    }
    std::filesystem::remove(path);
  }
  std::filesystem::remove(dir);
  return status;
}
