#include "capture/normalizer.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/hook.h"
#include "protocol/agents.h"
#include "protocol/runtime_file.h"
#include "testing/test_env.h"

namespace quillmark::capture {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A fixed start time; tests add offsets to it, so durations and time-based ids are exact.
const Time kT0 = ParseRFC3339("2026-01-02T03:04:05Z")->time;

// One session of one agent, with the clock under the test's control.
class Session {
 public:
  // Keeps a reference, so the Normalizer must outlive the Session. Several Sessions may share one
  // Normalizer, and the default id is the same for all of them.
  Session(Normalizer& n, std::string agent, std::string session = "s1")
      : n_(n), agent_(std::move(agent)), session_(std::move(session)) {}

  Result<std::optional<protocol::Event>> Send(json hook, Time at, bool content = true) {
    if (!hook.contains("session_id")) hook["session_id"] = session_;
    if (!hook.contains("cwd")) hook["cwd"] = "/home/dev/src/app";
    return n_.Normalize(agent_, hook.dump(), at, content);
  }
  // The event a hook yields, or nothing; a decoding error fails the test.
  std::optional<protocol::Event> Hook(json hook, Time at = kT0, bool content = true) {
    auto r = Send(std::move(hook), at, content);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  std::string Type(json hook, Time at = kT0) {
    auto e = Hook(std::move(hook), at);
    return e ? e->type : "";
  }

 private:
  Normalizer& n_;
  std::string agent_, session_;
};

json Prompt(const std::string& text = "fix the bug", const std::string& turn = "") {
  // An empty turn leaves turn_id out altogether, as for agents that send none.
  json h = {{"hook_event_name", "UserPromptSubmit"}, {"prompt", text}};
  if (!turn.empty()) h["turn_id"] = turn;
  return h;
}

TEST(Normalize, FollowsTheDecisionTableOfEachAgent) {
  // Each case opens a turn with a prompt, then sends one hook; "" means no event.
  const json stop = {{"hook_event_name", "Stop"}, {"last_assistant_message", "done"}};
  const json failure = {{"hook_event_name", "StopFailure"}, {"error", "rate limit"}};
  auto note = [](const char* type) {
    return json{{"hook_event_name", "Notification"}, {"notification_type", type}, {"message", "m"}};
  };
  struct Row {
    json hook;
    std::map<std::string, std::string> want;  // agent -> event type
  } rows[] = {
      {stop,
       {{"codex", "completed"},
        {"claude", "completed"},
        {"opencode", "completed"},
        {"zcode", "completed"},
        {"grok", ""},
        {"droid", "completed"},
        {"deepseek", "completed"}}},
      {failure,
       {{"codex", ""},
        {"claude", "failed"},
        {"opencode", "failed"},
        {"zcode", ""},
        {"grok", "failed"},
        {"droid", ""},
        {"deepseek", "failed"}}},
      {note("permission_prompt"),
       {{"codex", ""},
        {"claude", "permission_required"},
        {"opencode", "permission_required"},
        {"zcode", ""},
        {"grok", "permission_required"},
        {"droid", "permission_required"},
        {"deepseek", "permission_required"}}},
      {note("elicitation_dialog"),
       {{"codex", ""},
        {"claude", "needs_input"},
        {"opencode", "needs_input"},
        {"zcode", ""},
        {"grok", ""},
        {"droid", "needs_input"},
        {"deepseek", "needs_input"}}},
      {note("idle_prompt"),
       {{"codex", ""},
        {"claude", "needs_input"},
        {"opencode", ""},
        {"zcode", ""},
        {"grok", ""},
        {"droid", ""},
        {"deepseek", ""}}},
      // Claude Code's notice of a dialog that blocks the turn.
      {note("agent_needs_input"),
       {{"codex", ""},
        {"claude", "needs_input"},
        {"opencode", ""},
        {"zcode", ""},
        {"grok", ""},
        {"droid", ""},
        {"deepseek", ""}}},
      {note("auth_success"), {}},
      {{{"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}}, {}},
      // Claude Code asks its questions through a permission request for this tool.
      {{{"hook_event_name", "PermissionRequest"}, {"tool_name", "AskUserQuestion"}},
       {{"claude", "needs_input"}}},
      {{{"hook_event_name", "PostToolUseFailure"}}, {}},
      {{{"hook_event_name", "Stop"}, {"stop_hook_active", true}, {"reason", "end_turn"}}, {}},
      {{{"hook_event_name", "AssistantProgress"}, {"output", "working"}}, {}},
      {{{"hook_event_name", "StopCancelled"}}, {}},
      // Codex sends no Stop for a turn that failed.
      {{{"hook_event_name", "SessionEnd"}}, {{"codex", "failed"}}},
      {{{"hook_event_name", "PreToolUse"}}, {}},
  };
  for (const auto& row : rows) {
    for (auto agent : protocol::kAgentIDs) {
      Normalizer n;
      Session s(n, std::string(agent));
      s.Hook(Prompt("fix the bug", agent == "codex" ? "t1" : ""));
      json hook = row.hook;
      if (agent == "codex") hook["turn_id"] = "t1";
      auto it = row.want.find(std::string(agent));
      const std::string want = it == row.want.end() ? "" : it->second;
      EXPECT_EQ(s.Type(hook, kT0 + 5s), want) << agent << " " << row.hook.dump();
    }
  }
  // Grok completes only a turn that ended normally; its hooks may use snake-case names.
  Normalizer n;
  Session grok(n, "grok");
  grok.Hook(Prompt());
  EXPECT_EQ(grok.Type({{"hook_event_name", "stop"}, {"reason", "end_turn"}}), "completed");
  grok.Hook(Prompt());
  EXPECT_EQ(grok.Type({{"hookEventName", "stop"}, {"reason", "max_tokens"}}), "");
}

TEST(Normalize, RejectsWhatCannotBeAHook) {
  Normalizer n;
  struct Case {
    std::string agent, payload, error;
  } cases[] = {
      {"claude", std::string(protocol::kMaxPayload + 1, ' '), "hook payload exceeds 256 KB"},
      {"Claude", "{}", "unsupported agent"},
      {"claude", R"({"hook_event_name":"Stop"})", "invalid session id"},
      {"claude", R"({"session_id":")" + std::string(129, 'x') + R"("})", "invalid session id"},
      {"claude", "[1]", ""},
      {"claude", R"({"session_id":"s","cwd":7})", ""},
      {"codex", R"({"session_id":"s","_quillmark_origin":"cli"})", ""},
  };
  for (const auto& c : cases) {
    auto r = n.Normalize(c.agent, c.payload, kT0);
    ASSERT_FALSE(r) << c.payload.substr(0, 60);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  std::string exact = R"({"session_id":")" + std::string(128, 'x') + R"(","pad":")";
  exact += std::string(protocol::kMaxPayload - exact.size() - 2, ' ') + "\"}";
  ASSERT_EQ(exact.size(), protocol::kMaxPayload);
  EXPECT_TRUE(n.Normalize("claude", exact, kT0)) << "a full-size payload with a 128-byte session is examined";
  EXPECT_TRUE(n.Normalize("claude", R"({"session_id":"   "})", kT0)) << "only spaces pass the length test";
}

TEST(Normalize, CompletionCarriesTurnIdentityTimingAndContent) {
  testing::ScopedHome home("/home/dev");
  testing::ScopedEnv zone("TZ", "IST-5:30");
  Normalizer n;
  Session codex(n, "codex");
  codex.Hook({{"hook_event_name", "SessionStart"}, {"source", "startup"}});
  codex.Hook(Prompt("please\r\nfix\tit\x01", "t1"), kT0);
  auto e = codex.Hook({{"hook_event_name", "Stop"}, {"turn_id", "t1"}, {"last_assistant_message", "fixed"}},
                      kT0 + 12500ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->event_id, StableEventID("codex", "s1", "t1", "completed"));
  EXPECT_EQ(e->project, "app");
  EXPECT_EQ(e->task_id, "t1");
  EXPECT_EQ(e->started_at, kT0);
  EXPECT_EQ(e->duration_seconds, 12) << "whole seconds, the fraction dropped";
  EXPECT_EQ(e->finished_at, kT0 + 12500ms);
  EXPECT_EQ(e->input, "please\nfix\tit");
  EXPECT_EQ(e->output, "fixed");
  EXPECT_TRUE(e->content_complete);
  EXPECT_EQ(e->summary, "");
  EXPECT_EQ(e->project_path, "~/src/app");
  EXPECT_EQ(e->utc_offset_minutes, 330);

  // The same turn cannot complete twice.
  EXPECT_EQ(codex.Type({{"hook_event_name", "Stop"}, {"turn_id", "t1"}, {"last_assistant_message", "x"}}), "");
}

TEST(Normalize, RepeatedStopsDependOnTheAgent) {
  const json stop = {{"hook_event_name", "Stop"}, {"last_assistant_message", "ok"}};
  Normalizer n;
  // Both sessions have the id s1 in one Normalizer; the agent name keeps their turns apart.
  Session claude(n, "claude"), opencode(n, "opencode");
  claude.Hook(Prompt());
  auto first = claude.Hook(stop, kT0 + 1s);
  auto second = claude.Hook(stop, kT0 + 2s);
  ASSERT_TRUE(first && second) << "Claude Code sends no turn id: a second stop is a turn of its own";
  EXPECT_NE(first->task_id, second->task_id);
  // With no id in the hook and no running turn, the id is made from the time of the stop: 03:04:05
  // plus 2 seconds is 03:04:07.
  EXPECT_EQ(second->task_id, "prompt_20260102T030407.000000000Z");
  EXPECT_FALSE(second->started_at) << "the synthetic turn never saw its start";

  opencode.Hook(Prompt());
  EXPECT_EQ(opencode.Type(stop, kT0 + 1s), "completed");
  EXPECT_EQ(opencode.Type(stop, kT0 + 2s), "") << "the finished turn is reused, not mailed again";
}

TEST(Normalize, PrivacyKeepsTextsOutButStillJudgesCompleteness) {
  Normalizer n;
  Session s(n, "claude");
  s.Hook(Prompt(std::string(1600, 'p')), kT0, false);
  auto e = s.Hook({{"hook_event_name", "Stop"}, {"last_assistant_message", "done"}}, kT0 + 1s, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->input, "");
  EXPECT_EQ(e->output, "");
  // Both texts were withheld, yet the turn still knows that a prompt and a reply were seen.
  EXPECT_TRUE(e->content_complete);

  Normalizer m;
  Session t(m, "claude");
  t.Hook(Prompt(std::string(1600, 'p')));
  auto f = t.Hook({{"hook_event_name", "Stop"}, {"last_assistant_message", "done"}}, kT0 + 1s);
  ASSERT_TRUE(f);
  // The limit of 1500 applies to the text, and the cut marker is added after it.
  EXPECT_EQ(f->input, std::string(1500, 'p') + "…");
}

TEST(Normalize, SecretsAreHiddenBeforeATextIsKept) {
  const std::string token = "ghp_u8jzPde0IgxLd6GncfBAepfJBd0Kh8oOOL8d";
  struct {
    const char* name;
    bool hidden;
    MarkerLanguage language;
    std::string prompt, want_prompt, want_reply;
  } cases[] = {
      {"hidden by default", true, MarkerLanguage::kChinese, "use " + token,
       "use [已隐藏: GitHub 令牌]", "rotated [已隐藏: AWS 访问密钥]"},
      {"English markers", true, MarkerLanguage::kEnglish, "use " + token,
       "use [hidden: GitHub token]", "rotated [hidden: AWS access key]"},
      // Straddling the cut: the key is found whole, so no part of it is kept.
      {"across the cut", true, MarkerLanguage::kChinese, std::string(1490, 'p') + " " + token,
       std::string(1490, 'p') + " [已隐藏: Git…", "rotated [已隐藏: AWS 访问密钥]"},
      {"switched off", false, MarkerLanguage::kChinese, "use " + token, "use " + token,
       "rotated AKIAZDOC9IS0J8HT9LGM"},
  };
  for (const auto& c : cases) {
    Normalizer n;
    if (!c.hidden || c.language != MarkerLanguage::kChinese)
      n.SetSecretsHidden(c.hidden, c.language);
    Session s(n, "claude");
    s.Hook(Prompt(c.prompt));
    auto e = s.Hook(
        {{"hook_event_name", "Stop"}, {"last_assistant_message", "rotated AKIAZDOC9IS0J8HT9LGM"}},
        kT0 + 1s);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->input, c.want_prompt) << c.name;
    EXPECT_EQ(e->output, c.want_reply) << c.name;
  }
}

TEST(Normalize, FailureFallsBackToProgressText) {
  Normalizer n;
  Session s(n, "opencode");
  s.Hook(Prompt());
  s.Hook({{"hook_event_name", "AssistantProgress"}, {"output", "halfway"}});
  auto e = s.Hook({{"hook_event_name", "StopFailure"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "failed");
  // No final reply was sent, so the failed event takes the last progress text, and that also
  // counts towards completeness.
  EXPECT_EQ(e->output, "halfway");
  EXPECT_TRUE(e->content_complete);
}

TEST(Normalize, WaitsNotifyOncePerGroupWithTheirSummary) {
  Normalizer n;
  Session s(n, "claude");
  s.Hook(Prompt("deploy it"), kT0);
  // The reply comes with the notice itself and is stored before the wait is offered, which is why
  // the event below has output without an earlier progress hook.
  const json perm = {{"hook_event_name", "Notification"}, {"notification_type", "permission_prompt"},
                     {"tool_name", "Bash"}, {"message", "Claude needs your permission to use Bash"},
                     {"last_assistant_message", "About to deploy."}};
  auto first = s.Hook(perm, kT0 + 3s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "permission_required");
  // The id is that of the attention group, not the hash used for completions. Finding the prefix
  // at position 0 means the id starts with it.
  EXPECT_EQ(first->event_id.rfind("attn_", 0), 0u);
  EXPECT_EQ(first->summary, "等待处理：Bash");
  EXPECT_EQ(first->input, "deploy it");
  EXPECT_EQ(first->output, "About to deploy.");
  EXPECT_EQ(first->duration_seconds, 3);
  // The turn is still running, so a wait is not marked complete even though input and output are
  // both present.
  EXPECT_FALSE(first->content_complete);
  EXPECT_FALSE(s.Hook(perm, kT0 + 4s)) << "the same wait is mailed once";

  Normalizer m;
  Session quiet(m, "droid");
  quiet.Hook(Prompt());
  auto wait = quiet.Hook({{"hook_event_name", "Notification"}, {"notification_type", "elicitation_dialog"}});
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->summary, "Agent 正在等待你的回答；本轮尚未产生可读取的可见回复");
  // Comes in the same turn as the question above and still notifies, because it is another kind of
  // wait.
  auto perm2 = quiet.Hook({{"hook_event_name", "Notification"}, {"notification_type", "permission_prompt"}});
  ASSERT_TRUE(perm2);
  EXPECT_EQ(perm2->summary, "Agent 正在等待权限授权；本轮尚未产生可读取的可见回复");
}

TEST(Normalize, WaitForATurnThatIsNotRunningIsDropped) {
  Normalizer n;
  Session s(n, "opencode");
  // No prompt opened the turn "gone", so there is no running turn for this wait to belong to.
  auto e = s.Hook({{"hook_event_name", "Notification"}, {"notification_type", "permission_prompt"},
                   {"turn_id", "gone"}});
  EXPECT_FALSE(e);
}

// Claude Code names each prompt's turn in every hook of it as prompt_id.
TEST(Normalize, ClaudePromptIdsMakeOneEventPerTurn) {
  auto prompt = [](const std::string& id) {
    json h = Prompt("fix the bug");
    h["prompt_id"] = id;
    return h;
  };
  auto stop = [](const std::string& id) {
    return json{{"hook_event_name", "Stop"}, {"prompt_id", id}, {"last_assistant_message", "done"}};
  };
  Normalizer n;
  Session s(n, "claude");
  s.Hook(prompt("p1"));
  auto first = s.Hook(stop("p1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->task_id, "p1");
  EXPECT_FALSE(s.Hook(stop("p1"), kT0 + 1s)) << "a repeated stop of the turn";
  // A completed turn cannot fail afterwards. The type is part of the event id, so a late failure
  // would otherwise go out as a second, different event.
  EXPECT_FALSE(s.Hook({{"hook_event_name", "StopFailure"}, {"prompt_id", "p1"}}, kT0 + 2s));

  // The idle notice after the turn still asks for the user.
  EXPECT_EQ(s.Type({{"hook_event_name", "Notification"}, {"notification_type", "idle_prompt"},
                    {"prompt_id", "p1"}},
                   kT0 + 60s),
            "needs_input");

  s.Hook(prompt("p2"), kT0 + 90s);
  auto second = s.Hook(stop("p2"), kT0 + 95s);
  ASSERT_TRUE(second);
  EXPECT_NE(second->event_id, first->event_id);

  // A restarted instance that sees the stop again makes the same event, which the outbox
  // and the service already hold.
  Normalizer restarted;
  Session again(restarted, "claude");
  auto retry = again.Hook(stop("p1"), kT0 + 3s);
  ASSERT_TRUE(retry);
  // This instance never saw the prompt and gets the stop at another time. The ids still agree
  // because they depend only on agent, session, turn and type.
  EXPECT_EQ(retry->event_id, first->event_id);
}

TEST(Normalize, InterruptedTurnsAndSubagents) {
  Normalizer n;
  Session s(n, "codex");
  s.Hook(Prompt("a", "t1"));
  // Has stop_hook_active set as well, to check that the flag does not keep the cancel from closing
  // the turn.
  EXPECT_EQ(s.Type({{"hook_event_name", "StopCancelled"}, {"turn_id", "t1"}, {"stop_hook_active", true}}), "");
  EXPECT_EQ(s.Type({{"hook_event_name", "Stop"}, {"turn_id", "t1"}, {"last_assistant_message", "x"}}), "")
      << "an interrupted turn does not complete";

  // A session of its own, so the interrupted turn above plays no part.
  Session sub(n, "claude", "s2");
  sub.Hook(Prompt());
  EXPECT_EQ(sub.Type({{"hook_event_name", "Stop"}, {"subagent_type", "Explore"}, {"last_assistant_message", "x"}}), "");
  EXPECT_EQ(sub.Type({{"hook_event_name", "Stop"}, {"last_assistant_message", "x"}}), "completed")
      << "the subagent's stop left the turn running";
}

TEST(Normalize, CodexSuggestionSessionsStaySilentUntilTheirNextStart) {
  const std::string suggestion =
      "Generate 0 to 3 hyperpersonalized suggestions for what this user can do with Codex. "
      "Optimize for relief: choose suggestions wisely. "
      "The best suggestions feel like Codex read the user's mind.";
  Normalizer n;
  Session s(n, "codex");
  s.Hook(Prompt(suggestion, "t1"));
  // An ordinary prompt does not wake an ignored session, so its Stop below yields nothing either.
  s.Hook(Prompt("real work", "t2"));
  EXPECT_EQ(s.Type({{"hook_event_name", "Stop"}, {"turn_id", "t2"}, {"last_assistant_message", "x"}}), "");
  // Lifts the mark on the session, and turn t3 is then handled as usual.
  s.Hook({{"hook_event_name", "SessionStart"}});
  s.Hook(Prompt("real work", "t3"));
  EXPECT_EQ(s.Type({{"hook_event_name", "Stop"}, {"turn_id", "t3"}, {"last_assistant_message", "x"}}), "completed");
}

TEST(Normalize, RecoversMissingTextsFromTheTranscript) {
  // Where Claude Code keeps its transcripts, the only place one is read from.
  testing::TempDir tmp;
  testing::ScopedHome home(tmp.path());
  ASSERT_TRUE(platform::MakeDirs(tmp / ".claude/projects/-home-dev", 0700));
  const std::string path = tmp / ".claude/projects/-home-dev/session.jsonl";
  testing::WriteAll(path,
                    R"({"type":"user","sessionId":"s1","message":{"role":"user","content":"from transcript"}})" "\n"
                    R"({"type":"assistant","sessionId":"s1","message":{"role":"assistant","content":[{"type":"text","text":"reply from transcript"}]}})" "\n");
  Normalizer n;
  Session s(n, "claude");
  s.Hook(Prompt(""));
  auto e = s.Hook({{"hook_event_name", "Stop"}, {"transcript_path", "  " + path + " "}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->input, "from transcript");
  EXPECT_EQ(e->output, "reply from transcript");
  EXPECT_TRUE(e->content_complete);
}

// Codex 0.177 ends a turn the model refused or failed with SessionEnd alone; the rollout
// holds the error.
TEST(Normalize, CodexSessionEndFailsTheTurnStillRunning) {
  testing::TempDir tmp;
  testing::ScopedEnv codex_home("CODEX_HOME", tmp / "codex");
  ASSERT_TRUE(platform::MakeDirs(tmp / "codex/sessions", 0700));
  const std::string user =
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Say hello"}]}})";
  const std::string refused =
      R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":"t1","last_agent_message":null,"error":{"message":"{\"error\":{\"message\":\"The model refused.\",\"type\":\"invalid_request_error\"}}","codex_error_info":"other"}}})";
  const std::string done =
      R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":"t1","last_agent_message":"Hi","error":null}})";
  struct Case {
    const char* name;
    std::vector<json> before;  // after SessionStart and the prompt of turn t1
    std::string rollout;       // "" for no transcript
    std::string want_type, want_output;
  } cases[] = {
      {"refused: failed with the API's message",
       {},
       user + "\n" + refused + "\n",
       "failed",
       "The model refused."},
      {"ended while running, no rollout: failed without text", {}, "", "failed", ""},
      {"rollout shows no end yet: failed", {}, user + "\n", "failed", ""},
      {"rollout shows a good end: its Stop is on the way", {}, user + "\n" + done + "\n", "", ""},
      {"the turn completed before",
       {{{"hook_event_name", "Stop"}, {"turn_id", "t1"}, {"last_assistant_message", "Hi"}}},
       user + "\n" + done + "\n",
       "",
       ""},
      {"the turn was interrupted before",
       {{{"hook_event_name", "StopCancelled"}, {"turn_id", "t1"}}},
       user + "\n",
       "",
       ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    Normalizer n;
    Session s(n, "codex");
    json end = {{"hook_event_name", "SessionEnd"}, {"reason", "other"}};
    if (!c.rollout.empty()) {
      const std::string path = tmp / ("codex/sessions/rollout-" + std::to_string(i++) + ".jsonl");
      testing::WriteAll(path, c.rollout);
      end["transcript_path"] = path;
    }
    EXPECT_FALSE(s.Hook({{"hook_event_name", "SessionStart"}}));
    EXPECT_FALSE(s.Hook(Prompt("Say hello", "t1")));
    for (const auto& h : c.before) s.Hook(h, kT0 + 1s);
    auto e = s.Hook(end, kT0 + 3s);
    EXPECT_EQ(e ? e->type : "", c.want_type) << c.name;
    if (!e) continue;
    EXPECT_EQ(e->task_id, "t1") << c.name;
    EXPECT_EQ(e->input, "Say hello") << c.name;
    EXPECT_EQ(e->output, c.want_output) << c.name;
    EXPECT_EQ(e->duration_seconds, 3) << c.name;
    EXPECT_EQ(e->event_id, StableEventID("codex", "s1", "t1", "failed")) << c.name;
    EXPECT_FALSE(s.Hook(end, kT0 + 4s)) << c.name << ": the session is closed";
  }
  // Other agents' sessions just close.
  Normalizer n;
  Session claude(n, "claude");
  claude.Hook(Prompt("Say hello"));
  EXPECT_FALSE(claude.Hook({{"hook_event_name", "SessionEnd"}}));
}

// Droid 0.225 sends a plain Stop for a refused model request; the transcript's outcome,
// written after the Stop hook, tells the turn failed.
TEST(Normalize, DroidStopFollowsTheTranscriptsOutcome) {
  testing::TempDir tmp;
  testing::ScopedHome home(tmp.path());
  ASSERT_TRUE(platform::MakeDirs(tmp / ".factory/sessions", 0700));
  const std::string prompt =
      R"({"type":"message","id":"a9e3","message":{"role":"user","content":[{"type":"text","text":"Say hello"}],"interactionMode":"auto"}})";
  const std::string note =
      R"({"type":"message","id":"9875","message":{"role":"user","content":[{"type":"text","text":"BYOK Error: 400"}],"visibility":"user_only"}})";
  const std::string reply =
      R"({"type":"message","id":"02c2","message":{"role":"assistant","content":[{"type":"text","text":"Hello."}]}})";
  auto outcome = [](const char* reason) {
    return std::string(R"({"type":"agent_turn_outcome","turnId":"a9e3","reason":")") + reason +
           R"(","resultKind":"text"})";
  };
  struct Case {
    const char* name;
    std::string transcript;
    std::string want_type, want_output;
  } cases[] = {
      {"rejected", prompt + "\n" + note + "\n" + outcome("model_request_rejected") + "\n", "failed",
       "model_request_rejected"},
      {"completed", prompt + "\n" + reply + "\n" + outcome("completed") + "\n", "completed",
       "Hello."},
      {"no outcome yet", prompt + "\n" + reply + "\n", "completed", "Hello."},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = tmp / (".factory/sessions/droid-" + std::to_string(i++) + ".jsonl");
    testing::WriteAll(path, c.transcript);
    Normalizer n;
    Session s(n, "droid");
    s.Hook({{"hook_event_name", "SessionStart"}});
    auto e = s.Hook(
        {{"hook_event_name", "Stop"}, {"transcript_path", path}, {"stop_hook_active", false}});
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->type, c.want_type) << c.name;
    EXPECT_EQ(e->input, "Say hello") << c.name;
    EXPECT_EQ(e->output, c.want_output) << c.name;
    EXPECT_TRUE(e->content_complete) << c.name;
  }
}

// Claude Code 2.1 asks AskUserQuestion's questions through a PermissionRequest for that
// tool, followed by a Notification "permission_prompt"; a dialog that blocks the turn is a
// Notification "agent_needs_input".
TEST(Normalize, ClaudeQuestionsAndBlockingDialogsAreInputWaits) {
  const json prompt = {
      {"hook_event_name", "UserPromptSubmit"}, {"prompt_id", "p1"}, {"prompt", "Pick a colour"}};
  const json ask = {{"hook_event_name", "PermissionRequest"},
                    {"prompt_id", "p1"},
                    {"tool_name", "AskUserQuestion"},
                    {"tool_input",
                     {{"questions",
                       {{{"question", " Which colour? "},
                         {"header", "Colour"},
                         {"options", {{{"label", "Red"}}}}},
                        {{"question", "How big?"}, {"header", "Size"}}}}}}};
  const json permission_prompt = {{"hook_event_name", "Notification"},
                                  {"prompt_id", "p1"},
                                  {"notification_type", "permission_prompt"},
                                  {"message", "Claude needs your permission"}};
  {
    Normalizer n;
    Session s(n, "claude");
    s.Hook(prompt);
    auto wait = s.Hook(ask, kT0 + 2s);
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->type, "needs_input");
    EXPECT_EQ(wait->summary, "Agent 正在等待你的回答");
    EXPECT_EQ(wait->input, "Pick a colour");
    EXPECT_EQ(wait->output, "Which colour?\nHow big?");
    EXPECT_EQ(wait->task_id, "p1");
    EXPECT_FALSE(s.Hook(permission_prompt, kT0 + 3s)) << "the question's own prompt is that wait";

    // Answered, the turn goes on; a real permission later in it is one.
    EXPECT_FALSE(s.Hook(
        {{"hook_event_name", "PermissionRequest"}, {"prompt_id", "p1"}, {"tool_name", "Bash"}},
        kT0 + 10s));
    auto perm = s.Hook(permission_prompt, kT0 + 11s);
    ASSERT_TRUE(perm);
    EXPECT_EQ(perm->type, "permission_required");
  }
  {
    // Without content the wait still says what it is.
    Normalizer n;
    Session s(n, "claude");
    s.Hook(prompt);
    auto wait = s.Hook(ask, kT0 + 2s, /*content=*/false);
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->type, "needs_input");
    EXPECT_EQ(wait->output, "");
  }
  {
    // A permission prompt after the turn moved on is a permission again.
    Normalizer n;
    Session s(n, "claude");
    s.Hook(prompt);
    s.Hook(ask, kT0 + 2s);
    s.Hook({{"hook_event_name", "Stop"},
            {"prompt_id", "p1"},
            {"last_assistant_message", "Red it is."}},
           kT0 + 5s);
    s.Hook({{"hook_event_name", "UserPromptSubmit"}, {"prompt_id", "p2"}, {"prompt", "Run it"}},
           kT0 + 6s);
    json later = permission_prompt;
    later["prompt_id"] = "p2";
    EXPECT_EQ(s.Type(later, kT0 + 7s), "permission_required");
  }
  {
    Normalizer n;
    Session s(n, "claude");
    s.Hook(prompt);
    auto dialog = s.Hook({{"hook_event_name", "Notification"},
                          {"prompt_id", "p1"},
                          {"notification_type", "agent_needs_input"}},
                         kT0 + 23s);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->type, "needs_input");
    EXPECT_EQ(dialog->duration_seconds, 23);
  }
  // Another agent's tool of that name is an ordinary permission.
  Normalizer n;
  Session droid(n, "droid");
  droid.Hook(Prompt());
  EXPECT_FALSE(droid.Hook({{"hook_event_name", "PermissionRequest"},
                           {"tool_name", "AskUserQuestion"},
                           {"tool_input", {{"questions", {{{"question", "q"}}}}}}}));
  EXPECT_EQ(
      droid.Type({{"hook_event_name", "Notification"}, {"notification_type", "permission_prompt"}}),
      "permission_required");
}

// OpenCode 1.19's question tool, relayed by the plugin as an input wait with the questions
// in tool_input: the question is the wait's text unless the turn already replied.
TEST(Normalize, OpenCodeQuestionIsTheWaitsText) {
  const json questions = {{"questions", {{{"question", "Which colour?"}}}}};
  struct Case {
    const char* name;
    std::string reply, output;
  } cases[] = {
      {"no reply yet", "", "Which colour?"},
      {"a reply first", "Let me ask.", "Let me ask."},
  };
  for (const auto& c : cases) {
    Normalizer n;
    Session s(n, "opencode");
    s.Hook(
        {{"hook_event_name", "UserPromptSubmit"}, {"turn_id", "t1"}, {"prompt", "Pick a colour"}});
    auto wait = s.Hook({{"hook_event_name", "Notification"},
                        {"turn_id", "t1"},
                        {"notification_type", "elicitation_dialog"},
                        {"request_id", "que_1"},
                        {"tool_name", ""},
                        {"tool_input", questions},
                        {"prompt", "Pick a colour"},
                        {"last_assistant_message", c.reply}},
                       kT0 + 2s);
    ASSERT_TRUE(wait) << c.name;
    EXPECT_EQ(wait->type, "needs_input") << c.name;
    EXPECT_EQ(wait->output, c.output) << c.name;
    EXPECT_EQ(wait->input, "Pick a colour") << c.name;
    EXPECT_EQ(wait->task_id, "t1") << c.name;
  }
}

TEST(Normalize, ConcurrentHooksOfOneSessionCompleteEachTurnOnce) {
  Normalizer n;
  constexpr int kTurns = 200, kThreads = 6;
  // One counter per turn, atomic because several threads may add to the same one. The vector keeps
  // its size, so the counters do not move while threads use them.
  std::vector<std::atomic<int>> completions(kTurns);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own Session but the same Normalizer and session id, so all six compete
      // for every turn. Of 1200 stops, 200 may yield an event.
      Session s(n, "codex");
      for (int i = 0; i < kTurns; ++i) {
        const std::string turn = "t" + std::to_string(i);
        // A slow thread may send this prompt after another has completed the turn; that must not
        // open it again.
        s.Hook(Prompt("go", turn), kT0 + std::chrono::seconds(i));
        auto e = s.Hook({{"hook_event_name", "Stop"}, {"turn_id", turn}, {"last_assistant_message", "ok"}},
                        kT0 + std::chrono::seconds(i) + 1s);
        if (e) ++completions[i];
      }
    });
  }
  // All threads must have finished before the counters are compared, or a late completion could be
  // missed.
  for (auto& th : threads) th.join();
  for (int i = 0; i < kTurns; ++i) EXPECT_EQ(completions[i].load(), 1) << "turn " << i;
}

}  // namespace
// A Claude Code stop whose turn the instance never saw opens the turn itself: without a
// turn id its event id comes from the hook's identity, not from when it arrived, so a
// replay after a restart is the same event.
TEST(Normalize, AHooksIdentityNotItsArrivalNamesATurnWithoutAnId) {
  const std::string stop = json{
      {"hook_event_name", "Stop"},
      {"session_id", "s1"},
      {"cwd", "/home/dev/src/app"},
      {"last_assistant_message",
       "done"}}.dump();
  auto event_id = [&](std::string_view hook_id, Time at) {
    Normalizer fresh;  // as after a restart
    auto e = fresh.Normalize("claude", stop, at, true, nullptr, hook_id);
    EXPECT_TRUE(e && *e);
    return e && *e ? (*e)->event_id : std::string();
  };
  EXPECT_EQ(event_id("01767323045000000000-42", kT0),
            event_id("01767323045000000000-42", kT0 + 9s));
  EXPECT_NE(event_id("01767323045000000000-42", kT0), event_id("01767323045000000001-42", kT0));
  EXPECT_NE(event_id("", kT0), event_id("", kT0 + 9s)) << "without one, only the time is left";
}

}  // namespace quillmark::capture
