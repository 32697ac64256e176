/*
 * Runs Inspect against a scripted FakeCodex and OpenReview against small shell scripts that stand
 * in for terminals. The Inspect tests script the server's answers, then compare the state, the
 * sentence and the hooks listed. The OpenReview tests point PATH and TERMINAL into a temporary
 * directory and read back what the started script logged. The helpers that only build argument
 * lists or text are checked directly, without starting a process.
 */
#include "codex/inspect.h"

#include <gtest/gtest.h>

#include "codex/testdata/fake_codex.h"
#include "platform/env.h"

namespace quillmark::codex {
namespace {

using namespace std::chrono_literals;
using fake::FakeCodex;
using nlohmann::json;

// The hook is taken by value, so the caller's copy stays as it was and one base hook can serve
// many cases.
json WithMember(json hook, const std::string& key, json value) {
  hook[key] = std::move(value);
  return hook;
}

// Most rows change one thing in a list that would otherwise be ready; the rows named "beats" set
// several flags at once to pin down their rank.
TEST(Inspect, JudgesTheManagedHooksCodexReports) {
  FakeCodex f;  // the paths every case's hooks name
  auto hooks = [&](const std::string& trust) { return fake::ManagedHooks(f, trust); };
  auto with_stop = [&](json stop) {
    json h = hooks("trusted");
    // Index 4 is the place of stop, the last of the five required events, so the list still holds
    // one hook for each of the others.
    h[4] = std::move(stop);
    return h;
  };
  const json stop = fake::ManagedHook(f, "stop", "trusted");
  struct Case {
    const char* name;
    json list;  // the hooks/list result
    std::string_view state, detail;
    // It is 4 where stop is gone or no longer counts as managed, and 0 where the answer is refused
    // before a hook is compared.
    size_t listed;  // hooks in the status
  } cases[] = {
      {"all trusted", fake::HookList(f.cwd, hooks("trusted")), kStateReady, kDetailReady, 5},
      {"managed counts as trusted", fake::HookList(f.cwd, hooks("managed")), kStateReady,
       kDetailReady, 5},
      {"untrusted", fake::HookList(f.cwd, hooks("untrusted")), kStateNeedsReview,
       kDetailNeedsReview, 5},
      {"one modified",
       fake::HookList(f.cwd, with_stop(WithMember(stop, "trustStatus", "modified"))),
       kStateNeedsReview, kDetailNeedsReview, 5},
      {"a trust word of a later Codex",
       fake::HookList(f.cwd, with_stop(WithMember(stop, "trustStatus", "quarantined"))),
       kStateUnknown, kDetailUnknownTrust, 5},
      {"switched off beats untrusted",
       fake::HookList(f.cwd,
                      [&] {
                        json h = hooks("untrusted");
                        // One hook is now both untrusted and switched off, and the other four are
                        // only untrusted. The disabled and review flags are both set, and disabled
                        // has to win.
                        h[1]["enabled"] = false;
                        return h;
                      }()),
       kStateDisabled, kDetailDisabled, 5},
      {"stop missing beats everything",
       fake::HookList(f.cwd,
                      [&] {
                        // Setup, disabled and review all apply here. The missing event must win,
                        // and the four hooks that remain must still be listed.
                        json h = hooks("untrusted");
                        h[0]["enabled"] = false;
                        h.erase(4);
                        return h;
                      }()),
       kStateNeedsSetup, kDetailNeedsSetup, 4},
      {"stop runs another command",
       fake::HookList(
           f.cwd, with_stop(WithMember(stop, "command", "/usr/bin/other quillmark-hook-codex"))),
       kStateNeedsSetup, kDetailNeedsSetup, 4},
      {"stop defined in another file",
       fake::HookList(f.cwd,
                      with_stop(WithMember(stop, "sourcePath", f.cwd + "/.codex/hooks.json"))),
       kStateNeedsSetup, kDetailNeedsSetup, 4},
      {"hooks path written differently",
       fake::HookList(f.cwd, with_stop(WithMember(stop, "sourcePath", f.home + "/./hooks.json"))),
       kStateReady, kDetailReady, 5},
      {"stop twice: both listed, the state follows both",
       fake::HookList(f.cwd,
                      [&] {
                        json h = hooks("trusted");
                        // This makes a sixth hook. The first stop is still trusted, so
                        // needs_review can only come from the second one.
                        h.push_back(WithMember(stop, "trustStatus", "untrusted"));
                        return h;
                      }()),
       kStateNeedsReview, kDetailNeedsReview, 6},
      {"Codex reports errors for the entry",
       fake::HookList(f.cwd, hooks("trusted"), json::array({"bad hooks.json"})), kStateUnknown,
       kDetailUnreadable, 0},
      {"two entries",
       json{{"data",
             {fake::HookList(f.cwd, hooks("trusted"))["data"][0],
              fake::HookList(f.cwd, hooks("trusted"))["data"][0]}}},
       kStateUnknown, kDetailUnreadable, 0},
      {"no entry", json{{"data", json::array()}}, kStateUnknown, kDetailUnreadable, 0},
      {"a hook member of the wrong type",
       fake::HookList(f.cwd, with_stop(WithMember(stop, "enabled", "yes"))), kStateUnknown,
       kDetailUnreadable, 0},
      {"result of the wrong shape", json::array(), kStateUnknown, kDetailUnreadable, 0},
  };
  for (const auto& c : cases) {
    // The steps follow the order in which Inspect sends its requests: initialize first, then
    // hooks/list.
    f.Script({json::array({fake::Init(f.home), fake::Answer("hooks/list", c.list)})});
    auto st = Inspect(Deadline::After(10s), f.cli, f.cwd, f.hooks_path, f.command);
    EXPECT_EQ(st.state, c.state) << c.name;
    EXPECT_EQ(st.detail, c.detail) << c.name;
    EXPECT_EQ(st.hooks.size(), c.listed) << c.name;
    // These three hold for unreadable answers as well, because EvaluateHookList fills them in
    // before it decodes anything.
    EXPECT_TRUE(st.can_open) << c.name;
    EXPECT_EQ(st.cli, f.cli) << c.name;
    EXPECT_EQ(st.command, f.command) << c.name;
    // All cases share one FakeCodex and its home, so the count left by this run must not reach the
    // next script.
    std::filesystem::remove(f.home + "/fake-count");
  }
}

TEST(Inspect, ListsHooksInRequiredOrderWithDuplicatesInPlace) {
  FakeCodex f;
  json listed = json::array();  // Codex's own order differs from ours
  // The hooks are sent from stop back to sessionStart, so a status that merely kept the server's
  // order would begin with stop and fail below.
  for (auto it = RequiredEvents().rbegin(); it != RequiredEvents().rend(); ++it) {
    listed.push_back(fake::ManagedHook(f, *it, "untrusted"));
  }
  // It is sent last but belongs at index 1: hooks of one event are grouped, and within the group
  // the server's order holds. The key tells it from the first sessionStart.
  listed.push_back(WithMember(fake::ManagedHook(f, "sessionStart", "trusted"), "key", "second"));
  f.Script({json::array(
      {fake::Init(f.home), fake::Answer("hooks/list", fake::HookList(f.cwd, listed))})});
  auto st = Inspect(Deadline::After(10s), f.cli, f.cwd, f.hooks_path, f.command);
  // Five events plus the duplicate make six: sessionStart at 0 and 1, sessionEnd at 2, and stop
  // pushed from 4 to 5.
  ASSERT_EQ(st.hooks.size(), 6u);
  EXPECT_EQ(st.hooks[0].event, "sessionStart");
  EXPECT_EQ(st.hooks[1].key, "second");
  EXPECT_EQ(st.hooks[2].event, "sessionEnd");
  EXPECT_EQ(st.hooks[5].event, "stop");
  EXPECT_EQ(st.hooks[2].timeout, 3u);

  auto requests = f.Requests("hooks/list");
  // One request naming one cwd is what lets EvaluateHookList insist on a single entry in the
  // answer.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["params"], json({{"cwds", {f.cwd}}}));
}

// Whatever goes wrong in the exchange must end as the unknown state with a sentence, not as a
// failed call. One row is the counterpart: stray lines before the answer must be skipped.
TEST(Inspect, ServerThatCannotBeAsked) {
  FakeCodex f;
  // Every hook in this list is trusted, so a row that is not ready owes that to the exchange and
  // not to the hooks.
  const json list = fake::HookList(f.cwd, fake::ManagedHooks(f, "trusted"));
  struct Case {
    const char* name;
    json steps;
    // Only the server that hangs gets 300 ms, to let the deadline run out. The others get 10 s, so
    // that their own failure is what is reported.
    std::chrono::milliseconds deadline;
    std::string_view detail;
  } cases[] = {
      {"another home", json::array({fake::Init(f.cwd), fake::Answer("hooks/list", list)}), 10s,
       kDetailUnavailable},
      {"no home",
       json::array({fake::Answer("initialize", json::object()), fake::Answer("hooks/list", list)}),
       10s, kDetailUnavailable},
      {"initialize refused", json::array({fake::Rejection("initialize", -32600, "")}), 10s,
       kDetailUnavailable},
      {"output ends before the answer",
       json::array({fake::Init(f.home), {{"method", "hooks/list"}, {"close", true}}}), 10s,
       kDetailUnavailable},
      {"an answer without result",
       json::array({fake::Init(f.home), {{"method", "hooks/list"}, {"send", {R"({"id":$ID})"}}}}),
       10s, kDetailUnavailable},
      {"notifications in between are fine",
       json::array(
           {fake::Init(f.home),
            {{"method", "hooks/list"},
             {"send",
              {R"({"method":"remoteControl/status/changed","params":{"status":"disabled"}})",
               R"({"id":99,"result":{}})", R"({"id":$ID,"result":)" + list.dump() + "}"}}}}),
       10s, kDetailReady},
      {"too slow", json::array({fake::Init(f.home), {{"method", "hooks/list"}, {"hang", true}}}),
       300ms, kDetailTimeout},
  };
  for (const auto& c : cases) {
    f.Script({c.steps});
    auto st = Inspect(Deadline::After(c.deadline), f.cli, f.cwd, f.hooks_path, f.command);
    EXPECT_EQ(st.detail, c.detail) << c.name;
    // The row with notifications receives a full answer and so has hooks; its other lines carry no
    // id or the id 99, and the call reads past them.
    if (c.detail != kDetailReady) {
      EXPECT_EQ(st.state, kStateUnknown) << c.name;
      EXPECT_TRUE(st.hooks.empty()) << c.name;
      EXPECT_TRUE(st.can_open) << c.name;
    }
    std::filesystem::remove(f.home + "/fake-count");
  }

  // With no program to start, Connect fails well within the 10 s, which must read as unavailable
  // and not as a timeout.
  auto missing = Inspect(Deadline::After(10s), f.dir / "no-codex", f.cwd, f.hooks_path, f.command);
  EXPECT_EQ(missing.state, kStateUnknown);
  EXPECT_EQ(missing.detail, kDetailUnavailable);

  // A raised cancellation flag is reported with the same sentence as a deadline that ran out.
  std::atomic<bool> cancelled{true};
  auto cancelled_st = Inspect({.cancelled = &cancelled}, f.cli, f.cwd, f.hooks_path, f.command);
  EXPECT_EQ(cancelled_st.detail, kDetailTimeout);
}

// A terminal stand-in: records its arguments, directory and CODEX_HOME, then exits with
// the given status after the given pause.
std::string FakeTerminal(const testing::TempDir& dir, const std::string& name, int status,
                         double pause = 0) {
  const std::string path = dir / name;
  // Quoting "$@" prints one argument per line, so a path with a space stays on one line. Each run
  // overwrites the log, so a test sees only the last terminal started.
  testing::WriteAll(path,
                    "#!/bin/sh\n{ printf '%s\\n' \"$@\"; pwd; echo \"home=$CODEX_HOME\"; } > '" +
                        dir.path() + "/terminal.log'\nsleep " + std::to_string(pause) + "\nexit " +
                        std::to_string(status) + "\n");
  // Without the execute permission the script could not be started as a program.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(OpenReview, StartsCodexInTheUsersTerminal) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "work dir");
  // The space shows that the directory travels as one value and needs no quoting.
  const std::string cwd = dir / "work dir";
  testing::ScopedEnv path("PATH", dir.path());  // no terminal of the machine's

  testing::ScopedEnv term("TERMINAL", FakeTerminal(dir, "myterm", 0));
  ASSERT_TRUE(OpenReview(Deadline::After(5s), "/opt/codex/codex", cwd, "/h/.codex"));
  // The name myterm is not one TerminalArgv knows, so it gets the xterm form. No argument names
  // the directory; pwd shows it because OpenReview also sets it for the process.
  EXPECT_EQ(testing::ReadAll(dir / "terminal.log"),
            "-e\n/opt/codex/codex\n" + cwd + "\nhome=/h/.codex\n");

  {
    testing::ScopedEnv failing("TERMINAL", FakeTerminal(dir, "badterm", 3));
    auto st = OpenReview(Deadline::After(5s), "/opt/codex/codex", cwd, std::nullopt);
    ASSERT_FALSE(st);
    // The exit status has to appear in the message, not just the fact of a failure.
    EXPECT_NE(st.error().message().find("status 3"), std::string::npos);
  }
  {
    // Still open when the watch ends: the window is up.
    testing::ScopedEnv lasting("TERMINAL", FakeTerminal(dir, "xterm", 0, 1.5));
    EXPECT_TRUE(OpenReview(Deadline::After(5s), "/opt/codex/codex", cwd, std::nullopt));
  }
  {
    // $TERMINAL names nothing: the next candidate on PATH is taken.
    testing::ScopedEnv gone("TERMINAL", dir / "missing");
    FakeTerminal(dir, "x-terminal-emulator", 0);
    ASSERT_TRUE(OpenReview(Deadline::After(5s), "/opt/codex/codex", cwd, std::nullopt));
    // No home was given, so the terminal sees whatever CODEX_HOME the test itself runs with, or
    // none.
    EXPECT_EQ(testing::ReadAll(dir / "terminal.log"),
              "-e\n/opt/codex/codex\n" + cwd +
                  "\nhome=" + platform::Getenv("CODEX_HOME").value_or("") + "\n");
    // Both names are built-in candidates, and the xterm script is left over from the block above;
    // either one would be found on PATH and spoil the next check.
    std::filesystem::remove(dir / "x-terminal-emulator");
    std::filesystem::remove(dir / "xterm");
    auto none = OpenReview(Deadline::After(5s), "/opt/codex/codex", cwd, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no terminal emulator found");
  }
  // The log of the earlier run has to go first, or the last check could not tell whether a
  // terminal was started.
  std::filesystem::remove(dir / "terminal.log");
  EXPECT_FALSE(OpenReview(Deadline::After(-1s), "/opt/codex/codex", cwd, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir / "terminal.log"));
}

// The directory and the program both contain a space and must each stay within a single argument,
// whichever way the emulator spells its options.
TEST(OpenReview, TerminalSyntax) {
  struct Case {
    std::string terminal;
    std::vector<std::string> argv;
  } cases[] = {
      {"/usr/bin/gnome-terminal",
       {"/usr/bin/gnome-terminal", "--working-directory=/w d", "--", "/c x/codex"}},
      {"/usr/bin/konsole", {"/usr/bin/konsole", "--workdir", "/w d", "-e", "/c x/codex"}},
      {"/usr/bin/xfce4-terminal",
       {"/usr/bin/xfce4-terminal", "--working-directory=/w d", "-x", "/c x/codex"}},
      {"/usr/bin/kitty", {"/usr/bin/kitty", "--directory", "/w d", "/c x/codex"}},
      {"/usr/bin/alacritty",
       {"/usr/bin/alacritty", "--working-directory", "/w d", "-e", "/c x/codex"}},
      {"/usr/bin/x-terminal-emulator", {"/usr/bin/x-terminal-emulator", "-e", "/c x/codex"}},
      {"/usr/bin/xterm", {"/usr/bin/xterm", "-e", "/c x/codex"}},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalArgv(c.terminal, "/c x/codex", "/w d"), c.argv);
  // A set $TERMINAL leads the list; the fixed names follow, from x-terminal-emulator to xterm.
  EXPECT_EQ(TerminalCandidates("foot").front(), "foot");
  EXPECT_EQ(TerminalCandidates(std::nullopt).front(), "x-terminal-emulator");
  EXPECT_EQ(TerminalCandidates("").back(), "xterm");
}

TEST(OpenReview, PowerShellCommandDoublesQuotes) {
  EXPECT_EQ(
      PowerShellReviewCommand(R"(C:\Users\O'Brien\bin\codex.exe)", R"(C:\Users\O'Brien)"),
      R"($ErrorActionPreference = 'Stop'; Start-Process -FilePath 'C:\Users\O''Brien\bin\codex.exe')"
      R"( -WorkingDirectory 'C:\Users\O''Brien' -WindowStyle Normal)");
  // Two quotes are doubled to four, and the surrounding pair makes six.
  EXPECT_EQ(QuotePowerShell("''"), "''''''");
  EXPECT_EQ(QuotePowerShell(""), "''");
}

}  // namespace
}  // namespace quillmark::codex
