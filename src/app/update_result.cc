/*
 * Picks up what an update left in the data folder: the result file is read once and deleted, and
 * downloaded files are cleared from the update folder, with no failure reported to the caller.
 */
#include "app/update_result.h"

#include <filesystem>

#include "base/json_decode.h"
#include "platform/fs.h"

namespace quillmark::updater {

UpdateResult ConsumeUpdateResult(const std::string& data_dir) {
  const std::string path = platform::JoinPath(data_dir, kUpdateResultFile);
  auto text = platform::ReadFile(path, 1 << 20);
  if (!text) return {};
  (void)platform::Remove(path);
  UpdateResult r;
  auto doc = ParseJSON(*text);
  // Both members must be readable. Otherwise a fresh result is returned, because r may already
  // hold a message without its error flag.
  if (!doc || !doc->is_object() || !ReadString(*doc, "message", r.message) ||
      !ReadBool(*doc, "error", r.error)) {
    return {};
  }
  return r;
}

void CleanupUpdateArtifacts(const std::string& data_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(platform::JoinPath(data_dir, kUpdateDir), ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (entry.is_directory(ec)) continue;
    const std::string name = entry.path().filename().string();
    // Both prefixes are needed: "Quillmark-updater-" does not begin with "Quillmark-update-".
    // Other files stay.
    if (name.starts_with("Quillmark-updater-") || name.starts_with("Quillmark-update-")) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

}  // namespace quillmark::updater
