// The process table: who started whom, and from which executable.
#pragma once

#include <string>

#include "base/error.h"

namespace quillmark::platform {

int CurrentProcessID();

// The parent's identifier (0 for a process without one).
Result<int> ParentProcessID(int pid);

// The full path of the executable the process runs, links resolved.
Result<std::string> ProcessImagePath(int pid);

}  // namespace quillmark::platform
