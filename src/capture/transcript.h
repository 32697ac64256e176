// The last visible turn of a Codex, Claude Code or Droid session transcript (JSON Lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmark::capture {

struct VisibleTurn {
  std::string user_text;   // the last visible user message
  std::string final_text;  // the last visible assistant reply after it
  // The transcript recorded the turn's end after that message: Codex's task_complete,
  // Droid's agent_turn_outcome. failure is its error text (Codex) or reason (Droid)
  // when the turn failed, else empty.
  bool ended = false;
  std::string failure;
  bool operator==(const VisibleTurn&) const = default;
};

// The folders an agent keeps its transcripts in, which are all a hook's transcript_path may
// name: Claude Code's <CLAUDE_CONFIG_DIR>/projects and ~/.claude/projects; Codex's sessions
// and archived_sessions of CODEX_HOME (else ~/.codex) and of each of codex_homes; Droid's
// ~/.factory/sessions. None for the others.
std::vector<std::string> TranscriptFolders(std::string_view agent,
                                           const std::vector<std::string>& codex_homes = {});

// Reads at most the last 16 MiB of the transcript, from its end backwards, until the last
// visible user message. The path must be absolute, end in ".jsonl" (any case) and have no
// "." or ".." element ("invalid transcript path"), and lie inside one of folders, also once
// its links are resolved ("transcript outside the agent's folders"); agent is "codex",
// "claude" or "droid"; for Claude Code, records of sessions other than session are skipped
// (an empty session matches all). Both texts come back trimmed; either may be empty.
Result<VisibleTurn> RecoverVisibleTurn(std::string_view agent, std::string_view path,
                                       std::string_view session,
                                       const std::vector<std::string>& folders);

namespace internal {

struct TailLimits {
  uint64_t tail = uint64_t{16} << 20;   // bytes read at most, from the end
  size_t max_line = size_t{4} << 20;    // longer lines are skipped
  size_t first_window = 64 << 10;       // the backward scan reads windows from this size
  size_t max_window = size_t{4} << 20;  // doubling up to this one
};

// The backward scan behind RecoverVisibleTurn, without the path check.
Result<VisibleTurn> RecoverBackward(std::string_view agent, const std::string& path,
                                    std::string_view session, const TailLimits& limits);

// The plain rule: read the whole tail and go through its lines in order. Slow on large
// transcripts; it is what the backward scan must always agree with.
Result<VisibleTurn> RecoverForward(std::string_view agent, const std::string& path,
                                   std::string_view session, const TailLimits& limits);

}  // namespace internal

}  // namespace quillmark::capture
