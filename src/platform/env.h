// The user's environment: home, configuration folder, identity, own executable.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillmark::platform {

std::optional<std::string> Getenv(const char* name);  // unset and empty are both nothing

// $HOME, else the user database entry.
Result<std::string> HomeDir();

// $XDG_CONFIG_HOME, else <home>/.config.
Result<std::string> ConfigDir();

// The operating system's identifier of the current user in text form (empty if unknown).
std::string UserID();

Result<std::string> ExecutablePath();

// The folder the installer recorded for this user's installation; empty when there is
// no record (always here: packages install to fixed places).
Result<std::string> InstallDirectory();

// This build's operating system and processor, named as release files name them:
// "linux", "windows"; "amd64", "arm64".
extern const char* const kOSName;
#if defined(__x86_64__)
inline constexpr const char* kArchName = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* kArchName = "arm64";
#else
inline constexpr const char* kArchName = "unknown";
#endif

// The local zone's offset from UTC at t, in whole minutes (east positive); 0 when the
// zone cannot be read.
int LocalOffsetMinutes(std::chrono::system_clock::time_point t);

// The machine's host name; empty when it cannot be read.
std::string HostName();

// This process's environment, NAME=value entries in their order.
std::vector<std::string> Environment();

}  // namespace quillmark::platform
