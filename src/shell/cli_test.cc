/*
 * Runs the command line in process against a small HTTP server that plays the instance, and checks
 * its exit status, its two output streams and the calls it made. The fixture writes an address
 * file with the server's port and token into a temporary home; RunCommand finds the server through
 * it, and bridge calls with the right token are recorded and passed to the handler the test
 * supplies. The server picks its port when it is built, so a test creates it before writing the
 * address file. The handler runs on the server's thread while the test waits in RunCommand, so
 * state it captures by reference may change between runs, not during one.
 */
#include "shell/cli.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/version.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "protocol/ui_file.h"
#include "relay/endpoint_file.h"
#include "shell/ui_server.h"
#include "testing/raw_http.h"
#include "testing/test_env.h"

namespace quillmark::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr const char* kToken = "tok-5f2c";

// The envelope of a successful answer. An operation with nothing to return still carries the key:
// Result(nullptr) is {"result":null}.
json Result(json value) { return json{{"result", std::move(value)}}; }

// The address the stand-in mints for `ui`.
std::string OneTimeUrl(int port) {
  // The token here differs from kToken on purpose of the checks: output holding "once" can only
  // have come from the answer to POST /address, not from the address file.
  return "http://127.0.0.1:" + std::to_string(port) + "/?token=once";
}
// Goes out with HTTP status 200 like a result does; what tells the two apart is the key in the
// body. Statuses 401 and 404 carry no body at all.
json ErrorAnswer(const std::string& text) { return json{{"error", text}}; }

// A running instance as the command line sees it: /bridge/<Op> calls on loopback, each
// answered by the handler; a call without the token is refused as the real one does.
class StandIn {
 public:
  using Handler = std::function<json(const std::string& op, const json& args)>;

  // One recorded bridge call. The args are the parsed request body, which the commands send as an
  // array of positional arguments.
  struct Call {
    std::string op;
    json args;
  };

  // Port 0 lets the system choose a free port, so tests can run side by side. The thread starts in
  // the body, after the listener and port are set and after mu_ and calls_ exist, although these
  // are declared below thread_. A constructor cannot use gtest's fatal assertions, hence the
  // abort.
  explicit StandIn(Handler handler) : handler_(std::move(handler)) {
    auto l = platform::ListenLoopback(0);
    if (!l) std::abort();
    listener_ = std::move(*l);
    port_ = platform::LocalPort(listener_).value_or(0);
    thread_ = std::thread([this] { Serve(); });
  }

  // The flag is set before Shutdown, because Serve looks at it as soon as Accept returns; the
  // other way round it could miss the flag and go back to accepting. The join keeps the thread
  // from outliving the members and the test's captured variables.
  ~StandIn() {
    stopping_ = true;
    listener_.Shutdown();
    thread_.join();
  }

  int port() const { return port_; }

  // Returns a copy, so the caller can walk it without the lock. Handle records a call before
  // answering it, so once Run has returned, the calls that run got answers for are in the list.
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Reads through calls() and takes no lock itself: std::mutex is not recursive, so locking here
  // as well would deadlock.
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.op);
    return out;
  }

 private:
  // Takes connections one after another on a single thread. Handler calls therefore never overlap,
  // and a handler may count in a plain captured variable.
  void Serve() {
    for (;;) {
      auto conn = platform::Accept(listener_);
      // Looked at before the connection, since Accept may return with or without one when the
      // destructor shuts the listener down. A failed accept at any other time is simply tried
      // again.
      if (stopping_) return;
      if (!conn) continue;
      Handle(*conn);
    }
  }

  void Handle(platform::Socket& conn) {
    auto req = quillmark::testing::ReadRequest(conn, 5s);
    if (req.head.empty()) return;  // a probe that only connects
    int status = 200;
    json answer;
    const std::string prefix = "POST /bridge/";
    // The token is checked before the path, so a refused call is neither recorded nor shown to the
    // handler. Matching through the closing line break keeps a longer token that merely begins
    // with kToken from passing.
    if (req.head.find(std::string("\r\nAuthorization: Bearer ") + kToken + "\r\n") ==
        std::string::npos) {
      status = 401;
    } else if (req.head.starts_with("POST /address ")) {
      // Answered here without the handler and without being recorded, so tests of ui can pass a
      // handler that returns nothing useful.
      answer = json{{"url", OneTimeUrl(port_)}};
    } else if (!req.head.starts_with(prefix)) {
      status = 404;
    } else {
      // The operation is the text between the prefix and the next space. For "POST
      // /bridge/Snapshot HTTP/1.1" the prefix is 13 long and the space is at 21, so 8 characters
      // are taken: "Snapshot".
      std::string op =
          req.head.substr(prefix.size(), req.head.find(' ', prefix.size()) - prefix.size());
      // Parsed with exceptions off: a malformed body becomes a discarded value, where a throw on
      // this thread would end the whole test program.
      json args = json::parse(req.body, nullptr, false);
      {
        // The lock covers just the append and is released before the handler runs, so a slow
        // handler does not hold up calls().
        std::lock_guard lock(mu_);
        calls_.push_back({op, args});
      }
      answer = handler_(op, args);
    }
    // The length sent below is that of the dumped bytes, not of characters, which matters for the
    // Chinese texts in many answers.
    std::string body = status == 200 ? answer.dump() : "";
    std::string head =
        "HTTP/1.1 " + std::to_string(status) +
        " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n";
    (void)platform::SendAll(conn, head, body, std::chrono::steady_clock::now() + 5s);
  }

  Handler handler_;
  platform::Socket listener_;
  int port_ = 0;
  // Written by the test's thread and read by the serving thread without mu_, so it has to be
  // atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Guards calls_ alone; the listener, port and handler are set before the thread starts.
  std::mutex mu_;
  std::vector<Call> calls_;
};

// json objects keep their keys sorted, so the order in which prefs prints these (needs_input
// before min_duration_seconds) is the command's own and does not come from this list.
json Preferences() {
  return json{{"completed", true},
              {"failed", true},
              {"needs_input", true},
              {"permission_required", true},
              {"min_duration_seconds", 180},
              {"privacy_mode", false},
              {"paused", false}};
}

// The three agents stand for the three states the commands tell apart: codex detected without
// hooks, claude detected with hooks, grok not detected. Each call builds a new value, so a test
// can alter its copy freely.
json Snapshot() {
  return json{
      {"version", "0.1.0"},
      {"os", "linux"},
      {"settings",
       {{"api_url", "https://mail.example"},
        {"owner_id", "usr_7"},
        {"preferences", Preferences()},
        {"enabled", {{"claude", true}}}}},
      {"agents",
       json::array({
           {{"id", "codex"}, {"name", "Codex"}, {"detected", true}, {"installed", false}},
           {{"id", "claude"}, {"name", "Claude Code"}, {"detected", true}, {"installed", true}},
           {{"id", "grok"}, {"name", "Grok"}, {"detected", false}, {"installed", false}},
       })},
      {"last_seen", {{"claude", "2025-03-01T10:00:00Z"}}},
      {"queued", 3},
      {"error", ""},
      {"logged_in", true},
      {"native", true},
  };
}

// A loopback port nothing listens on.
int ClosedPort() {
  // Binding and releasing a port yields a number that was free a moment ago, so connecting to it
  // is refused. The port is read while the listener still holds it.
  auto l = platform::ListenLoopback(0);
  if (!l) std::abort();
  return platform::LocalPort(*l).value_or(0);
}

struct Ran {
  int status;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  // Writes the file the command looks for: the base address, with its trailing slash, and the
  // token to send.
  void WriteAddress(int port, const std::string& token = kToken) {
    WriteAddressFile(json{{"url", Url(port)}, {"token", token}}.dump());
  }

  // The ASSERT needs a function returning void and leaves this helper only; the failure is
  // recorded but the calling test goes on.
  void WriteAddressFile(const std::string& content) {
    auto dir = relay::Directory();
    ASSERT_TRUE(dir) << dir.error().message();
    quillmark::testing::WriteAll(platform::JoinPath(*dir, std::string(protocol::kUIFile)), content);
  }

  static std::string Url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  // Calls the overload that takes options, so it does not matter whether the tests' own standard
  // input is a terminal. Polling every millisecond instead of every second keeps test-mail fast.
  Ran Run(const std::vector<std::string>& args, const std::string& input = "",
          CommandOptions options = {.poll_interval = 1ms}) {
    std::istringstream in(input);
    std::ostringstream out, err;
    int status = RunCommand(args, in, out, err, options);
    return {status, out.str(), err.str()};
  }

  // Declared before env_, which is built from its path. Members go in reverse order, so the
  // environment is restored before the directory is removed.
  quillmark::testing::TempDir home_;
  quillmark::testing::ScopedHome env_{home_.path()};
  // Overridden because a value inherited from a developer's own SSH session would make ui add its
  // forward, and the exact comparisons of its output would fail.
  quillmark::testing::ScopedEnv ssh_{"SSH_CONNECTION", ""};  // as on the machine itself
  // Neither language: the instance's texts pass as they are, whatever the developer's locale.
  quillmark::testing::ScopedEnv lc_all_{"LC_ALL", ""}, lc_messages_{"LC_MESSAGES", ""},
      lang_{"LANG", ""};
};

// "--json" counts as a command word because it may come before the command, as in `--json agents`.
// Matching is exact in case: "Status" is not a command.
TEST(CliCommandWords, TellCommandsFromTheInstanceFlags) {
  struct Case {
    const char* arg;
    bool command;
  };
  for (const auto& c :
       {Case{"status", true}, Case{"test-mail", true}, Case{"--help", true}, Case{"--json", true},
        Case{"--headless", false}, Case{"--background", false}, Case{"--ui-port", false},
        Case{"quillmark-hook-claude", false}, Case{"Status", false}, Case{"", false}}) {
    EXPECT_EQ(IsCommand(c.arg), c.command) << c.arg;
  }
}

// Tells two situations apart: no file, or a file whose port refuses the connection, means no
// instance runs (2); a file that is there but unusable is a failure with its own reason (1).
TEST_F(CliTest, WithoutARunningInstance) {
  const int closed = ClosedPort();
  const std::string stale = json{{"url", Url(closed)}, {"token", kToken}}.dump();
  struct Case {
    const char* name;
    std::optional<std::string> address_file;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string not_running = std::string(kNotRunning) + "\n";
  const Case cases[] = {
      {"no address file", std::nullopt, {"status"}, 2, not_running},
      {"no address file, ui", std::nullopt, {"ui"}, 2, not_running},
      {"stale address file", stale, {"status"}, 2, not_running},
      {"stale address file, ui", stale, {"ui"}, 2, not_running},
      {"stale address file, login", stale, {"login", "a@example.com"}, 2, not_running},
      {"not JSON", "{\"url\":", {"status"}, 1, "does not hold a loopback address"},
      {"no token", json{{"url", Url(closed)}}.dump(), {"status"}, 1, "does not hold"},
      {"not loopback",
       json{{"url", "http://example.com:80/"}, {"token", kToken}}.dump(),
       {"status"},
       1,
       "does not hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The home lasts for the whole test, so the previous case's file is removed first; a case
    // without a file then does not depend on its place in the list.
    auto dir = relay::Directory();
    ASSERT_TRUE(dir);
    (void)platform::Remove(platform::JoinPath(*dir, std::string(protocol::kUIFile)));
    if (c.address_file) WriteAddressFile(*c.address_file);
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, StatusSummarisesTheSnapshot) {
  json snap = Snapshot();
  StandIn instance([&](const std::string& op, const json&) {
    // Refusing everything but Snapshot makes the lookup of the mail address fail. Status then
    // falls back to the owner id, "usr_7", and still exits 0.
    return op == "Snapshot" ? Result(snap) : ErrorAnswer("unexpected " + op);
  });
  WriteAddress(instance.port());

  auto r = Run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared in full to show what is left out too: with an empty error and no credentials notice
  // there is neither a "Last error" nor a "Tokens" line.
  EXPECT_EQ(r.out,
            "Signed in as usr_7\n"
            "Service: https://mail.example\n"
            "Queued events: 3\n"
            "Agents:\n"
            "  codex:    detected, not connected\n"
            "  claude:   connected, last hook 2025-03-01T10:00:00Z\n"
            "  grok:     not detected\n");

  // The handler holds snap by reference, so the next run sees these changes. No call is in
  // progress here, so this needs no lock.
  snap["logged_in"] = false;
  snap["queued"] = 0;
  snap["error"] = "云端暂时无法连接";
  snap["credentials_notice"] = "登录凭据保存在 /h/tokens.json";
  r = Run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Signed out\n"));
  EXPECT_THAT(r.out, HasSubstr("Queued events: 0\n"));
  EXPECT_THAT(r.out, HasSubstr("Last error: 云端暂时无法连接\n"));
  EXPECT_THAT(r.out, HasSubstr("Tokens: 登录凭据保存在 /h/tokens.json\n"));
}

// Signed in, status names the address the mails go to, as the service has it.
TEST_F(CliTest, StatusNamesTheSignedInAddress) {
  StandIn instance([](const std::string& op, const json&) {
    if (op == "Snapshot") return Result(Snapshot());
    // Answers whatever else is asked with the user, so the test does not depend on the name of the
    // operation that looks up the address. The address wins over the owner id in the snapshot.
    return Result(json{{"user", {{"email", "ada@example.com"}}}});
  });
  WriteAddress(instance.port());
  auto r = Run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("Signed in as ada@example.com\n"));
}

// A wrong code typed at the terminal is asked for again, up to the service's tries.
TEST_F(CliTest, LoginAsksAgainAfterAWrongCode) {
  struct Case {
    const char* name;
    std::string input;
    int status;
    int verifies;
  };
  // The second case supplies six codes but expects five VerifyCode calls, which pins the limit at
  // five. In the third the input ends after one wrong code, and the command fails instead of
  // asking forever.
  for (const auto& c : {
           Case{"right the second time", "111111\n482913\n", 0, 2},
           Case{"wrong every time", "1\n2\n3\n4\n5\n6\n", 1, 5},
           Case{"wrong, then nothing", "111111\n", 1, 1},
       }) {
    SCOPED_TRACE(c.name);
    StandIn instance([](const std::string& op, const json& args) {
      // The operation has to be tested first: SendCode passes the address alone, so args[1] would
      // read past the end of its array.
      if (op == "VerifyCode" && args[1] != "482913") return ErrorAnswer("验证码错误");
      return Result(nullptr);
    });
    WriteAddress(instance.port());
    auto r = Run({"login", "a@example.com"}, c.input, {.interactive = true, .poll_interval = 1ms});
    EXPECT_EQ(r.status, c.status) << r.err;
    int verifies = 0;
    // Adds 1 for each match; SendCode is in the list as well, so the size of the list would not
    // do.
    for (const auto& call : instance.calls()) verifies += call.op == "VerifyCode";
    EXPECT_EQ(verifies, c.verifies);
    // A second try proves that the command asked again, so the service's text must stand directly
    // before the new prompt.
    if (c.verifies > 1) {
      EXPECT_THAT(r.err, HasSubstr("验证码错误\nEnter the code again: "));
    }
  }
}

TEST_F(CliTest, CommandsCallTheirOperation) {
  StandIn instance([](const std::string& op, const json&) {
    return op == "Snapshot" ? Result(Snapshot()) : Result(nullptr);
  });
  WriteAddress(instance.port());
  struct Case {
    std::vector<std::string> args;
    std::string op;
    json call_args;
    std::string out;
  };
  // Connecting and disconnecting are one operation that differs in its second argument. Operations
  // without arguments still send an empty array.
  const Case cases[] = {
      {{"connect", "claude"}, "EnableAgent", json::array({"claude", true}), "Connected claude.\n"},
      {{"disconnect", "codex"},
       "EnableAgent",
       json::array({"codex", false}),
       "Disconnected codex.\n"},
      {{"logout"}, "Logout", json::array(), "Signed out.\n"},
      {{"agents"},
       "Snapshot",
       json::array(),
       "codex     Codex             detected, not connected\n"
       "claude    Claude Code       connected\n"
       "grok      Grok              not detected\n"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    auto calls = instance.calls();
    // Fatal, because back() on an empty list is undefined.
    ASSERT_EQ(calls.size(), seen + 1);
    EXPECT_EQ(calls.back().op, c.op);
    EXPECT_EQ(calls.back().args, c.call_args);
    seen = calls.size();
  }
}

// Every agent with hooks in its file or connected in the settings, and only those; one
// that cannot be disconnected does not stop the others but fails the command.
TEST_F(CliTest, DisconnectAllTakesOutEveryConnectedAgent) {
  struct Case {
    const char* name;
    json enabled;
    std::string refuse;  // the agent whose disconnecting fails
    std::vector<std::string> disconnected;
    int status;
    std::string out;
    std::string err;
  };
  // Claude has hooks in the snapshot, so it is taken out even with no setting. Grok is taken out
  // for its setting alone, though it is not detected, and codex set to false is left alone. In the
  // last case codex comes first and fails, and claude is still disconnected.
  const Case cases[] = {
      {"hooks in a file", json::object(), "", {"claude"}, 0, "Disconnected claude.\n", ""},
      {"connected without hooks",
       {{"grok", true}, {"codex", false}},
       "",
       {"claude", "grok"},
       0,
       "Disconnected claude.\nDisconnected grok.\n",
       ""},
      {"one fails",
       {{"codex", true}},
       "codex",
       {"claude"},
       1,
       "Disconnected claude.\n",
       "codex: 文件被占用\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json snap = Snapshot();
    // Replaces the whole map, so claude's own entry from Snapshot() is gone and its hooks are the
    // sole reason to disconnect it.
    snap["settings"]["enabled"] = c.enabled;
    StandIn instance([&](const std::string& op, const json& args) {
      if (op == "Snapshot") return Result(snap);
      // Safe to index only after Snapshot has been dealt with, since that call has an empty
      // argument array.
      if (args[0] == c.refuse) return ErrorAnswer("文件被占用");
      return Result(nullptr);
    });
    WriteAddress(instance.port());
    auto r = Run({"disconnect", "--all"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> disconnected;
    for (const auto& call : instance.calls()) {
      if (call.op != "EnableAgent") continue;
      EXPECT_EQ(call.args[1], false);
      // A refused call is recorded too, because recording comes before the handler; it is left out
      // here so the list holds the agents that were really disconnected.
      if (call.args[0] != c.refuse) disconnected.push_back(call.args[0]);
    }
    EXPECT_EQ(disconnected, c.disconnected);
  }
}

TEST_F(CliTest, LoginReadsTheCodeFromInput) {
  struct Case {
    const char* name;
    bool interactive;
    std::string input;
    int status;
    std::string err;
  };
  // The prompt is expected on err and only when interactive; a piped code leaves err empty. Blanks
  // and the carriage return around a typed code are dropped: "  482913 \r\n" is sent as "482913".
  const std::string prompt = "Code sent to a@example.com. Enter it: ";
  const Case cases[] = {
      {"piped", false, "482913\n", 0, ""},
      {"typed, with spaces", true, "  482913 \r\n", 0, prompt},
      {"nothing typed", true, "", 1, prompt + "no code entered\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn instance([](const std::string&, const json&) { return Result(nullptr); });
    WriteAddress(instance.port());
    auto r = Run({"login", "a@example.com"}, c.input,
                 {.interactive = c.interactive, .poll_interval = 1ms});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    auto calls = instance.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].op, "SendCode");
    EXPECT_EQ(calls[0].args, json::array({"a@example.com"}));
    if (c.status == 0) {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[1].op, "VerifyCode");
      EXPECT_EQ(calls[1].args, json::array({"a@example.com", "482913"}));
      EXPECT_EQ(r.out, "Signed in as a@example.com.\n");
    } else {
      // With no code entered, VerifyCode is not sent; the mail with the code has already been
      // asked for by then.
      EXPECT_EQ(calls.size(), 1u);
    }
  }
}

TEST_F(CliTest, PrefsSendsTheMergedPreferences) {
  json snap = Snapshot();
  // SavePreferences takes the whole object, not a change to it, so a member the command does not
  // know has to be sent back unchanged or saving would lose it.
  snap["settings"]["preferences"]["digest"] = "weekly";  // a member this build does not know
  StandIn instance([&](const std::string& op, const json&) {
    return op == "Snapshot" ? Result(snap) : Result(nullptr);
  });
  WriteAddress(instance.port());

  auto r = Run({"prefs", "paused=on", "min_duration_seconds=60", "failed=FALSE"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto calls = instance.calls();
  // Fatal, because calls[1] is read below. It also fixes the order: the current preferences are
  // read before the merged ones are saved.
  ASSERT_EQ(instance.ops(), (std::vector<std::string>{"Snapshot", "SavePreferences"}));
  json want = snap["settings"]["preferences"];
  want["paused"] = true;
  want["min_duration_seconds"] = 60;
  want["failed"] = false;
  // One argument, the merged object. The switches went in as "on" and "FALSE" and must arrive as
  // JSON booleans, and "60" as a number.
  EXPECT_EQ(calls[1].args, json::array({want}));
  EXPECT_THAT(r.out, HasSubstr("paused: true\n"));
  EXPECT_THAT(r.out, HasSubstr("min_duration_seconds: 60\n"));

  // Without changes it only shows them.
  r = Run({"prefs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(instance.ops().back(), "Snapshot");
  EXPECT_EQ(r.out,
            "completed: true\nfailed: true\nneeds_input: true\npermission_required: true\n"
            "min_duration_seconds: 180\nprivacy_mode: false\npaused: false\n");
}

TEST_F(CliTest, PrefsRefusesWhatItCannotSet) {
  StandIn instance([](const std::string&, const json&) { return Result(Snapshot()); });
  WriteAddress(instance.port());
  struct Case {
    const char* arg;
    const char* err;
  };
  // The last number has 20 digits and does not fit in 64 bits; it has to be refused like a
  // fraction or a negative number, not wrapped or cut short.
  for (const auto& c : {
           Case{"colour=blue", "unknown preference \"colour\""},
           Case{"paused=maybe", "paused takes true or false"},
           Case{"paused=", "paused takes true or false"},
           Case{"paused", "prefs takes KEY=VALUE"},
           Case{"min_duration_seconds=1.5", "whole number of seconds"},
           Case{"min_duration_seconds=-3", "whole number of seconds"},
           Case{"min_duration_seconds=99999999999999999999", "whole number of seconds"},
       }) {
    SCOPED_TRACE(c.arg);
    // A valid change stands before the bad one, to show that one mistake refuses the whole
    // command.
    auto r = Run({"prefs", "completed=off", c.arg});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  // Not even Snapshot was asked for: the arguments are checked before the instance is called, so
  // nothing is saved in part.
  EXPECT_TRUE(instance.calls().empty());
}

TEST_F(CliTest, AnErrorAnswerIsExitOneWithItsText) {
  struct Case {
    std::vector<std::string> args;
    std::string failing_op;
    std::string text;
  };
  const Case cases[] = {
      {{"connect", "claude"}, "EnableAgent", "请先登录后启用 Agent"},
      {{"logout"}, "Logout", "云端暂时无法连接"},
      {{"login", "a@example.com"}, "SendCode", "请求失败，请稍后重试。"},
      {{"prefs", "paused=on"}, "SavePreferences", "请先登录"},
      {{"test-mail"}, "TestEmail", "请先登录"},
      {{"status", "--json"}, "Snapshot", "snapshot failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_op);
    // The other operations succeed, so each command gets as far as the one that fails; prefs, for
    // example, first needs its Snapshot.
    StandIn instance([&](const std::string& op, const json&) {
      if (op == c.failing_op) return ErrorAnswer(c.text);
      return op == "Snapshot" ? Result(Snapshot()) : Result(nullptr);
    });
    WriteAddress(instance.port());
    auto r = Run(c.args, "123456\n");
    EXPECT_EQ(r.status, 1);
    // The instance's text is passed on with nothing but a line break added, and standard output
    // stays empty even where an earlier call succeeded.
    EXPECT_EQ(r.err, c.text + "\n");
    EXPECT_EQ(r.out, "");
    // The failed operation is the last one made: login does not go on to VerifyCode although a
    // code waits on its input.
    EXPECT_EQ(instance.ops().back(), c.failing_op);
  }
}

TEST_F(CliTest, RefusalsOfTheInstanceItself) {
  StandIn instance([](const std::string&, const json&) { return Result(nullptr); });
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"wrong token", "other", {"logout"}, "Quillmark refused Logout (HTTP 401)"},
      {"unknown agent", kToken, {"connect", "vim"}, "unknown agent \"vim\"; one of: codex, claude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAddress(instance.port(), c.token);
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  EXPECT_TRUE(instance.calls().empty());
}

TEST_F(CliTest, JsonPrintsTheResult) {
  StandIn instance([](const std::string& op, const json&) {
    return op == "Snapshot" ? Result(Snapshot()) : Result(nullptr);
  });
  WriteAddress(instance.port());
  struct Case {
    std::vector<std::string> args;
    json want;
  };
  // The flag is accepted before, after and between the words. What is printed is the part the
  // command is about: agents and prefs give their piece of the snapshot, and connect, which has no
  // result, prints null.
  const Case cases[] = {
      {{"status", "--json"}, Snapshot()},
      {{"--json", "agents"}, Snapshot()["agents"]},
      {{"prefs", "--json"}, Preferences()},
      {{"connect", "--json", "claude"}, nullptr},
      {{"ui", "--json"}, json{{"url", OneTimeUrl(instance.port())}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Parsed without exceptions, so output that is not JSON shows up as a failed comparison with
    // its text, not as a throw.
    EXPECT_EQ(json::parse(r.out, nullptr, false), c.want) << r.out;
  }
}

TEST_F(CliTest, UiPrintsTheBrowserAddress) {
  StandIn instance([](const std::string&, const json&) { return Result(nullptr); });
  WriteAddress(instance.port());
  auto r = Run({"ui"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, OneTimeUrl(instance.port()) + "\n");
}

// Over SSH, ui also prints the forward that brings the page to the other computer.
TEST_F(CliTest, UiOverSshPrintsTheForward) {
  StandIn instance([](const std::string&, const json&) { return Result(nullptr); });
  WriteAddress(instance.port());
  const std::string port = std::to_string(instance.port());
  quillmark::testing::ScopedEnv user("USER", "dev");
  struct Case {
    const char* connection;
    std::string forward;
  };
  // SSH_CONNECTION holds the client's address and port, then the server's. The forward goes to the
  // server's pair: port 22 is left out, 2222 becomes "-p 2222", and an IPv6 address is put in
  // brackets. The same port is used on both ends, so the printed page address works on the other
  // computer as it is.
  for (const auto& c : {
           Case{"192.0.2.7 50022 198.51.100.4 22",
                "ssh -N -L " + port + ":127.0.0.1:" + port + " dev@198.51.100.4"},
           Case{"2001:db8::7 50022 2001:db8::4 2222",
                "ssh -N -L " + port + ":127.0.0.1:" + port + " dev@[2001:db8::4] -p 2222"},
       }) {
    SCOPED_TRACE(c.connection);
    // Hides the fixture's value for this round and puts it back at the end of it.
    quillmark::testing::ScopedEnv ssh("SSH_CONNECTION", c.connection);
    auto r = Run({"ui", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out, nullptr, false),
              (json{{"url", OneTimeUrl(instance.port())}, {"forward", c.forward}}));
    // In text the command stands on a line of its own, indented by two spaces, so it can be copied
    // whole.
    EXPECT_THAT(Run({"ui"}).out, HasSubstr("\n  " + c.forward + "\n"));
  }
}

TEST_F(CliTest, TestMailFollowsTheStatus) {
  struct Case {
    const char* name;
    std::vector<json> statuses;  // answers to NotificationStatus, in order
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"sent",
       {{{"status", "queued"}}, {{"status", "sending"}}, {{"status", "sent"}}},
       0,
       "Test mail sent.\n",
       ""},
      {"written to a Maildir",
       {{{"status", "sent"}, {"maildir", "/srv/qm/mail"}}},
       0,
       "Test mail written to the service's Maildir /srv/qm/mail\n",
       ""},
      {"failed",
       {{{"status", "sending"}}, {{"status", "failed"}, {"reason", "mailbox unavailable"}}},
       1,
       "",
       "Test mail failed: mailbox unavailable\n"},
      {"suppressed",
       {{{"status", "suppressed"}, {"reason", "paused"}}},
       1,
       "",
       "Test mail suppressed: paused\n"},
      {"never settles",
       {{{"status", "queued"}}, {{"status", "queued"}}, {{"status", "sending"}}},
       1,
       "",
       "Test mail still sending after 0 seconds\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t next = 0;
    StandIn instance([&](const std::string& op, const json&) {
      // The id holds a slash, so the comparison below shows that it is passed back unaltered as an
      // argument.
      if (op == "TestEmail") return Result({{"notification_id", "ntf/1"}});
      // Stays on the last answer when asked too often, since an out-of-range at() would throw on
      // the server's thread. The surplus call then shows in the count below.
      return Result(c.statuses.at(std::min(next++, c.statuses.size() - 1)));
    });
    WriteAddress(instance.port());
    // Three attempts match the three answers of the case that never settles. They take about 3 ms,
    // which is reported as 0 whole seconds, with the last status seen.
    auto r = Run({"test-mail"}, "", {.poll_interval = 1ms, .poll_attempts = 3});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    auto calls = instance.calls();
    // One TestEmail and one question per status: polling stops at the first of sent, failed or
    // suppressed, so the Maildir case makes just two calls.
    ASSERT_EQ(calls.size(), c.statuses.size() + 1);
    EXPECT_EQ(calls[0].op, "TestEmail");
    for (size_t i = 1; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].op, "NotificationStatus");
      EXPECT_EQ(calls[i].args, json::array({"ntf/1"}));
    }
  }
}

TEST_F(CliTest, DoctorPrintsEachCheckAndExitsOneOnAProblem) {
  // One check for each state, with the optional parts varied: the first has no action and the last
  // no detail, and the text below prints no line for what is empty.
  json report = {
      {"ok", false},
      {"checks",
       json::array({
           {{"id", "endpoint"}, {"agent", ""}, {"state", "ok"}, {"title", "端点可用"},
            {"detail", "127.0.0.1:4100"}, {"action", ""}},
           {{"id", "hooks"}, {"agent", "claude"}, {"state", "problem"}, {"title", "Hook 被删除"},
            {"detail", "/h/.claude/settings.json"}, {"action", "quillmark connect claude"}},
           {{"id", "last_hook"}, {"agent", "claude"}, {"state", "warning"}, {"title", "尚未收到 Hook"},
            {"detail", ""}, {"action", "运行一轮对话"}},
       })},
      {"events", json::array({{{"finished_at", "2026-12-16T06:00:00Z"}, {"agent", "claude"},
                               {"event_type", "completed"}, {"status", "suppressed"},
                               {"reason", "short_task"}}})},
  };
  StandIn instance([&](const std::string& op, const json&) {
    return op == "Diagnose" ? Result(report) : ErrorAnswer("unexpected " + op);
  });
  WriteAddress(instance.port());
  auto r = Run({"doctor"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out,
            "[ok]   端点可用\n"
            "       127.0.0.1:4100\n"
            "[fail] Hook 被删除\n"
            "       /h/.claude/settings.json\n"
            "       -> quillmark connect claude\n"
            "[warn] 尚未收到 Hook\n"
            "       -> 运行一轮对话\n"
            "Recent events at the service:\n"
            "  2026-12-16T06:00:00Z      claude    completed            suppressed (short_task)\n"
            "No mail can arrive until each [fail] above is fixed.\n");

  // Just this flag changes; the check in state "problem" stays. The exit status therefore follows
  // the report's own verdict and not the states of its checks.
  report["ok"] = true;
  r = Run({"doctor", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), report);

  // No instance: the first check fails, in text and in JSON.
  auto dir = relay::Directory();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(platform::Remove(platform::JoinPath(*dir, std::string(protocol::kUIFile))));
  // Doctor treats a missing instance as a finding: it exits 1 and reports on standard output,
  // where the other commands exit 2 with the reason on err.
  r = Run({"doctor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("[fail] Quillmark 没有运行\n"));
  r = Run({"doctor", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(json::parse(r.out)["checks"][0]["state"], "problem");
}

// The instance's texts are Chinese; an English locale, or where the locale names neither an
// English language setting, reads them through the page's dictionary.
TEST_F(CliTest, MessagesFollowTheLanguage) {
  // Overridden because an inherited value would send the search for settings.json away from the
  // temporary home.
  quillmark::testing::ScopedEnv config("XDG_CONFIG_HOME", "");
#ifdef _WIN32  // the roaming folder there
  quillmark::testing::ScopedEnv appdata("APPDATA", home_ / ".config");
#endif
  std::filesystem::create_directories(home_ / ".config/Quillmark");
  const std::string settings = home_ / ".config/Quillmark/settings.json";
  // The cases fix the order of decision: LC_ALL, then LANG, then the stored setting, then the
  // texts as they are. A Chinese locale beats an English setting, while "C" and "C.UTF-8" name no
  // language and leave it to the setting.
  const struct {
    const char* name;
    const char* lc_all;
    const char* lang;
    const char* setting;  // the instance's language setting; null: none stored
    bool english;
  } cases[] = {
      {"English locale", "", "en_GB.UTF-8", nullptr, true},
      {"LC_ALL first", "en_US.UTF-8", "zh_CN.UTF-8", nullptr, true},
      {"Chinese locale over an English setting", "", "zh_CN.UTF-8", "en", false},
      {"C locale, English setting", "", "C.UTF-8", "en", true},
      {"C locale, Chinese setting", "C", "", "zh", false},
      {"nothing said", "", "", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quillmark::testing::ScopedEnv all("LC_ALL", c.lc_all), lang("LANG", c.lang);
    (void)platform::Remove(settings);
    // Null leaves the file absent, as it was removed just above.
    if (c.setting != nullptr) {
      quillmark::testing::WriteAll(settings, json{{"language", c.setting}}.dump());
    }
    StandIn instance([&](const std::string& op, const json&) {
      if (op == "Diagnose") {
        return Result(json{{"ok", true},
                           {"checks", json::array({{{"id", "outbox"},
                                                    {"state", "warning"},
                                                    {"title", "2 条事件等待发送"},
                                                    {"detail", "正在发送或等待重试"},
                                                    {"action", ""}}})}});
      }
      // A fixed part followed by a variable one: the first is translated, its full-width colon
      // included, and "no keyring" has to come through untouched.
      return ErrorAnswer("无法访问系统凭据存储：no keyring");
    });
    WriteAddress(instance.port());
    auto r = Run({"logout"});
    EXPECT_EQ(r.err, c.english ? "Cannot access the system credential store: no keyring\n"
                               : "无法访问系统凭据存储：no keyring\n");
    r = Run({"doctor"});
    // The count is part of the sentence, so the translation has to carry the number 2 over into
    // the English one.
    EXPECT_THAT(r.out, HasSubstr(c.english ? "[warn] 2 events waiting to be sent\n"
                                             "       Being sent or waiting to be retried\n"
                                           : "[warn] 2 条事件等待发送\n"));
  }
  // The command line's own check without an instance, too.
  quillmark::testing::ScopedEnv lang("LANG", "en_US.UTF-8");
  auto dir = relay::Directory();
  ASSERT_TRUE(dir);
  (void)platform::Remove(platform::JoinPath(*dir, std::string(protocol::kUIFile)));
  auto r = Run({"doctor"});
  EXPECT_THAT(
      r.out,
      HasSubstr("[fail] Quillmark is not running\n"
                "       No running Quillmark takes the hooks\n"
                "       -> Start Quillmark: quillmark --headless, or open the desktop app\n"));
}

TEST_F(CliTest, UsageMistakes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // No address file exists here, yet none of these reports a missing instance: the words are
  // checked first. Wrong or missing arguments exit 1 and an unknown command 2. Help that was asked
  // for goes to out, while usage shown after a mistake goes to err.
  const Case cases[] = {
      {{"help"}, 0, "test-mail", ""},
      {{"--help"}, 0, "prefs [KEY=VALUE...]", ""},
      {{}, 1, "", "Usage: quillmark"},
      {{"--json"}, 1, "", "Usage: quillmark"},
      {{"frobnicate"}, 2, "", "unknown command \"frobnicate\""},
      {{"stauts"}, 2, "", "Usage: quillmark COMMAND"},
      {{"--version"}, 0, "quillmark " + std::string(kVersion) + "\n", ""},
      {{"version"}, 0, "quillmark " + std::string(kVersion) + "\n", ""},
      {{"login"}, 1, "", "usage: quillmark login EMAIL"},
      {{"connect", "claude", "codex"}, 1, "", "usage: quillmark connect AGENT"},
      {{"status", "now"}, 1, "", "usage: quillmark status"},
  };
  for (const auto& c : cases) {
    // One case has no arguments, so args[0] cannot be read unchecked.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    // An empty expectation means that nothing may be printed. It needs its own comparison, as
    // every string contains the empty one and HasSubstr would accept anything.
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_THAT(r.out, HasSubstr(c.out));
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
  }
}

}  // namespace
}  // namespace quillmark::shell
