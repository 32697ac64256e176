// The one crash-safe file write: temporary file, fsync, rename.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmark {

// Keeps an existing target's permission bits; a new file gets perm.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned perm);

// For files that must have exactly perm, such as one holding a secret: always a new
// file with perm renamed over the target. An existing target is never opened, followed
// (a symbolic link is replaced, not written through) or changed in place. The folder
// must exist.
[[nodiscard]] Status WriteFileAtomicReplace(const std::string& path, std::string_view data,
                                            unsigned perm);

// For other programs' files: keeps the previous bytes in "<path>.quillmark.bak".
// Writes nothing when the bytes are unchanged.
[[nodiscard]] Status WriteFileAtomicWithBackup(const std::string& path, std::string_view data,
                                               unsigned perm);

inline constexpr std::string_view kBackupSuffix = ".quillmark.bak";

}  // namespace quillmark
