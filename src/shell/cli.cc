/*
 * Turns a command line into calls to the running Quillmark and prints the answers as text or JSON.
 * RunCommand takes out --json, finds the word in kCommands, checks the argument count and hands a
 * Run to the command's function. Run opens its Bridge at the first call that needs it: ui.json
 * supplies the port and token, and the Bridge posts JSON there. Failures come back as a status and
 * a message for Run::Stop to print, results go to Run::Print. Answers are read through At, Text
 * and Flag, which turn missing or mistyped members into null, empty or false.
 */
#include "shell/cli.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_decode.h"
#include "base/json_encode.h"
#include "base/version.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/net.h"
#include "protocol/agents.h"
#include "protocol/ui_file.h"
#include "relay/endpoint_file.h"
#include "relay/launch.h"
#include "shell/dictionary.h"
#include "shell/ui_server.h"

namespace quillmark::shell {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A ui.json above 64 KiB is not decoded; FindInstance reports it as holding no usable address.
constexpr size_t kAddressFileLimit = 64 * 1024;
// 4 << 20 is 4 MiB, the limit given to the HTTP client for one answer.
constexpr size_t kAnswerLimit = 4 << 20;
// Connecting Codex may ask each installation's configuration server in turn.
constexpr auto kCallTimeout = 120s;

// Serves both as the keys that prefs accepts and as the order in which it prints them.
// ParsePreference reads min_duration_seconds as a number and the others as booleans, so a key of
// another kind needs a branch there.
constexpr std::array<std::string_view, 7> kPreferenceKeys = {
    "completed",    "failed", "needs_input", "permission_required", "min_duration_seconds",
    "privacy_mode", "paused",
};

// Written by hand and not built from kCommands or kPreferenceKeys, so a new command, agent or
// preference needs its line here too.
constexpr std::string_view kHelp =
    "Usage: quillmark COMMAND [--json]\n"
    "\n"
    "Commands for the running Quillmark:\n"
    "  status                signed-in account, service, queued events, each agent's state\n"
    "  login EMAIL           mail a sign-in code to EMAIL, read it from standard input, sign in\n"
    "  logout                sign out\n"
    "  agents                the agent list\n"
    "  connect AGENT         add Quillmark's hooks to an agent\n"
    "  disconnect AGENT      remove them (--all: from every agent)\n"
    "  prefs [KEY=VALUE...]  show or change what is mailed\n"
    "  test-mail             send a test mail and follow it until it is sent or fails\n"
    "  doctor                why no mail came: each link from a hook to a mail, and what to do\n"
    "  ui                    print a browser address of the interface (it opens once)\n"
    "  help                  this list\n"
    "  version               the version (also --version)\n"
    "\n"
    "Agents: codex claude opencode zcode grok droid deepseek\n"
    "Preferences: completed failed needs_input permission_required privacy_mode paused\n"
    "  (true/false or on/off), min_duration_seconds (whole seconds)\n"
    "\n"
    "--json prints the answer as JSON. Exit status: 0 done, 1 failed, 2 Quillmark not running\n"
    "or an unknown command (doctor: 0 when a mail can arrive, 1 when not).\n"
    "Without a command, quillmark [--headless] [--background] [--ui-port N] starts Quillmark.\n";

// What ends a command early: the exit status and the text for standard error.
struct Failure {
  // 1 stands for a refusal or a failed request, 2 for no running instance; Login and Doctor act on
  // the difference.
  int status = 1;
  std::string message;
};
template <class T>
using Outcome = Expected<T, Failure>;

std::unexpected<Failure> Refused(std::string message) {
  return std::unexpected(Failure{1, std::move(message)});
}
std::unexpected<Failure> NotRunning() {
  return std::unexpected(Failure{2, std::string(kNotRunning)});
}

// A non-object or a missing key gives a shared null instead of an exception, so lookups can be
// nested: settings and then email yields null when either is absent. The reference points into j,
// which must outlive it.
const json& At(const json& j, const char* key) {
  static const json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::string Text(const json& j) { return j.is_string() ? j.get<std::string>() : std::string(); }

// Just a JSON true counts; the string "true" and the number 1 read as false.
bool Flag(const json& j) { return j.is_boolean() && j.get<bool>(); }

// Invalid UTF-8 is replaced, since dump would otherwise throw on it. The false leaves characters
// outside ASCII readable instead of escaping them.
std::string Dump(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is defined for values of unsigned char, so a negative char has to be converted first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The running instance as ui.json describes it.
struct Instance {
  std::string url;     // the page's address, which opens nothing by itself
  std::string origin;  // "http://127.0.0.1:PORT"
  uint16_t port = 0;
  std::string token;
};

// Only a loopback address: the token goes wherever the file points.
std::optional<Instance> DecodeInstance(const protocol::UIAddress& address) {
  // Takes a loopback host, a port from 1 to 65535 and then either the end or a slash. With
  // localhost, port 8123 and a path /app, the origin keeps all up to 8123 and drops the path.
  Instance i;
  i.url = address.url;
  i.token = address.token;
  // Post sends the token with its requests, so an address without one is of no use.
  if (i.token.empty()) return std::nullopt;
  std::string_view rest = i.url;
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:"}) {
    if (rest.starts_with(host)) {
      rest.remove_prefix(host.size());
      break;
    }
  }
  // An unchanged length means that neither loopback prefix matched.
  if (rest.size() == i.url.size()) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (ec != std::errc() || port == 0 || port > 65535) return std::nullopt;
  // What follows the digits must end the port. In 8123@host the loopback part would be mere user
  // information, and the token would go to that other host.
  if (end != rest.data() + rest.size() && *end != '/') return std::nullopt;
  i.port = static_cast<uint16_t>(port);
  // rest is a view into i.url, so end points into the same string and the difference is the length
  // of the origin.
  i.origin = i.url.substr(0, static_cast<size_t>(end - i.url.data()));
  return i;
}

// A missing file means not running, status 2; one that cannot be read, is too large or does not
// decode is a failure with status 1. Nothing is contacted here, so a file left by a crash passes
// and is noticed in Bridge::Post.
Outcome<Instance> FindInstance() {
  auto dir = relay::Directory();
  if (!dir) return Refused(dir.error().message());
  const std::string path = platform::JoinPath(*dir, std::string(protocol::kUIFile));
  auto file = platform::ReadFileLimited(path, kAddressFileLimit);
  if (!file) return Refused(file.error().message());
  if (!file->exists) return NotRunning();
  auto address = file->too_large ? std::nullopt : protocol::DecodeUIAddress(file->data);
  auto instance = address ? DecodeInstance(*address) : std::nullopt;
  if (!instance) return Refused(path + " does not hold a loopback address and a token");
  return *instance;
}

// Tries a connection for up to two seconds, which lets Post tell an instance that is gone from one
// that failed to answer.
bool Listening(uint16_t port) {
  return platform::ConnectLoopback(port, std::chrono::steady_clock::now() + 2s).has_value();
}

// Talks to one instance over HTTP with its own copy of the address and token. ui.json is not read
// again, so a Quillmark restarted on another port during a command is not found by that command.
class Bridge {
 public:
  explicit Bridge(Instance instance)
      : instance_(std::move(instance)), http_(platform::NewHttpClient({.timeout = kCallTimeout})) {}

  // The operation's result, or its error text as a failure.
  Outcome<json> Call(const std::string& op, const json& args) {
    auto doc = Post("/bridge/" + op, EncodeJSON(args), op);
    if (!doc) return std::unexpected(doc.error());
    // An operation's error arrives inside an answer with HTTP status 200, so it is looked for
    // before the result. An error that is not a string is shown as its JSON, and an empty one
    // becomes the operation's name with "failed".
    if (const json& e = At(*doc, "error"); !e.is_null()) {
      std::string text = e.is_string() ? e.get<std::string>() : Dump(e);
      return Refused(text.empty() ? op + " failed" : text);
    }
    // An answer without a result gives null, which still counts as success.
    return At(*doc, "result");
  }

  uint16_t port() const { return instance_.port; }

  // A browser address that opens the page once.
  Outcome<std::string> OneTimeAddress() {
    auto doc = Post("/address", "", "the address");
    if (!doc) return std::unexpected(doc.error());
    std::string url = Text(At(*doc, "url"));
    if (url.empty()) return Refused("Quillmark gave no address");
    return url;
  }

 private:
  // The JSON object the instance answers at path; what names the request in errors.
  Outcome<json> Post(const std::string& path, std::string body, const std::string& what) {
    platform::HttpRequest request{
        .method = "POST",
        .url = instance_.origin + path,
        .headers = {{"Authorization", "Bearer " + instance_.token},
                    {"Content-Type", "application/json"}},
        .body = std::move(body),
    };
    auto answer = http_->Do(request, kAnswerLimit);
    if (!answer) {
      // A stale ui.json after a crash: nothing listens on its port any more.
      if (answer.error().kind == platform::HttpError::Kind::kTransport &&
          !Listening(instance_.port)) {
        return NotRunning();
      }
      // Something still listens, or the error was not one of transport. Status 2 would make Doctor
      // report that Quillmark is not running, so this stays a failure with status 1.
      return Refused("no answer from Quillmark to " + what + ": " + answer.error().error.message());
    }
    if (answer->status != 200) {
      return Refused("Quillmark refused " + what + " (HTTP " + std::to_string(answer->status) +
                     ")");
    }
    auto doc = ParseJSON(answer->body);
    // Read through At, an array or a bare value would look like an answer without an error and
    // pass as success, so it is refused here.
    if (!doc || !doc->is_object()) return Refused("Quillmark's answer to " + what + " is not JSON");
    return *doc;
  }

  Instance instance_;
  std::shared_ptr<platform::HttpClient> http_;
};

// The instance's texts are Chinese; the command line shows them in English when its
// locale is English, or, where the locale names neither language, when the instance's
// language setting is.
bool SpeaksEnglish() {
  // The order is the usual one for locales: LC_ALL before LC_MESSAGES before LANG. LC_ALL=C ends
  // the search without a choice, so LANG=en_US is not looked at and the settings file decides.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto locale = platform::Getenv(name);
    if (!locale) continue;
    if (locale->starts_with("en")) return true;
    if (locale->starts_with("zh")) return false;
    break;  // the first one set decides, as for every program
  }
  auto base = platform::ConfigDir();
  // From here on, a file that is missing, too large or not readable as JSON means Chinese, the
  // language the texts are already in.
  if (!base) return false;
  auto file = platform::ReadFileLimited(
      platform::JoinPath(platform::JoinPath(*base, "Quillmark"), "settings.json"), 1 << 20);
  if (!file || !file->exists || file->too_large) return false;
  auto settings = ParseJSON(file->data);
  return settings && settings->is_object() && Text(At(*settings, "language")) == "en";
}

// What a command's function works with: arguments, streams, output choices and the connection. The
// streams and options are held by reference, so a Run must not outlive the RunCommand call that
// made it.
class Run {
 public:
  Run(std::vector<std::string> args, bool as_json, bool english, std::istream& in,
      std::ostream& out, std::ostream& err, const CommandOptions& options)
      : args(std::move(args)),
        as_json(as_json),
        english(english),
        in(in),
        out(out),
        err(err),
        options(options) {}

  // A text of the instance in the command line's language.
  std::string Say(std::string_view text) const {
    return english ? English(text) : std::string(text);
  }

  // Arguments go by position in a JSON array, as EnableAgent takes the id and then the flag; an
  // operation without arguments gets an empty array. The parameter hides the member args inside
  // this function.
  Outcome<json> Call(const std::string& op, json args = json::array()) {
    auto bridge = Connect();
    if (!bridge) return std::unexpected(bridge.error());
    return (*bridge)->Call(op, args);
  }

  // The instance is looked for at first use, so help and version work with none running. bridge_
  // is filled once and the pointer stays good as long as the Run; after a failed search it is
  // empty and the next call searches again.
  Outcome<Bridge*> Connect() {
    if (!bridge_) {
      auto instance = FindInstance();
      if (!instance) return std::unexpected(instance.error());
      bridge_.emplace(std::move(*instance));
    }
    return &*bridge_;
  }

  // Messages go to standard error with --json too, which keeps them out of the JSON on standard
  // output.
  int Stop(const Failure& f) {
    err << Say(f.message) << '\n';
    return f.status;
  }

  // Prints the JSON answer when asked for, else the text; returns 0.
  int Print(const json& result, const std::string& text) {
    if (as_json) {
      out << Dump(result) << '\n';
    } else if (!text.empty()) {
      out << text;
    }
    return 0;
  }

  const std::vector<std::string> args;  // after the command word, without --json
  const bool as_json;
  const bool english;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  const CommandOptions& options;

 private:
  std::optional<Bridge> bridge_;
};

// installed is asked first, so an agent with both flags set reads as connected.
std::string AgentState(const json& agent) {
  if (Flag(At(agent, "installed"))) return "connected";
  if (Flag(At(agent, "detected"))) return "detected, not connected";
  return "not detected";
}

// Counts bytes: "codex:" at width 10 gets four blanks. A string of the full width or more comes
// back unchanged, with no gap before the next column.
std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Members that are missing drop their line or fall back to a default, so a sparse snapshot still
// prints. The notice and the error pass through Say because the instance wrote them; the other
// words are English here whatever the locale.
std::string StatusText(const Run& r, const json& snap) {
  const json& settings = At(snap, "settings");
  std::string s;
  if (Flag(At(snap, "logged_in"))) {
    std::string owner = Text(At(settings, "email"));
    // ShowStatus puts the email in when the service names one. Without it the account's id is
    // shown, and with neither a bare "Signed in".
    if (owner.empty()) owner = Text(At(settings, "owner_id"));
    s += owner.empty() ? "Signed in\n" : "Signed in as " + owner + "\n";
  } else {
    s += "Signed out\n";
  }
  std::string service = Text(At(settings, "api_url"));
  s += "Service: " + (service.empty() ? std::string("none set") : service) + "\n";
  const json& queued = At(snap, "queued");
  s += "Queued events: " + (queued.is_number() ? queued.dump() : std::string("0")) + "\n";
  const json& agents = At(snap, "agents");
  if (agents.is_array() && !agents.empty()) {
    s += "Agents:\n";
    for (const json& agent : agents) {
      std::string id = Text(At(agent, "id"));
      s += "  " + Pad(id + ":", 10) + AgentState(agent);
      // last_seen is keyed by agent id; an agent without an entry there gets no suffix.
      if (std::string seen = Text(At(At(snap, "last_seen"), id.c_str())); !seen.empty()) {
        s += ", last hook " + seen;
      }
      s += '\n';
    }
  }
  if (std::string kept = Text(At(snap, "credentials_notice")); !kept.empty())
    s += "Tokens: " + r.Say(kept) + "\n";
  if (std::string error = Text(At(snap, "error")); !error.empty())
    s += "Last error: " + r.Say(error) + "\n";
  return s;
}

std::string AgentsText(const Run& r, const json& agents) {
  std::string s;
  if (!agents.is_array()) return s;
  for (const json& agent : agents) {
    s += Pad(Text(At(agent, "id")), 10) + Pad(Text(At(agent, "name")), 18) + AgentState(agent);
    if (std::string note = Text(At(agent, "note")); !note.empty()) s += " (" + r.Say(note) + ")";
    s += '\n';
  }
  return s;
}

std::string PreferencesText(const json& prefs) {
  std::string s;
  for (std::string_view key : kPreferenceKeys) {
    const json& v = At(prefs, std::string(key).c_str());
    // A key the instance does not report is left out. Members outside kPreferenceKeys appear in
    // the JSON output but not in this text.
    if (!v.is_null()) s += std::string(key) + ": " + Dump(v) + "\n";
  }
  return s;
}

int ShowStatus(Run& r) {
  auto snap = r.Call("Snapshot");
  if (!snap) return r.Stop(snap.error());
  if (Flag(At(*snap, "logged_in"))) {
    // The address the mails go to says more than the account's id; without an answer
    // from the service the id stays.
    if (auto account = r.Call("Account")) {
      if (std::string email = Text(At(At(*account, "user"), "email")); !email.empty()) {
        (*snap)["settings"]["email"] = email;
      }
    }
  }
  // The email was written into the snapshot itself, so --json shows it as well.
  return r.Print(*snap, StatusText(r, *snap));
}

int ListAgents(Run& r) {
  auto snap = r.Call("Snapshot");
  if (!snap) return r.Stop(snap.error());
  const json& agents = At(*snap, "agents");
  return r.Print(agents, AgentsText(r, agents));
}

// The service allows this many tries of one code.
constexpr int kCodeTries = 5;

// Has a code mailed, then reads lines until one is accepted. Without a terminal there is a single
// try, so a script with a wrong code ends instead of waiting for more input.
int Login(Run& r) {
  const std::string& email = r.args[0];
  if (auto sent = r.Call("SendCode", json::array({email})); !sent) return r.Stop(sent.error());
  // Prompts go to standard error, which leaves the result alone on standard output, and are
  // flushed because no line break follows.
  if (r.options.interactive) r.err << "Code sent to " << email << ". Enter it: " << std::flush;
  for (int tries = 1;; ++tries) {
    std::string line;
    // At the end of input getline leaves the line empty, so the check for an empty code also ends
    // the loop there.
    std::getline(r.in, line);
    std::string code = Trim(line);
    if (code.empty()) return r.Stop({1, "no code entered"});
    auto verified = r.Call("VerifyCode", json::array({email, code}));
    if (verified) return r.Print(*verified, "Signed in as " + email + ".\n");
    // A mistyped code is typed again in the same run, while the service still takes it.
    if (!r.options.interactive || tries == kCodeTries || verified.error().status == 2) {
      // Reached without a terminal, at the fifth try, or when the instance itself is gone (status
      // 2) and another code could not help.
      return r.Stop(verified.error());
    }
    r.err << r.Say(verified.error().message) << "\nEnter the code again: " << std::flush;
  }
}

int Logout(Run& r) {
  auto done = r.Call("Logout");
  if (!done) return r.Stop(done.error());
  return r.Print(*done, "Signed out.\n");
}

// Every agent whose file holds Quillmark's hooks or that is connected: what must go
// before the program is removed, since nothing else takes the hooks out.
int DisconnectAll(Run& r) {
  auto snap = r.Call("Snapshot");
  if (!snap) return r.Stop(snap.error());
  const json& enabled = At(At(*snap, "settings"), "enabled");
  json done = json::array();
  std::string text, failed;
  for (const json& a : At(*snap, "agents")) {
    const std::string id = Text(At(a, "id"));
    // Either flag is enough: hooks that are in place, or an agent switched on in the settings
    // without them. An entry with no id is passed over, as there is nothing to hand to
    // EnableAgent.
    if (id.empty() || !(Flag(At(a, "installed")) || Flag(At(enabled, id.c_str())))) continue;
    if (auto d = r.Call("EnableAgent", json::array({id, false})); !d) {
      // One agent's failure does not keep the others from being disconnected; the messages gather
      // one to a line and set the exit status after the loop.
      failed += (failed.empty() ? "" : "\n") + id + ": " + d.error().message;
      continue;
    }
    done.push_back(id);
    text += "Disconnected " + id + ".\n";
  }
  if (!failed.empty()) {
    // In text mode the agents already disconnected are named before the failure ends the command
    // with status 1.
    if (!r.as_json) r.out << text;
    return r.Stop({1, failed});
  }
  return r.Print(done, text.empty() ? "No agent is connected.\n" : text);
}

int Enable(Run& r, bool enable) {
  const std::string& agent = r.args[0];
  // --all has a meaning for disconnect alone; with connect it goes on to the agent check like any
  // other word.
  if (!enable && agent == "--all") return DisconnectAll(r);
  // Checked before the first call, so a mistyped id gets the list of known ones even when
  // Quillmark is not running.
  if (!protocol::SupportedAgent(agent)) {
    std::string known;
    for (auto id : protocol::kAgentIDs) known += (known.empty() ? "" : ", ") + std::string(id);
    return r.Stop({1, "unknown agent \"" + agent + "\"; one of: " + known});
  }
  auto done = r.Call("EnableAgent", json::array({agent, enable}));
  if (!done) return r.Stop(done.error());
  return r.Print(*done, (enable ? "Connected " : "Disconnected ") + agent + ".\n");
}

// One KEY=VALUE argument of prefs, as the JSON value the key takes.
Outcome<std::pair<std::string, json>> ParsePreference(std::string_view arg) {
  // The first equals sign divides the argument: paused=on gives the key paused and the value on,
  // and a further sign would belong to the value.
  auto eq = arg.find('=');
  if (eq == std::string_view::npos) {
    return Refused("prefs takes KEY=VALUE, not \"" + std::string(arg) + "\"");
  }
  std::string key(arg.substr(0, eq));
  std::string value(arg.substr(eq + 1));
  if (std::ranges::find(kPreferenceKeys, key) == kPreferenceKeys.end()) {
    std::string known;
    for (auto k : kPreferenceKeys) known += (known.empty() ? "" : ", ") + std::string(k);
    return Refused("unknown preference \"" + key + "\"; one of: " + known);
  }
  if (key == "min_duration_seconds") {
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // from_chars stops at the first character it cannot use, so 90s would read as 90 with end
    // short of the value's end, and is refused. A negative number, one too large for int64_t and
    // an empty value are refused too.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds < 0) {
      return Refused(key + " takes a whole number of seconds, not \"" + value + "\"");
    }
    return std::pair{key, json(seconds)};
  }
  // Case matters in the key but not in the value: paused=ON works, Paused=on does not.
  std::string word = Lower(value);
  if (word == "true" || word == "on") return std::pair{key, json(true)};
  if (word == "false" || word == "off") return std::pair{key, json(false)};
  return Refused(key + " takes true or false (on or off), not \"" + value + "\"");
}

int Prefs(Run& r) {
  std::vector<std::pair<std::string, json>> changes;
  // All arguments are parsed before anything is sent, so one bad argument leaves the preferences
  // untouched even if good ones came before it. Of a key given twice, the last value counts.
  for (const auto& arg : r.args) {
    auto change = ParsePreference(arg);
    if (!change) return r.Stop(change.error());
    changes.push_back(std::move(*change));
  }
  auto snap = r.Call("Snapshot");
  if (!snap) return r.Stop(snap.error());
  json prefs = At(At(*snap, "settings"), "preferences");
  if (!prefs.is_object()) return r.Stop({1, "Quillmark reported no preferences"});
  if (!changes.empty()) {
    // Members we do not know travel back unchanged.
    for (auto& [key, value] : changes) prefs[key] = std::move(value);
    if (auto saved = r.Call("SavePreferences", json::array({prefs})); !saved) {
      return r.Stop(saved.error());
    }
  }
  // Prints the set that was sent, without reading it back from the instance.
  return r.Print(prefs, PreferencesText(prefs));
}

int TestMail(Run& r) {
  auto queued = r.Call("TestEmail");
  if (!queued) return r.Stop(queued.error());
  std::string id = Text(At(*queued, "notification_id"));
  if (id.empty()) return r.Stop({1, "the service gave the test mail no notification id"});
  json last = *queued;
  std::string status = "queued";
  // Sleeps before asking, as the mail was queued a moment ago. Three statuses end the wait; any
  // other, an empty one included, is asked about again until the attempts run out.
  for (int i = 0; i < r.options.poll_attempts; ++i) {
    std::this_thread::sleep_for(r.options.poll_interval);
    auto now = r.Call("NotificationStatus", json::array({id}));
    if (!now) return r.Stop(now.error());
    last = std::move(*now);
    status = Text(At(last, "status"));
    if (status == "sent" || status == "failed" || status == "suppressed") break;
  }
  if (status == "sent") {
    // No relay sends the service's mail: it is in a folder there, not in an inbox.
    const std::string maildir = Text(At(last, "maildir"));
    return r.Print(last, maildir.empty()
                             ? "Test mail sent.\n"
                             : "Test mail written to the service's Maildir " + maildir + "\n");
  }
  // From here on the command fails, yet with --json the last answer is still printed before Stop
  // gives the status 1.
  if (r.as_json) r.out << Dump(last) << '\n';
  std::string reason = Text(At(last, "reason"));
  if (status == "failed" || status == "suppressed") {
    return r.Stop({1, "Test mail " + status + (reason.empty() ? "" : ": " + reason)});
  }
  // Counts the sleeps alone: 30 attempts 2 seconds apart read as 60 seconds, whatever the calls
  // took. Parts of a second are cut off.
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(r.options.poll_interval *
                                                                 r.options.poll_attempts);
  return r.Stop({1, "Test mail still " + (status.empty() ? std::string("unknown") : status) +
                        " after " + std::to_string(waited.count()) + " seconds"});
}

// The checks as a person reads them: a mark and the title, then what was found and what
// to do; the service's last events; one line that sums it up.
std::string DiagnosisText(const Run& r, const json& report) {
  std::string s;
  // A report without checks gives null here, and a loop over null runs zero times.
  for (const json& c : At(report, "checks")) {
    const std::string state = Text(At(c, "state"));
    // The marks are all seven characters wide, matching the indent of the detail and action lines.
    // A state other than ok or warning, a missing one included, is shown as a failure.
    s += state == "ok" ? "[ok]   " : state == "warning" ? "[warn] " : "[fail] ";
    s += r.Say(Text(At(c, "title"))) + "\n";
    if (std::string detail = Text(At(c, "detail")); !detail.empty()) {
      s += "       " + r.Say(detail) + "\n";
    }
    if (std::string action = Text(At(c, "action")); !action.empty()) {
      s += "       -> " + r.Say(action) + "\n";
    }
  }
  if (const json& events = At(report, "events"); events.is_array() && !events.empty()) {
    s += "Recent events at the service:\n";
    for (const json& e : events) {
      s += "  " + Pad(Text(At(e, "finished_at")), 26) + Pad(Text(At(e, "agent")), 10) +
           Pad(Text(At(e, "event_type")), 21) + Text(At(e, "status"));
      if (std::string reason = Text(At(e, "reason")); !reason.empty()) s += " (" + reason + ")";
      s += '\n';
    }
  }
  s += Flag(At(report, "ok")) ? "Everything a mail needs is in place.\n"
                              : "No mail can arrive until each [fail] above is fixed.\n";
  return s;
}

int Doctor(Run& r) {
  auto report = r.Call("Diagnose");
  if (!report) {
    // Status 2 is a finding for this command, not an error: it becomes a report of the usual
    // shape, so text and JSON are printed the same way as for a running instance. Other failures
    // end the command.
    if (report.error().status != 2) return r.Stop(report.error());
    // Without an instance the first link is already missing.
    json missing = {{"ok", false},
                    {"checks", json::array({{{"id", "endpoint"},
                                             {"agent", ""},
                                             {"state", "problem"},
                                             {"title", "Quillmark 没有运行"},
                                             {"detail", "没有运行的 Quillmark 接收 Hook"},
                                             {"action", "启动 Quillmark：quillmark --headless，或打开桌面应用"},
                                             {"repair", false}}})},
                    {"events", json::array()}};
    r.Print(missing, DiagnosisText(r, missing));
    // 1 and not the failure's own 2, because doctor's exit status tells whether a mail can arrive.
    return 1;
  }
  r.Print(*report, DiagnosisText(r, *report));
  return Flag(At(*report, "ok")) ? 0 : 1;
}

// Over SSH the browser is on the other computer: the command that brings this
// machine's page there ("ssh -N -L PORT:127.0.0.1:PORT user@host"), else nothing.
std::string ForwardCommand(uint16_t port) {
  auto connection = platform::Getenv("SSH_CONNECTION");  // "client cport server sport"
  if (!connection) return {};
  std::vector<std::string> parts;
  // Splits at blanks and passes over empty parts. After the last blank find gives npos, min makes
  // that the string's size, and at becomes one more than the size, which ends the loop.
  for (size_t at = 0; at <= connection->size();) {
    const size_t space = std::min(connection->find(' ', at), connection->size());
    if (space > at) parts.push_back(connection->substr(at, space - at));
    at = space + 1;
  }
  if (parts.size() != 4) return {};
  std::string host = parts[2].find(':') != std::string::npos ? "[" + parts[2] + "]" : parts[2];
  // The login name on this machine is the one to use from the other computer; without USER the
  // command leaves the name to ssh.
  if (auto user = platform::Getenv("USER")) host = *user + "@" + host;
  const std::string p = std::to_string(port);
  std::string command = "ssh -N -L " + p + ":127.0.0.1:" + p + " " + host;
  // 22 is the default of ssh and is left out; a server on 2222 adds -p 2222.
  if (parts[3] != "22") command += " -p " + parts[3];
  return command;
}

int UI(Run& r) {
  // Uses the Bridge directly, as the one-time address has its own path beside the bridge
  // operations and the port is needed for the forwarding command.
  auto bridge = r.Connect();
  if (!bridge) return r.Stop(bridge.error());
  auto url = (*bridge)->OneTimeAddress();
  if (!url) return r.Stop(url.error());
  const std::string forward = ForwardCommand((*bridge)->port());
  if (forward.empty()) return r.Print(json{{"url", *url}}, *url + "\n");
  return r.Print(json{{"url", *url}, {"forward", forward}},
                 *url + "\nThis is an SSH session: on your own computer run\n  " + forward +
                     "\nthen open the address above there (it opens once).\n");
}

// Prints the plain list with --json as well.
int Help(Run& r) {
  r.out << kHelp;
  return 0;
}

int Version(Run& r) {
  const std::string version(kVersion);
  return r.Print(json{{"version", version}}, "quillmark " + version + "\n");
}

// One row of the table RunCommand searches. The limits count the arguments after the command word,
// and usage is the text put behind the name when the count is wrong.
struct Command {
  std::string_view name;
  std::string_view usage;  // the arguments it takes
  size_t min_args;
  size_t max_args;  // SIZE_MAX: any number
  // Returns the exit status. A plain function pointer keeps the table constexpr; the lambdas for
  // connect and disconnect convert to it because they capture nothing.
  int (*run)(Run&);
};

// Aliases such as -h have rows of their own, since FindCommand compares whole names. help takes
// extra words, so "help login" prints the list and not a usage error. A new row also needs its
// word in relay/launch.h, or the static_assert below stops the build.
constexpr std::array kCommands = {
    Command{"status", "", 0, 0, ShowStatus},
    Command{"login", " EMAIL", 1, 1, Login},
    Command{"logout", "", 0, 0, Logout},
    Command{"agents", "", 0, 0, ListAgents},
    Command{"connect", " AGENT", 1, 1, [](Run& r) { return Enable(r, true); }},
    Command{"disconnect", " AGENT", 1, 1, [](Run& r) { return Enable(r, false); }},
    Command{"prefs", " [KEY=VALUE...]", 0, SIZE_MAX, Prefs},
    Command{"test-mail", "", 0, 0, TestMail},
    Command{"doctor", "", 0, 0, Doctor},
    Command{"ui", "", 0, 0, UI},
    Command{"help", "", 0, SIZE_MAX, Help},
    Command{"--help", "", 0, SIZE_MAX, Help},
    Command{"-h", "", 0, SIZE_MAX, Help},
    Command{"version", "", 0, 0, Version},
    Command{"--version", "", 0, 0, Version},
};

// The entry executable sends exactly these words to the headless executable.
constexpr bool EntrySendsEveryCommand() {
  // The one extra word is --json, which can come first on the line but has no row. With equal
  // sizes and each row's word found, the lists match as long as neither repeats a word.
  if (kCommands.size() + 1 != relay::kCommandWords.size()) return false;
  for (const auto& c : kCommands) {
    if (!relay::IsCommandWord(c.name)) return false;
  }
  return relay::IsCommandWord("--json");
}
static_assert(EntrySendsEveryCommand(), "relay/launch.h lists the commands of kCommands");

const Command* FindCommand(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

// --json counts too because it may stand before the command word, as in "--json status".
bool IsCommand(std::string_view first_arg) {
  return first_arg == "--json" || FindCommand(first_arg) != nullptr;
}

int RunCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err, const CommandOptions& options) {
  bool as_json = false;
  std::vector<std::string> rest;
  // --json is taken out wherever it stands, so "status --json" and "--json status" do the same and
  // it does not count as an argument.
  for (const auto& a : args) {
    if (a == "--json") {
      as_json = true;
    } else {
      rest.push_back(a);
    }
  }
  // Also reached when --json was the only argument.
  if (rest.empty()) {
    err << kHelp;
    return 1;
  }
  const Command* command = FindCommand(rest[0]);
  if (command == nullptr) {
    err << "unknown command \"" << rest[0] << "\"\n\n" << kHelp;
    return 2;
  }
  // With the word removed, args[0] is a command's first argument. The count check after this is
  // what lets Login and Enable read args[0] without looking at the size.
  rest.erase(rest.begin());
  if (rest.size() < command->min_args || rest.size() > command->max_args) {
    err << "usage: quillmark " << command->name << command->usage << '\n';
    return 1;
  }
  // The language is settled once, before the command runs, so the texts of one run do not mix.
  Run run(std::move(rest), as_json, SpeaksEnglish(), in, out, err, options);
  return command->run(run);
}

int RunCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err) {
  // Interactive is set when standard input is a terminal; a code piped into login therefore gets
  // no prompt and a single try.
  return RunCommand(args, in, out, err, CommandOptions{.interactive = platform::StdinIsTerminal()});
}

}  // namespace quillmark::shell
