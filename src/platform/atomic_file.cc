#include "platform/atomic_file.h"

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

// A new temporary file beside the target holding data with mode perm, written and
// synced; removed again unless renamed over the target.
class TempBeside {
 public:
  ~TempBeside() {
    if (!path_.empty()) (void)platform::Remove(path_);
  }
  Status Write(const std::string& target, std::string_view data, unsigned perm) {
    const std::string dir = platform::DirName(target);
    auto tmp = platform::CreateTemp(platform::JoinPath(dir, platform::BaseName(target) + ".tmp-"));
    if (!tmp) return std::unexpected(tmp.error());
    path_ = tmp->path;
    if (auto s = platform::ChmodFile(tmp->file, perm); !s) return s;
    if (auto s = tmp->file.WriteAll(data); !s) return s;
    if (auto s = tmp->file.Sync(); !s) return s;
    return tmp->file.Close();
  }
  // On failure, *cross_device tells whether the target lies on another file system.
  Status RenameOver(const std::string& target, bool* cross_device) {
    if (auto s = platform::Rename(path_, target, cross_device); !s) return s;
    path_.clear();
    // Makes the rename itself durable; the data is already safe either way.
    (void)platform::SyncDir(platform::DirName(target));
    return Ok();
  }

 private:
  std::string path_;
};

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned perm) {
  if (auto s = platform::MakeDirs(platform::DirName(path), 0755); !s) return s;
  if (auto mode = platform::FileMode(path)) perm = *mode;
  TempBeside tmp;
  if (auto s = tmp.Write(path, data, perm); !s) return s;
  bool cross_device = false;
  if (auto s = tmp.RenameOver(path, &cross_device); !s) {
    if (!cross_device) return s;
    return WriteInPlace(path, data, perm);
  }
  return Ok();
}

Status WriteFileAtomicReplace(const std::string& path, std::string_view data, unsigned perm) {
  TempBeside tmp;
  if (auto s = tmp.Write(path, data, perm); !s) return s;
  // The temporary file sits beside the target, so the rename cannot cross file systems.
  return tmp.RenameOver(path, nullptr);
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
