#include "common/atomic_file.h"

#include "platform/fs.h"

namespace quillmark {

namespace {

// Used only when the rename cannot cross file systems: the target may be left
// partly written if this fails, which is why it is the last resort.
Status WriteInPlace(const std::string& path, std::string_view data, unsigned perm) {
  auto f = platform::OpenFile(path, platform::OpenFor::kWriteTruncate, perm);
  if (!f) return std::unexpected(f.error());
  if (auto s = f->WriteAll(data); !s) return s;
  if (auto s = f->Sync(); !s) return s;
  if (auto s = f->Close(); !s) return s;
  return platform::Chmod(path, perm);
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned perm) {
  const std::string dir = platform::DirName(path);
  if (auto s = platform::MakeDirs(dir, 0755); !s) return s;
  if (auto mode = platform::FileMode(path)) perm = *mode;

  auto tmp = platform::CreateTemp(platform::JoinPath(dir, platform::BaseName(path) + ".tmp-"));
  if (!tmp) return std::unexpected(tmp.error());
  struct Cleanup {
    std::string path;
    ~Cleanup() { (void)platform::Remove(path); }
  } cleanup{tmp->path};

  if (auto s = tmp->file.WriteAll(data); !s) return s;
  if (auto s = tmp->file.Sync(); !s) return s;
  if (auto s = tmp->file.Close(); !s) return s;
  if (auto s = platform::Chmod(tmp->path, perm); !s) return s;
  bool cross_device = false;
  if (auto s = platform::Rename(tmp->path, path, &cross_device); !s) {
    if (!cross_device) return s;
    return WriteInPlace(path, data, perm);
  }
  // Makes the rename itself durable; the data is already safe either way.
  (void)platform::SyncDir(dir);
  return Ok();
}

Status WriteFileAtomicReplace(const std::string& path, std::string_view data, unsigned perm) {
  const std::string dir = platform::DirName(path);
  auto tmp = platform::CreateTemp(platform::JoinPath(dir, platform::BaseName(path) + ".tmp-"));
  if (!tmp) return std::unexpected(tmp.error());
  struct Cleanup {
    std::string path;
    ~Cleanup() { (void)platform::Remove(path); }
  } cleanup{tmp->path};

  if (auto s = platform::ChmodFile(tmp->file, perm); !s) return s;
  if (auto s = tmp->file.WriteAll(data); !s) return s;
  if (auto s = tmp->file.Sync(); !s) return s;
  if (auto s = tmp->file.Close(); !s) return s;
  // The temporary file sits beside the target, so the rename cannot cross file systems.
  if (auto s = platform::Rename(tmp->path, path, nullptr); !s) return s;
  (void)platform::SyncDir(dir);
  return Ok();
}

Status WriteFileAtomicWithBackup(const std::string& path, std::string_view data, unsigned perm) {
  if (auto current = platform::ReadFile(path, size_t{1} << 31)) {
    if (*current == data) return Ok();
    auto mode = platform::FileMode(path);
    const unsigned backup_perm = mode ? *mode : perm;
    const std::string backup = path + std::string(kBackupSuffix);
    if (auto s = WriteFileAtomic(backup, *current, backup_perm); !s) return s;
    if (auto s = platform::Chmod(backup, backup_perm); !s) return s;
  }
  return WriteFileAtomic(path, data, perm);
}

}  // namespace quillmark
