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

// A process left running beside this one. Its standard input is empty; its output goes
// to output_path (appended) or nowhere. Destroying a running child kills it.
class Child {
 public:
  static Result<Child> Start(const ProcessSpec& spec, const std::string& output_path = "");
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  // Asks the child to stop (SIGTERM on POSIX).
  void Terminate();
  // The exit code (-1 for a signal); kills the child if it has not ended within timeout.
  Result<int> Wait(std::chrono::milliseconds timeout);
  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }

 private:
  explicit Child(int pid) : pid_(pid) {}
  int pid_ = -1;
};

// Replaces the current process image; returns only on failure.
Error ExecProcess(const std::string& path, const std::vector<std::string>& argv);

}  // namespace quillmark::platform
