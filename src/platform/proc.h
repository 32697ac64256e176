// The process table: who started whom, and from which executable.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace quillmark::platform {

int CurrentProcessID();

// The parent's identifier (0 for a process without one).
Result<int> ParentProcessID(int pid);

// The full path of the executable the process runs, links resolved.
Result<std::string> ProcessImagePath(int pid);

// Waits for any process of this user, child or not, to end.
enum class ProcessWait {
  kEnded,     // it ended within the time
  kTimedOut,  // still running
  kNotFound,  // no such process to wait for: it has already gone
};
Result<ProcessWait> WaitForProcessEnd(int pid, std::chrono::milliseconds timeout);

}  // namespace quillmark::platform
