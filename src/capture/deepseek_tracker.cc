/*
 * Turns the messages of the Harness plugin into hook payloads like those of the other agents.
 * Handle validates a message and returns the payloads that are due at once, while a wait for the
 * user is parked with a timer and handed to emit only if it is not resolved within the delay. The
 * end of a turn is held as its session's candidate until the agent reports that it is idle. This
 * state lives in a Core behind one mutex, and timers hold it weakly so that they cannot outlive
 * the tracker's data. Emit runs outside the mutex, and the destructor waits for running calls.
 */
#include "capture/deepseek_tracker.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/json_decode.h"
#include "base/json_encode.h"
#include "base/utf8.h"
#include "protocol/event.h"

namespace quillmark::capture {

namespace {

// These limits count code points after trimming, not bytes.
constexpr size_t kMaxIDRunes = 128;
constexpr size_t kMaxProjectRunes = 100;
constexpr size_t kMaxContentRunes = protocol::kMaxTextRunes;

// One "quillmark-dsh-v1" message; every member is text.
struct Message {
  std::string protocol;
  std::string type;
  std::string session_id;
  std::string request_id;
  std::string kind;
  std::string turn_id;
  std::string project;
  std::string reason_kind;
  std::string prompt;
  std::string output;
};

Result<Message> DecodeMessage(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return Fail("invalid Harness message: not JSON");
  Message m;
  if (doc->is_null()) return m;  // decodes to nothing, like an empty object
  if (!doc->is_object()) return Fail("invalid Harness message: not an object");
  // The first member that cannot be read ends the decoding with its own error, so no partly filled
  // message reaches Handle.
  for (auto [key, out] : {std::pair{"protocol", &m.protocol},
                          {"type", &m.type},
                          {"session_id", &m.session_id},
                          {"request_id", &m.request_id},
                          {"kind", &m.kind},
                          {"turn_id", &m.turn_id},
                          {"project", &m.project},
                          {"reason_kind", &m.reason_kind},
                          {"prompt", &m.prompt},
                          {"output", &m.output}}) {
    if (auto s = ReadString(*doc, key, *out); !s) return std::unexpected(s.error());
  }
  return m;
}

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Identifiers and names: one non-empty line of at most limit code points.
std::optional<std::string> Clean(std::string_view text, size_t limit) {
  std::string_view t = TrimSpace(text);
  if (t.empty() || CountRunes(t) > limit) return std::nullopt;
  // The length of 3 puts the NUL into the search set; without it the view would end before the NUL
  // and identifiers containing one would pass.
  if (t.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(t);
}

// Prompts and replies: CRLF read as LF, and no control character but LF and tab. Too long
// is invalid rather than cut, so the plugin cannot have a reply mailed half.
std::optional<std::string> CleanContent(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped, so "a\r\nb" becomes "a\nb". A lone CR, as in
    // "a\rb", is kept here and makes the text invalid in the loop below.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unified += text[i];
  }
  std::string_view t = TrimSpace(unified);
  size_t runes = 0;
  for (size_t i = 0; i < t.size();) {
    auto d = DecodeRune(t, i);
    if (IsControl(d.rune) && d.rune != '\n' && d.rune != '\t') return std::nullopt;
    if (++runes > kMaxContentRunes) return std::nullopt;
    i += d.size;
  }
  // Empty text is valid, unlike in Clean: a turn may have no prompt or reply, and HookPayload then
  // omits the member.
  return std::string(t);
}

bool IsAttentionKind(std::string_view kind) { return kind == "approval" || kind == "question"; }

bool IsReportedEnd(std::string_view reason) {
  return reason == "completed" || reason == "error" || reason == "blocked" ||
         reason == "max-tokens";
}

// What a synthetic payload carries from its message.
struct Fields {
  // These are views into a message, a candidate or local strings, so the payload has to be built
  // while their owner is alive and unchanged.
  std::string_view session_id;
  std::string_view project;
  std::string_view request_id;
  std::string_view prompt;
  std::string_view output;
};

Fields FieldsOf(const Message& m) {
  return {m.session_id, m.project, m.request_id, m.prompt, m.output};
}

void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  // A size above 1 means that something follows the opening brace, so a comma is due.
  if (out.size() > 1) out += ',';
  AppendJSONString(out, key);
  out += ':';
  AppendJSONString(out, value);
}

// A hook payload like the other agents send: compact, keys in ascending order.
std::string HookPayload(std::string_view event, const Fields& f, std::string_view turn,
                        std::string_view reason) {
  // The ascending order comes from the order of these calls, so a new member has to be added at
  // its alphabetical place. Directory, event, session and turn are written even when empty; the
  // others are left out.
  std::string out = "{";
  AppendMember(out, "cwd", f.project);
  AppendMember(out, "hook_event_name", event);
  if (!f.output.empty()) AppendMember(out, "last_assistant_message", f.output);
  // For a notification the reason argument is the kind of the request: "approval" becomes
  // "permission_prompt" and "question" becomes "elicitation_dialog". The kind itself is also
  // written as reason.
  if (event == "Notification") {
    AppendMember(out, "notification_type",
                 reason == "approval" ? "permission_prompt" : "elicitation_dialog");
  }
  if (!f.prompt.empty()) AppendMember(out, "prompt", f.prompt);
  if (!reason.empty()) AppendMember(out, "reason", reason);
  if (!f.request_id.empty()) AppendMember(out, "request_id", f.request_id);
  AppendMember(out, "session_id", f.session_id);
  AppendMember(out, "turn_id", turn);
  out += '}';
  return out;
}

// Owns its strings, because the message that brought them is gone by the time the agent goes idle.
struct Candidate {
  std::string turn_id;
  std::string project;
  std::string reason;
  std::string prompt;
  std::string output;
};

// The parts are kept apart rather than joined with ":" so that identifiers containing
// ":" can neither collide nor be cleared with another session.
struct RequestKey {
  // The session has to stay the first member: the comparison follows declaration order, and
  // TakeSession relies on a session's requests being neighbours in the map.
  std::string session_id;
  std::string kind;
  std::string request_id;
  auto operator<=>(const RequestKey&) const = default;
};

struct PendingRequest {
  Message message;
  uint64_t id = 0;  // tells this request from a later one under the same key
  std::unique_ptr<Timer> timer;
};

// The core whose emit is running on this thread. The destructor uses it to recognise that it was
// called from inside that emit.
thread_local const HarnessTracker::Core* emitting_for = nullptr;

}  // namespace

struct HarnessTracker::Core {
  std::chrono::nanoseconds delay;
  HarnessEmitFunc emit;

  std::mutex mu;
  std::condition_variable emitted;
  bool closed = false;
  int emitting = 0;  // payloads being handed to emit
  uint64_t next_id = 0;
  std::map<RequestKey, PendingRequest> pending;
  std::unordered_map<std::string, Candidate> candidates;

  // Takes the session's pending requests out of the map; the caller drops them (and so
  // stops their timers).
  std::vector<PendingRequest> TakeSession(const std::string& session) {
    std::vector<PendingRequest> taken;
    // Empty kind and request id sort before all others, so this finds the session's first request.
    auto it = pending.lower_bound(RequestKey{session, "", ""});
    while (it != pending.end() && it->first.session_id == session) {
      taken.push_back(std::move(it->second));
      it = pending.erase(it);
    }
    return taken;
  }
};

namespace {

void Fire(const std::weak_ptr<HarnessTracker::Core>& weak, const RequestKey& key, uint64_t id) {
  // Holding the strong reference until the end keeps the core alive through emit, even if the
  // tracker is destroyed meanwhile.
  auto core = weak.lock();
  if (!core) return;
  std::string payload;
  {
    std::lock_guard lock(core->mu);
    if (core->closed || !core->emit) return;
    auto it = core->pending.find(key);
    // A timer may already be running when its request is resolved and raised again under the same
    // key; the id stops it from announcing the newer request early. The entry stays in the map
    // after the notice, so repeats remain silent until it is resolved or dropped.
    if (it == core->pending.end() || it->second.id != id) return;
    const Message& m = it->second.message;
    payload = HookPayload("Notification", FieldsOf(m), m.turn_id, m.kind);
    // Counted before the mutex is released, so a destructor that gets the lock next sees this call
    // and waits for it.
    ++core->emitting;
  }
  // emit runs the whole intake, which may take other locks and call the tracker again.
  emitting_for = core.get();
  core->emit(std::move(payload));
  emitting_for = nullptr;
  std::lock_guard lock(core->mu);
  if (--core->emitting == 0) core->emitted.notify_all();
}

}  // namespace

HarnessTracker::HarnessTracker(std::chrono::nanoseconds delay, HarnessEmitFunc emit,
                               std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      core_(std::make_shared<Core>()) {
  core_->delay = delay;
  core_->emit = std::move(emit);
}

HarnessTracker::~HarnessTracker() {
  // Closing first keeps further timers from starting an emit, so the count waited for below can
  // only fall.
  Close();
  // A tracker destroyed from inside its own emit cannot wait for that call.
  const int own = emitting_for == core_.get() ? 1 : 0;
  std::unique_lock lock(core_->mu);
  core_->emitted.wait(lock, [&] { return core_->emitting <= own; });
}

// Drops all waits and held turn ends but leaves the tracker usable, unlike Close. An emit already
// running is not waited for.
void HarnessTracker::Reset() {
  std::map<RequestKey, PendingRequest> dropped;  // timers stop as these go
  std::lock_guard lock(core_->mu);
  if (core_->closed) return;
  dropped.swap(core_->pending);
  core_->candidates.clear();
}

void HarnessTracker::Close() {
  // Declared before the lock so that it is destroyed after the unlock, and the timers stop outside
  // the mutex.
  std::map<RequestKey, PendingRequest> dropped;
  std::lock_guard lock(core_->mu);
  core_->closed = true;
  dropped.swap(core_->pending);
  core_->candidates.clear();
}

Result<std::vector<std::string>> HarnessTracker::Handle(std::string_view message) {
  auto decoded = DecodeMessage(message);
  if (!decoded) return std::unexpected(decoded.error());
  Message& m = *decoded;
  if (m.protocol != kHarnessProtocol) return Fail("invalid DeepSeek Harness protocol");
  // A greeting belongs to no session, so it is accepted before the session id is checked.
  if (m.type == "plugin_hello") return std::vector<std::string>{};
  auto session = Clean(m.session_id, kMaxIDRunes);
  if (!session) return Fail("invalid Harness session id");
  m.session_id = std::move(*session);
  if (!m.project.empty()) {
    auto project = Clean(m.project, kMaxProjectRunes);
    if (!project) return Fail("invalid Harness project");
    m.project = std::move(*project);
  }

  std::vector<PendingRequest> dropped;  // declared before the lock: timers stop after unlock
  std::vector<std::string> out;
  Core& c = *core_;
  std::lock_guard lock(c.mu);
  if (c.closed) return out;

  if (m.type == "turn_started") {
    auto turn = Clean(m.turn_id, kMaxIDRunes);
    if (!turn) return Fail("invalid Harness turn id");
    // A new turn supersedes an end still held for the session; a later idle must not report the
    // old one.
    c.candidates.erase(m.session_id);
    out.push_back(HookPayload("UserPromptSubmit", FieldsOf(m), *turn, ""));
  } else if (m.type == "turn_content") {
    auto turn = Clean(m.turn_id, kMaxIDRunes);
    if (!turn) return Fail("invalid Harness turn id");
    auto prompt = CleanContent(m.prompt);
    if (!prompt) return Fail("invalid Harness prompt");
    Fields f = FieldsOf(m);
    f.prompt = *prompt;
    f.output = {};
    out.push_back(HookPayload("UserPromptSubmit", f, *turn, ""));
  } else if (m.type == "turn_ended") {
    auto turn = Clean(m.turn_id, kMaxIDRunes);
    if (!turn) return Fail("invalid Harness turn id");
    // Any other reason is not reported. The held end goes as well, so the next idle finds nothing
    // to send.
    if (!IsReportedEnd(m.reason_kind)) {
      c.candidates.erase(m.session_id);
      return out;
    }
    auto prompt = CleanContent(m.prompt);
    if (!prompt) return Fail("invalid Harness prompt");
    auto output = CleanContent(m.output);
    if (!output) return Fail("invalid Harness output");
    // One end is held per session and the latest wins. The texts were checked first, so a rejected
    // message leaves the previous candidate untouched.
    c.candidates[m.session_id] = Candidate{std::move(*turn), m.project, m.reason_kind,
                                           std::move(*prompt), std::move(*output)};
  } else if (m.type == "agent_idle") {
    auto it = c.candidates.find(m.session_id);
    // Taking the candidate out makes a repeated idle silent.
    if (it == c.candidates.end()) return out;
    Candidate cand = std::move(it->second);
    c.candidates.erase(it);
    Fields f{m.session_id, cand.project, m.request_id, cand.prompt, cand.output};
    // A turn ended with "error" thus becomes a StopFailure with reason "error" once the agent is
    // idle; only "completed" gives a Stop.
    out.push_back(HookPayload(cand.reason == "completed" ? "Stop" : "StopFailure", f, cand.turn_id,
                              cand.reason));
  } else if (m.type == "attention_requested") {
    auto request = Clean(m.request_id, kMaxIDRunes);
    if (!request || !IsAttentionKind(m.kind)) return Fail("invalid Harness attention request");
    m.request_id = std::move(*request);
    RequestKey key{m.session_id, m.kind, m.request_id};
    // A repeat of a pending request neither restarts its timer nor notifies again.
    if (c.pending.contains(key)) return out;
    // Checked after the repeat test, so a known request is still accepted when the map is full.
    if (c.pending.size() >= kHarnessMaxPending) return Fail("too many pending Harness requests");
    const uint64_t id = ++c.next_id;
    auto& p = c.pending[key];
    p.message = std::move(m);
    p.id = id;
    // The callback gets copies of the key and id and a weak reference. A strong one would form a
    // cycle, since the core owns the map that owns the timer.
    p.timer = clock_->AfterFunc(
        c.delay, [weak = std::weak_ptr<Core>(core_), key, id] { Fire(weak, key, id); });
  } else if (m.type == "attention_resolved") {
    auto request = Clean(m.request_id, kMaxIDRunes);
    if (!request || !IsAttentionKind(m.kind)) {
      return Fail("invalid Harness attention resolution");
    }
    auto it = c.pending.find(RequestKey{m.session_id, m.kind, *request});
    // Resolving an unknown request is no error and changes nothing.
    if (it != c.pending.end()) {
      dropped.push_back(std::move(it->second));
      c.pending.erase(it);
    }
  } else if (m.type == "plugin_bye" || m.type == "session_disposed") {
    // The session is over, so an end still waiting for idle is discarded without a payload.
    c.candidates.erase(m.session_id);
    dropped = c.TakeSession(m.session_id);
  } else {
    return Fail("unknown Harness event");
  }
  return out;
}

}  // namespace quillmark::capture
