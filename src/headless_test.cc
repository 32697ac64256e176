// The whole hook path with real processes: a headless instance, the relay executable
// that agents run, the system keyring of a private D-Bus session and the fake
// notification service (or the real one, quillmark-server, with a real mail server):
// relay → endpoint → intake → normaliser → outbox → worker → service.
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/client.h"
#include "delivery/fake_service.h"
#include "outbox/outbox.h"
#include "platform/credentials.h"
#include "platform/env.h"
#include "platform/process.h"
#include "protocol/runtime_file.h"
#include "relay/http_request.h"
#include "relay/spool.h"
#include "server/smtp_sink.h"
#include "server/test_server.h"
#include "testing/other_user.h"
#include "testing/raw_http.h"
#include "testing/test_env.h"

namespace quillmark {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The defaults describe a signed-in account with three connected agents. Tests override single
// members by name.
struct InstanceSetup {
  bool signed_in = true;
  std::vector<std::string> enabled = {"claude", "codex", "deepseek"};
};

class HeadlessTest : public ::testing::Test {
 protected:
  // A skip here leaves out the test body, but TearDown still runs. Stop then finds no instance and
  // returns.
  void SetUp() override {
    if (platform::Getenv("QUILLMARK_KEYRING_TESTS") != "1") {
      GTEST_SKIP() << "needs the keyring session of scripts/keyring-session";
    }
  }
  void TearDown() override { Stop(); }

  // Puts settings.json and the keyring into the state the instance finds at its start. When signed
  // in, it also fills owner_, which Events needs to find the account's events.
  void Configure(InstanceSetup s = InstanceSetup()) {
    json cfg = {{"api_url", service_.url()}, {"device_uid", device_}, {"enabled", json::object()}};
    for (const auto& a : s.enabled) cfg["enabled"][a] = true;
    auto store = platform::SystemCredentialStore();
    // Service address and device id together name the keyring entry. The instance has to build the
    // same name from its settings to find the tokens.
    const std::string account = service_.url() + "/" + device_;
    if (s.signed_in) {
      auto session = service_.SignIn("dev@example.com", device_);
      owner_ = session.user_id;
      cfg["owner_id"] = owner_;
      delivery::Tokens t{session.access_token, session.refresh_token, session.expires_at, session.device_id};
      ASSERT_TRUE(store->Write("Quillmark", account, delivery::EncodeTokens(t)));
    } else {
      // The keyring outlives a single test, so an entry left under the same name would sign the
      // instance in.
      ASSERT_TRUE(store->Delete("Quillmark", account));
    }
    std::filesystem::create_directories(home_ / ".config/Quillmark");
    testing::WriteAll(home_ / ".config/Quillmark/settings.json", cfg.dump());
  }

  // `quillmark login dev@example.com`, left waiting for its code on standard input until
  // the fake service has one for it (or 20 s have passed).
  Result<platform::PipedChild> StartLogin() {
    auto login = platform::PipedChild::Start(
        {.argv = {QUILLMARK_EXE, "login", "dev@example.com"}, .env = Env()});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (login && service_.CodeFor("dev@example.com").empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return login;
  }

  std::vector<std::string> Env() {
    std::vector<std::string> env = {"HOME=" + home_.path(), "XDG_CONFIG_HOME=" + (home_ / ".config"),
                                    "CODEX_HOME=" + (home_ / "codex")};
    if (dev_) env.push_back("QUILLMARK_DEV=1");
    if (!display_.empty()) env.push_back("DISPLAY=" + display_);
    for (const char* name : {"PATH", "DBUS_SESSION_BUS_ADDRESS", "TMPDIR"}) {
      if (!keyring_ && std::string_view(name) == "DBUS_SESSION_BUS_ADDRESS") continue;
      if (auto v = platform::Getenv(name)) env.push_back(std::string(name) + "=" + *v);
    }
    return env;
  }

  void StartInstance() {
    std::filesystem::remove(home_ / ".quillmark/run/runtime.json");
    auto child = platform::Child::Start({.argv = {QUILLMARK_EXE, "--headless"}, .env = Env()},
                                        home_ / "instance.log");
    ASSERT_TRUE(child) << child.error().message();
    instance_.emplace(std::move(*child));
    // Ready once the endpoint answers.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto e = protocol::ReadEndpoint(home_ / ".quillmark/run")) {
        auto st = relay::Exchange(*e, "GET", "/health", "", 1s);
        if (st && *st == 204) return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "instance did not start: " << testing::ReadAll(home_ / "instance.log");
  }

  // Does nothing when no instance was started or it has already ended, so tests may stop early and
  // TearDown may call it again.
  void Stop() {
    if (!instance_ || !instance_->running()) return;
    instance_->Terminate();
    auto code = instance_->Wait(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << "a stop signal ends the instance cleanly";
  }

  // Runs the executable the way an agent does, with the payload on standard input, and returns
  // when that process has ended. Exit code 0 and no output are demanded in every case, also while
  // no instance runs, since an agent would see either one.
  void Relay(const std::string& agent, json payload) {
    auto r = platform::RunProcess({.argv = {QUILLMARK_EXE, "quillmark-hook-" + agent},
                                   .env = Env(),
                                   .stdin_data = payload.dump(),
                                   .timeout = 20s});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out + r->err, "");
  }

  void Harness(json message) {
    message["protocol"] = "quillmark-dsh-v1";
    auto e = protocol::ReadEndpoint(home_ / ".quillmark/run");
    ASSERT_TRUE(e);
    auto st = relay::Exchange(*e, "POST", "/hook?agent=deepseek", message.dump(), 2s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 204);
  }

  // Waits until the service holds n events of the account, then one tick more.
  std::vector<json> Events(size_t n, std::chrono::seconds limit = 20s) {
    // Running out of time is no failure here: the events found so far are returned, and the caller
    // must check their number.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (service_.Events(owner_).size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(3500ms);  // a duplicate would come with the next tick
    return service_.Events(owner_);
  }

  // One complete turn in three hooks. Each relay ends before the next one starts, so they are
  // handed over in this order.
  void ClaudeTurn(const std::string& session, const std::string& reply) {
    const json base = {{"session_id", session}, {"cwd", "/home/dev/src/shop"},
                       {"transcript_path", ""}, {"permission_mode", "default"}};
    // The extra fields are merged over the base and would replace a field of the same name.
    auto with = [&](json extra) {
      json p = base;
      p.update(extra);
      return p;
    };
    Relay("claude", with({{"hook_event_name", "SessionStart"}, {"source", "startup"}}));
    Relay("claude", with({{"hook_event_name", "UserPromptSubmit"}, {"prompt", "run the tests"}}));
    Relay("claude", with({{"hook_event_name", "Stop"}, {"stop_hook_active", false},
                          {"last_assistant_message", reply}}));
  }

  testing::TempDir home_;
  std::string device_ = "feedface" + std::to_string(::getpid()) + "00000000000000000000";
  delivery::FakeService service_;
  std::optional<platform::Child> instance_;
  std::string owner_;
  bool dev_ = true;
  bool keyring_ = true;  // false: no session bus, as over SSH
  std::string display_;  // none unless a test names one
};

// The desktop libraries a process has mapped, one path a line.
std::string DesktopLibraries(int pid) {
  std::istringstream maps(testing::ReadAll("/proc/" + std::to_string(pid) + "/maps"));
  std::set<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const std::string name = path.substr(path.rfind('/') + 1);
    for (const char* lib : {"libgtk", "libgdk-", "libwebkit", "libjavascriptcore"}) {
      if (name.starts_with(lib)) found.insert(path);
    }
  }
  std::string out;
  for (const auto& p : found) out += p + "\n";
  return out;
}

// Four events are expected, one each for the sessions c1, x1, the late one and h1. The hook of the
// unconnected agent and the question answered in time must add none, so a fifth event means a
// duplicate or a broken filter.
TEST_F(HeadlessTest, EachTurnArrivesOnceWithItsContent) {
  device_.resize(32, '0');
  Configure();
  StartInstance();
  ClaudeTurn("c1", "All 12 tests pass.");

  const json codex = {{"session_id", "x1"}, {"cwd", "/home/dev/src/api"}, {"model", "gpt-5"},
                      {"permission_mode", "default"}, {"transcript_path", nullptr}};
  auto with = [](json p, json extra) {
    p.update(extra);
    return p;
  };
  Relay("codex", with(codex, {{"hook_event_name", "SessionStart"}, {"source", "startup"}}));
  Relay("codex", with(codex, {{"hook_event_name", "UserPromptSubmit"}, {"turn_id", "t1"}, {"prompt", "add a route"}}));
  Relay("codex", with(codex, {{"hook_event_name", "Stop"}, {"turn_id", "t1"}, {"stop_hook_active", false},
                              {"last_assistant_message", "Route added."}}));

  // A stop hook without the reply is answered at once; the reply is read from the
  // transcript Codex writes a moment later.
  const std::string session = "0199a1b2-c3d4-7e5f-8091-a2b3c4d5e6f7";
  // Same fields as before, with just the session id replaced by the one that the transcript's file
  // name will carry.
  const json late = with(codex, {{"session_id", session}});
  Relay("codex", with(late, {{"hook_event_name", "UserPromptSubmit"}, {"turn_id", "t2"}, {"prompt", "fix the flaky test"}}));
  const auto before = std::chrono::steady_clock::now();
  // The null reply is what sends the instance to the transcript, which does not exist yet at this
  // moment.
  Relay("codex", with(late, {{"hook_event_name", "Stop"}, {"turn_id", "t2"}, {"stop_hook_active", false},
                             {"last_assistant_message", nullptr}}));
  // The file is written about a second after the relay has returned, so the relay cannot have
  // waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms) << "the relay was not held";
  std::this_thread::sleep_for(1s);
  // Lies below the CODEX_HOME that Env passes on.
  const std::string dir = home_ / "codex/sessions/2026/12/15";
  std::filesystem::create_directories(dir);
  // The session id occurs just in the file name; the first line holds the id "x". The expected
  // reply is the assistant's text in the last line, not the user's text in the line before it.
  testing::WriteAll(dir + "/rollout-2026-12-15T04-00-00-" + session + ".jsonl",
                    R"({"type":"session_meta","payload":{"id":"x"}})" "\n"
                    R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fix the flaky test"}]}})" "\n"
                    R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"The test no longer races."}]}})" "\n");

  // An agent that is not connected is accepted and ignored.
  Relay("opencode", {{"session_id", "o1"}, {"hook_event_name", "Stop"}});

  // Harness: a question answered within 2 s is not mailed; one left open is, once.
  Harness({{"type", "turn_started"}, {"session_id", "h1"}, {"turn_id", "1"}, {"project", "shop"}});
  // r1 is resolved half a second later and so stays below the 2 s. r2 is left open and gives the
  // single event of session h1.
  Harness({{"type", "attention_requested"}, {"session_id", "h1"}, {"request_id", "r1"}, {"kind", "approval"}});
  std::this_thread::sleep_for(500ms);
  Harness({{"type", "attention_resolved"}, {"session_id", "h1"}, {"request_id", "r1"}, {"kind", "approval"}});
  Harness({{"type", "attention_requested"}, {"session_id", "h1"}, {"request_id", "r2"}, {"kind", "question"}});

  // The longer limit leaves room for the late reply and the open question as well as for delivery.
  auto events = Events(4, 40s);
  ASSERT_EQ(events.size(), 4u) << testing::ReadAll(home_ / "instance.log");
  // Sessions finish at different times, so the events are looked up by session and not by
  // position. The count above has already ruled out two events sharing one.
  std::map<std::string, json> by_session;
  for (const auto& e : events) by_session[e["session_id"].get<std::string>()] = e;
  const json& c = by_session["c1"];
  EXPECT_EQ(c["event_type"], "completed");
  EXPECT_EQ(c["agent"], "claude");
  EXPECT_EQ(c["project"], "shop");
  EXPECT_EQ(c["input"], "run the tests");
  EXPECT_EQ(c["output"], "All 12 tests pass.");
  // Both values are derived by the instance from the start of the turn. The fake turn lasts an
  // unknown fraction of time, so just their types are checked.
  EXPECT_TRUE(c["started_at"].is_string());
  EXPECT_TRUE(c["duration_seconds"].is_number_integer());
  const json& x = by_session["x1"];
  EXPECT_EQ(x["event_id"].get<std::string>().rfind("evt_", 0), 0u);
  // "evt_" and 32 hex digits, the form StableEventID gives.
  EXPECT_EQ(x["event_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(x["task_id"], "t1");
  EXPECT_EQ(x["project"], "api");
  EXPECT_EQ(x["output"], "Route added.");
  const json& late_event = by_session[session];
  EXPECT_EQ(late_event["output"], "The test no longer races.");
  // The reply was found in time, so the event says that its content is whole.
  EXPECT_EQ(late_event["content_complete"], true);
  const json& h = by_session["h1"];
  EXPECT_EQ(h["event_type"], "needs_input");
  EXPECT_EQ(h["agent"], "deepseek");

  const std::string status = testing::ReadAll(home_ / ".quillmark/run/hook-debug.jsonl");
  EXPECT_NE(status.find("\"stage\":\"enqueue\""), std::string::npos);
}

// A service that takes 25 s over one event holds up delivery, never the hooks: 200 hooks
// from concurrent relays meanwhile all make their events, and all are delivered later.
TEST_F(HeadlessTest, ASlowServiceCostsNoHook) {
  Configure();
  service_.Script("POST", "/v1/events",
                  {.status = 200, .body = "{}", .delay = std::chrono::milliseconds(25s)});
  StartInstance();
  auto stop = [](const std::string& session) {
    return json{{"session_id", session}, {"cwd", "/home/dev/src/shop"}, {"transcript_path", ""},
                {"hook_event_name", "Stop"}, {"stop_hook_active", false},
                {"last_assistant_message", "done " + session}};
  };
  Relay("claude", stop("first"));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (service_.Count("POST", "/v1/events") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(service_.Count("POST", "/v1/events"), 1u) << "the worker is inside the slow exchange";

  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> relays;
  for (int t = 0; t < kThreads; ++t) {
    relays.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) Relay("claude", stop("s" + std::to_string(t * kEach + i)));
    });
  }
  for (auto& r : relays) r.join();
  ASSERT_EQ(service_.Count("POST", "/v1/events"), 1u) << "still inside the slow exchange";
  const auto queued = outbox::ReadStored(home_ / ".config/Quillmark");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->size(), 1u + kThreads * kEach) << "every hook made its event at once";
  EXPECT_FALSE(std::filesystem::exists(home_ / ".quillmark/run/spool"))
      << "no relay had to keep its hook for later";

  auto events = Events(1 + kThreads * kEach, 120s);
  EXPECT_EQ(events.size(), 1u + kThreads * kEach);
}

// SIGKILL a second after a held-back Stop: the next start takes the stop up again and
// mails the turn once, with the reply its transcript holds by then. And a hook the
// instance had taken when it died, whose relay missed the answer and kept it, is not
// mailed a second time when the spool comes back.
TEST_F(HeadlessTest, HeldBackStopsAndTakenHooksOutliveASigkill) {
  device_.resize(32, 'a');
  Configure();
  StartInstance();
  auto kill = [&] {
    ASSERT_EQ(::kill(instance_->pid(), SIGKILL), 0);
    auto code = instance_->Wait(10s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, -1) << "killed";
  };

  const std::string session = "0199a1b2-c3d4-7e5f-8091-a2b3c4d5e6f8";
  const json codex = {
      {"session_id", session}, {"turn_id", "turn-1"}, {"cwd", "/home/dev/src/shop"}};
  json prompt = codex;
  prompt.update({{"hook_event_name", "UserPromptSubmit"}, {"prompt", "refactor the parser"}});
  Relay("codex", prompt);
  json stop = codex;
  stop.update({{"hook_event_name", "Stop"}, {"last_assistant_message", ""}});
  Relay("codex", stop);
  std::this_thread::sleep_for(1s);
  kill();
  const std::string dir = home_ / "codex/sessions/2026/12/15";
  std::filesystem::create_directories(dir);
  testing::WriteAll(
      dir + "/rollout-2026-12-15T04-00-00-" + session + ".jsonl",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"refactor the parser"}]}})"
      "\n"
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Parser refactored."}]}})"
      "\n");

  StartInstance();
  auto events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["session_id"], session);
  EXPECT_EQ(events[0]["output"], "Parser refactored.");

  // Taken (on disk) but never answered, as far as its relay knows: the relay kept it.
  const std::string taken = json{
      {"session_id", "k1"},
      {"cwd", "/home/dev/src/shop"},
      {"hook_event_name", "Stop"},
      {"stop_hook_active", false},
      {"last_assistant_message",
       "once"}}.dump();
  const std::string hook_id = relay::NewHookID();
  auto e = protocol::ReadEndpoint(home_ / ".quillmark/run");
  ASSERT_TRUE(e);
  auto st = relay::Exchange(*e, "POST", "/hook?agent=claude", taken, 2s, hook_id);
  ASSERT_TRUE(st);
  ASSERT_EQ(*st, 204);
  ASSERT_TRUE(relay::Spool(home_ / ".quillmark/run", "claude", hook_id, taken));
  kill();
  StartInstance();
  events = Events(2);
  ASSERT_EQ(events.size(), 2u) << "one event for the hook, not two";
  EXPECT_EQ(events[1]["output"], "once");
}

// Stopping while a delivery hangs aborts the exchange instead of waiting out its 20 s.
TEST_F(HeadlessTest, StopAbortsADeliveryInFlight) {
  Configure();
  // This request gets no answer, so nothing but an abort on the instance's side can end the
  // exchange early.
  service_.Script("POST", "/v1/events", {.stall = true});
  StartInstance();
  ClaudeTurn("c1", "done");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (service_.Count("POST", "/v1/events") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(service_.Count("POST", "/v1/events"), 1u);
  // Not done through Stop, which waits up to 20 s: that is as long as the exchange itself and
  // would not tell an abort from a timeout. Waiting 10 s does.
  instance_->Terminate();
  auto code = instance_->Wait(10s);
  ASSERT_TRUE(code) << "still running 10 s after the stop signal";
  EXPECT_EQ(*code, 0);
}

// Hooks relayed while no instance runs (a restart, a crash) are kept by the relays and
// taken, in order, at the next start.
TEST_F(HeadlessTest, HooksRelayedWhileDownArriveAtTheNextStart) {
  // Configure has to come first although nothing runs yet, because the settings decide at the
  // start which of the kept hooks make events.
  Configure();
  ClaudeTurn("down", "kept for later");
  StartInstance();
  auto events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  // The prompt comes from the second hook and the reply from the third. Both in one event show
  // that the kept hooks were taken in their order.
  EXPECT_EQ(events[0]["input"], "run the tests");
  EXPECT_EQ(events[0]["output"], "kept for later");
}

TEST_F(HeadlessTest, SignedOutQueuesNothingButSeesTheAgent) {
  device_.resize(32, '1');
  Configure({.signed_in = false});
  StartInstance();
  ClaudeTurn("c1", "done");
  auto e = protocol::ReadEndpoint(home_ / ".quillmark/run");
  ASSERT_TRUE(e);
  auto status = testing::RawExchangeUnix(
      e->socket,
      testing::BuildRequest("GET", "/status", {{"Authorization", "Bearer " + e->secret}}));
  EXPECT_TRUE(json::parse(status.body)["last_received"].contains("claude"));
  Stop();
  const std::string outbox = testing::ReadAll(home_ / ".config/Quillmark/outbox.json");
  EXPECT_TRUE(outbox.empty() || outbox == "[]") << outbox;
  EXPECT_EQ(service_.Count("POST", "/v1/events"), 0u);
}

TEST_F(HeadlessTest, PrivacyModeSendsNoTexts) {
  device_.resize(32, '2');
  Configure();
  // The account's preferences, pulled at start, switch privacy on.
  service_.Script("GET", "/v1/me",
                  delivery::FakeService::Answer::JSON(
                      200, {{"user", {{"id", owner_}}}, {"preferences", {{"completed", true}, {"privacy_mode", true}}}}));
  StartInstance();
  // Gives the instance time to fetch the preferences. A turn that came before them would be judged
  // by the settings without privacy.
  std::this_thread::sleep_for(500ms);
  ClaudeTurn("c1", "secret reply");
  auto events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  // The event itself is still delivered; just the two texts are blank.
  EXPECT_EQ(events[0]["input"], "");
  EXPECT_EQ(events[0]["output"], "");
}

TEST_F(HeadlessTest, QueuedEventsSurviveOutagesAndRestarts) {
  device_.resize(32, '3');
  Configure();
  StartInstance();
  ClaudeTurn("c1", "first");
  Stop();  // before the worker's first tick: the event waits in the outbox
  // Reading the file after the process has ended shows that the event is on disk and not just in
  // memory.
  auto queued = json::parse(testing::ReadAll(home_ / ".config/Quillmark/outbox.json"));
  ASSERT_EQ(queued.size(), 1u);

  // The new process has seen none of the hooks, so what it delivers can come from the outbox
  // alone.
  StartInstance();
  auto events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["output"], "first");

  // The service goes away for a while; the event follows once it is back.
  service_.Script("POST", "/v1/events", delivery::FakeService::Answer::Error(503, "maintenance", "维护中"));
  ClaudeTurn("c2", "second");
  // Allows for the pause before the retry on top of the normal delivery time.
  events = Events(2, 60s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["output"], "second");
  // Adds up to three requests: "first" was accepted, "second" was refused with 503 and then sent
  // again. More are allowed, as the number of retries is not the point.
  EXPECT_GE(service_.Count("POST", "/v1/events"), 3u) << "one refused attempt, then the retry";
}

// A data folder on a small tmpfs that fills up: hooks the instance cannot keep are refused,
// so their relays keep them; the instance starts while full and delivers everything once
// there is room, each event once.
TEST_F(HeadlessTest, AFullDiskRefusesHooksAndLosesNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs, which needs root";
  device_.resize(32, '9');
  const std::string data = home_ / ".config/Quillmark";
  std::filesystem::create_directories(data);
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0)
      << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{data};
  Configure();
  const std::string filler = data + "/filler";
  {
    std::ofstream f(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (f.write(block.data(), block.size()) && f.flush()) {
    }
  }
  StartInstance();  // reads what is there and writes nothing that did not change
  ClaudeTurn("full1", "first while full");
  ClaudeTurn("full2", "second while full");
  EXPECT_FALSE(std::filesystem::is_empty(home_ / ".quillmark/run/spool")) << "the relays kept them";

  auto doctor = platform::RunProcess(
      {.argv = {QUILLMARK_EXE, "doctor", "--json"}, .env = Env(), .timeout = 60s});
  ASSERT_TRUE(doctor);
  json report = json::parse(doctor->out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << doctor->out << doctor->err;
  bool disk_full = false;
  for (const auto& c : report["checks"]) disk_full = disk_full || c["id"] == "outbox_disk";
  EXPECT_TRUE(disk_full) << report.dump(2);

  Stop();
  StartInstance();  // still full
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(service_.Count("POST", "/v1/events"), 0u);
  std::filesystem::remove(filler);
  auto events = Events(2, 30s);
  ASSERT_EQ(events.size(), 2u) << json(events).dump(2);
  std::set<std::string> outputs;
  for (const auto& e : events) outputs.insert(e["output"].get<std::string>());
  EXPECT_EQ(outputs, (std::set<std::string>{"first while full", "second while full"}))
      << json(events).dump(2) << testing::ReadAll(home_ / "instance.log");
  Stop();
}

// Without its endpoint the instance would lose every hook unseen: it says why and ends.
TEST_F(HeadlessTest, UnusableRunFolderEndsTheInstanceWithTheReason) {
  // Each case prepares the run folder in its own way and names the words that must appear in the
  // log, so a failure for some other reason does not pass.
  struct Case {
    const char* name;
    std::function<void(const std::string& run)> spoil;
    std::string reason;
  } cases[] = {
      {"a file in its place", [](const std::string& run) { testing::WriteAll(run, ""); },
       "not a directory"},
      {"another user's folder",
       [](const std::string& run) {
         std::filesystem::create_directories(run);
         // A fatal failure inside the lambda leaves just the lambda. The loop would go on and fail
         // at the exit code.
         ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
       },
       "owned by user 65534"},
  };
  device_.resize(32, '4');
  Configure({.signed_in = false});
  for (const auto& c : cases) {
    // Giving a folder to another user takes root rights, so other runs cover the first case alone.
    if (std::string(c.name) == "another user's folder" && ::geteuid() != 0) continue;  // needs root
    const std::string run = home_ / ".quillmark/run";
    // Clears what the case before left behind, be it a file or a folder, so that create and write
    // start from nothing.
    std::filesystem::remove_all(run);
    std::filesystem::create_directories(home_ / ".quillmark");
    c.spoil(run);
    const std::string log = home_ / "instance.log";
    // The log is checked for this case's reason and must not hold the text of the previous one.
    std::filesystem::remove(log);
    // Started directly, because StartInstance waits for a healthy endpoint and this process is
    // expected to end without one.
    auto child = platform::Child::Start({.argv = {QUILLMARK_EXE, "--headless"}, .env = Env()}, log);
    ASSERT_TRUE(child) << child.error().message();
    auto code = child->Wait(20s);
    ASSERT_TRUE(code) << c.name;
    // Ending by itself with code 1 is the point: a process that kept running would fail at the
    // wait above instead.
    EXPECT_EQ(*code, 1) << c.name << ": " << testing::ReadAll(log);
    const std::string out = testing::ReadAll(log);
    EXPECT_NE(out.find("cannot start the hook endpoint"), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << c.name << ": " << out;
  }
  std::filesystem::remove_all(home_ / ".quillmark/run");
}

// After a kill -9 another local user on the machine takes what the old runtime.json names
// and gets nothing: the hook socket lies in the private run folder, where the stranger
// cannot listen, and a port an older file names is not this user's. The relay keeps both
// hooks, and the next start delivers them.
TEST_F(HeadlessTest, AStrangerOnTheOldEndpointAfterAKillGetsNothing) {
  if (!testing::OtherUser::Available()) GTEST_SKIP() << "needs root to be another user";
  Configure();
  StartInstance();
  const std::string run = home_ / ".quillmark/run";
  auto e = protocol::ReadEndpoint(run);
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->socket.empty()) << "hooks come over a Unix socket";
  ASSERT_EQ(::kill(instance_->pid(), SIGKILL), 0);
  ASSERT_TRUE(instance_->Wait(10s));
  instance_.reset();
  ASSERT_TRUE(std::filesystem::exists(run + "/runtime.json")) << "a crash leaves the file";
  // Only the run folder keeps the stranger out, as in a home others may enter.
  ::chmod(home_.path().c_str(), 0755);
  ::chmod((home_ / ".quillmark").c_str(), 0755);

  testing::OtherUser stranger([socket = e->socket](int report) {
    auto say = [report](const std::string& line) {
      const std::string text = line + "\n";
      (void)!::write(report, text.data(), text.size());
    };
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    socket.copy(a.sun_path, sizeof a.sun_path - 1);
    int u = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::unlink(socket.c_str());
    say(::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? "took the socket"
                                                                  : "socket refused");
    auto tcp = platform::ListenLoopback(0);
    if (!tcp) return say("failed");
    say(std::to_string(*platform::LocalPort(*tcp)));
    for (;;) {
      auto c = platform::Accept(*tcp);
      if (!c) return;
      say("connected");
      char buf[4096];
      auto n = platform::Recv(*c, buf, sizeof buf, std::chrono::steady_clock::now() + 2s);
      say("got " + std::to_string(n ? *n : 0) + " bytes");
    }
  });
  EXPECT_EQ(stranger.ReadLine(), "socket refused");
  const std::string port = stranger.ReadLine();
  ASSERT_NE(port, "failed");
  ASSERT_FALSE(port.empty());

  ClaudeTurn("k1", "after the kill");
  // What an older instance wrote: its port, now the stranger's.
  testing::WriteAll(run + "/runtime.json",
                    protocol::EncodeEndpoint({std::stoi(port), e->secret, {}}));
  ClaudeTurn("k2", "to the old port");
  EXPECT_EQ(stranger.ReadLine(1s), "") << "the stranger was reached";

  StartInstance();
  auto events = Events(2);
  ASSERT_EQ(events.size(), 2u);
  std::set<std::string> outputs;
  for (const auto& ev : events) outputs.insert(ev["output"].get<std::string>());
  EXPECT_EQ(outputs, (std::set<std::string>{"after the kill", "to the old port"}));
}

// A second launch brings the running instance forward and ends; the running one serves on,
// and a clean stop leaves no runtime.json behind for a stranger's port to answer.
TEST_F(HeadlessTest, SecondLaunchDefersToTheRunningInstance) {
  device_.resize(32, '5');
  Configure({.signed_in = false});
  StartInstance();
  auto second =
      platform::RunProcess({.argv = {QUILLMARK_EXE, "--headless"}, .env = Env(), .timeout = 20s});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exit_code, 0) << second->out << second->err;
  auto e = protocol::ReadEndpoint(home_ / ".quillmark/run");
  ASSERT_TRUE(e);
  auto st = relay::Exchange(*e, "GET", "/health", "", 2s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 204) << "the first instance still serves";
  Stop();
  EXPECT_FALSE(std::filesystem::exists(home_ / ".quillmark/run/runtime.json"));
}

// What a person on a remote machine does: the command line against the running instance,
// through its browser interface, from sign-in to sign-out.
TEST_F(HeadlessTest, CommandLineSignsInConnectsAndReports) {
  device_.resize(32, '6');
  Configure({.signed_in = false, .enabled = {}});
  StartInstance();
  json ui = json::parse(testing::ReadAll(home_ / ".quillmark/run/ui.json"));
  const std::string url = ui["url"];
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_EQ(url.find(ui["token"].get<std::string>()), std::string::npos) << url;

  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), QUILLMARK_EXE);
    auto r = platform::RunProcess({.argv = args, .env = Env(), .timeout = 60s});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : platform::ProcessResult{};
  };
  auto status = run({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("Signed out"), std::string::npos) << status.out;

  // The code arrives by mail: typed in once the service has sent it.
  auto login = StartLogin();
  ASSERT_TRUE(login) << login.error().message();
  ASSERT_FALSE(service_.CodeFor("dev@example.com").empty());
  auto wrote = login->Write(service_.CodeFor("dev@example.com") + "\n",
                            std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(wrote && *wrote);
  login->CloseInput();
  EXPECT_EQ(login->Wait(30s), 0);
  owner_ = service_.UserID("dev@example.com");

  auto connect = run({"connect", "claude"});
  EXPECT_EQ(connect.exit_code, 0) << connect.err;
  EXPECT_NE(testing::ReadAll(home_ / ".claude/settings.json").find("quillmark-hook-claude"),
            std::string::npos);
  ClaudeTurn("s1", "All tests pass.");
  EXPECT_EQ(Events(1).size(), 1u);

  status = run({"status", "--json"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  json snapshot = json::parse(status.out);
  EXPECT_EQ(snapshot["logged_in"], true);
  EXPECT_TRUE(snapshot["last_seen"].contains("claude")) << snapshot["last_seen"];

  // The doctor finds the way whole, then the hooks a user removed.
  auto doctor = run({"doctor", "--json"});
  EXPECT_EQ(doctor.exit_code, 0) << doctor.out << doctor.err;
  json report = json::parse(doctor.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << doctor.out;
  std::map<std::string, std::string> states;
  for (const auto& c : report["checks"]) {
    states[c["id"].get<std::string>() + "/" + c["agent"].get<std::string>()] = c["state"];
  }
  for (const char* id : {"endpoint/", "service/", "account/", "hooks/claude", "executable/claude",
                         "last_hook/claude", "outbox/"}) {
    EXPECT_EQ(states[id], "ok") << id << "\n" << report.dump(2);
  }
  testing::WriteAll(home_ / ".claude/settings.json", "{}");
  doctor = run({"doctor"});
  EXPECT_EQ(doctor.exit_code, 1) << doctor.out << doctor.err;
  EXPECT_NE(doctor.out.find("[fail] Claude Code 的配置中没有 Quillmark 的 Hook"), std::string::npos)
      << doctor.out;

  EXPECT_EQ(run({"logout"}).exit_code, 0);
  status = run({"status"});
  EXPECT_NE(status.out.find("Signed out"), std::string::npos) << status.out;
  // Each address opens once, so each ui prints another.
  auto address = run({"ui"});
  EXPECT_NE(address.out.find(url + "?token="), std::string::npos) << address.out;
  EXPECT_NE(run({"ui"}).out, address.out);

  Stop();
  EXPECT_FALSE(std::filesystem::exists(home_ / ".quillmark/run/ui.json"));
  EXPECT_EQ(run({"status"}).exit_code, 2) << "no instance runs";
  EXPECT_EQ(run({"doctor"}).exit_code, 1) << "no instance runs";
}

// The page keeps its port from start to start, so that an SSH forward keeps working; a
// mistyped command starts nothing and says how to use the command line.
TEST_F(HeadlessTest, ThePageKeepsItsPortAndAMistypedCommandStartsNothing) {
  device_.resize(32, '7');
  Configure({.signed_in = false, .enabled = {}});
  auto port = [&] {
    return json::parse(testing::ReadAll(home_ / ".quillmark/run/ui.json"))["url"]
        .get<std::string>();
  };
  StartInstance();
  const std::string first = port();
  Stop();
  StartInstance();
  EXPECT_EQ(port(), first);
  Stop();

  auto typo =
      platform::RunProcess({.argv = {QUILLMARK_EXE, "stauts"}, .env = Env(), .timeout = 20s});
  ASSERT_TRUE(typo) << typo.error().message();
  EXPECT_EQ(typo->exit_code, 2);
  EXPECT_NE(typo->err.find("unknown command \"stauts\""), std::string::npos) << typo->err;
  EXPECT_NE(typo->err.find("Usage: quillmark"), std::string::npos) << typo->err;
  EXPECT_FALSE(std::filesystem::exists(home_ / ".quillmark/run/ui.json")) << "an instance started";
}

// An SSH session without a session bus: sign-in still works, the tokens go to an
// owner-only file, and the start, status and doctor say where.
TEST_F(HeadlessTest, WithoutAKeyringTheTokensGoToAnOwnerOnlyFile) {
  device_.resize(32, '8');
  keyring_ = false;
  Configure({.signed_in = false, .enabled = {}});
  StartInstance();
  auto login = StartLogin();
  ASSERT_TRUE(login) << login.error().message();
  ASSERT_FALSE(service_.CodeFor("dev@example.com").empty()) << "no code was asked for";
  auto wrote = login->Write(service_.CodeFor("dev@example.com") + "\n",
                            std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(wrote && *wrote);
  login->CloseInput();
  EXPECT_EQ(login->Wait(30s), 0);

  const std::string file = home_ / ".config/Quillmark/private/tokens.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << "no token file";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ / ".config/Quillmark/private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(testing::ReadAll(file).find("refresh"), std::string::npos);

  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), QUILLMARK_EXE);
    auto r = platform::RunProcess({.argv = args, .env = Env(), .timeout = 60s});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : platform::ProcessResult{};
  };
  auto status = run({"status"});
  EXPECT_NE(status.out.find("Signed in"), std::string::npos) << status.out << status.err;
  EXPECT_NE(status.out.find("Tokens: 登录凭据保存在 " + file), std::string::npos) << status.out;
  json report = json::parse(run({"doctor", "--json"}).out, nullptr, false);
  std::string kept;
  for (const auto& c : report["checks"]) {
    if (c["id"] == "credentials") kept = c["detail"];
  }
  EXPECT_NE(kept.find(file), std::string::npos) << report.dump(2);
  Stop();
  // The next start reads the file and says so once.
  StartInstance();
  EXPECT_NE(run({"status"}).out.find("Signed in"), std::string::npos);
  Stop();
  const std::string log = testing::ReadAll(home_ / "instance.log");
  EXPECT_NE(log.find("登录凭据保存在 " + file), std::string::npos) << log;
}

// A remote machine has no use for the desktop: neither the instance without a window nor
// the command line maps GTK or WebKit, even where a display is named.
TEST_F(HeadlessTest, NeitherTheInstanceNorTheCommandLineMapsTheDesktop) {
  device_.resize(32, '9');
  Configure({.signed_in = false, .enabled = {}});
  display_ = ":0";
  StartInstance();
  auto runs_headless = [](int pid) {
    return testing::ReadAll("/proc/" + std::to_string(pid) + "/maps").find("/quillmark-headless") !=
           std::string::npos;
  };
  EXPECT_TRUE(runs_headless(instance_->pid()));
  EXPECT_EQ(DesktopLibraries(instance_->pid()), "");

  // A sign-in waits for its code on standard input: the command line, caught running.
  auto login = StartLogin();
  ASSERT_TRUE(login) << login.error().message();
  ASSERT_FALSE(service_.CodeFor("dev@example.com").empty());
  EXPECT_TRUE(runs_headless(login->pid()));
  EXPECT_EQ(DesktopLibraries(login->pid()), "");
  login->CloseInput();
  EXPECT_EQ(login->Wait(30s), 1) << "no code, no sign-in";
}

// The page hears the close question as a host event: the App asks through the shell, the
// browser interface streams it.
TEST_F(HeadlessTest, BrowserHearsTheCloseQuestion) {
  device_.resize(32, '7');
  Configure({.signed_in = false, .enabled = {}});
  StartInstance();
  json ui = json::parse(testing::ReadAll(home_ / ".quillmark/run/ui.json"));
  const std::string url = ui["url"];
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  auto request = [&](const std::string& method, const std::string& target, const std::string& body) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + ui["token"].get<std::string>() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  testing::RawResponse stream;
  std::thread reader([&] { stream = testing::RawExchange(port, request("GET", "/events", ""), 8s); });
  // Each close while the question is open asks again, so one is heard once the stream is up.
  for (int i = 0; i < 10; ++i) {
    auto r = testing::RawExchange(port, request("POST", "/bridge/CloseWindow", "[]"));
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, R"({"result":null})");
    std::this_thread::sleep_for(500ms);
  }
  reader.join();
  EXPECT_NE(stream.body.find("event: quillmark:close-requested\ndata: {\"requested\":true,\"tray_ready\":false}"),
            std::string::npos)
      << stream.head << stream.body;
  auto e = protocol::ReadEndpoint(home_ / ".quillmark/run");
  ASSERT_TRUE(e);
  auto st = relay::Exchange(*e, "GET", "/health", "", 2s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 204) << "asking is not closing: the instance still serves";
}

}  // namespace
}  // namespace quillmark

namespace quillmark {
namespace {

// The product on one machine, as a person uses it: the instance, quillmark-server and a
// mail server. Sign-in on the command line with the code from the mail, Claude Code
// connected, one turn: one mail with the prompt and the reply. No development switch:
// plain HTTP to a service on this computer is allowed as it is.
TEST_F(HeadlessTest, OneTurnBecomesOneMailThroughTheRealService) {
  device_.resize(32, '8');
  // Set before StartInstance, so that neither the instance nor any command gets the development
  // switch.
  dev_ = false;
  std::filesystem::create_directories(home_ / "sink");
  server::SmtpSink sink;
  ASSERT_TRUE(sink.Start(home_ / "sink", false, false));
  // The real server takes the place of service_, whose address is therefore not used. Its log goes
  // into the failure texts below.
  server::TestServer service;
  auto port = service.Start(home_.path(), {"--smtp", sink.url()});
  ASSERT_TRUE(port) << port.error().message();
  std::filesystem::create_directories(home_ / ".config/Quillmark");
  // Written by hand because Configure would enter the fake service's address. Without an owner and
  // enabled agents, login and connect have to add them.
  testing::WriteAll(home_ / ".config/Quillmark/settings.json",
                    json{{"api_url", service.url()}, {"device_uid", device_}}.dump());
  StartInstance();

  // Waits up to 30 s for at least n mails, then returns all that can be parsed, oldest first.
  // Fewer than n is no failure here, so callers check the size.
  auto mails = [&](size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (sink.Messages().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    std::vector<server::ParsedMail> out;
    for (const auto& m : sink.Messages()) {
      auto parsed = server::ParseMail(m);
      EXPECT_TRUE(parsed) << parsed.error().message();
      if (parsed) out.push_back(*parsed);
    }
    return out;
  };
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), QUILLMARK_EXE);
    auto r = platform::RunProcess({.argv = args, .env = Env(), .timeout = 60s});
    EXPECT_TRUE(r) << r.error().message();
    // As in the test of the command line: a command that cannot run is noted as a failure and
    // gives an empty result.
    return r ? *r : platform::ProcessResult{};
  };

  auto login = platform::PipedChild::Start(
      {.argv = {QUILLMARK_EXE, "login", "dev@example.com"}, .env = Env()});
  ASSERT_TRUE(login) << login.error().message();
  auto code_mail = mails(1);
  ASSERT_EQ(code_mail.size(), 1u) << service.log();
  std::smatch code;
  // Takes the first six digits in a row from the subject as the code; group 1 is what gets typed
  // in.
  ASSERT_TRUE(std::regex_search(code_mail[0].subject, code, std::regex("([0-9]{6})")));
  auto wrote = login->Write(code.str(1) + "\n", std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(wrote && *wrote);
  login->CloseInput();
  // Fatal, because connecting and delivering make no sense without an account.
  ASSERT_EQ(login->Wait(30s), 0);

  auto connect = run({"connect", "claude"});
  ASSERT_EQ(connect.exit_code, 0) << connect.err;
  // A turn of a few milliseconds is a short task for the default filter.
  auto prefs = run({"prefs", "min_duration_seconds=0"});
  ASSERT_EQ(prefs.exit_code, 0) << prefs.err;

  ClaudeTurn("s1", "All <b>12</b> tests pass.");
  // The first call returns as soon as the second mail is there. Reading the sink again after the
  // pause is what would reveal a third.
  auto all = mails(2);
  std::this_thread::sleep_for(4s);  // a second mail would come with the next delivery tick
  all = mails(2);
  ASSERT_EQ(all.size(), 2u) << testing::ReadAll(home_ / "instance.log") << service.log();
  // The code mail is at index 0, so the turn's mail follows at 1.
  const server::ParsedMail& m = all[1];
  EXPECT_EQ(m.Header("To"), "dev@example.com");
  EXPECT_NE(m.subject.find("shop"), std::string::npos) << m.subject;
  EXPECT_NE(m.text.find("run the tests"), std::string::npos) << m.text;
  // The reply contains tags on purpose. The text part must keep them as typed, while the HTML part
  // must escape them so that they show as characters and not as bold type.
  EXPECT_NE(m.text.find("All <b>12</b> tests pass."), std::string::npos) << m.text;
  EXPECT_NE(m.html.find("All &lt;b&gt;12&lt;/b&gt; tests pass."), std::string::npos);
}

}  // namespace
}  // namespace quillmark
