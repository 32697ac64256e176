// Scripts for testdata/fake_server.cc, the stand-in for Codex's configuration server.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex/inspect.h"
#include "testing/test_env.h"

namespace quillmark::codex::fake {

using nlohmann::json;

// The quotes keep the path, which has a space in it, one word when the command line is split.
inline const char* const kRelayCommand = "\"/opt/quill mark/quillmark\" quillmark-hook-codex";

// One Codex home with its scripted server: the server reads its script from the home.
struct FakeCodex {
  // The members below build on one another and are initialized in declaration order, so dir must
  // stay first and home must come before the two paths made from it.
  testing::TempDir dir;
  std::string home = dir / "codex";
  std::string hooks_path = home + "/hooks.json";
  std::string config_path = home + "/config.toml";
  std::string cwd = dir.path();
  std::string cli = FAKE_CODEX_SERVER;
  std::string command = kRelayCommand;

  FakeCodex() { std::filesystem::create_directories(home); }

  // One list of steps per server start.
  void Script(const std::vector<json>& connections) const {
    // The server picks its list by the total number of starts in this home, and writing a new
    // script does not reset that count: after two starts, the next one plays connections[2] of
    // whatever script is there.
    testing::WriteAll(home + "/fake-script.json", json{{"connections", connections}}.dump());
  }
  // Every line the servers received (and one start line per start), decoded.
  std::vector<json> Log() const {
    // Before the first start there is no log file, and the result is an empty list.
    std::vector<json> out;
    std::string text = std::filesystem::exists(home + "/fake-log.jsonl")
                           ? testing::ReadAll(home + "/fake-log.jsonl")
                           : "";
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      // A line that is not JSON becomes a discarded value instead of an exception, which is why
      // the callers test is_object() before looking inside.
      out.push_back(json::parse(text.substr(at, nl - at), nullptr, false));
      at = nl + 1;
    }
    return out;
  }
  std::vector<json> Requests(const std::string& method) const {
    std::vector<json> out;
    for (const auto& l : Log()) {
      // Notifications count too, since the server logs them; the start lines have no "method" and
      // drop out.
      if (l.is_object() && l.value("method", "") == method) out.push_back(l);
    }
    return out;
  }
  int Starts() const {
    int n = 0;
    for (const auto& l : Log()) n += l.is_object() && l.contains("start");
    return n;
  }
};

inline json Answer(const std::string& method, const json& result) {
  // $ID stands without quotes because the server puts in the id as JSON: 7 gives "id":7, and a
  // string id brings its own quotes. The result must not contain "$ID" itself, as every occurrence
  // is replaced.
  return {{"method", method}, {"send", {"{\"id\":$ID,\"result\":" + result.dump() + "}"}}};
}

inline json Rejection(const std::string& method, int code, const std::string& write_code) {
  json error = {{"code", code}, {"message", "no"}};
  // With an empty write_code the error has no "data" member at all.
  if (!write_code.empty()) error["data"] = {{"config_write_error_code", write_code}};
  return {{"method", method}, {"send", {"{\"error\":" + error.dump() + ",\"id\":$ID}"}}};
}

inline json Init(const std::string& home) { return Answer("initialize", {{"codexHome", home}}); }

inline const char* SnakeName(const std::string& event) {
  if (event == "sessionStart") return "session_start";
  if (event == "sessionEnd") return "session_end";
  if (event == "userPromptSubmit") return "user_prompt_submit";
  if (event == "permissionRequest") return "permission_request";
  // Any name not listed above also ends up here, so a new event needs its own line or its key
  // collides with that of "stop".
  return "stop";
}

// A managed hook the way Codex lists it.
inline json ManagedHook(const FakeCodex& f, const std::string& event, const std::string& trust) {
  // The key is file, event, group index and handler index, as in
  // "<home>/hooks.json:session_start:0:0".
  return {{"key", f.hooks_path + ":" + SnakeName(event) + ":0:0"},
          {"eventName", event},
          {"handlerType", "command"},
          {"command", f.command},
          {"async", false},
          {"matcher", nullptr},
          {"timeoutSec", event == "sessionEnd" ? 3 : 5},
          {"sourcePath", f.hooks_path},
          {"source", "user"},
          {"enabled", true},
          {"isManaged", false},
          {"currentHash", "sha256:" + event},
          {"trustStatus", trust}};
}

inline json ManagedHooks(const FakeCodex& f, const std::string& trust) {
  json hooks = json::array();
  // One hook per required event, all with the same trust and in the order of RequiredEvents().
  for (const auto& e : RequiredEvents()) hooks.push_back(ManagedHook(f, e, trust));
  return hooks;
}

inline json HookList(const std::string& cwd, const json& hooks,
                     const json& errors = json::array()) {
  return {{"data",
           {{{"cwd", cwd}, {"hooks", hooks}, {"warnings", json::array()}, {"errors", errors}}}}};
}

inline json Layers(const std::string& config_path, const std::string& version) {
  // The user layer carries the caller's version and the system layer a fixed one, so a client that
  // picks the wrong layer shows it by its version.
  return {{"layers",
           {{{"name", {{"type", "user"}, {"file", config_path}, {"profile", nullptr}}},
             {"version", version},
             {"config", json::object()}},
            {{"name", {{"type", "system"}, {"file", "/etc/codex/config.toml"}}},
             {"version", "sha256:system"},
             {"config", json::object()}}}}};
}

inline json WriteOK(const std::string& config_path) {
  return {{"status", "ok"}, {"version", "sha256:after"}, {"filePath", config_path}};
}

}  // namespace quillmark::codex::fake
