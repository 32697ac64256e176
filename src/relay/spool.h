// Hooks that found no instance: the relay keeps each payload as a file in
// <run dir>/spool, and the instance takes them, oldest first, when it starts. Only the
// relay's failure path writes here, so a hook costs nothing more while the instance runs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmark::relay {

inline constexpr const char* kSpoolDir = "spool";
// Past this many files the oldest are dropped: a spool that is never taken stays small.
inline constexpr size_t kMaxSpooled = 200;

// Keeps one payload (0600, never through a symbolic link), then drops the oldest files
// past kMaxSpooled.
[[nodiscard]] Status Spool(const std::string& run_dir, std::string_view agent,
                           std::string_view payload);

// Hands every spooled payload to take, oldest first, and removes each file once taken
// (also when take refuses it: it would be refused again). take answers false for a
// payload it cannot take for now (a full disk): that file and the later ones stay, for
// the next pass. Files that are not spooled payloads are left alone.
using SpoolTaker = std::function<bool(const std::string& agent, const std::string& payload)>;
[[nodiscard]] Status TakeSpool(const std::string& run_dir, const SpoolTaker& take);

}  // namespace quillmark::relay
