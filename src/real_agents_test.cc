// The real coding agents (pinned in tests/agents, installed by scripts/install-agents)
// run one turn each against a stand-in of the model API on 127.0.0.1, with Quillmark's
// hooks installed by Quillmark's own installer into a temporary home. The relay they
// start must deliver the agent's payloads to the endpoint, and those payloads must make
// one event of the turn: completed, failed when the stand-in refuses the model request,
// or a wait when it asks the user something. Codex runs under a headless instance (the App
// with its own endpoint), which installs the hooks and has them trusted through Codex's
// own configuration server before the turn.
//
// QUILLMARK_TEST_AGENTS is the absolute path of tests/agents/node_modules; without it
// the tests skip, with it a missing agent fails.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/codex/hooks_file.h"
#include "agents/registry.h"
#include "app/app.h"
#include "app/recording_context.h"
#include "base/crypto.h"
#include "base/hex.h"
#include "base/rfc3339.h"
#include "capture/normalizer.h"
#include "codex/discovery.h"
#include "codex/inspect.h"
#include "delivery/fake_service.h"
#include "endpoint/server.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/memory_credential_store.h"
#include "platform/process.h"
#include "testing/fake_clock.h"
#include "testing/test_env.h"

namespace quillmark {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What tests/agents/model_standin.mjs answers to every model request, and the error
// text of its refusals.
constexpr const char* kReply = "Done: the stand-in model answered.";
constexpr const char* kRefusal = "The stand-in model refused this request.";
// What it asks in the scenario "question".
constexpr const char* kQuestion = "Which colour should the button be?";
// Separate words: "opencode run" quotes a single argument that holds blanks.
const std::vector<std::string> kPromptWords = {"Say", "hello", "to", "Quillmark"};
constexpr const char* kPrompt = "Say hello to Quillmark";

#if defined(__x86_64__)
constexpr const char* kArch = "x64";
constexpr const char* kCodexTarget = "x86_64-unknown-linux-musl";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
constexpr const char* kCodexTarget = "aarch64-unknown-linux-musl";
#else
#error "no agent packages for this architecture"
#endif

struct AgentCase {
  const char* name;   // test name
  const char* agent;  // Quillmark's identifier
  // The native program inside tests/agents/node_modules: npm does not run the launcher
  // packages' install scripts, so their bin/ entries are not the programs themselves.
  std::string program;
  // The hook events that must arrive, in this order, all from one session.
  std::vector<std::string> events;
  // The stand-in's scenario (tests/agents/model_standin.mjs).
  std::string scenario = "reply";
  // The one event Quillmark makes of the payloads, and its output.
  std::string type = "completed";
  std::string output = kReply;
  // A wait: the type of the Notification that confirms it.
  std::string notification = "";
  // A permission wait: the tool it asks for.
  std::string tool = "";
};

void PrintTo(const AgentCase& c, std::ostream* os) { *os << c.name; }

std::vector<AgentCase> Cases() {
  const std::string arch = kArch;
  return {
      {"ClaudeCode",
       "claude",
       "@anthropic-ai/claude-code-linux-" + arch + "/claude",
       {"SessionStart", "UserPromptSubmit", "Stop"}},
      {"OpenCode",
       "opencode",
       "opencode-linux-" + arch + "/bin/opencode",
       {"UserPromptSubmit", "Stop"}},
      // droid exec sends no UserPromptSubmit, and its Stop carries no reply: both come
      // from the transcript it names.
      {"Droid",
       "droid",
       "@factory/cli-linux-" + arch + "/bin/droid",
       {"SessionStart", "Stop", "SessionEnd"}},
      // A model request refused with 400. Claude Code sends StopFailure with the error as
      // its message.
      {"ClaudeCodeRefused",
       "claude",
       "@anthropic-ai/claude-code-linux-" + arch + "/claude",
       {"SessionStart", "UserPromptSubmit", "StopFailure", "SessionEnd"},
       "error400",
       "failed",
       std::string("API Error: 400 ") + kRefusal},
      // The plugin relays session.error as StopFailure with the error's text.
      {"OpenCodeRefused",
       "opencode",
       "opencode-linux-" + arch + "/bin/opencode",
       {"UserPromptSubmit", "StopFailure"},
       "error400",
       "failed",
       kRefusal},
      // Claude Code's own terminal (claude -p has no AskUserQuestion and shows no dialog),
      // left once the wait is announced. The question arrives as a permission request for
      // AskUserQuestion and a permission prompt: one needs_input wait with the question.
      {"ClaudeCodeQuestion",
       "claude",
       "@anthropic-ai/claude-code-linux-" + arch + "/claude",
       {"SessionStart", "UserPromptSubmit", "PermissionRequest", "Notification"},
       "question",
       "needs_input",
       kQuestion,
       "permission_prompt"},
      // A command auto mode must check, whose check cannot pass the stand-in: the dialog
      // that blocks the turn is an agent_needs_input notification.
      {"ClaudeCodeBlockingDialog",
       "claude",
       "@anthropic-ai/claude-code-linux-" + arch + "/claude",
       {"SessionStart", "UserPromptSubmit", "Notification"},
       "tool",
       "needs_input",
       "",
       "agent_needs_input"},
      // OpenCode's question tool in a session of its server (opencode run denies that
      // tool): the plugin relays the question as an input wait with the question's text.
      // The user turns it down, which ends the turn as cancelled and mails nothing more.
      {"OpenCodeQuestion",
       "opencode",
       "opencode-linux-" + arch + "/bin/opencode",
       {"UserPromptSubmit", "Notification", "StopCancelled"},
       "question",
       "needs_input",
       kQuestion,
       "elicitation_dialog"},
      // bash, which the configuration sets to "ask" (opencode run would reject it at
      // once): a permission wait for that tool, with no reply yet. Denied, and aborted.
      {"OpenCodePermission",
       "opencode",
       "opencode-linux-" + arch + "/bin/opencode",
       {"UserPromptSubmit", "Notification", "StopCancelled"},
       "tool",
       "permission_required",
       "",
       "permission_prompt",
       "bash"},
      // An abort is a session end, which mails nothing either.
      {"OpenCodePermissionAborted",
       "opencode",
       "opencode-linux-" + arch + "/bin/opencode",
       {"UserPromptSubmit", "Notification", "SessionEnd"},
       "tool",
       "permission_required",
       "",
       "permission_prompt",
       "bash"},
      // Droid sends a plain Stop; only its transcript's outcome says the turn failed.
      {"DroidRefused",
       "droid",
       "@factory/cli-linux-" + arch + "/bin/droid",
       {"SessionStart", "Stop", "SessionEnd"},
       "error400",
       "failed",
       "model_request_rejected"},
  };
}

struct Received {
  std::string agent;
  std::string payload;
  json doc;  // null when the payload is not JSON
};

std::string Describe(const std::vector<Received>& got) {
  std::string out;
  for (const auto& r : got) out += "  [" + r.agent + "] " + r.payload + "\n";
  return out.empty() ? "  (nothing)\n" : out;
}

std::string Field(const json& doc, const char* key) {
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

// True when the wanted event names occur in this order (others may come between).
bool InOrder(const std::vector<Received>& got, const std::vector<std::string>& want) {
  size_t next = 0;
  for (const auto& r : got) {
    if (next < want.size() && Field(r.doc, "hook_event_name") == want[next]) ++next;
  }
  return next == want.size();
}

// A temporary home for one agent, the model stand-in, and the agent's environment.
class AgentHomeTest : public ::testing::Test {
 protected:
  // Skips without QUILLMARK_TEST_AGENTS; fails when the agent's program (relative to
  // tests/agents/node_modules) is missing.
  void PrepareHome(const std::string& program, const std::string& scenario = "reply") {
    auto modules = platform::Getenv("QUILLMARK_TEST_AGENTS");
    if (!modules) {
      GTEST_SKIP() << "QUILLMARK_TEST_AGENTS is not set (scripts/install-agents installs the "
                      "agents into tests/agents/node_modules; scripts/test sets it)";
    }
    modules_ = *modules;
    program_ = modules_ + "/" + program;
    ASSERT_EQ(::access(program_.c_str(), X_OK), 0)
        << program << " is missing: " << program_ << " (run scripts/install-agents)";
    auto node = platform::LookPath("node");
    ASSERT_TRUE(node) << "node is not on PATH; the model stand-in needs it";
    node_ = *node;

    home_ = tmp_.path();
    project_ = home_ + "/project";
    std::filesystem::create_directories(project_);
    // The agents report the resolved working directory.
    project_ = std::filesystem::canonical(project_).string();
    // The installer finds the agents' files through this process's environment.
    for (auto [name, value] : {std::pair<const char*, std::string>{"HOME", home_},
                               {"XDG_CONFIG_HOME", home_ + "/.config"},
                               {"CLAUDE_CONFIG_DIR", ""},
                               {"OPENCODE_CONFIG_DIR", ""}}) {
      SetEnv(name, value);
    }

    StartStandin(scenario);
  }

  void TearDown() override {
    if (!HasFailure() || home_.empty()) return;
    // What the stand-in was asked and what the agents said, for the failure at hand.
    for (const char* name : {"model-requests.log", "model-standin.out", "opencode-serve.out",
                             "codex-exec.out", "claude-terminal.out"}) {
      std::string text = testing::ReadAll(home_ + "/" + name);
      if (text.size() > 8000) text = "…" + text.substr(text.size() - 8000);
      if (!text.empty()) std::cerr << "---- " << name << "\n" << text << "\n";
    }
  }

  // Set for this test only.
  void SetEnv(const char* name, const std::string& value) {
    env_.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  }

  // Only what the agents need: nothing of the developer's own configuration leaks in.
  std::vector<std::string> AgentEnv(std::vector<std::string> extra) {
    std::vector<std::string> env = {
        "HOME=" + home_,
        "XDG_CONFIG_HOME=" + home_ + "/.config",
        "XDG_DATA_HOME=" + home_ + "/.local/share",
        "XDG_STATE_HOME=" + home_ + "/.local/state",
        "XDG_CACHE_HOME=" + home_ + "/.cache",
        "LANG=C.UTF-8",
        "TERM=dumb",
        "NO_COLOR=1",
    };
    for (const char* name : {"PATH", "TMPDIR"}) {
      if (auto v = platform::Getenv(name)) env.push_back(std::string(name) + "=" + *v);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  void StartStandin(const std::string& scenario) {
    const std::string out = home_ + "/model-standin.out";
    auto child = platform::Child::Start(
        {.argv = {node_, MODEL_STANDIN, home_ + "/model-requests.log", scenario}}, out);
    ASSERT_TRUE(child) << child.error().message();
    standin_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = testing::ReadAll(out);
      if (auto nl = text.find('\n'); nl != std::string::npos) {
        standin_port_ = std::atoi(text.substr(0, nl).c_str());
        ASSERT_GT(standin_port_, 0) << text;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the model stand-in did not start: " << testing::ReadAll(out);
  }

  std::string StandinURL() { return "http://127.0.0.1:" + std::to_string(standin_port_); }

  testing::TempDir tmp_;
  std::string modules_, home_, project_, program_, node_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  std::optional<platform::Child> standin_;
  int standin_port_ = 0;
};

class RealAgentTest : public AgentHomeTest, public ::testing::WithParamInterface<AgentCase> {
 protected:
  void SetUp() override {
    PrepareHome(GetParam().program, GetParam().scenario);
    if (IsSkipped() || HasFatalFailure()) return;
    StartEndpoint();
  }

  void TearDown() override {
    if (endpoint_) endpoint_->Close();
    AgentHomeTest::TearDown();
  }

  // The instance's own endpoint server, recording what the relay delivers.
  void StartEndpoint() {
    const std::string dir = home_ + "/.quillmark/run";
    ASSERT_TRUE(platform::MakeDirs(dir, 0700));
    auto server = endpoint::Server::Listen(
        dir, [this](const std::string& agent, const std::string& payload) -> Status {
          Received r{agent, payload, json::parse(payload, nullptr, false)};
          if (r.doc.is_discarded()) r.doc = nullptr;
          {
            std::lock_guard lock(mu_);
            received_.push_back(std::move(r));
          }
          cv_.notify_all();
          return Ok();
        });
    ASSERT_TRUE(server) << server.error().message();
    endpoint_ = std::move(*server);
  }

  void InstallHooks() {
    auto path = agents::ConfigPath(home_, GetParam().agent);
    ASSERT_TRUE(path) << path.error().message();
    ASSERT_TRUE(path->starts_with(home_ + "/")) << *path;
    auto st = agents::Install(*path, QUILLMARK_EXE, GetParam().agent, true);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Waits until the wanted events have arrived in order, then a moment longer for
  // anything that would follow them.
  std::vector<Received> WaitFor(const std::vector<std::string>& want, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [&] { return InOrder(received_, want); })) {
      lock.unlock();
      std::this_thread::sleep_for(1s);
      lock.lock();
    }
    return received_;
  }

  void ExpectOutcome(int exit_code, const std::string& printed);
  void RunClaudeCode();
  void RunClaudeCodeInTerminal();
  void RunOpenCode();
  void RunOpenCodeWait(const std::string& url, const std::string& password);
  void RunDroid();

  std::unique_ptr<endpoint::Server> endpoint_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
};

// claude -p: one turn, then exit. The API key and base URL point it at the stand-in;
// the non-essential-traffic switch turns off telemetry, error reports, the update check
// and the other side requests, which would otherwise resolve api.anthropic.com.
void RealAgentTest::RunClaudeCode() {
  std::vector<std::string> argv = {program_, "-p", kPrompt};
  auto r = platform::RunProcess(
      {.argv = argv,
       .env = AgentEnv({"ANTHROPIC_BASE_URL=" + StandinURL(), "ANTHROPIC_API_KEY=sk-ant-standin",
                        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_AUTOUPDATER=1"}),
       .dir = project_,
       .timeout = 120s});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->timed_out) << "claude -p did not finish\nstdout: " << r->out
                             << "\nstderr: " << r->err;
  ExpectOutcome(r->exit_code, r->out + r->err);
}

// claude "prompt" in a terminal of its own, as a user starts it, with the first-start
// questions (theme, the project's trust, the API key) answered in its state file. Ends it
// once the wanted hooks have arrived: the wait is what is being tested.
void RealAgentTest::RunClaudeCodeInTerminal() {
  const json state = {
      {"hasCompletedOnboarding", true},
      {"theme", "dark"},
      {"projects",
       {{project_, {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}}}}},
      {"customApiKeyResponses", {{"approved", {"sk-ant-standin"}}, {"rejected", json::array()}}},
  };
  testing::WriteAll(home_ + "/.claude.json", state.dump(2));
  std::vector<std::string> env =
      AgentEnv({"ANTHROPIC_BASE_URL=" + StandinURL(), "ANTHROPIC_API_KEY=sk-ant-standin",
                "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_AUTOUPDATER=1"});
  for (auto& e : env) {
    if (e.starts_with("TERM=")) e = "TERM=xterm-256color";
  }
  // Everything the child needs is ready before the fork.
  std::vector<std::string> argv = {program_, kPrompt};
  std::vector<char*> argp, envp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  struct winsize size = {.ws_row = 40, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
  int fd = -1;
  const pid_t pid = ::forkpty(&fd, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0) << "forkpty failed";
  if (pid == 0) {
    if (::chdir(project_.c_str()) == 0) ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  // The screen is drained so that the agent never blocks on it; its end is kept for a
  // failure's report.
  std::atomic<bool> ended = false;
  std::thread reader([fd, &ended, out = home_ + "/claude-terminal.out"] {
    std::string screen;
    char buf[4096];
    for (;;) {
      // Polled, so that a process still holding the terminal cannot keep this thread.
      struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready == 0) {
        if (ended) break;
        continue;
      }
      const ssize_t n = ready > 0 ? ::read(fd, buf, sizeof buf) : -1;
      if (n <= 0) break;
      screen.append(buf, static_cast<size_t>(n));
      if (screen.size() > 64 * 1024) screen.erase(0, screen.size() - 32 * 1024);
    }
    testing::WriteAll(out, screen);
  });
  const auto got = WaitFor(GetParam().events, 60s);
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ended = true;
  reader.join();
  ::close(fd);
  EXPECT_TRUE(InOrder(got, GetParam().events)) << "delivered:\n" << Describe(got);
}

// A good turn exits 0 and prints the reply; a refused one does not.
void RealAgentTest::ExpectOutcome(int exit_code, const std::string& printed) {
  if (GetParam().scenario == "reply") {
    EXPECT_EQ(exit_code, 0) << printed;
    EXPECT_NE(printed.find(kReply), std::string::npos) << printed;
  } else {
    EXPECT_EQ(printed.find(kReply), std::string::npos) << printed;
  }
}

// OpenCode loads plugins in the process that runs the session. A bare "opencode run"
// exits some tens of milliseconds after the session goes idle, without waiting for
// plugins, so the turn runs in a long-lived "opencode serve" (as in the TUI) with
// "opencode run --attach" as the client.
void RealAgentTest::RunOpenCode() {
  const std::string config = home_ + "/.config/opencode";
  const json settings = {
      {"$schema", "https://opencode.ai/config.json"},
      {"autoupdate", false},
      {"share", "disabled"},
      {"provider",
       {{"standin",
         {{"npm", "@ai-sdk/openai-compatible"},
          {"name", "Model stand-in"},
          {"options", {{"baseURL", StandinURL() + "/v1"}, {"apiKey", "sk-standin"}}},
          {"models", {{"gpt-standin", {{"name", "Stand-in"}}}}}}}}},
      {"model", "standin/gpt-standin"},
      {"small_model", "standin/gpt-standin"},
      {"permission", {{"bash", "ask"}}},
  };
  testing::WriteAll(config + "/opencode.json", settings.dump(2));
  // OpenCode installs @opencode-ai/plugin from the npm registry into every configuration
  // folder that has no node_modules, or whose package-lock.json does not list it yet.
  std::filesystem::create_directories(config + "/node_modules");
  testing::WriteAll(config + "/package-lock.json",
                    R"({"packages":{"":{"dependencies":{"@opencode-ai/plugin":"*"}}}})");

  auto random = RandomBytes(16);
  ASSERT_TRUE(random);
  const std::string password = HexEncode(*random);
  const auto env =
      AgentEnv({"OPENCODE_DISABLE_AUTOUPDATE=1", "OPENCODE_DISABLE_MODELS_FETCH=1",
                "OPENCODE_DISABLE_LSP_DOWNLOAD=1", "OPENCODE_SERVER_PASSWORD=" + password});

  // Under timeout(1), which passes our stop signal on and ends a server this process
  // can no longer stop (the test killed by its runner).
  auto timeout = platform::LookPath("timeout");
  ASSERT_TRUE(timeout);
  const std::string out = home_ + "/opencode-serve.out";
  auto child = platform::Child::Start({.argv = {*timeout, "--kill-after=5", "300", program_,
                                                "serve", "--hostname", "127.0.0.1", "--port", "0"},
                                       .env = env,
                                       .dir = project_},
                                      out);
  ASSERT_TRUE(child) << child.error().message();
  platform::Child server = std::move(*child);
  std::string url;
  const std::regex listening(R"(listening on (http://127\.0\.0\.1:[0-9]+))");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (url.empty() && std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    const std::string text = testing::ReadAll(out);
    if (std::regex_search(text, m, listening))
      url = m[1];
    else
      std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(url.empty()) << "opencode serve did not start: " << testing::ReadAll(out);
  if (!GetParam().notification.empty()) {
    RunOpenCodeWait(url, password);
    server.Terminate();
    (void)server.Wait(10s);
    return;
  }

  std::vector<std::string> argv = {program_, "run", "--attach", url, "--password", password};
  argv.insert(argv.end(), kPromptWords.begin(), kPromptWords.end());
  auto r = platform::RunProcess({.argv = argv, .env = env, .dir = project_, .timeout = 120s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->timed_out) << "opencode run did not finish";
  if (GetParam().scenario == "reply") {
    EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  }
  // Attached, "opencode run" prints the agent's header but not the reply itself, so the
  // reply is checked in the payloads only.

  // The plugin relays the stop only after the session went idle and it read the turn back.
  (void)WaitFor(GetParam().events, 30s);
  server.Terminate();
  (void)server.Wait(10s);
}

std::string Base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

// A turn that waits, as the TUI runs it: a session of the server gets the prompt, and
// once the wait is relayed the user turns the request down (the case's last hook is
// StopCancelled) or aborts the turn (SessionEnd).
void RealAgentTest::RunOpenCodeWait(const std::string& url, const std::string& password) {
  auto http = platform::NewHttpClient();
  const std::string query = "?directory=" + project_;
  auto post = [&](const std::string& path, const json& body) -> json {
    auto r = http->Do({.method = "POST",
                       .url = url + path + query,
                       .headers = {{"Authorization", "Basic " + Base64("opencode:" + password)},
                                   {"Content-Type", "application/json"}},
                       .body = body.dump()},
                      1 << 20);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().error.message());
    if (!r) return nullptr;
    EXPECT_LT(r->status, 300) << path << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  };
  const json session = post("/session", json::object());
  ASSERT_TRUE(session.is_object() && session.contains("id")) << session.dump();
  const std::string id = session["id"];
  (void)post("/session/" + id + "/prompt_async",
             {{"parts", {{{"type", "text"}, {"text", kPrompt}}}}});
  const std::vector<std::string> waiting(GetParam().events.begin(), GetParam().events.end() - 1);
  const auto got = WaitFor(waiting, 60s);
  ASSERT_TRUE(InOrder(got, waiting)) << "delivered:\n" << Describe(got);
  std::string request;
  for (const auto& r : got) {
    if (Field(r.doc, "hook_event_name") == "Notification") request = Field(r.doc, "request_id");
  }
  ASSERT_FALSE(request.empty()) << Describe(got);
  if (GetParam().events.back() == "SessionEnd") {
    (void)post("/session/" + id + "/abort", json::object());
  } else if (GetParam().tool.empty()) {
    (void)post("/question/" + request + "/reject", json::object());
  } else {
    (void)post("/permission/" + request + "/reply", {{"reply", "reject"}});
  }
  (void)WaitFor(GetParam().events, 30s);
}

// droid exec: one turn with a custom model of the OpenAI chat completions kind, which the
// stand-in answers.
void RealAgentTest::RunDroid() {
  const json settings = {
      {"customModels",
       {{{"model", "gpt-standin"},
         {"displayName", "Stand-in"},
         {"baseUrl", StandinURL() + "/v1"},
         {"apiKey", "sk-standin"},
         {"provider", "generic-chat-completion-api"},
         {"maxOutputTokens", 1024}}}},
      {"sessionDefaultSettings", {{"model", "custom:gpt-standin"}}},
  };
  testing::WriteAll(home_ + "/.factory/settings.json", settings.dump(2));
  auto r = platform::RunProcess(
      {.argv = {program_, "exec", kPrompt}, .env = AgentEnv({}), .dir = project_, .timeout = 120s});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->timed_out) << "droid exec did not finish\nstdout: " << r->out
                             << "\nstderr: " << r->err;
  ExpectOutcome(r->exit_code, r->out + r->err);
}

TEST_P(RealAgentTest, RelayDeliversOneTurn) {
  const AgentCase& c = GetParam();
  InstallHooks();
  if (HasFatalFailure()) return;
  const std::string agent = c.agent;
  const bool wait = !c.notification.empty();
  if (agent == "claude") wait ? RunClaudeCodeInTerminal() : RunClaudeCode();
  if (agent == "opencode") RunOpenCode();
  if (agent == "droid") RunDroid();
  if (HasFatalFailure()) return;

  const auto got = WaitFor(c.events, 30s);
  ASSERT_TRUE(InOrder(got, c.events)) << "delivered:\n" << Describe(got);

  // Every payload came from this agent, as JSON, from one session in the project.
  std::string session;
  for (const auto& r : got) {
    EXPECT_EQ(r.agent, c.agent) << r.payload;
    ASSERT_TRUE(r.doc.is_object()) << r.payload;
    if (session.empty()) session = Field(r.doc, "session_id");
    EXPECT_EQ(Field(r.doc, "session_id"), session) << r.payload;
    EXPECT_EQ(Field(r.doc, "cwd"), project_) << r.payload;
  }
  EXPECT_FALSE(session.empty()) << Describe(got);

  auto first = [&](const std::string& name) -> json {
    for (const auto& r : got) {
      if (Field(r.doc, "hook_event_name") == name) return r.doc;
    }
    return nullptr;
  };
  const json prompt = first("UserPromptSubmit");
  // The hook that ends the turn: Stop, or StopFailure where the agent sends one; for a
  // wait, the notification that announces it.
  const bool stop_failure =
      std::find(c.events.begin(), c.events.end(), "StopFailure") != c.events.end();
  const json stop = first(wait ? "Notification" : stop_failure ? "StopFailure" : "Stop");
  if (wait) {
    EXPECT_EQ(Field(prompt, "prompt"), kPrompt) << Describe(got);
    EXPECT_EQ(Field(stop, "notification_type"), c.notification) << Describe(got);
    EXPECT_TRUE(first("Stop").is_null()) << Describe(got);
    const json request = first("PermissionRequest");
    if (!c.tool.empty()) {
      EXPECT_EQ(Field(stop, "tool_name"), c.tool) << Describe(got);
    }
    if (c.scenario == "question" && agent == "claude") {
      EXPECT_EQ(Field(request, "tool_name"), "AskUserQuestion") << Describe(got);
      EXPECT_EQ(request["tool_input"]["questions"][0].value("question", ""), kQuestion)
          << Describe(got);
    }
  } else if (agent == "droid") {
    EXPECT_TRUE(prompt.is_null()) << Describe(got);
    EXPECT_FALSE(stop.contains("last_assistant_message")) << Describe(got);
    EXPECT_TRUE(Field(stop, "transcript_path").ends_with(".jsonl")) << Describe(got);
  } else {
    EXPECT_EQ(Field(prompt, "prompt"), kPrompt) << Describe(got);
    EXPECT_EQ(Field(stop, "last_assistant_message"), c.output) << Describe(got);
  }
  // A failed turn sends no Stop at all.
  if (c.type == "failed" && agent != "droid") {
    EXPECT_TRUE(first("Stop").is_null()) << Describe(got);
  }
  if (agent == "opencode") {
    EXPECT_FALSE(Field(stop, "turn_id").empty()) << Describe(got);
    EXPECT_EQ(Field(stop, "turn_id"), Field(prompt, "turn_id")) << Describe(got);
  }
  // Claude Code names the turn prompt_id, in the prompt's hook and in its stop (or the
  // notification of its wait).
  const std::string turn = agent == "claude" ? Field(stop, "prompt_id") : Field(stop, "turn_id");
  if (agent == "claude") {
    EXPECT_FALSE(turn.empty()) << Describe(got);
    EXPECT_EQ(Field(prompt, "prompt_id"), turn) << Describe(got);
  }

  // Quillmark reads the real payloads as one finished turn with its prompt and reply.
  capture::Normalizer normalizer;
  std::vector<protocol::Event> made;
  for (const auto& r : got) {
    auto e = normalizer.Normalize(r.agent, r.payload, Now(), /*include_content=*/true);
    ASSERT_TRUE(e) << e.error().message() << "\n" << r.payload;
    if (*e) made.push_back(**e);
  }
  ASSERT_EQ(made.size(), 1u) << Describe(got);
  EXPECT_EQ(made[0].type, c.type);
  EXPECT_EQ(made[0].agent, c.agent);
  EXPECT_EQ(made[0].session_id, session);
  EXPECT_EQ(made[0].project, "project");
  EXPECT_EQ(made[0].input, kPrompt);
  EXPECT_EQ(made[0].output, c.output);
  if (wait) {
    const std::string summary = c.tool.empty() ? "Agent 正在等待你的回答" : "等待处理：" + c.tool;
    EXPECT_TRUE(made[0].summary.starts_with(summary)) << made[0].summary;
  }
  if (!turn.empty()) {
    EXPECT_EQ(made[0].task_id, turn);
  }
}

INSTANTIATE_TEST_SUITE_P(Agents, RealAgentTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });


// Codex under a headless instance: the App (in this process, signed in to the fake
// notification service, on a clock that only moves when told, so the outbox keeps what
// it queued) installs the hooks at start and serves the endpoint; the user's consent is
// confirmed through Codex's own configuration server; then "codex exec", through the npm
// launcher a user's PATH holds, runs one turn against the stand-in.
class RealCodexTest : public AgentHomeTest {
 protected:
  void SetUp() override {
    // The stand-in reads its scenario from this file at every request.
    scenario_file_ = tmp_.path() + "/model-scenario";
    PrepareHome(
        std::string("@openai/codex-linux-") + kArch + "/vendor/" + kCodexTarget + "/bin/codex",
        scenario_file_);
    if (IsSkipped() || HasFatalFailure()) return;
    launcher_ = modules_ + "/.bin/codex";
    ASSERT_EQ(::access(launcher_.c_str(), X_OK), 0) << launcher_ << " is missing";
    // Not ~/.codex: the instance must follow CODEX_HOME.
    codex_home_ = home_ + "/codex-home";
    std::filesystem::create_directories(codex_home_);
    SetEnv("CODEX_HOME", codex_home_);
    SetEnv("PATH", modules_ + "/.bin:" + platform::Getenv("PATH").value_or("/usr/bin:/bin"));
    SetEnv("QUILLMARK_DEV", "1");  // the fake service speaks plain HTTP
    // The configuration servers the instance starts inherit this environment.
    for (const auto& entry : OfflineEnv()) {
      const auto eq = entry.find('=');
      SetEnv(entry.substr(0, eq).c_str(), entry.substr(eq + 1));
    }
  }

  void TearDown() override {
    if (app_) app_->Shutdown(window_);
    app_.reset();
    AgentHomeTest::TearDown();
  }

  // Whatever Codex would still fetch from outside goes to a closed port and fails at
  // once instead of waiting on DNS or a slow network; the stand-in stays direct.
  static std::vector<std::string> OfflineEnv() {
    return {"HTTPS_PROXY=http://127.0.0.1:9", "HTTP_PROXY=http://127.0.0.1:9",
            "ALL_PROXY=http://127.0.0.1:9", "NO_PROXY=127.0.0.1,localhost"};
  }

  // The stand-in as a custom provider. Analytics off stops the metrics posts to
  // ab.chatgpt.com, plugins off the plugin sync (git and HTTPS to github.com,
  // api.github.com and chatgpt.com); "codex exec" does not check for updates, the
  // switch is for any other start. Retries off: an unreachable model fails the turn
  // sooner (Codex still waits for the network until the time-out below).
  void WriteCodexConfig() {
    std::string config = R"(model = "gpt-standin"
model_provider = "standin"
approval_policy = "never"
check_for_update_on_startup = false

[model_providers.standin]
name = "Model stand-in"
base_url = "@URL@/v1"
wire_api = "responses"
env_key = "QUILLMARK_STANDIN_KEY"
request_max_retries = 0
stream_max_retries = 0

[analytics]
enabled = false

[features]
plugins = false
)";
    config.replace(config.find("@URL@"), 5, StandinURL());
    testing::WriteAll(codex_home_ + "/config.toml", config);
  }

  // Signed in, Codex switched on, as a user leaves the instance before a restart.
  void StartApp() {
    const std::string device = "0123456789abcdef0123456789abcdef";
    auto session = service_.SignIn("dev@example.com", device);
    const json settings = {{"api_url", service_.url()},
                           {"device_uid", device},
                           {"owner_id", session.user_id},
                           {"enabled", {{"codex", true}}}};
    std::filesystem::create_directories(home_ + "/.config/Quillmark");
    testing::WriteAll(home_ + "/.config/Quillmark/settings.json", settings.dump());
    delivery::Tokens tokens{session.access_token, session.refresh_token, session.expires_at,
                         session.device_id};
    ASSERT_TRUE(credentials_->Write("Quillmark", service_.url() + "/" + device,
                                    delivery::EncodeTokens(tokens)));
    auto app = app::App::NewApp({.clock = clock_,
                                 .credentials = credentials_,
                                 .http = nullptr,
                                 .codex = {},
                                 .relay_executable = QUILLMARK_EXE});
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
  }

  // The runtime the App's scan reports for id.
  std::optional<codex::RuntimeStatus> Scanned(const std::string& id) {
    for (auto& r : app_->CodexConnection().runtimes) {
      if (r.id == id) return r;
    }
    return std::nullopt;
  }

  // One turn, exactly as a user runs it: no hook-trust bypass, no approvals to answer,
  // no git repository needed. A turn the stand-in refuses exits non-zero without the reply.
  void RunCodexTurn(std::string& session, bool answered = true) {
    auto env = AgentEnv({"CODEX_HOME=" + codex_home_, "QUILLMARK_STANDIN_KEY=sk-standin"});
    for (const auto& entry : OfflineEnv()) env.push_back(entry);
    auto r = platform::RunProcess({.argv = {launcher_, "exec", "--skip-git-repo-check", kPrompt},
                                   .env = env,
                                   .dir = project_,
                                   .timeout = 60s});
    ASSERT_TRUE(r) << r.error().message();
    testing::WriteAll(home_ + "/codex-exec.out", r->out + "\n---- stderr\n" + r->err);
    ASSERT_FALSE(r->timed_out) << "codex exec did not finish";
    if (answered) {
      EXPECT_EQ(r->exit_code, 0);
      EXPECT_NE(r->out.find(kReply), std::string::npos);
    } else {
      EXPECT_NE(r->exit_code, 0);
    }
    // Codex warns at every start about a hook limit it has to cut; ours must not cause one.
    EXPECT_EQ(r->err.find("hook timeout to"), std::string::npos) << r->err;
    std::smatch m;
    const std::regex id(R"(session id: ([0-9a-f-]+))");
    ASSERT_TRUE(std::regex_search(r->err, m, id)) << "codex exec printed no session id";
    session = m[1];
  }

  // The queued events of one type.
  std::vector<protocol::Event> Queued(std::string_view type) {
    std::vector<protocol::Event> out;
    for (const auto& item : app_->queue().Recent()) {
      if (item.event.type == type) out.push_back(item.event);
    }
    return out;
  }

  std::string launcher_, codex_home_, scenario_file_;
  delivery::FakeService service_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>(Now());
  std::shared_ptr<platform::MemoryCredentialStore> credentials_ =
      std::make_shared<platform::MemoryCredentialStore>();
  app::RecordingContext window_;
  std::unique_ptr<app::App> app_;
};

TEST_F(RealCodexTest, TrustedHooksDeliverOneTurnFromTheDiscoveredRuntime) {
  WriteCodexConfig();
  StartApp();
  if (HasFatalFailure()) return;

  // The start installed the five hooks into CODEX_HOME, switched Codex's hooks feature
  // on and remembered the home.
  auto command = agents::Command(QUILLMARK_EXE, "codex");
  ASSERT_TRUE(command) << command.error().message();
  const json installed = json::parse(testing::ReadAll(codex_home_ + "/hooks.json"), nullptr, false);
  ASSERT_TRUE(installed.is_object()) << testing::ReadAll(codex_home_ + "/hooks.json");
  for (const std::string& event : agents::CodexHookEvents()) {
    int found = 0;
    for (const auto& group : installed.value("hooks", json::object()).value(event, json::array())) {
      for (const auto& hook : group.value("hooks", json::array())) {
        if (hook.value("command", "") == *command) ++found;
      }
    }
    EXPECT_EQ(found, 1) << event << " in " << installed.dump();
  }
  EXPECT_TRUE(std::regex_search(testing::ReadAll(codex_home_ + "/config.toml"),
                                std::regex(R"((^|\n)hooks = true\n)")))
      << testing::ReadAll(codex_home_ + "/config.toml");
  EXPECT_EQ(app_->Config().codex_homes, std::vector<std::string>{codex_home_});
  EXPECT_EQ(app_->LastError(), "");

  app_->Startup(window_);
  ASSERT_TRUE(std::filesystem::exists(home_ + "/.quillmark/run/runtime.json"))
      << "the endpoint did not start: " << app_->LastError();

  // The runtime behind the launcher on PATH.
  const std::string native = std::filesystem::canonical(program_).string();
  std::optional<codex::Runtime> runtime;
  for (auto& r : codex::Discover()) {
    if (r.cli == native) runtime = r;
  }
  ASSERT_TRUE(runtime) << "Discover did not find " << native;
  EXPECT_EQ(runtime->home, codex_home_);

  auto before = Scanned(runtime->id);
  ASSERT_TRUE(before) << codex::EncodeStatus(app_->CodexConnection());
  EXPECT_EQ(before->state, codex::kStateNeedsReview) << before->detail;
  EXPECT_EQ(before->connection.hooks.size(), 5u);
  EXPECT_FALSE(before->last_seen);

  auto consent = app_->PrepareCodexConsent();
  ASSERT_TRUE(consent) << consent.error().message();
  EXPECT_EQ((*consent)->cli, native);
  EXPECT_EQ((*consent)->config_path, codex_home_ + "/config.toml");
  ASSERT_EQ((*consent)->hooks.size(), 5u);
  for (const auto& hook : (*consent)->hooks) EXPECT_EQ(hook.trust, "untrusted") << hook.event;
  auto confirmed = app_->ConfirmCodexConsent((*consent)->token);
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  EXPECT_EQ(confirmed->state, codex::kStateReady) << confirmed->detail;
  auto trusted = Scanned(runtime->id);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(trusted->state, codex::kStateReady) << trusted->detail;
  EXPECT_FALSE(trusted->last_seen) << "seen only after a hook arrives from it";

  std::string session;
  RunCodexTurn(session);
  if (HasFatalFailure()) return;

  // Codex waits for its hooks, so everything has arrived once it exits; the wait only
  // covers a slow endpoint.
  auto completed = [&] {
    std::vector<protocol::Event> out;
    for (const auto& item : app_->queue().Recent()) {
      if (item.event.type == protocol::kCompleted) out.push_back(item.event);
    }
    return out;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (completed().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1s);  // anything that would follow

  const auto made = completed();
  std::string queued;
  for (const auto& item : app_->queue().Recent())
    queued += "  " + protocol::EncodeEvent(item.event) + "\n";
  ASSERT_EQ(made.size(), 1u) << "queued:\n" << queued;
  EXPECT_EQ(made[0].agent, "codex");
  EXPECT_EQ(made[0].session_id, session);
  EXPECT_FALSE(made[0].task_id.empty()) << "Codex names the turn";
  EXPECT_EQ(made[0].project, "project");
  EXPECT_EQ(made[0].input, kPrompt);
  EXPECT_EQ(made[0].output, kReply);
  for (const auto& item : app_->queue().Recent()) {
    EXPECT_EQ(item.event.session_id, session) << "queued:\n" << queued;
  }

  // The relay stamped the payloads with the runtime that ran the hooks.
  const auto seen = app_->codex().RuntimesSeen();
  EXPECT_TRUE(seen.contains(runtime->id)) << seen.size() << " runtimes seen";
  auto after = Scanned(runtime->id);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->last_seen);
  EXPECT_EQ(after->state, codex::kStateReady) << after->detail;

  // Turns the model refuses (400) or fails (500): Codex sends SessionStart,
  // UserPromptSubmit and SessionEnd, no Stop; the rollout holds the error. Each is one
  // failed event with that error.
  struct Refusal {
    const char* scenario;
    std::string output;  // empty: Codex's own text, not checked word for word
  };
  const Refusal refusals[] = {{"error400", kRefusal}, {"error500", ""}};
  size_t failures = 0;
  for (const auto& refusal : refusals) {
    testing::WriteAll(scenario_file_, refusal.scenario);
    std::string failed_session;
    RunCodexTurn(failed_session, /*answered=*/false);
    if (HasFatalFailure()) return;
    ++failures;
    // Codex waits for its SessionEnd hook; the wait only covers a slow endpoint.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (Queued(protocol::kFailed).size() < failures &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    const auto failed = Queued(protocol::kFailed);
    ASSERT_EQ(failed.size(), failures) << refusal.scenario;
    const auto& f = failed.back();
    EXPECT_EQ(f.session_id, failed_session) << refusal.scenario;
    EXPECT_FALSE(f.task_id.empty()) << refusal.scenario;
    EXPECT_EQ(f.input, kPrompt) << refusal.scenario;
    if (!refusal.output.empty()) {
      EXPECT_EQ(f.output, refusal.output);
    } else {
      EXPECT_FALSE(f.output.empty()) << refusal.scenario;
    }
  }
  EXPECT_EQ(Queued(protocol::kCompleted).size(), 1u) << "a refused turn is no completion";
}

}  // namespace
}  // namespace quillmark
