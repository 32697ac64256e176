/*
 * Starts child processes and follows them in four ways: RunProcess runs one to its end and
 * collects its output, Child keeps one in the background, PipedChild talks to one over pipes, and
 * StartWatched lets one go after a short watch. They all start through Spawn, which sets up the
 * three standard descriptors and the process group or session. Whoever starts a child must also
 * collect its exit status with waitpid, or it stays behind as a zombie. A stored pid is set to -1
 * once collected, so that a reused number is not signalled. ExecProcess replaces the current
 * process instead of starting another.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/posix/errno_error.h"
#include "platform/process.h"

extern char** environ;

namespace quillmark::platform {

namespace {

// The pointers lead into v's strings, so v must outlive the result and stay unchanged. exec needs
// the null pointer at the end.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Closes whatever it still holds on the way out, early returns included. Code that closes an end
// or hands it over sets that end to -1, so it is not closed twice.
struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// Where one of the child's standard descriptors comes from: a descriptor of ours, the
// child's own standard output (for its standard error), or a file opened for it.
struct ChildIO {
  int fd = -1;
  const char* path = "/dev/null";
  int flags = O_RDONLY;
};
// Negative, so it cannot be a real descriptor, and different from -1, which means that path is
// opened.
constexpr int kSameAsOutput = -2;
ChildIO FromFd(int fd) { return {.fd = fd}; }
ChildIO DevNull(int flags) { return {.flags = flags}; }

enum class Detach { kNone, kOwnGroup, kOwnSession };

// The one place a child process is started.
Result<pid_t> Spawn(const ProcessSpec& spec, ChildIO in, ChildIO out, ChildIO err,
                    Detach detach) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const ChildIO io[3] = {in, out, err};
  // The actions run in the child in this order. Output has to be in place before error, because
  // kSameAsOutput copies whatever descriptor 1 is by then.
  for (int target = 0; target < 3; ++target) {
    if (io[target].fd == kSameAsOutput) {
      posix_spawn_file_actions_adddup2(&fa, 1, target);
    } else if (io[target].fd >= 0) {
      // The copy made by dup2 does not close on exec, while the original does. The child therefore
      // gets 0, 1 and 2 but not our other pipe ends.
      posix_spawn_file_actions_adddup2(&fa, io[target].fd, target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, io[target].path, io[target].flags, 0600);
    }
  }
  // Added after the opens, so a relative output path is taken from our own folder and not from
  // spec.dir.
  if (spec.dir) posix_spawn_file_actions_addchdir_np(&fa, spec.dir->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (detach == Detach::kOwnGroup) {
    // Own process group, so a time-out can end the child's children too.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's pid, which is what makes kill(-pid)
    // reach the child and its descendants in that group.
    posix_spawnattr_setpgroup(&attr, 0);
  } else if (detach == Detach::kOwnSession) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  }
  auto argv = CStrings(spec.argv);
  auto envv = CStrings(spec.env);
  pid_t pid;
  // The name is searched in PATH when it has no slash. An empty spec.env passes on our own
  // environment, not an empty one. The error comes back as the return value, not in errno.
  int rc = posix_spawnp(&pid, spec.argv[0].c_str(), &fa, &attr, argv.data(),
                        spec.env.empty() ? environ : envv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(ErrnoError("start", spec.argv[0], rc));
  return pid;
}

}  // namespace

// Feeds the input and drains both outputs in a single poll loop. Doing one after the other could
// hang: the child blocks on a full output pipe while we block writing its input.
Result<ProcessResult> RunProcess(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Fail("no program");
  // A child that exits before reading all its input must not take us down with it.
  static const bool ignore_sigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)ignore_sigpipe;
  Pipe in, out, err;
  int fds[2];
  if (spec.stdin_file) {
    in.r = ::open(spec.stdin_file->c_str(), O_RDONLY | O_CLOEXEC);
    if (in.r < 0) return std::unexpected(ErrnoError("open", *spec.stdin_file));
  } else {
    // Close-on-exec keeps the child from inheriting our write end of its own input, with which it
    // would never see the end of that input.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", ""));
    in.r = fds[0], in.w = fds[1];
  }
  if (!spec.discard_output) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", ""));
    out.r = fds[0], out.w = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", ""));
    err.r = fds[0], err.w = fds[1];
  }

  auto spawned = spec.discard_output
                     ? Spawn(spec, FromFd(in.r), DevNull(O_WRONLY), FromFd(kSameAsOutput),
                             Detach::kOwnGroup)
                     : Spawn(spec, FromFd(in.r), FromFd(out.w), FromFd(err.w), Detach::kOwnGroup);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  ::close(in.r), in.r = -1;
  // The child has its own copies by now. While ours stayed open, the reads below would not return
  // 0 and the loop would not end.
  if (out.w >= 0) ::close(out.w), out.w = -1;
  if (err.w >= 0) ::close(err.w), err.w = -1;
  // Without output pipes, the child's exit is what the loop waits for.
  Pipe exited;
  if (spec.discard_output) {
    exited.r = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (exited.r < 0) {
      // The error is built first because kill and waitpid may change errno. The child is already
      // running, so it has to be ended and collected before returning.
      Error e = ErrnoError("pidfd_open", "");
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::unexpected(e);
    }
  }
  ProcessResult result;
  // When stdin_file is set, stdin_data is ignored.
  std::string_view pending = spec.stdin_file ? std::string_view() : spec.stdin_data;
  // poll promises room for some bytes, not for all that is pending. A blocking write could get
  // stuck here while the outputs fill up.
  if (in.w >= 0) ::fcntl(in.w, F_SETFL, O_NONBLOCK);
  // Closing at once tells a child that reads its input that there is none.
  if (pending.empty() && in.w >= 0) ::close(in.w), in.w = -1;
  // A timeout of zero or less means no limit, and poll then gets -1.
  const bool limited = spec.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  char buf[65536];
  // With output pipes the loop runs until both are closed by everyone who holds them, which
  // includes the child's own children. With discarded output it runs until the pidfd reports the
  // exit.
  while (out.r >= 0 || err.r >= 0 || exited.r >= 0) {
    struct pollfd p[4];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1, idx_exit = -1;
    if (in.w >= 0) idx_in = n, p[n++] = {in.w, POLLOUT, 0};
    if (out.r >= 0) idx_out = n, p[n++] = {out.r, POLLIN, 0};
    if (err.r >= 0) idx_err = n, p[n++] = {err.r, POLLIN, 0};
    if (exited.r >= 0) idx_exit = n, p[n++] = {exited.r, POLLIN, 0};
    int ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int r = ::poll(p, n, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      // The whole group is killed, so descendants that hold the pipes go too. Output read so far
      // stays in the result.
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    if (idx_in >= 0 && p[idx_in].revents) {
      ssize_t w = ::write(in.w, pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      // A child that closed its input early is not an error: the rest is dropped, and the now
      // empty pending closes the pipe below.
      if (w < 0 && errno != EAGAIN && errno != EINTR) pending = {};
      if (pending.empty()) ::close(in.w), in.w = -1;
    }
    auto drain = [&](int idx, Pipe& pipe, std::string& into) {
      // revents also covers a hang-up. Reading goes on in later rounds until read returns 0, so
      // bytes still in the pipe at exit are not lost.
      if (idx < 0 || !p[idx].revents) return;
      ssize_t got = ::read(pipe.r, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(pipe.r), pipe.r = -1;
      }
    };
    drain(idx_out, out, result.out);
    drain(idx_err, err, result.err);
    if (idx_exit >= 0 && p[idx_exit].revents) ::close(exited.r), exited.r = -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that calls exit(3) gives 3. One ended by a signal gives -1, as after the kill on
  // time-out, and timed_out tells that case apart.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Input is empty, and error output goes wherever standard output goes. With an output path both
// are appended to that file; with an empty one they are discarded.
Result<Child> Child::Start(const ProcessSpec& spec, const std::string& output_path) {
  if (spec.argv.empty()) return Fail("no program");
  ChildIO out = DevNull(O_WRONLY);
  if (!output_path.empty()) out = {.path = output_path.c_str(), .flags = O_WRONLY | O_CREAT | O_APPEND};
  // The child stays in our process group, so Child's signals go to this one process and not to its
  // descendants.
  auto pid = Spawn(spec, DevNull(O_RDONLY), out, FromFd(kSameAsOutput), Detach::kNone);
  if (!pid) return std::unexpected(pid.error());
  return Child(*pid);
}

Child::~Child() {
  // A child that is still held does not outlive the object: it is killed, then collected through
  // Wait.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::milliseconds(0));
  }
}

void Child::Terminate() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

// The timeout is final: when it passes, the child is killed and collected, and the result is -1.
// Until then it is checked about every 10 ms, and at least once even with a timeout of 0.
Result<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return Fail("no running child");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return std::unexpected(ErrnoError("wait", ""));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    ::usleep(10000);
  }
  // After this Terminate and the destructor do nothing, and another Wait fails.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Milliseconds from now until deadline, for poll: 0 when it has passed.
int PollTimeout(std::chrono::steady_clock::time_point deadline) {
  auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return 0;
  // Rounded up, so 0 is returned only when the deadline has passed: 0.2 ms left gives 1. The cap
  // of one hour keeps the value within an int; callers loop and ask again.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > 3600000 ? 3600000 : static_cast<int>(left);
}

// Waits for the pidfd to report the end of the process; the exit code, or nothing.
std::optional<int> ReapWithin(int pid, int pidfd, std::chrono::milliseconds timeout) {
  // waitpid comes before the deadline check, so a child that has already ended is collected even
  // with a timeout of 0. An empty result leaves it uncollected and the caller still responsible.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Waiting longer would not help, so this counts as ended with an unknown code.
    if (r < 0 && errno != EINTR) return -1;  // not our child any more
    if (r < 0) continue;
    int ms = PollTimeout(deadline);
    if (ms == 0) return std::nullopt;
    struct pollfd p = {pidfd, POLLIN, 0};
    // Without a pidfd there is nothing to poll, so it sleeps 10 ms between tries.
    if (pidfd < 0) {
      ::usleep(10000);
    } else {
      ::poll(&p, 1, ms);
    }
  }
}

}  // namespace

// The child's input and output become pipes, and its error output is discarded. It leads its own
// group, so Kill also reaches processes it has started there.
Result<PipedChild> PipedChild::Start(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Fail("no program");
  static const bool ignore_sigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)ignore_sigpipe;
  Pipe in, out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", ""));
  in.r = fds[0], in.w = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", ""));
  out.r = fds[0], out.w = fds[1];

  auto spawned = Spawn(spec, FromFd(in.r), FromFd(out.w), DevNull(O_WRONLY), Detach::kOwnGroup);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  // A failure is tolerated: pidfd stays negative and ReapWithin sleeps between checks instead of
  // polling.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::fcntl(in.w, F_SETFL, O_NONBLOCK);
  PipedChild child(pid, pidfd, in.w, out.r);
  // These ends now belong to child; without the -1 the Pipe destructors would close them as well.
  // The child's ends, in.r and out.w, are closed on return, so the end of its output can be seen.
  in.w = -1, out.r = -1;
  return child;
}

PipedChild::PipedChild(PipedChild&& o) noexcept
    : pid_(o.pid_), pidfd_(o.pidfd_), in_(o.in_), out_(o.out_) {
  // The moved-from object holds nothing, so its destructor neither kills the child nor closes the
  // pipes.
  o.pid_ = o.pidfd_ = o.in_ = o.out_ = -1;
}

PipedChild::~PipedChild() {
  CloseInput();
  if (pid_ > 0) {
    // Must come before Wait, which sets pid_ to -1 once the child is collected and so would turn
    // Kill into a no-op.
    Kill();
    if (!Wait(std::chrono::seconds(1))) {
      // Stuck in the kernel: collect it whenever it goes rather than wait here.
      std::thread([pid = pid_] {
        // Works on its own copy of the pid, since the object is gone while this thread still
        // waits.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  if (out_ >= 0) ::close(out_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

// True means all of data was written, false that the deadline passed. After false a part may
// already be in the pipe, so sending the same data again from the start could repeat bytes.
Result<bool> PipedChild::Write(std::string_view data, TimePoint deadline) {
  if (in_ < 0) return Fail("write: input closed");
  while (!data.empty()) {
    ssize_t w = ::write(in_, data.data(), data.size());
    if (w > 0) {
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // EAGAIN means the pipe is full, which is when the poll below waits for room. A child that has
    // closed its input gives EPIPE here.
    if (w < 0 && errno != EAGAIN) return std::unexpected(ErrnoError("write", "child input"));
    struct pollfd p = {in_, POLLOUT, 0};
    int r = ::poll(&p, 1, PollTimeout(deadline));
    if (r < 0 && errno != EINTR) return std::unexpected(ErrnoError("poll", ""));
    if (r == 0) return false;
  }
  return true;
}

// Returns whatever is there, up to n bytes. For a non-zero n, a count of 0 without timed_out is
// the end of the output. With a deadline already passed, poll still checks once, so waiting output
// is delivered.
Result<PipedChild::ReadResult> PipedChild::Read(char* buf, size_t n, TimePoint deadline) {
  if (out_ < 0) return ReadResult{};
  for (;;) {
    struct pollfd p = {out_, POLLIN, 0};
    int r = ::poll(&p, 1, PollTimeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(ErrnoError("poll", ""));
    if (r == 0) return ReadResult{.timed_out = true};
    ssize_t got = ::read(out_, buf, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return std::unexpected(ErrnoError("read", "child output"));
    return ReadResult{.n = static_cast<size_t>(got)};
  }
}

void PipedChild::CloseInput() {
  // The child sees the end of its input once the pipe is drained. Write fails from here on, and a
  // second call does nothing.
  if (in_ >= 0) ::close(in_), in_ = -1;
}

void PipedChild::Kill() {
  // Does nothing once Wait has collected the child, because the number could by then belong to
  // another group.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

// Unlike Child::Wait this does not kill: an empty result means still running, and it can be called
// again. The result is -1 for a child ended by a signal and also for one collected earlier.
std::optional<int> PipedChild::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto code = ReapWithin(pid_, pidfd_, timeout);
  if (code) pid_ = -1;
  return code;
}

// Tells a program that fails straight away from one that keeps running. An exit within watch gives
// its code with running false; otherwise it is left running and reported as such.
Result<WatchedStart> StartWatched(const ProcessSpec& spec, std::chrono::milliseconds watch) {
  if (spec.argv.empty()) return Fail("no program");
  // Its own session: the window stays when this process ends.
  auto spawned = Spawn(spec, DevNull(O_RDONLY), DevNull(O_WRONLY), FromFd(kSameAsOutput),
                       Detach::kOwnSession);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto code = ReapWithin(pid, pidfd, watch);
  if (pidfd >= 0) ::close(pidfd);
  if (code) return WatchedStart{.running = false, .exit_code = *code};
  // Someone has to collect its exit status when the window closes.
  std::thread([pid] {
    // The thread is detached and holds just the pid, so the caller need not wait. If this process
    // ends first, the system takes over collecting the child.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return WatchedStart{.running = true};
}

// Returns only on failure, since a successful execv replaces this process with its pid and
// environment kept. path is used as given, without a search in PATH.
Error ExecProcess(const std::string& path, const std::vector<std::string>& argv) {
  auto args = CStrings(argv);
  ::execv(path.c_str(), args.data());
  return ErrnoError("exec", path);
}

}  // namespace quillmark::platform
