/*
 * Runs the doctor's report against a complete app with a fake service, a hand-driven clock and a
 * scripted Codex probe. The fixture connects the agents and reads the report through the bridge;
 * the cases then change one condition at a time and look up the check that should show it. Events
 * leave the queue only when the clock is advanced, so whatever a case does to the service must
 * come before the Advance that posts. The cases of one test share a home folder, so each has to
 * shut its app down and undo what the one before it left behind.
 */
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/registry.h"
#include "app/bridge.h"
#include "app/test_app.h"

namespace quillmark::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The instance with Claude Code and Codex connected, whose hooks run a real executable;
// each case plants one fault.
class DoctorTest : public AppTest {
 protected:
  void SetUp() override {
    // Only the path is set here; the file is written in StartConnected, because one case deletes
    // it.
    relay_ = home_ / "bin/quillmark";
    std::filesystem::create_directories(home_ / "bin");
    codex_.discover = [this] {
      return std::vector<codex::Runtime>{
          {"aaaaaaaaaaaaaaaaaaaaaaaa", "cli", "/usr/bin/codex", home_ / ".codex"}};
    };
    codex_.inspect = [this](const codex::Deadline&, const std::string& cli, const std::string&,
                            const std::string&, const std::string& command) {
      codex::Status s;
      s.cli = cli;
      s.command = command;
      // Read at call time through the captured fixture, so a case can change codex_state_ after
      // the app has started.
      s.state = codex_state_;
      s.detail = codex_state_ == "ready" ? "" : "Codex 中有 Hook 等待审核";
      return s;
    };
  }

  void StartConnected() {
    testing::WriteAll(relay_, "#!/bin/sh\n");
    // The executable check asks for a file that can be run, so plain content without the mode bits
    // would plant a fault of its own.
    std::filesystem::permissions(relay_, std::filesystem::perms(0755));
    Start({.enabled = {"claude", "codex"}});
    // Goes through the app besides the enabled setting, as an earlier case in the same home may
    // have overwritten Claude's hooks.
    ASSERT_TRUE(app_->EnableAgent("claude", true));
  }

  // The report, read back through the bridge as every shell reads it.
  json Diagnose() {
    auto r = Bridge(*app_).Call("Diagnose", "[]");
    EXPECT_TRUE(r) << r.error().message();
    // A failed call is recorded and yields null, so no attempt is made to parse a missing result.
    return r ? json::parse(*r) : json();
  }

  // The check of that id (and agent), or null.
  static json Find(const json& report, const std::string& id, const std::string& agent = "") {
    for (const auto& c : report["checks"]) {
      // Both fields must match. With the default empty agent, Find(report, "hooks") gives null,
      // because hook checks carry an agent.
      if (c["id"] == id && c["agent"] == agent) return c;
    }
    return nullptr;
  }

  // Keeps Codex's folder inside the temporary home, away from the one of the person running the
  // tests.
  testing::ScopedEnv codex_home_{"CODEX_HOME", home_ / ".codex"};
  std::string codex_state_ = "ready";
};

TEST_F(DoctorTest, FindsEachPlantedFault) {
  struct Case {
    const char* name;
    // An ASSERT inside a plant leaves only that lambda; the loop goes on to the report with the
    // failure recorded.
    std::function<void()> plant;
    std::string id, agent, state, title;
    bool ok;  // everything a mail needs is in place
    bool repair = false;
  };
  const std::string claude_settings = home_ / ".claude/settings.json";
  // The expected ok follows the state: the healthy turn and the warning keep it true, while each
  // planted problem makes it false.
  const Case cases[] = {
      {"a healthy turn", [this] { ClaudeTurn(); clock_->Advance(3s); },
       "last_hook", "claude", "ok", "最近一次 Hook：Stop", true},
      {"no hook seen yet", [] {}, "last_hook", "claude", "warning",
       "本次启动后尚未收到 Claude Code 的 Hook", true},
      {"hooks removed from the file",
       [&] { testing::WriteAll(claude_settings, R"({"model":"opus"})"); },
       "hooks", "claude", "problem", "Claude Code 的配置中没有 Quillmark 的 Hook", false, true},
      {"hooks that run another executable",
       [&] {
         // Valid hooks that name a different program, so the state is altered rather than missing,
         // and the title differs from the case above.
         ASSERT_TRUE(agents::Install(claude_settings, "/opt/old/quillmark", "claude", true));
       },
       "hooks", "claude", "problem", "Claude Code 的 Hook 配置已被改动", false, true},
      {"the executable is gone", [this] { std::filesystem::remove(relay_); },
       "executable", "claude", "problem", "Claude Code 的 Hook 调用的程序不存在", false},
      {"Codex has not trusted the hooks",
       [this] {
         codex_state_ = "needs_review";
         // Has the app look at Codex again, since it was started while the state was still
         // "ready".
         app_->CheckCodexConnection();
       },
       "codex_trust", "codex", "problem", "Codex 尚未信任 Quillmark 的 Hook", false},
      {"signed out", [this] { ASSERT_TRUE(app_->Logout()); }, "account", "",
       "problem", "尚未登录", false},
      {"service down",
       [this] {
         ClaudeTurn();
         // Set after the turn and before the clock moves, so the event is already queued when the
         // service goes away. The title says "本机" because the fake service runs on this computer.
         service_.AnswerAll(delivery::FakeService::Answer::Error(503, "down", "维护中"));
         clock_->Advance(3s);
       },
       "service", "", "problem", "本机的通知服务暂不可用", false},
      {"posting fails",
       [this] {
         ClaudeTurn();
         // Only the posting of events fails. /healthz and the account request still answer, which
         // leaves the outbox as the failing link.
         service_.Script("POST", "/v1/events",
                           delivery::FakeService::Answer::Error(500, "internal", "服务内部错误"));
         clock_->Advance(3s);
       },
       "outbox", "", "problem", "最近一次发送事件失败", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the blanket 503 and the Codex state of an earlier case before the app starts and can
    // meet them.
    service_.AnswerAll(std::nullopt);
    codex_state_ = "ready";
    StartConnected();
    c.plant();
    const json report = Diagnose();
    const json check = Find(report, c.id, c.agent);
    // Stops before the fields are read, as a null check has none.
    ASSERT_TRUE(check.is_object()) << report.dump(2);
    EXPECT_EQ(check["state"], c.state) << check.dump();
    EXPECT_EQ(check["title"], c.title) << check.dump();
    EXPECT_EQ(check["repair"], c.repair) << check.dump();
    if (c.state != "ok") {
      EXPECT_NE(check["action"], "") << "says what to do: " << check.dump();
    }
    EXPECT_EQ(report["ok"], c.ok) << report.dump(2);
    // Only the planted fault is a problem (for every agent it touches), with what follows
    // from it for the account and the outbox.
    for (const auto& other : report["checks"]) {
      // Compares ids without the agent: a missing executable is a problem for Codex and Claude
      // alike, and both rows are expected.
      if (other["state"] == "problem" && other["id"] != c.id && other["id"] != "account" &&
          other["id"] != "outbox") {
        ADD_FAILURE() << "also: " << other.dump();
      }
    }
    // The app must be gone before the next round, because a second instance on the same data
    // folder is refused.
    app_->Shutdown(ctx_);
    app_.reset();
  }
}

TEST_F(DoctorTest, ChecksRunInTheOrderAHookTravelsAndListTheServicesEvents) {
  StartConnected();
  ClaudeTurn();
  clock_->Advance(3s);
  const json report = Diagnose();
  std::vector<std::string> order;
  for (const auto& c : report["checks"]) {
    // Builds "hooks/claude" for an agent's check and plain "service" for one without an agent.
    order.push_back(c["id"].get<std::string>() + (c["agent"] == "" ? "" : "/" + c["agent"].get<std::string>()));
  }
  // Codex stands before Claude although the settings name Claude first: the report follows the
  // fixed list of agent ids. Only Codex has a trust row.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "endpoint", "service", "account", "hooks/codex", "executable/codex",
                       "codex_trust/codex", "last_hook/codex", "hooks/claude", "executable/claude",
                       "last_hook/claude", "outbox"}))
      << report.dump(2);
  EXPECT_EQ(Find(report, "account")["detail"], "dev@example.com");
  ASSERT_EQ(report["events"].size(), 1u) << report.dump(2);
  EXPECT_EQ(report["events"][0]["event_type"], "completed");
  EXPECT_EQ(report["events"][0]["agent"], "claude");
  EXPECT_TRUE(report["ok"]);
}

// A turn held back by a rule of the account: everything is in place, and the doctor
// says which rule kept the mail and where to change it.
TEST_F(DoctorTest, SaysWhichRuleHeldTheLastTurnBack) {
  struct Case {
    const char* reason;
    std::string title;
  };
  // The 180 comes from the minimum duration in the configuration, not from the event.
  for (const auto& c : {Case{"short_task", "最近一轮没有发邮件：它短于最短时长（180 秒）"},
                        Case{"paused", "最近一轮没有发邮件：邮件通知已暂停"}}) {
    SCOPED_TRACE(c.reason);
    StartConnected();
    // Set before the turn is posted, so the service already holds the event back when it arrives
    // on the next Advance.
    service_.HoldBackEvents(c.reason);
    ClaudeTurn();
    clock_->Advance(3s);
    const json report = Diagnose();
    EXPECT_EQ(Find(report, "filter")["title"], c.title) << report.dump(2);
    EXPECT_EQ(Find(report, "filter")["state"], "warning");
    EXPECT_NE(Find(report, "filter")["action"].get<std::string>().find("quillmark prefs"),
              std::string::npos);
    // A rule of the account is a warning, so the verdict stays true although no mail was sent.
    EXPECT_TRUE(report["ok"]);
    app_->Shutdown(ctx_);
    app_.reset();
  }
}

TEST_F(DoctorTest, WithoutItsEndpointOrAnyAgentNothingCanArrive) {
  // Started this way the instance has neither an endpoint nor an enabled agent, so two independent
  // problems must appear in one report.
  Start({.enabled = {}, .window = false});
  const json report = Diagnose();
  EXPECT_EQ(Find(report, "endpoint")["state"], "problem") << report.dump(2);
  EXPECT_EQ(Find(report, "agents")["title"], "没有已连接的 Agent") << report.dump(2);
  EXPECT_FALSE(report["ok"]);
}

}  // namespace
}  // namespace quillmark::app
