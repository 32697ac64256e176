// A scripted stand-in for `codex app-server --stdio`, for the tests of the configuration
// client. The script is $CODEX_HOME/fake-script.json:
//
//   {"connections": [[step, ...], ...]}   one list of steps per start, in start order
//
// Each request (a line with an "id") takes the next step of this start's list:
//   "method"   the method expected; another one ends the server (exit status 3)
//   "sleep_ms" wait before answering
//   "send"     lines to write, "$ID" replaced by the request's id as it was sent
//   "raw"      text written as it is, without a line feed
//   "bytes"    {"count": n, "newline": bool}: n times "x"
//   "close"    end right after answering (the output closes)
//   "hang"     never answer again, until killed
// A request after the last step ends the server. Lines without an id (notifications)
// are only logged. Everything received is appended to $CODEX_HOME/fake-log.jsonl, after
// a first line with the start number, the arguments and the working directory.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

std::string home;

void Log(const std::string& line) {
  std::ofstream(home + "/fake-log.jsonl", std::ios::app) << line << "\n";
}

void Write(const std::string& s) {
  std::cout << s;
  std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
  const char* h = std::getenv("CODEX_HOME");
  if (h == nullptr) return 2;
  home = h;
  int start = 0;
  {
    std::ifstream in(home + "/fake-count");
    in >> start;
  }
  std::ofstream(home + "/fake-count") << start + 1;
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  char cwd[4096] = "";
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
  Log(nlohmann::json{{"start", start}, {"argv", args}, {"cwd", cwd}}.dump());

  std::ifstream script_file(home + "/fake-script.json");
  std::stringstream text;
  text << script_file.rdbuf();
  auto script = nlohmann::json::parse(text.str(), nullptr, false);
  if (script.is_discarded()) return 2;
  const auto& connections = script["connections"];
  if (start >= static_cast<int>(connections.size())) return 0;
  const auto& steps = connections[start];

  size_t next = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    Log(line);
    auto msg = nlohmann::json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("id")) continue;
    if (next >= steps.size()) return 0;
    const auto& step = steps[next++];
    if (step.value("method", "") != msg.value("method", "")) return 3;
    if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    }
    const std::string id = msg["id"].dump();
    if (step.contains("send")) {
      for (const auto& out : step["send"]) {
        std::string s = out.get<std::string>();
        for (size_t at; (at = s.find("$ID")) != std::string::npos;) s.replace(at, 3, id);
        Write(s + "\n");
      }
    }
    if (step.contains("raw")) Write(step["raw"].get<std::string>());
    if (step.contains("bytes")) {
      const auto& b = step["bytes"];
      Write(std::string(b["count"].get<size_t>(), 'x') + (b.value("newline", false) ? "\n" : ""));
    }
    if (step.value("close", false)) return 0;
    if (step.value("hang", false)) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
    }
  }
  return 0;
}
