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
// are only logged.
//
// {"stateful": true} instead plays a Codex that keeps its state between starts, for
// tests that cannot know how often Codex is asked: hooks/list lists the command hooks of
// $CODEX_HOME/hooks.json, trusted once config/batchWrite has stored their hash under
// hooks.state (kept in $CODEX_HOME/fake-state.json with the configuration's version);
// any other method is refused. Everything received is appended to $CODEX_HOME/fake-log.jsonl, after
// a first line with the start number, the arguments and the working directory.
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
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

std::string Snake(const std::string& event) {
  std::string out;
  for (char c : event) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

nlohmann::json ReadJSON(const std::string& path, nlohmann::json fallback) {
  std::ifstream in(path);
  if (!in) return fallback;
  std::stringstream text;
  text << in.rdbuf();
  auto v = nlohmann::json::parse(text.str(), nullptr, false);
  return v.is_discarded() ? fallback : v;
}

nlohmann::json StatefulAnswer(const nlohmann::json& msg) {
  using nlohmann::json;
  const std::string state_path = home + "/fake-state.json";
  json state = ReadJSON(state_path, json{{"version", 1}, {"trusted", json::object()}});
  const std::string config = home + "/config.toml";
  const std::string version = "sha256:v" + std::to_string(state["version"].get<int>());
  const std::string method = msg.value("method", "");
  if (method == "initialize") return {{"codexHome", home}};
  if (method == "config/read") {
    return {{"layers",
             {{{"name", {{"type", "user"}, {"file", config}}},
               {"version", version},
               {"config", json::object()}}}}};
  }
  if (method == "hooks/list") {
    const std::string hooks_path = home + "/hooks.json";
    json file = ReadJSON(hooks_path, json::object());
    json hooks = json::array();
    if (file.contains("hooks") && file["hooks"].is_object()) {
      for (const auto& [event, groups] : file["hooks"].items()) {
        if (!groups.is_array()) continue;
        std::string camel = event;
        if (!camel.empty()) camel[0] = static_cast<char>(std::tolower(camel[0]));
        for (size_t g = 0; g < groups.size(); ++g) {
          const json& list = groups[g].value("hooks", json::array());
          for (size_t h = 0; h < list.size(); ++h) {
            if (list[h].value("type", "") != "command") continue;
            const std::string command = list[h].value("command", "");
            const std::string key =
                hooks_path + ":" + Snake(event) + ":" + std::to_string(g) + ":" + std::to_string(h);
            const std::string hash =
                "sha256:" + std::to_string(std::hash<std::string>()(event + "\n" + command));
            const bool trusted = state["trusted"].value(key, "") == hash;
            hooks.push_back({{"key", key},
                             {"eventName", camel},
                             {"handlerType", "command"},
                             {"command", command},
                             {"async", false},
                             {"matcher", nullptr},
                             {"timeoutSec", list[h].value("timeout", 5)},
                             {"sourcePath", hooks_path},
                             {"source", "user"},
                             {"enabled", true},
                             {"isManaged", false},
                             {"currentHash", hash},
                             {"trustStatus", trusted ? "trusted" : "untrusted"}});
          }
        }
      }
    }
    json cwds = msg["params"].value("cwds", json::array());
    return {{"data",
             {{{"cwd", cwds.empty() ? json("") : cwds[0]},
               {"hooks", hooks},
               {"warnings", json::array()},
               {"errors", json::array()}}}}};
  }
  if (method == "config/batchWrite") {
    const json& params = msg["params"];
    if (params.value("expectedVersion", "") != version) {
      return {{"error",
               {{"code", -32600},
                {"message", "version conflict"},
                {"data", {{"config_write_error_code", "configVersionConflict"}}}}}};
    }
    for (const auto& edit : params.value("edits", json::array())) {
      if (edit.value("keyPath", "") != "hooks.state") continue;
      for (const auto& [key, value] : edit["value"].items()) {
        state["trusted"][key] = value.value("trusted_hash", "");
      }
    }
    state["version"] = state["version"].get<int>() + 1;
    std::ofstream(state_path) << state.dump();
    return {{"status", "ok"},
            {"version", "sha256:v" + std::to_string(state["version"].get<int>())},
            {"filePath", config}};
  }
  return {{"error", {{"code", -32601}, {"message", "method not found: " + method}}}};
}

int Stateful() {
  std::string line;
  while (std::getline(std::cin, line)) {
    Log(line);
    auto msg = nlohmann::json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("id")) continue;
    nlohmann::json answer = StatefulAnswer(msg);
    nlohmann::json reply = {{"id", msg["id"]}};
    if (answer.contains("error")) {
      reply["error"] = answer["error"];
    } else {
      reply["result"] = answer;
    }
    Write(reply.dump() + "\n");
  }
  return 0;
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
  if (script.value("stateful", false)) return Stateful();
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
