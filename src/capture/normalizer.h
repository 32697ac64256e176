// Turns one relayed hook payload into at most one task event, feeding the turn store
// and the attention tracker on the way so that a turn is mailed once and a wait once.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"
#include "capture/attention.h"
#include "capture/secrets.h"
#include "capture/turn_store.h"
#include "protocol/event.h"

namespace quillmark::capture {

class Normalizer {
 public:
  Normalizer() = default;
  Normalizer(const Normalizer&) = delete;
  Normalizer& operator=(const Normalizer&) = delete;

  // Nothing and no error: the hook was taken and there is nothing to send. Errors:
  // "hook payload exceeds 256 KB", "unsupported agent", "invalid session id", or the
  // payload's decoding error. Safe to call from many threads at once.
  // hook_name, when given, gets the hook's event name (control characters blanked) once
  // the payload decodes. hook_id, the relay's identity of the hook, names a turn the hook
  // opens without the agent's own turn id, so that the same hook makes the same event
  // whenever it arrives.
  Result<std::optional<protocol::Event>> Normalize(std::string_view agent, std::string_view payload,
                                                   Time now, bool include_content = false,
                                                   std::string* hook_name = nullptr,
                                                   std::string_view hook_id = {});

  // Whether prompts and replies are kept with their recognisable secrets replaced by
  // markers (the default), and the markers' language. Applies to hooks normalised after.
  void SetSecretsHidden(bool hidden, MarkerLanguage language) {
    hide_secrets_ = hidden;
    marker_language_ = language;
  }

  // The folders an agent's transcripts may be read from (TranscriptFolders by default).
  // Set once, before the first hook; folders may be called from many threads at once.
  using FolderSource = std::function<std::vector<std::string>(std::string_view agent)>;
  void SetTranscriptFolders(FolderSource folders) { transcript_folders_ = std::move(folders); }

  capture::TurnStore& turns() { return turns_; }
  capture::AttentionTracker& attention() { return attention_; }

 private:
  bool ignored(const std::string& session_key);
  void ignore(const std::string& session_key, bool on);
  bool asking(const std::string& session_key);
  void ask(const std::string& session_key, bool on);

  std::vector<std::string> transcript_folders(std::string_view agent) const;

  FolderSource transcript_folders_;
  std::atomic<bool> hide_secrets_{true};
  std::atomic<MarkerLanguage> marker_language_{MarkerLanguage::kChinese};
  capture::TurnStore turns_;
  capture::AttentionTracker attention_;
  // Sessions that only carry Codex's own suggestion prompts, until their next start or end.
  std::mutex ignored_mu_;
  std::unordered_set<std::string> ignored_;
  // Sessions whose last permission request asked the user a question, until the turn
  // goes on or ends: their permission prompt is that question.
  std::unordered_set<std::string> asking_;
};

// Start and whole seconds from the turn's start to finished, when the start is known
// and not after finished.
void SetTiming(protocol::Event& event, Time finished, const capture::TurnSnapshot& turn);

}  // namespace quillmark::capture
