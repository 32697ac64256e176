// The hook trace: one JSON line per step of a Codex or Claude Code terminal hook in
// <runtime dir>/hook-debug.jsonl. Identifiers, flags and lengths only, never text.
// Tracing never fails its caller: any error drops the record.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmark::app {

inline constexpr const char* kTraceFile = "hook-debug.jsonl";
// Past this size the file becomes kTraceFile + ".1" (replacing an older one) and a new
// file starts, so a long-running instance keeps at most about twice this on disk.
inline constexpr size_t kTraceLimit = size_t{4} << 20;

// Adds "ts" and appends the record, keys in byte order, with one write. A symbolic link
// in place of the file is not followed.
void WriteHookDebug(nlohmann::json members);

// A "stage" record built from the raw payload; extra members win over decoded ones.
void DebugHookStage(const std::string& agent, std::string_view payload, const std::string& stage,
                    const nlohmann::json& extra);

void DebugHookAttempt(const std::string& agent, int attempt, bool found, std::string_view user,
                      std::string_view output, bool failed);

void DebugHookFinal(const std::string& agent, const std::string& transcript_path,
                    std::string_view user, std::string_view output);

// What an "enqueue" record says of a queued event.
struct EnqueuedEvent {
  std::string type, session, task;
  std::string_view input, output, summary;
};
void DebugEventEnqueue(const std::string& agent, const EnqueuedEvent* event);

}  // namespace quillmark::app
