// Child processes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// A child this process talks to: we write its standard input and read its standard
// output; its standard error goes to /dev/null. It runs in a process group of its own,
// and destroying a running child kills that group.
class PipedChild {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Uses argv, env and dir given in the ProcessSpec.
  static Result<PipedChild> Start(const ProcessSpec& spec);
  PipedChild(PipedChild&& o) noexcept;
  PipedChild& operator=(PipedChild&&) = delete;
  PipedChild(const PipedChild&) = delete;
  ~PipedChild();

  // Writes all of data; false when the deadline passed first. A child that no longer
  // reads its input (broken pipe) is an error.
  Result<bool> Write(std::string_view data, TimePoint deadline);

  struct ReadResult {
    size_t n = 0;            // bytes read; 0 without timed_out is the end of the output
    bool timed_out = false;  // the deadline passed before anything arrived
  };
  // Reads what has arrived, at most n bytes, waiting until the deadline for something.
  Result<ReadResult> Read(char* buf, size_t n, TimePoint deadline);

  void CloseInput();
  // Kills the child's process group.
  void Kill();
  // Waits at most timeout for the child to end; its exit code (-1 for a signal), or
  // nothing when it is still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  int pid() const { return pid_; }

 private:
  PipedChild(int pid, int pidfd, int in, int out) : pid_(pid), pidfd_(pidfd), in_(in), out_(out) {}
  int pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Starts a program meant to outlive the call, such as a terminal window: in a session of
// its own, standard input and output on /dev/null. Waits at most `watch` for it to end.
struct WatchedStart {
  bool running = false;  // still running after `watch`: left running, reaped in the background
  int exit_code = -1;    // when it ended: its exit code, -1 for a signal
};
Result<WatchedStart> StartWatched(const ProcessSpec& spec, std::chrono::milliseconds watch);

// Replaces the current process image; returns only on failure.
Error ExecProcess(const std::string& path, const std::vector<std::string>& argv);

}  // namespace quillmark::platform
