// Held-back stop hooks: wait, with growing pauses, until the transcript shows the
// reply, then hand the hook back to the intake with its transcript path filled in.
#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <map>

#include "app/hook_trace.h"
#include "app/intake.h"
#include "base/json_decode.h"
#include "base/json_encode.h"
#include "base/ordered_json.h"
#include "base/thread_edge.h"
#include "base/utf8.h"
#include "capture/agent_traits.h"
#include "capture/transcript.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace quillmark::app {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pauses before each of the eight attempts: 19.5 s in all.
constexpr std::array<std::chrono::milliseconds, 8> kPauses = {0ms,    200ms,  500ms,  1000ms,
                                                              1800ms, 3000ms, 5000ms, 8000ms};
constexpr size_t kMaxRolloutsPerRoot = 5000;

// Folds ASCII letters alone, whatever the locale; the bytes of other UTF-8 characters pass through
// unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The leading candidate, carried through the recursion and from root to root. exact means the name
// without its extension ends with the session id instead of merely containing it.
struct Best {
  std::string path;
  fs::file_time_type mtime;
  bool exact = false;
};

// Walks one root's sessions folder in lexical order; false once the file limit is passed.
bool Walk(const fs::path& dir, const std::string& session, size_t& count, Best& best) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // Directory order is unspecified; sorting makes it repeatable which files fall within the limit.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    // Linked folders are not entered, so a link to a parent cannot cause endless recursion.
    if (e.is_directory(ec) && !e.is_symlink(ec)) {
      if (!Walk(e.path(), session, count, best)) return false;
      continue;
    }
    const std::string lower = Lower(name);
    if (!lower.ends_with(".jsonl")) continue;
    // Counts .jsonl files whether or not they match. The 5001st ends the walk of this root through
    // all levels of recursion, and best keeps what was found before.
    if (++count > kMaxRolloutsPerRoot) return false;
    if (lower.find(session) == std::string::npos || !e.is_regular_file(ec)) continue;
    // Six is the length of ".jsonl": for session "abc", "run-ABC.jsonl" becomes "run-abc", which
    // is exact, while "abc-2.jsonl" is not.
    const bool exact = lower.substr(0, lower.size() - 6).ends_with(session);
    const auto mtime = e.last_write_time(ec);
    if (ec) continue;
    if (best.path.empty() || mtime > best.mtime || (exact && !best.exact)) {
      best = {e.path().string(), mtime, exact};
    }
  }
  return true;
}

}  // namespace

// Looks under the configured homes, then CODEX_HOME or, without it, ~/.codex, then the folder
// under LOCALAPPDATA. Returns an empty string when nothing matches.
std::string NewestSessionRollout(const std::vector<std::string>& codex_homes,
                                 std::string_view session) {
  // An empty id is contained in every file name and would match any session.
  if (session.empty()) return {};
  std::vector<std::string> roots = codex_homes;
  if (auto codex_home = platform::Getenv("CODEX_HOME")) {
    roots.push_back(*codex_home);
  } else if (auto home = platform::HomeDir()) {
    roots.push_back(platform::JoinPath(*home, ".codex"));
  }
  if (auto local = platform::Getenv("LOCALAPPDATA")) {
    roots.push_back(platform::JoinPath(*local, "OpenAI/Codex"));
  }
  const std::string wanted = Lower(session);
  Best best;
  for (const auto& root : roots) {
    if (root.empty()) continue;
    const fs::path sessions = fs::path(root).lexically_normal() / "sessions";
    std::error_code ec;
    if (!fs::is_directory(sessions, ec)) continue;
    // The limit starts anew for each root, while best carries over, so candidates compete across
    // roots.
    size_t count = 0;
    Walk(sessions, wanted, count, best);
  }
  return best.path;
}

// Rebuilds the object with sorted keys: {"b":1,"a":2} and the path /t give
// {"a":2,"b":1,"transcript_path":"/t"}. Values are carried as raw JSON text and not decoded.
Result<std::string> WithTranscriptPath(std::string_view payload, const std::string& path) {
  auto object = DecodeOrderedObject(payload);
  if (!object) return std::unexpected(object.error());
  std::map<std::string, std::string> members;  // sorted; of duplicate keys the last wins
  for (auto& m : object->members()) members[m.key] = std::move(m.raw);
  std::string quoted;
  // The map holds raw JSON, so the path has to be quoted and escaped first.
  AppendJSONString(quoted, path);
  members["transcript_path"] = quoted;
  std::string out = "{";
  for (const auto& [key, raw] : members) {
    if (out.size() > 1) out += ',';
    AppendJSONString(out, key);
    out += ':';
    out += raw.empty() ? "null" : CompactJSON(raw);
  }
  out += '}';
  return out;
}

struct Intake::Capture {
  std::string agent, payload, key, session, original_path, path;
  std::vector<std::string> codex_homes;
  std::string best_user, best_final;
  size_t attempt = 0;
  std::unique_ptr<Timer> timer;
};

Status Intake::HoldBack(const std::string& agent, const std::string& payload,
                        const std::string& hook_id) {
  static std::atomic<uint64_t> counter{0};
  outbox::Held held{.key = hook_id, .agent = agent, .payload = payload, .at = clock_.Now()};
  // Without the relay's identity, one of our own: a restart still knows the hook.
  if (held.key.empty()) {
    held.key = "held-" + std::to_string(held.at.time_since_epoch().count()) + "-" +
               std::to_string(counter++);
  }
  if (auto s = parts_.queue->Hold(held); !s) return s;
  Watch(held);
  return Ok();
}

void Intake::TakeHeld() {
  for (const auto& held : parts_.queue->HeldHooks()) Watch(held);
}

void Intake::Watch(const outbox::Held& held) {
  auto c = std::make_shared<Capture>();
  c->agent = held.agent;
  c->payload = held.payload;
  c->key = held.key;
  auto doc = ParseJSON(held.payload);
  std::string name, session, path, last;
  if (!doc || !doc->is_object() || !ReadString(*doc, "hook_event_name", name) ||
      !ReadString(*doc, "session_id", session) || !ReadString(*doc, "transcript_path", path) ||
      !ReadString(*doc, "last_assistant_message", last)) {
    // Not readable here: the intake decides what it is, at once.
    c->attempt = kPauses.size();  // no attempts
    return Schedule(c, 0s);
  }
  c->session = session;
  c->original_path = std::string(TrimSpace(path));
  c->path = c->original_path;
  c->codex_homes = parts_.settings->Read([](const settings::Config& s) { return s.codex_homes; });
  // Held through a stop for longer than all the pauses: the transcript has what it will
  // have, one last look takes it.
  std::chrono::nanoseconds waited = clock_.Now() - held.at;
  std::chrono::nanoseconds all{0};
  for (auto p : kPauses) all += p;
  if (waited >= all) {
    c->attempt = kPauses.size() - 1;
    return Schedule(c, 0s);
  }
  Schedule(c, kPauses[0]);
}

void Intake::HandOn(const std::shared_ptr<Capture>& c) {
  const Status s = Normalized(c->agent, c->payload, false, c->key, c->key);
  Failed(s);
  // Refused for now (a full disk), it stays held for the next start.
  if (s || !s.error().later()) Failed(parts_.queue->Release(c->key));
}

void Intake::Schedule(const std::shared_ptr<Capture>& c, std::chrono::nanoseconds after) {
  std::lock_guard lock(tasks_mu_);
  if (stopped_) return;
  std::weak_ptr<Capture> weak = c;
  c->timer = clock_.AfterFunc(after, [this, weak] {
    if (auto next = weak.lock()) Edge(next);
  });
  captures_.insert(c);
}

void Intake::Edge(const std::shared_ptr<Capture>& c) {
  auto attempted = CallCatching([&] { Attempt(c); });
  if (attempted) return;
  Failed(attempted);
  {
    // Unless the attempt got as far as handing the hook on, it goes on as it came.
    std::lock_guard lock(tasks_mu_);
    if (stopped_ || captures_.erase(c) == 0) return;
  }
  Failed(CallCatching([&] { HandOn(c); }));
}

void Intake::Attempt(const std::shared_ptr<Capture>& c) {
  bool done = c->attempt >= kPauses.size();
  if (!done) {
    const auto* traits = capture::TraitsOf(c->agent);
    if (c->path.empty() && traits && traits->transcript_by_session)
      c->path = NewestSessionRollout(c->codex_homes, c->session);
    if (!c->path.empty()) {
      auto visible = capture::RecoverVisibleTurn(
          c->agent, c->path, c->session, capture::TranscriptFolders(c->agent, c->codex_homes));
      DebugHookAttempt(c->agent, static_cast<int>(c->attempt), true,
                       visible ? visible->user_text : "", visible ? visible->final_text : "",
                       !visible);
      if (visible) {
        if (!visible->user_text.empty()) c->best_user = visible->user_text;
        if (!visible->final_text.empty()) c->best_final = visible->final_text;
      }
      // A transcript that records the turn's end has all it will ever have: a failed
      // turn's reply never comes.
      done = (!c->best_user.empty() && !c->best_final.empty()) || (visible && visible->ended);
    } else {
      DebugHookAttempt(c->agent, static_cast<int>(c->attempt), false, "", "", false);
    }
    ++c->attempt;
    if (!done && c->attempt < kPauses.size()) return Schedule(c, kPauses[c->attempt]);
    if (!c->path.empty() && c->path != c->original_path) {
      if (auto updated = WithTranscriptPath(c->payload, c->path)) c->payload = std::move(*updated);
    }
    DebugHookFinal(c->agent, c->path, c->best_user, c->best_final);
  }
  {
    std::lock_guard lock(tasks_mu_);
    if (stopped_) return;
    captures_.erase(c);
  }
  HandOn(c);
}

}  // namespace quillmark::app
