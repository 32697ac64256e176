/*
 * Asks a Codex process which hooks it has loaded, reduces the answer to one Status, and opens a
 * terminal in which the user can review them. Inspect connects with the home that holds the hooks
 * file, and hands the reply to EvaluateHookList, which decodes it and looks for the managed hook
 * of each required event. OpenReview is the separate second path: it picks a terminal emulator,
 * builds its arguments and watches the start briefly. The PowerShell functions at the end only
 * build command text.
 */
#include "codex/inspect.h"

#include <algorithm>

#include "base/json_decode.h"
#include "codex/discovery.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace quillmark::codex {

namespace {

// How long a started terminal is watched for an early failure.
constexpr auto kTerminalWatch = std::chrono::milliseconds(1000);

// A null entry or hook becomes a default-constructed one instead of an error, so it still counts
// in its list. A member of the wrong type fails the whole decoding.
Result<HookListEntry> DecodeEntry(const nlohmann::json& v) {
  HookListEntry entry;
  if (v.is_null()) return entry;
  if (!v.is_object()) return Fail("hooks/list entry is not an object");
  if (auto s = ReadString(v, "cwd", entry.cwd); !s) return std::unexpected(s.error());
  if (const auto* hooks = FindMember(v, "hooks"); hooks != nullptr && !hooks->is_null()) {
    if (!hooks->is_array()) return Fail("hooks is not a list");
    for (const auto& h : *hooks) {
      if (h.is_null()) {
        entry.hooks.emplace_back();
        continue;
      }
      auto hook = DecodeHook(h);
      if (!hook) return std::unexpected(hook.error());
      entry.hooks.push_back(std::move(*hook));
    }
  }
  if (const auto* errors = FindMember(v, "errors"); errors != nullptr && !errors->is_null()) {
    if (!errors->is_array()) return Fail("errors is not a list");
    // Only the number of errors is kept; EvaluateHookList needs to know just whether there are
    // any.
    entry.errors = errors->size();
  }
  return entry;
}

std::string BaseNameOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The order also fixes the order in which EvaluateHookList reports matching hooks.
const std::vector<std::string>& RequiredEvents() {
  static const std::vector<std::string> events = {
      "sessionStart", "sessionEnd", "userPromptSubmit", "permissionRequest", "stop",
  };
  return events;
}

Result<std::vector<HookListEntry>> DecodeHookList(const nlohmann::json& result) {
  if (!result.is_object()) return Fail("hooks/list result is not an object");
  std::vector<HookListEntry> out;
  const auto* data = FindMember(result, "data");
  // Missing data is an empty list here, not an error; the rule of exactly one entry in
  // EvaluateHookList then reports it as unreadable.
  if (data == nullptr || data->is_null()) return out;
  if (!data->is_array()) return Fail("data is not a list");
  for (const auto& v : *data) {
    auto entry = DecodeEntry(v);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

// All three must agree. The same command in another hooks file, or a foreign command for the same
// event, does not make the event count as set up.
bool IsManagedHook(const Hook& hook, std::string_view event, std::string_view command,
                   std::string_view hooks_path) {
  return hook.event == event && hook.command == command &&
         relay::SamePath(hook.source_path, hooks_path);
}

Status EvaluateHookList(const nlohmann::json& result, const std::string& cli,
                        const std::string& hooks_path, const std::string& command) {
  Status st;
  st.state = kStateUnknown;
  st.can_open = true;
  st.cli = cli;
  st.command = command;
  auto entries = DecodeHookList(result);
  // Inspect asks about a single directory, so exactly one entry is expected. The order of the
  // tests matters: the list may be read only once decoding has succeeded.
  if (!entries || entries->size() != 1 || (*entries)[0].errors != 0) {
    st.detail = kDetailUnreadable;
    return st;
  }
  bool setup = false, disabled = false, review = false, unknown = false;
  // Every match is kept and judged, so with two matching hooks for one event, one trusted and one
  // modified, the result still asks for review.
  for (const auto& event : RequiredEvents()) {
    bool found = false;
    for (const auto& hook : (*entries)[0].hooks) {
      if (!IsManagedHook(hook, event, command, hooks_path)) continue;
      found = true;
      st.hooks.push_back(hook);
      if (hook.trust == "untrusted" || hook.trust == "modified") {
        review = true;
      } else if (hook.trust != "trusted" && hook.trust != "managed") {
        unknown = true;
      }
      if (!hook.enabled) disabled = true;
    }
    if (!found) setup = true;
  }
  // The most basic obstacle wins: setup, then disabled, then review, then unknown trust. With
  // "stop" missing and "sessionStart" untrusted the state is needs setup, because a review could
  // not cover a hook that is not there yet.
  if (setup) {
    st.state = kStateNeedsSetup, st.detail = kDetailNeedsSetup;
  } else if (disabled) {
    st.state = kStateDisabled, st.detail = kDetailDisabled;
  } else if (review) {
    st.state = kStateNeedsReview, st.detail = kDetailNeedsReview;
  } else if (unknown) {
    st.state = kStateUnknown, st.detail = kDetailUnknownTrust;
  } else {
    st.state = kStateReady, st.detail = kDetailReady;
  }
  return st;
}

Status Inspect(const Deadline& deadline, const std::string& cli, const std::string& cwd,
               const std::string& hooks_path, const std::string& command) {
  const std::string home = DirOf(hooks_path);
  // Called on the spot, so that a failed connection, a wrong home and a failed call all end in the
  // one error branch below.
  auto listed = [&]() -> CallResult<nlohmann::json> {
    auto conn = Connect(deadline, cli, cwd, home);
    if (!conn) return std::unexpected(conn.error());
    const auto& server_home = (*conn)->codexHome();
    // A process using another home would list other hooks, and its answer would say nothing about
    // hooks_path. The reported home must be absolute before it is compared.
    if (!relay::IsAbsPath(server_home) || !relay::SamePath(server_home, home)) {
      return CallFail(std::string(kHomeMismatch));
    }
    auto result = (*conn)->call("hooks/list", {{"cwds", nlohmann::json::array({cwd})}});
    (*conn)->Close();
    return result;
  }();
  if (!listed) {
    Status st;
    st.state = kStateUnknown;
    st.can_open = true;
    st.cli = cli;
    st.command = command;
    // The deadline is checked as well as the error kind, since a call that fails for another
    // reason after time has run out is also shown as a timeout.
    const bool timed_out = deadline.Passed() || listed.error().kind == CallError::Kind::kDeadline;
    st.detail = timed_out ? kDetailTimeout : kDetailUnavailable;
    return st;
  }
  return EvaluateHookList(*listed, cli, hooks_path, command);
}

std::vector<std::string> TerminalCandidates(std::optional<std::string> terminal_env) {
  std::vector<std::string> out;
  // The user's choice comes first but is not binding: OpenReview goes on to the known names if it
  // cannot be found.
  if (terminal_env && !terminal_env->empty()) out.push_back(*terminal_env);
  for (const char* name : {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal",
                           "kitty", "alacritty", "xterm"}) {
    out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> TerminalArgv(const std::string& terminal, const std::string& cli,
                                      const std::string& cwd) {
  // Only the base name selects the syntax, while argv keeps the terminal as found: /usr/bin/kitty
  // is started by that path with kitty's options.
  const std::string name = BaseNameOf(terminal);
  if (name == "gnome-terminal") return {terminal, "--working-directory=" + cwd, "--", cli};
  if (name == "konsole") return {terminal, "--workdir", cwd, "-e", cli};
  // Here -x takes the rest of the line as the command, whereas -e would expect it as a single
  // string.
  if (name == "xfce4-terminal") return {terminal, "--working-directory=" + cwd, "-x", cli};
  if (name == "kitty") return {terminal, "--directory", cwd, cli};
  if (name == "alacritty") return {terminal, "--working-directory", cwd, "-e", cli};
  // xterm's syntax, which x-terminal-emulator promises as well.
  return {terminal, "-e", cli};
}

quillmark::Status OpenReview(const Deadline& deadline, const std::string& cli,
                             const std::string& cwd, std::optional<std::string> home) {
  if (deadline.Passed()) return Fail(std::string(kDeadlineText));
  std::optional<std::string> terminal;
  for (const auto& candidate : TerminalCandidates(platform::Getenv("TERMINAL"))) {
    // A name with a slash is a path and is checked directly; a bare name is looked up on the
    // search path.
    if (candidate.find('/') != std::string::npos) {
      if (platform::IsRegularFile(candidate)) terminal = candidate;
    } else {
      terminal = platform::LookPath(candidate);
    }
    if (terminal) break;
  }
  if (!terminal) return Fail("no terminal emulator found");
  platform::ProcessSpec spec;
  spec.argv = TerminalArgv(*terminal, cli, cwd);
  if (!cwd.empty()) spec.dir = cwd;
  if (home) spec.env = EnvironmentForHome(*home);
  // Time may have run out since the check at the top, so the negative rest is raised to 0. With
  // 300 ms left the watch lasts 300 ms, with 5 s left it stops at 1000 ms.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline.at - std::chrono::steady_clock::now());
  auto started =
      platform::StartWatched(spec, std::clamp(left, std::chrono::milliseconds(0), kTerminalWatch));
  if (!started) return std::unexpected(started.error());
  // An exit with status 0 is success too, since some terminals pass the window to a running server
  // process and return at once.
  if (!started->running && started->exit_code != 0) {
    return Fail("terminal emulator " + *terminal + " exited with status " +
                std::to_string(started->exit_code));
  }
  return Ok();
}

// Inside single quotes PowerShell expands nothing, and a quote is written by doubling it: it's
// becomes 'it''s'.
std::string QuotePowerShell(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Both paths are quoted, so blanks or a "$" in them stay literal. The preference set first turns a
// failed Start-Process into a terminating error.
std::string PowerShellReviewCommand(std::string_view cli, std::string_view cwd) {
  return "$ErrorActionPreference = 'Stop'; Start-Process -FilePath " + QuotePowerShell(cli) +
         " -WorkingDirectory " + QuotePowerShell(cwd) + " -WindowStyle Normal";
}

}  // namespace quillmark::codex
