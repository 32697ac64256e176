/*
 * Builds JSON records about the steps of a hook and appends them to one trace file of bounded
 * size. The Debug functions each gather members into an object and pass it to WriteHookDebug,
 * which adds the time, encodes the object and does all the file work. The file is opened anew for
 * every record, so threads share no handle, only the mutex around the move. Each failure ends in a
 * plain return, so a caller cannot tell that a record was lost.
 */
#include "app/hook_trace.h"

#include <mutex>

#include "base/json_decode.h"
#include "base/json_encode.h"
#include "base/rfc3339.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "relay/endpoint_file.h"

namespace quillmark::app {

namespace {

// An empty string counts as blank too, since the search then finds nothing.
bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

Result<platform::File> OpenTrace(const std::string& path) {
  return platform::OpenFileNoFollow(path, platform::OpenFor::kAppend, 0600);
}

// Taken only to move a full file aside, so that two writers finding it full at once do
// not both move it (the second would put the fresh file over the full one).
std::mutex rotate_mu;

}  // namespace

void WriteHookDebug(nlohmann::json members) {
  members["ts"] = FormatRFC3339(Now());
  std::string line = EncodeJSON(members);
  line += '\n';
  auto dir = relay::Directory();
  if (!dir) return;
  const std::string path = platform::JoinPath(*dir, kTraceFile);
  auto f = OpenTrace(path);
  if (!f) return;
  // The line feed counts towards the size. With a limit of 4194304, a file of 4194294 bytes still
  // takes a 10-byte line, but 11 bytes move it aside. An empty file is never moved, so a record of
  // any length gets written somewhere. If the size cannot be read, the record is simply appended.
  if (auto info = platform::StatFile(*f, path);
      info && info->size > 0 && info->size + line.size() > kTraceLimit) {
    {
      std::lock_guard lock(rotate_mu);
      // Another writer may have moved it already; then the file at path is a new one.
      if (platform::IsSameFile(*f, path)) {
        // When the move fails the record is dropped, which keeps the full file from growing
        // further.
        if (auto s = platform::Rename(path, path + ".1", nullptr); !s) return;
      }
    }
    // The handle still refers to the file that was moved, so the path must be opened again or this
    // record would land in the old file.
    f = OpenTrace(path);
    if (!f) return;
  }
  // One write per record keeps concurrent records whole.
  if (auto s = f->WriteAll(line); !s) {
    // Dropped: tracing never fails its caller.
  }
}

void DebugHookStage(const std::string& agent, std::string_view payload, const std::string& stage,
                    const nlohmann::json& extra) {
  auto doc = ParseJSON(payload);
  if (!doc || !doc->is_object()) return;
  std::string event, session, turn, transcript, last;
  if (!ReadString(*doc, "hook_event_name", event) || !ReadString(*doc, "session_id", session) ||
      !ReadString(*doc, "turn_id", turn) || !ReadString(*doc, "transcript_path", transcript) ||
      !ReadString(*doc, "last_assistant_message", last)) {
    return;
  }
  nlohmann::json m = {
      {"stage", stage},
      {"agent", agent},
      {"event", event},
      {"session", session},
      {"turn", turn},
      {"has_transcript_path", !Blank(transcript)},
      {"last_msg_len", CountRunes(last)},
  };
  // Merged last so that these members replace decoded ones; anything but an object is ignored. A
  // "ts" given here does not survive, because WriteHookDebug sets its own afterwards.
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
  }
  WriteHookDebug(std::move(m));
}

void DebugHookAttempt(const std::string& agent, int attempt, bool found, std::string_view user,
                      std::string_view output, bool failed) {
  WriteHookDebug({
      {"stage", "fallback-attempt"},
      {"agent", agent},
      {"attempt", attempt},
      {"found", found},
      {"failed", failed},
      {"user_len", CountRunes(user)},
      {"output_len", CountRunes(output)},
  });
}

// A path that names a folder gives found_path true and path_exists false; an empty one gives false
// for both without asking the file system.
void DebugHookFinal(const std::string& agent, const std::string& transcript_path,
                    std::string_view user, std::string_view output) {
  WriteHookDebug({
      {"stage", "fallback-final"},
      {"agent", agent},
      {"found_path", !transcript_path.empty()},
      {"path_exists", !transcript_path.empty() && platform::IsRegularFile(transcript_path)},
      {"user_len", CountRunes(user)},
      {"output_len", CountRunes(output)},
  });
}

// A null event writes nothing. The text views need to stay valid only during the call, as just
// their lengths are kept.
void DebugEventEnqueue(const std::string& agent, const EnqueuedEvent* event) {
  if (event == nullptr) return;
  WriteHookDebug({
      {"stage", "enqueue"},
      {"agent", agent},
      {"event", event->type},
      {"session", event->session},
      {"task", event->task},
      {"input_len", CountRunes(event->input)},
      {"output_len", CountRunes(event->output)},
      {"summary_len", CountRunes(event->summary)},
  });
}

}  // namespace quillmark::app
