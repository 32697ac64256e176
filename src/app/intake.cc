// The hook intake: from the endpoint to the outbox.
#include "app/intake.h"

#include "app/hook_trace.h"
#include "base/crypto.h"
#include "base/json_decode.h"
#include "base/thread_edge.h"
#include "base/utf8.h"
#include "capture/agent_traits.h"
#include "capture/transcript.h"
#include "protocol/agents.h"
#include "relay/spool.h"

namespace quillmark::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kSpoolRetry = 5s;

// An agent missing from the map counts as off. Both callers pass config_, so they hold mu_ around
// the call.
bool Enabled(const settings::Config& c, const std::string& agent) {
  auto it = c.enabled.find(agent);
  return it != c.enabled.end() && it->second;
}

// An agent without a row has no differences to make.
const capture::AgentTraits& Traits(std::string_view agent) {
  static constexpr capture::AgentTraits kNone{};
  const auto* t = capture::TraitsOf(agent);
  return t ? *t : kNone;
}

// The agent whose Harness messages the tracker turns into hooks.
std::string HarnessAgent() {
  for (std::string_view id : protocol::kAgentIDs) {
    if (Traits(id).harness_messages) return std::string(id);
  }
  return {};
}

// A running turn as kept in the outbox's notes, under "turn " + its key.
constexpr std::string_view kTurnNote = "turn ";

std::string TurnNoteKey(const capture::TurnSnapshot& t) {
  return std::string(kTurnNote) + t.agent + "/" + t.session_id + "/" + t.turn_id;
}

std::string EncodeTurn(const capture::TurnSnapshot& t) {
  nlohmann::json j = {{"agent", t.agent},         {"session", t.session_id}, {"turn", t.turn_id},
                      {"origin", t.origin},       {"project", t.project},    {"user", t.user_text},
                      {"input", t.has_user_input}};
  if (t.started_at) j["started_at"] = t.started_at->time_since_epoch().count();
  return j.dump();
}

std::optional<capture::TurnSnapshot> DecodeTurn(const std::string& text) {
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  capture::TurnSnapshot t;
  bool input = false;
  if (!ReadString(*j, "agent", t.agent) || !ReadString(*j, "session", t.session_id) ||
      !ReadString(*j, "turn", t.turn_id) || !ReadString(*j, "origin", t.origin) ||
      !ReadString(*j, "project", t.project) || !ReadString(*j, "user", t.user_text) ||
      !ReadBool(*j, "input", input)) {
    return std::nullopt;
  }
  int64_t started = 0;
  if (FindMember(*j, "started_at") != nullptr) {
    if (!ReadInt64(*j, "started_at", started)) return std::nullopt;
    t.started_at =
        Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(started)));
  }
  t.status = capture::TurnStatus::kRunning;
  t.has_user_input = input;
  t.input_complete = !t.user_text.empty();
  if (t.input_complete) t.content_source.user = std::string(capture::kSourceOfficialHook);
  t.revision = 1;
  return t;
}

}  // namespace

bool ShouldDelayTranscriptFallback(std::string_view agent, std::string_view payload) {
  const capture::AgentTraits& traits = Traits(agent);
  if (!traits.capabilities.transcript_fallback) return false;
  auto doc = ParseJSON(payload);
  if (!doc || !doc->is_object()) return false;
  std::string name, path, last;
  if (!ReadString(*doc, "hook_event_name", name) || !ReadString(*doc, "transcript_path", path) ||
      !ReadString(*doc, "last_assistant_message", last)) {
    return false;
  }
  if (name != "Stop" && name != "StopFailure") return false;
  if (!TrimSpace(last).empty()) return false;
  return traits.transcript_by_session || !TrimSpace(path).empty();
}

Intake::Intake(Parts parts) : parts_(std::move(parts)), clock_(*parts_.clock) {
  // Codex homes the instance knows of hold transcripts too.
  normalizer_.SetTranscriptFolders([this](std::string_view agent) {
    return capture::TranscriptFolders(
        agent, parts_.settings->Read([](const settings::Config& c) { return c.codex_homes; }));
  });
  // The running turns' prompts outlive a restart: kept in the outbox's notes, best
  // effort (a full disk costs a restarted turn its prompt, not the hook).
  for (const auto& [key, text] : parts_.queue->Notes()) {
    if (!key.starts_with(kTurnNote)) continue;
    if (auto turn = DecodeTurn(text)) normalizer_.turns().Restore(*turn);
  }
  normalizer_.turns().SetListener([queue = parts_.queue](const capture::TurnSnapshot& t) {
    if (t.status == capture::TurnStatus::kRunning) {
      (void)queue->KeepNote(TurnNoteKey(t), EncodeTurn(t));
    } else {
      (void)queue->DropNote(TurnNoteKey(t));
    }
  });
  deepseek_ = std::make_unique<capture::HarnessTracker>(
      capture::kHarnessAttentionDelay,
      [this, agent = HarnessAgent()](std::string payload) {
        Failed(Normalized(agent, payload, true, {}));
      },
      std::move(parts_.clock));
}

Intake::~Intake() { Close(); }

Status Intake::Handle(const std::string& agent, const std::string& raw,
                      const std::string& given_id) {
  // An identity that is not one of the relays' is as good as none.
  const std::string& hook_id = relay::ValidHookID(given_id) ? given_id : std::string();
  // A replay of a hook taken before: its relay missed the answer and kept it.
  if (!hook_id.empty() && parts_.queue->Taken(hook_id)) return Ok();
  // Half an emoji cut by a JavaScript writer must not cost the whole turn.
  std::string repaired;
  if (raw.find("\\u") != std::string::npos) {
    repaired = raw;
    if (!RepairLoneSurrogates(repaired)) repaired.clear();
  }
  const std::string& payload = repaired.empty() ? raw : repaired;
  if (!Traits(agent).harness_messages) return Normalized(agent, payload, true, hook_id);
  if (!parts_.settings->Read([&](const settings::Config& c) { return Enabled(c, agent); })) {
    return Ok();
  }
  auto hooks = deepseek_->Handle(payload);
  if (!hooks) return std::unexpected(hooks.error());
  {
    std::lock_guard lock(mu_);
    last_hook_[agent].at = clock_.Now();
  }
  for (const auto& hook : *hooks) {
    if (auto s = Normalized(agent, hook, true, {}); !s) return s;
  }
  return Ok();
}

void Intake::TakeSpool(const std::string& run_dir) {
  {
    std::lock_guard lock(tasks_mu_);
    run_dir_ = run_dir;
  }
  TakeSpoolNow();
  // Once more a little later, for relays that read the old runtime.json and kept their
  // hook after the first pass had looked.
  ArmSpool();
}

void Intake::TakeSpoolNow() {
  std::string run_dir;
  {
    std::lock_guard lock(tasks_mu_);
    run_dir = run_dir_;
  }
  if (run_dir.empty()) return;
  Failed(relay::TakeSpool(
      run_dir, relay::HookTaker([this](const std::string& agent, const std::string& payload,
                                       const std::string& hook_id) {
        // A payload the intake refuses now would be refused at every start: it goes, unless
        // it is refused only for now (Normalized then asks for another pass).
        Status s = Handle(agent, payload, hook_id);
        Failed(s);
        return s || !s.error().later();
      })));
}

void Intake::ArmSpool() {
  std::lock_guard lock(tasks_mu_);
  if (stopped_ || spool_armed_) return;
  spool_armed_ = true;
  spool_ = clock_.AfterFunc(kSpoolRetry, [this] {
    {
      std::lock_guard lock(tasks_mu_);
      spool_armed_ = false;
      spool_again_ = false;
    }
    Failed(CallCatching([this] { TakeSpoolNow(); }));
    bool again;
    {
      std::lock_guard lock(tasks_mu_);
      again = spool_again_;
    }
    if (again) ArmSpool();
  });
}

Status Intake::Normalized(const std::string& agent, const std::string& payload, bool allow_delay,
                          const std::string& hook_id, const std::string& release) {
  struct Wanted {
    bool enabled, privacy;
    std::string owner;
  };
  const Wanted now = parts_.settings->Read([&](const settings::Config& c) {
    return Wanted{Enabled(c, agent), c.preferences.privacy, c.owner_id};
  });
  if (!now.enabled) return Ok();
  std::shared_ptr<delivery::Client> client = parts_.client ? parts_.client() : nullptr;

  const capture::AgentTraits& traits = Traits(agent);
  const bool delay = allow_delay && ShouldDelayTranscriptFallback(agent, payload);
  const bool include_content = !now.privacy;
  if (traits.traced) {
    DebugHookStage(
        agent, payload, "terminal-deliberate",
        {{"allow_delay", allow_delay}, {"include_content", include_content}, {"delay", delay}});
  }
  if (delay) {
    Seen(agent, "Stop");  // only stops are held back
    return HoldBack(agent, payload, hook_id);
  }

  // A hook whose event the outbox refused for now comes back from its relay's spool: the
  // normaliser took it once already and would not make the same event again.
  std::string key;
  std::optional<protocol::Event> event = TakeRefused(agent, payload, key);
  if (!event) {
    std::string hook_name;
    auto normalized =
        normalizer_.Normalize(agent, payload, clock_.Now(), include_content, &hook_name, hook_id);
    if (!normalized) return std::unexpected(normalized.error());
    if (traits.origin_stamped && parts_.origin) parts_.origin(payload);
    Seen(agent, std::move(hook_name));
    if (!*normalized) return Ok();
    event = std::move(**normalized);
  }
  if (!client || now.owner.empty() || !client->LoggedIn()) return Ok();
  const size_t dropped = parts_.queue->Dropped();
  if (auto s = parts_.queue->Add(now.owner, *event, hook_id, release); !s) {
    Failed(s);
    // Refused for now, the hook waits in the relays' spool: it is taken again shortly.
    if (s.error().later()) {
      KeepRefused(key.empty() ? RefusedKey(agent, payload) : key, *event);
      {
        std::lock_guard lock(mu_);
        refusal_ = s.error().message();
      }
      {
        std::lock_guard lock(tasks_mu_);
        spool_again_ = true;
      }
      ArmSpool();
    }
    return s;
  }
  std::string refusal;
  {
    std::lock_guard lock(mu_);
    refusal.swap(refusal_);
  }
  if (!refusal.empty() && parts_.recovered) parts_.recovered(refusal);
  if (const size_t after = parts_.queue->Dropped(); after != dropped) {
    Failed(Fail(outbox::DroppedNotice(after)));
  }
  if (traits.traced) {
    const protocol::Event& e = *event;
    app::EnqueuedEvent traced_event{e.type, e.session_id, e.task_id, e.input, e.output, e.summary};
    DebugEventEnqueue(agent, &traced_event);
  }
  return Ok();
}

std::string Intake::RefusedKey(const std::string& agent, const std::string& payload) {
  return agent + ":" + Sha256Hex(payload);
}

std::optional<protocol::Event> Intake::TakeRefused(const std::string& agent,
                                                   const std::string& payload, std::string& key) {
  {
    std::lock_guard lock(mu_);
    if (refused_.empty()) return std::nullopt;
  }
  key = RefusedKey(agent, payload);  // only while there are any: a digest costs
  std::lock_guard lock(mu_);
  auto it = refused_.find(key);
  if (it == refused_.end()) return std::nullopt;
  protocol::Event e = std::move(it->second);
  refused_.erase(it);
  std::erase(refused_order_, key);
  return e;
}

void Intake::KeepRefused(const std::string& key, const protocol::Event& event) {
  std::lock_guard lock(mu_);
  if (refused_.insert_or_assign(key, event).second) refused_order_.push_back(key);
  while (refused_order_.size() > relay::kMaxSpooled) {
    refused_.erase(refused_order_.front());
    refused_order_.pop_front();
  }
}

void Intake::Seen(const std::string& agent, std::string name) {
  std::lock_guard lock(mu_);
  last_hook_[agent] = {clock_.Now(), std::move(name)};
}

std::map<std::string, Intake::LastHook> Intake::LastHooks() {
  std::lock_guard lock(mu_);
  return last_hook_;
}

std::optional<Time> Intake::LastSeen(const std::string& agent) {
  std::lock_guard lock(mu_);
  auto it = last_hook_.find(agent);
  if (it == last_hook_.end()) return std::nullopt;
  return it->second.at;
}

void Intake::Forget(const std::string& agent) {
  if (Traits(agent).harness_messages && deepseek_) deepseek_->Reset();
  std::lock_guard lock(mu_);
  last_hook_.erase(agent);
}

void Intake::Stop() {
  {
    std::lock_guard lock(tasks_mu_);
    stopped_ = true;
    if (spool_) spool_->Stop();
    captures_.clear();
  }
  if (deepseek_) deepseek_->Close();
}

void Intake::Close() {
  Stop();
  {
    std::lock_guard lock(tasks_mu_);
    spool_.reset();
  }
  deepseek_.reset();
}

}  // namespace quillmark::app
