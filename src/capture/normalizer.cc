/*
 * Turns one hook into at most one protocol event. Normalize decodes and limits the payload, drops
 * ignored sessions and subagents, then acts on the hook name: prompts and progress only feed the
 * turn tracker, a finished or failed turn is closed and reported, and waits go through the
 * attention tracker, which decides whether they are sent. Between calls the state lives in turns_,
 * attention_ and two sets of session keys under one mutex. The order of the steps matters, because
 * each early return leaves the later state untouched.
 */
#include "capture/normalizer.h"

#include "base/utf8.h"
#include "capture/agent_traits.h"
#include "capture/hook.h"
#include "capture/secrets.h"
#include "capture/transcript.h"
#include "platform/env.h"
#include "protocol/runtime_file.h"
#include "protocol/text.h"

namespace quillmark::capture {

namespace {

// These limits go to Clean or CleanContent, which cut the text, except the transcript path's,
// which is compared with the length in bytes. The session id is measured in bytes first and
// refused if too long.
constexpr size_t kIdLimit = 128;
constexpr size_t kToolLimit = 80;
constexpr size_t kProjectLimit = 100;
constexpr size_t kEditionLimit = 24;
constexpr size_t kTranscriptPathLimit = 4096;
constexpr size_t kPathLimit = 1024;
constexpr size_t kContentLimit = protocol::kMaxTextRunes;
// Secrets are looked for before the cut, in enough of the text that the kept part is
// all inside it (four bytes a code point at most) and a secret across the cut is whole.
constexpr size_t kSecretScanBytes = kContentLimit * 4 + 1024;

// The event type a terminal hook stands for, or nothing.
std::optional<std::string_view> EventType(const AgentTraits& agent, const Hook& h) {
  if (h.name == "Stop") {
    // With nothing returned, Normalize leaves before it touches the turn, so a Stop for another
    // reason neither reports nor ends it.
    if (agent.stop_needs_end_turn && h.reason != "end_turn") return std::nullopt;
    return protocol::kCompleted;
  }
  if (h.name == "StopFailure") {
    if (agent.stop_failure_fails) return protocol::kFailed;
    return std::nullopt;
  }
  if (h.name == "Notification") {
    if (agent.permission_notification && h.notification_type == "permission_prompt") {
      return protocol::kPermissionRequired;
    }
    for (std::string_view type : agent.input_notifications) {
      // Empty entries are skipped, so a notification without a type does not count as a wait for
      // input.
      if (!type.empty() && h.notification_type == type) return protocol::kNeedsInput;
    }
  }
  return std::nullopt;
}

// The project known to the turn comes first, so a closing hook without a cwd can still name it.
std::string ProjectOr(const std::string& turn_project, const std::string& hook_project) {
  if (!turn_project.empty()) return turn_project;
  if (!hook_project.empty()) return hook_project;
  return std::string(protocol::kUntitledProject);
}

// Where and when the turn ran, for the reader of the mail.
void Locate(protocol::Event& ev, std::string_view cwd, Time now) {
  // If the home folder cannot be found an empty one is passed, and ProjectPath then shows the path
  // in full.
  if (!cwd.empty()) {
    auto home = platform::HomeDir();
    ev.project_path = protocol::Clean(ProjectPath(cwd, home ? *home : ""), kPathLimit);
  }
  // Worked out for the moment of the event, since the offset changes with daylight saving.
  ev.utc_offset_minutes = platform::LocalOffsetMinutes(now);
}

}  // namespace

void SetTiming(protocol::Event& event, Time finished, const capture::TurnSnapshot& turn) {
  // A start after the finish, as when the clock was set back, leaves both fields as they were and
  // so avoids a negative duration.
  if (!turn.started_at || *turn.started_at > finished) return;
  event.started_at = *turn.started_at;
  // The cast cuts towards zero: 59.9 seconds are reported as 59.
  event.duration_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(finished - *turn.started_at).count();
}

// A function supplied to the normaliser replaces the default folders altogether; the two lists are
// not merged.
std::vector<std::string> Normalizer::transcript_folders(std::string_view agent) const {
  return transcript_folders_ ? transcript_folders_(agent) : TranscriptFolders(agent);
}

bool Normalizer::ignored(const std::string& key) {
  std::lock_guard lock(ignored_mu_);
  return ignored_.contains(key);
}

void Normalizer::ignore(const std::string& key, bool on) {
  std::lock_guard lock(ignored_mu_);
  if (on) {
    ignored_.insert(key);
  } else {
    ignored_.erase(key);
  }
}

// asking_ shares ignored_mu_ with ignored_. The lock is not recursive and is taken inside these
// four small methods, so none of them may call another.
bool Normalizer::asking(const std::string& key) {
  std::lock_guard lock(ignored_mu_);
  return asking_.contains(key);
}

void Normalizer::ask(const std::string& key, bool on) {
  std::lock_guard lock(ignored_mu_);
  if (on) {
    // Sessions that vanish without another hook leave theirs behind; keep the set bounded.
    if (asking_.size() >= kMaxTurns) asking_.clear();
    asking_.insert(key);
  } else {
    asking_.erase(key);
  }
}

// An error means that the payload could not be used; an empty optional means that it was
// understood and there is nothing to send. hook_name may be null.
Result<std::optional<protocol::Event>> Normalizer::Normalize(std::string_view agent,
                                                             std::string_view payload, Time now,
                                                             bool include_content,
                                                             std::string* hook_name,
                                                             std::string_view hook_id) {
  // Checked before decoding, so an oversized payload is never parsed.
  if (payload.size() > protocol::kMaxPayload) return Fail("hook payload exceeds 256 KB");
  const AgentTraits* traits = TraitsOf(agent);
  if (traits == nullptr) return Fail("unsupported agent");
  auto decoded = DecodeHook(agent, payload);
  if (!decoded) return std::unexpected(decoded.error());
  Hook h = std::move(decoded->hook);
  // Filled in before the session check, so the caller learns the name even if that check fails.
  if (hook_name != nullptr) *hook_name = protocol::Clean(h.name, kIdLimit);
  // An overlong session id is refused and not cut, since two ids with the same first 128 bytes
  // would become one session.
  if (h.session_id.empty() || h.session_id.size() > kIdLimit) return Fail("invalid session id");
  h.session_id = protocol::Clean(h.session_id, kIdLimit);
  h.turn_id = protocol::Clean(h.turn_id, kIdLimit);
  h.request_id = protocol::Clean(h.request_id, kIdLimit);
  h.tool_name = protocol::Clean(h.tool_name, kToolLimit);
  h.transcript_path = std::string(TrimSpace(h.transcript_path));
  // Dropped and not shortened: a cut path would name a different file.
  if (h.transcript_path.size() > kTranscriptPathLimit) h.transcript_path.clear();
  // Only these two are moved out; origin_edition and question are still read from decoded further
  // down.
  std::string prompt = std::move(decoded->prompt);
  std::string message = std::move(decoded->message);

  std::string session_key(agent);
  // The zero byte keeps the parts apart: without it "ab" with "c" and "a" with "bc" would give the
  // same key.
  session_key += '\0';
  session_key += h.session_id;
  const std::string agent_id(agent);

  if (h.name == "SessionStart") ignore(session_key, false);
  // One such prompt marks the whole session. Its later hooks are dropped until a SessionStart or
  // SessionEnd lifts the mark.
  if (traits->own_suggestion_sessions && IsCodexInternalSuggestionPrompt(prompt)) {
    ignore(session_key, true);
    turns_.CloseSession(agent, h.session_id);
    attention_.CloseSession(agent, h.session_id);
    return std::nullopt;
  }
  if (ignored(session_key)) {
    // The closing hook lifts the mark but is itself dropped, so ended sessions do not pile up in
    // the set.
    if (h.name == "SessionEnd") ignore(session_key, false);
    return std::nullopt;
  }
  // Comes before the trackers are fed, so a subagent's Stop cannot end the main turn.
  if (!h.subagent_type.empty()) return std::nullopt;

  CanonicalEvent base;
  base.agent = agent_id;
  base.origin = protocol::Clean(decoded->origin_edition, kEditionLimit);
  base.session_id = h.session_id;
  base.turn_id = h.turn_id;
  base.hook_id = std::string(hook_id);
  base.request_id = h.request_id;
  base.project = protocol::Clean(ProjectName(h.cwd), kProjectLimit);
  base.timestamp = now;
  base.tool = h.tool_name;
  // Both settings are read once, so a change made meanwhile cannot treat the prompt and the reply
  // of one hook differently.
  const bool hide = hide_secrets_.load();
  const MarkerLanguage language = marker_language_.load();
  // A prompt or a reply as it is kept: secrets hidden, then cleaned and cut.
  auto captured = [&](std::string_view text) {
    if (!hide) return protocol::CleanContent(text, kContentLimit);
    std::string scanned(text.substr(0, kSecretScanBytes));
    (void)HideSecrets(scanned, language);
    return protocol::CleanContent(scanned, kContentLimit);
  };
  // Copies base at the moment of the call. The SessionEnd branch relies on this: it changes
  // base.turn_id before complete builds its events.
  auto with = [&](EventKind kind, std::string text = {}) {
    CanonicalEvent e = base;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  };

  // Every hook but a notification moves the session past a question it asked.
  const bool questions = !traits->question_tools.front().empty();
  const bool question = h.name == "PermissionRequest" && AsksQuestion(*traits, h.tool_name);
  // The mark lets a permission notification that follows be recognised as belonging to the
  // question. Notifications leave it alone, or that very notice would clear it.
  if (question) {
    ask(session_key, true);
  } else if (questions && h.name != "Notification") {
    ask(session_key, false);
  }

  // A completion: the transcript fills in what the hook lacks and, where it records
  // them, how the turn ended.
  auto complete = [&](std::string_view type) -> std::optional<protocol::Event> {
    // The file is opened only if it can add something: a missing prompt, a missing reply, or an
    // outcome that the agent records there.
    const bool read = (prompt.empty() || message.empty() || traits->transcript_outcome) &&
                      !h.transcript_path.empty() && traits->capabilities.transcript_fallback;
    if (read) {
      if (auto visible = RecoverVisibleTurn(agent, h.transcript_path, h.session_id,
                                            transcript_folders(agent))) {
        if (prompt.empty()) prompt = visible->user_text;
        if (message.empty()) message = visible->final_text;
        if (traits->transcript_outcome && !visible->failure.empty()) {
          // A Stop can turn into a failure here, which is why failed is worked out further down
          // and not from the type passed in.
          type = protocol::kFailed;
          if (message.empty()) message = visible->failure;
        }
      }
    }
    if (!prompt.empty()) {
      // With content off the event still goes in, without its text; content_complete then rests on
      // the tracker's flags.
      turns_.Apply(with(EventKind::kUserInput, include_content ? captured(prompt) : ""));
    }
    if (!message.empty()) {
      turns_.Apply(with(EventKind::kAssistantFinal, include_content ? captured(message) : ""));
    }
    const bool failed = type == protocol::kFailed;
    auto end = with(failed ? EventKind::kTurnFailed : EventKind::kTurnCompleted);
    end.reuse_finished = traits->finished_turn_reused;
    auto finished = turns_.Apply(end);
    // If the tracker does not accept the end there is nothing to report, and the open waits are
    // left as they are.
    if (!finished.applied) return std::nullopt;
    const auto& turn = finished.turn;
    // From here on the turn id is the tracker's, since the hook may have come without one.
    attention_.CloseTurn(agent, h.session_id, turn.turn_id);

    protocol::Event ev;
    ev.type = std::string(type);
    ev.agent = agent_id;
    ev.project = ProjectOr(turn.project, base.project);
    Locate(ev, h.cwd, now);
    ev.session_id = h.session_id;
    ev.task_id = turn.turn_id;
    ev.finished_at = now;
    if (include_content) {
      ev.input = turn.user_text;
      ev.output = turn.final_assistant_text;
      // A failed turn may have no final reply, so the progress seen so far stands in. The branch
      // without content counts progress by the same rule.
      if (failed && ev.output.empty()) ev.output = turn.assistant_progress;
      ev.content_complete = !ev.output.empty() && !ev.input.empty();
    } else {
      const bool saw_output = turn.has_final_output || (failed && turn.has_progress);
      ev.content_complete = saw_output && turn.has_user_input;
    }
    SetTiming(ev, now, turn);
    // Made from the turn and the type without the time, so a second report of the same outcome
    // carries the same id.
    ev.event_id = StableEventID(agent, h.session_id, turn.turn_id, ev.type);
    return ev;
  };

  if (h.name == "SessionStart" || h.name == "SessionEnd") {
    std::optional<protocol::Event> failed;
    if (h.name == "SessionEnd" && traits->session_end_fails_turn) {
      // No Stop came for the turn that is still running: it failed, unless the
      // transcript shows it ended well (its Stop is still on the way).
      auto active = turns_.ResolveActive(agent, h.session_id, h.turn_id, now);
      if (active.found) {
        // The hook may lack a turn id; the events that complete builds from base then still name
        // the running turn.
        base.turn_id = active.turn.turn_id;
        VisibleTurn seen;
        if (!h.transcript_path.empty()) {
          if (auto v = RecoverVisibleTurn(agent, h.transcript_path, h.session_id,
                                          transcript_folders(agent))) {
            seen = *v;
          }
        }
        // Reported if the transcript shows no end, or an end with a failure. If it ended well,
        // nothing is sent from here.
        if (!seen.ended || !seen.failure.empty()) {
          if (prompt.empty()) prompt = seen.user_text;
          if (message.empty()) message = seen.failure;
          h.transcript_path.clear();  // read already
          failed = complete(protocol::kFailed);
        }
      }
    }
    // Has to follow complete, which still works on the session's active turn. A SessionStart comes
    // through here too, so nothing left under the same id carries over.
    turns_.CloseSession(agent, h.session_id);
    attention_.CloseSession(agent, h.session_id);
    return failed;
  }
  if (h.name == "UserPromptSubmit") {
    auto e = with(EventKind::kUserInput, include_content ? captured(prompt) : "");
    // Set only for a submitted prompt. The inputs applied for completions and waits leave it
    // unset, because they add text to a turn already under way.
    e.starts_turn = true;
    turns_.Apply(e);
    return std::nullopt;
  }
  if (h.name == "AssistantProgress") {
    turns_.Apply(with(EventKind::kAssistantProgress, include_content ? captured(message) : ""));
    return std::nullopt;
  }
  if (h.name == "StopCancelled") {
    auto r = turns_.Apply(with(EventKind::kTurnInterrupted));
    attention_.CloseTurn(agent, h.session_id, r.turn.turn_id);
    return std::nullopt;
  }
  // PostToolUseFailure has done its work by now: for agents with question tools it cleared the
  // asking mark above.
  if (h.stop_hook_active || h.name == "PostToolUseFailure") return std::nullopt;
  // A request alone sends nothing, and the answer to the offer is not used. It is recorded as
  // unconfirmed; the confirmed wait comes from the permission notification below.
  if (h.name == "PermissionRequest" && !question) {
    auto wait = with(EventKind::kPermissionWait);
    wait.confidence = Confidence::kMedium;
    wait.confirmed = false;
    auto active = turns_.ResolveActive(agent, h.session_id, h.turn_id, now);
    attention_.Offer(wait, active.turn);
    return std::nullopt;
  }

  // A question needs no look at the agent's notification settings; the request itself is proof
  // that the user has to answer.
  auto type = question ? std::optional(protocol::kNeedsInput) : EventType(*traits, h);
  if (!type) return std::nullopt;
  // While a question is open, the agent's permission notice is about that question, so it is
  // reported as a need for input.
  if (*type == protocol::kPermissionRequired && questions && asking(session_key))
    type = protocol::kNeedsInput;
  // A question's text stands in for the reply the turn has not given yet.
  if (message.empty()) message = decoded->question;

  if (protocol::IsWait(*type)) {
    if (include_content && !prompt.empty()) {
      turns_.Apply(with(EventKind::kUserInput, captured(prompt)));
    }
    if (include_content && !message.empty()) {
      // Stored as progress and not as a final reply, since the turn goes on after the wait. It
      // must precede ResolveActive, so that the snapshot taken for the event already holds the
      // question.
      turns_.Apply(with(EventKind::kAssistantProgress, captured(message)));
    }
    auto wait = with(*type == protocol::kPermissionRequired ? EventKind::kPermissionWait
                                                            : EventKind::kInputWait);
    wait.confidence = Confidence::kHigh;
    wait.confirmed = true;
    auto active = turns_.ResolveActive(agent, h.session_id, h.turn_id, now);
    // A wait for a turn that is not running is stale, where the agent's turn ids say so.
    // Claude's prompt id stays on its idle notice after the turn, which still counts.
    if (!h.turn_id.empty() && !active.found && traits->capabilities.stable_turn_id) {
      return std::nullopt;
    }
    auto offer = attention_.Offer(wait, active.turn);
    if (!offer.notify) return std::nullopt;

    protocol::Event ev;
    // Waits use the id of their attention group and not StableEventID, so repeated notices within
    // one group share an id.
    ev.event_id = offer.snapshot.attention_group_id;
    ev.type = std::string(*type);
    ev.agent = agent_id;
    ev.project = ProjectOr(active.turn.project, base.project);
    Locate(ev, h.cwd, now);
    ev.session_id = h.session_id;
    ev.task_id = offer.snapshot.turn_id;
    ev.finished_at = now;
    if (*type == protocol::kPermissionRequired) {
      ev.summary = h.tool_name.empty() ? "Agent 正在等待权限授权" : "等待处理：" + h.tool_name;
    } else {
      ev.summary = "Agent 正在等待你的回答";
    }
    if (offer.snapshot.assistant_progress.empty()) ev.summary += "；本轮尚未产生可读取的可见回复";
    if (include_content) {
      ev.input = offer.snapshot.user_text;
      ev.output = offer.snapshot.assistant_progress;
    }
    // finished_at is the moment of asking here, so the duration covers the turn up to the wait and
    // not its end.
    SetTiming(ev, now, active.turn);
    return ev;
  }

  // What is left is a completed or failed turn.
  return complete(*type);
}

}  // namespace quillmark::capture
