// The hook intake: from the endpoint to the outbox.
#include "app/app.h"
#include "app/hook_trace.h"
#include "base/json_decode.h"
#include "base/utf8.h"
#include "relay/spool.h"

namespace quillmark::app {

namespace {

bool Enabled(const settings::Config& c, const std::string& agent) {
  auto it = c.enabled.find(agent);
  return it != c.enabled.end() && it->second;
}

}  // namespace

bool ShouldDelayTranscriptFallback(std::string_view agent, std::string_view payload) {
  if (agent != "codex" && agent != "claude" && agent != "droid") return false;
  auto doc = ParseJSON(payload);
  if (!doc || !doc->is_object()) return false;
  std::string name, path, last;
  if (!ReadString(*doc, "hook_event_name", name) || !ReadString(*doc, "transcript_path", path) ||
      !ReadString(*doc, "last_assistant_message", last)) {
    return false;
  }
  if (name != "Stop" && name != "StopFailure") return false;
  if (!TrimSpace(last).empty()) return false;
  // Codex transcripts can be found by session even when the hook names none.
  return agent == "codex" || !TrimSpace(path).empty();
}

Status App::handleHook(const std::string& agent, const std::string& raw) {
  // Half an emoji cut by a JavaScript writer must not cost the whole turn.
  std::string repaired;
  if (raw.find("\\u") != std::string::npos) {
    repaired = raw;
    if (!RepairLoneSurrogates(repaired)) repaired.clear();
  }
  const std::string& payload = repaired.empty() ? raw : repaired;
  if (agent != "deepseek") return handleNormalizedHookDelayed(agent, payload, true);
  {
    std::lock_guard lock(mu_);
    if (!Enabled(config_, agent)) return Ok();
  }
  auto hooks = deepseek_->Handle(payload);
  if (!hooks) return std::unexpected(hooks.error());
  {
    std::lock_guard lock(mu_);
    last_hook_[agent].at = clock_->Now();
  }
  for (const auto& hook : *hooks) {
    if (auto s = handleNormalizedHookDelayed(agent, hook, true); !s) return s;
  }
  return Ok();
}

void App::takeSpool(const std::string& run_dir) {
  auto taken =
      localipc::TakeSpool(run_dir, [this](const std::string& agent, const std::string& payload) {
        // A payload the intake refuses now would be refused at every start: it goes.
        if (auto s = handleHook(agent, payload); !s) setError(&s.error());
      });
  if (!taken) setError(&taken.error());
}

Status App::handleNormalizedHookDelayed(const std::string& agent, const std::string& payload,
                                        bool allow_delay) {
  bool enabled, privacy;
  std::string owner;
  std::shared_ptr<delivery::Client> client;
  {
    std::lock_guard lock(mu_);
    enabled = Enabled(config_, agent);
    owner = config_.owner_id;
    client = client_;
    privacy = config_.preferences.privacy;
  }
  if (!enabled) return Ok();

  const bool delay = allow_delay && ShouldDelayTranscriptFallback(agent, payload);
  const bool include_content = !privacy;
  const bool traced = agent == "codex" || agent == "claude";
  if (traced) {
    hooktrace::DebugHookStage(
        agent, payload, "terminal-deliberate",
        {{"allow_delay", allow_delay}, {"include_content", include_content}, {"delay", delay}});
  }
  if (delay) {
    {
      std::lock_guard lock(mu_);
      last_hook_[agent] = {clock_->Now(), "Stop"};  // only stops are held back
    }
    delayedTerminalCapture(agent, payload);
    return Ok();
  }

  std::string hook_name;
  auto event = normalizer_.Normalize(agent, payload, clock_->Now(), include_content, &hook_name);
  if (!event) return std::unexpected(event.error());
  if (agent == "codex") recordCodexOrigin(payload);
  {
    std::lock_guard lock(mu_);
    last_hook_[agent] = {clock_->Now(), std::move(hook_name)};
  }
  if (!*event || !client || owner.empty() || !client->LoggedIn()) return Ok();
  if (auto s = queue_->Add(owner, **event); !s) {
    setError(&s.error());
    return s;
  }
  if (traced) {
    const protocol::Event& e = **event;
    hooktrace::EnqueuedEvent traced_event{e.type,  e.session_id, e.task_id,
                                          e.input, e.output,     e.summary};
    hooktrace::DebugEventEnqueue(agent, &traced_event);
  }
  return Ok();
}

}  // namespace quillmark::app
