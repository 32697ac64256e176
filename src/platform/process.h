// Child processes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace quillmark::platform {

struct ProcessSpec {
  std::vector<std::string> argv;           // argv[0] is the program path
  std::vector<std::string> env;            // NAME=value; empty inherits ours
  std::optional<std::string> dir;          // working directory
  std::string stdin_data;                  // written, then stdin is closed
  std::optional<std::string> stdin_file;   // given as stdin instead of stdin_data: no pipe to feed
  std::chrono::milliseconds timeout{0};    // 0 waits forever; else kill at the deadline
  bool discard_output = false;             // stdout and stderr to /dev/null: no pipes to drain
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

Result<ProcessResult> RunProcess(const ProcessSpec& spec);

// Replaces the current process image; returns only on failure.
Error ExecProcess(const std::string& path, const std::vector<std::string>& argv);

}  // namespace quillmark::platform
