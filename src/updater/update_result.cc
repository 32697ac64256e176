/*
 * Carries one update's outcome to the next start in a small JSON file and clears leftover files
 * from the update folder. Writer and reader must agree on the keys "message" and "error".
 */
#include "updater/update_result.h"

#include "base/json_decode.h"
#include "base/json_encode.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"

namespace quillmark::updater {

void WriteUpdateResult(const std::string& data_dir, const UpdateResult& result) {
  std::string text = "{\"message\":";
  AppendJSONString(text, result.message);
  text += result.error ? ",\"error\":true}" : ",\"error\":false}";
  (void)WriteFileAtomic(platform::JoinPath(data_dir, kUpdateResultFile), text, 0600);
}

UpdateResult ConsumeUpdateResult(const std::string& data_dir) {
  const std::string path = platform::JoinPath(data_dir, kUpdateResultFile);
  auto text = platform::ReadFile(path, 1 << 20);
  if (!text) return {};
  (void)platform::Remove(path);
  // Removal is tried before parsing, so that a damaged file is not met again at the next start.
  UpdateResult r;
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object() || !ReadString(*doc, "message", r.message) ||
      !ReadBool(*doc, "error", r.error)) {
    // r may already hold a message when "error" is missing, so a fresh result is returned.
    return {};
  }
  return r;
}

void CleanupUpdateArtifacts(const std::string& data_dir) {
  const std::string dir = platform::JoinPath(data_dir, kUpdateDir);
  auto entries = platform::ListDir(dir);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.directory) continue;
    // Neither prefix covers the other: after "update" one continues with "r", the other with "-".
    if (entry.name.starts_with("Quillmark-updater-") || entry.name.starts_with("Quillmark-update-")) {
      (void)platform::Remove(platform::JoinPath(dir, entry.name));
    }
  }
}

}  // namespace quillmark::updater
