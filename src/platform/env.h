// The user's environment: home, configuration folder, identity, own executable.
#pragma once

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

// The machine's host name; empty when it cannot be read.
std::string HostName();

// This process's environment, NAME=value entries in their order.
std::vector<std::string> Environment();

}  // namespace quillmark::platform
