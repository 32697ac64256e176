// What an update leaves for the next start: its result, and stale helper files.
#pragma once

#include <string>

namespace quillmark::updater {

inline constexpr const char* kUpdateResultFile = "update-result.json";
inline constexpr const char* kUpdateDir = "updates";

struct UpdateResult {
  std::string message;
  bool error = false;
};

// update-result.json in data_dir, 0600; a failure to write is lost with the helper.
void WriteUpdateResult(const std::string& data_dir, const UpdateResult& result);

// Reads and deletes update-result.json; a missing or unreadable file gives nothing.
UpdateResult ConsumeUpdateResult(const std::string& data_dir);

// Deletes the update helper's and installer's files from the update folder; failures
// are left for a later start.
void CleanupUpdateArtifacts(const std::string& data_dir);

}  // namespace quillmark::updater
