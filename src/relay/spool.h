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

// A hook's identity, given once by its relay: "<20-digit Unix nanoseconds>-<pid>". A
// spooled hook keeps it (it heads the file's name), so that a replay can be told from a
// new hook.
std::string NewHookID();
// Up to 64 of [0-9A-Za-z_-]: what an instance accepts as a hook's identity.
bool ValidHookID(std::string_view id);

// Keeps one payload (0600, never through a symbolic link) under its hook's identity, then
// drops the oldest files past kMaxSpooled. Without an identity it gets a new one.
[[nodiscard]] Status Spool(const std::string& run_dir, std::string_view agent,
                           std::string_view hook_id, std::string_view payload);
[[nodiscard]] Status Spool(const std::string& run_dir, std::string_view agent,
                           std::string_view payload);

// Hands every spooled payload to take, oldest first, and removes each file once taken
// (also when take refuses it: it would be refused again). take answers false for a
// payload it cannot take for now (a full disk): that file and the later ones stay, for
// the next pass. Files that are not spooled payloads are left alone.
using SpoolTaker = std::function<bool(const std::string& agent, const std::string& payload)>;
[[nodiscard]] Status TakeSpool(const std::string& run_dir, const SpoolTaker& take);
// The same, with each hook's identity.
using HookTaker = std::function<bool(const std::string& agent, const std::string& payload,
                                     const std::string& hook_id)>;
[[nodiscard]] Status TakeSpool(const std::string& run_dir, const HookTaker& take);

}  // namespace quillmark::relay
