// Child processes on Windows: CreateProcessW without a console window, standard
// handles from pipes, NUL or files, and a job object per child so that killing it also
// ends what it started (the process group of POSIX).
#include <windows.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/windows/wide.h"

namespace quillmark::platform {

namespace {

// One argument quoted as the C runtime's command-line parser reads it back.
std::wstring QuoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

}  // namespace

std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line.push_back(L' ');
    line += QuoteArg(Wide(a));
  }
  return line;
}

namespace {

std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    block += Wide(e);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(), h = o.h, o.h = nullptr;
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() {
    HANDLE v = h;
    h = nullptr;
    return v;
  }
};

Handle OpenNul(bool write) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, FALSE};
  return Handle(CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

struct Spawned {
  Handle process;
  Handle job;
  DWORD pid = 0;
};

// Serialises the moments handles are inheritable, so that no other child started
// meanwhile inherits the ones meant for this child.
std::mutex spawn_mu;

// The one place a child process is started. in/out/err are handles of ours; the child
// gets copies. A job (killed with its last handle) holds the child and its descendants.
Result<Spawned> Spawn(const ProcessSpec& spec, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                      bool with_job) {
  if (spec.argv.empty()) return Fail("no program");
  std::wstring line = CommandLine(spec.argv);
  std::wstring env;
  if (!spec.env.empty()) env = EnvironmentBlock(spec.env);
  std::wstring dir = spec.dir ? Wide(*spec.dir) : std::wstring();

  Spawned s;
  if (with_job) {
    s.job = Handle(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    // A detached start (StartWatched) leaves the job: it must outlive us.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (s.job.h) {
      SetInformationJobObject(s.job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
  }

  std::lock_guard lock(spawn_mu);
  HANDLE self = GetCurrentProcess();
  Handle child_in, child_out, child_err;
  HANDLE dup;
  if (DuplicateHandle(self, in, self, &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) child_in = Handle(dup);
  if (DuplicateHandle(self, out, self, &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    child_out = Handle(dup);
  if (DuplicateHandle(self, err, self, &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    child_err = Handle(dup);
  if (!child_in.h || !child_out.h || !child_err.h)
    return std::unexpected(WinError("spawn", "handles"));

  STARTUPINFOEXW si = {};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_in.h;
  si.StartupInfo.hStdOutput = child_out.h;
  si.StartupInfo.hStdError = child_err.h;
  // The child inherits these three handles and nothing else of ours: an inherited socket
  // or file would outlive this process in a child that runs on (the update helper, and the
  // instance it starts, would hold the page's port and the instance's files).
  HANDLE inherit[] = {child_in.h, child_out.h, child_err.h};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    return std::unexpected(WinError("spawn", "attributes"));
  }
  const bool listed = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                                sizeof inherit, nullptr, nullptr);
  if (listed) si.lpAttributeList = list;
  PROCESS_INFORMATION pi = {};
  const DWORD create = flags | CREATE_UNICODE_ENVIRONMENT | (with_job ? CREATE_SUSPENDED : 0) |
                       (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, create,
                                      env.empty() ? nullptr : env.data(),
                                      dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  const DWORD failure = GetLastError();
  DeleteProcThreadAttributeList(list);
  if (!started) return std::unexpected(WinError("start", spec.argv[0], failure));
  s.process = Handle(pi.hProcess);
  s.pid = pi.dwProcessId;
  if (s.job.h && !AssignProcessToJobObject(s.job.h, pi.hProcess)) s.job.reset();
  if (with_job) ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return s;
}

struct Pipe {
  Handle r, w;
};

Result<Pipe> MakePipe() {
  HANDLE r, w;
  if (!CreatePipe(&r, &w, nullptr, 65536)) return std::unexpected(WinError("pipe", ""));
  return Pipe{Handle(r), Handle(w)};
}

void ReadAllInto(HANDLE h, std::string* out) {
  char buf[65536];
  DWORD n;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out->append(buf, n);
}

// The children of Child and PipedChild, by id: their process and job handles, and
// whether we killed them (which reads as -1, as a signal does on POSIX).
struct Owned {
  Handle process;
  Handle job;
  bool killed = false;
};
std::mutex owned_mu;
std::map<int, Owned>& OwnedChildren() {
  static auto* m = new std::map<int, Owned>;
  return *m;
}

HANDLE ProcessOf(int pid) {
  std::lock_guard lock(owned_mu);
  auto it = OwnedChildren().find(pid);
  return it == OwnedChildren().end() ? nullptr : it->second.process.h;
}

void KillOwned(int pid) {
  std::lock_guard lock(owned_mu);
  auto it = OwnedChildren().find(pid);
  if (it == OwnedChildren().end()) return;
  it->second.killed = true;
  if (it->second.job.h) TerminateJobObject(it->second.job.h, 1);
  TerminateProcess(it->second.process.h, 1);
}

// The exit code once the process has ended within timeout (the entry is then dropped).
std::optional<int> ReapOwned(int pid, std::chrono::milliseconds timeout) {
  HANDLE h = ProcessOf(pid);
  if (!h) return -1;
  if (WaitForSingleObject(h, static_cast<DWORD>(std::max<long long>(0, timeout.count()))) !=
      WAIT_OBJECT_0) {
    return std::nullopt;
  }
  std::lock_guard lock(owned_mu);
  auto it = OwnedChildren().find(pid);
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  const int out = it->second.killed ? -1 : static_cast<int>(code);
  OwnedChildren().erase(it);
  return out;
}

int Own(Spawned s) {
  std::lock_guard lock(owned_mu);
  const int pid = static_cast<int>(s.pid);
  OwnedChildren()[pid] = Owned{std::move(s.process), std::move(s.job)};
  return pid;
}

}  // namespace

Result<ProcessResult> RunProcess(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Fail("no program");
  Handle in_file;
  Pipe in_pipe;
  if (spec.stdin_file) {
    in_file =
        Handle(CreateFileW(Wide(*spec.stdin_file).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!in_file.h) return std::unexpected(WinError("open", *spec.stdin_file));
  } else {
    auto p = MakePipe();
    if (!p) return std::unexpected(p.error());
    in_pipe = std::move(*p);
  }
  Pipe out, err;
  Handle nul;
  if (spec.discard_output) {
    nul = OpenNul(true);
  } else {
    auto o = MakePipe();
    auto e = MakePipe();
    if (!o || !e) return std::unexpected(WinError("pipe", ""));
    out = std::move(*o);
    err = std::move(*e);
  }
  auto spawned =
      Spawn(spec, in_file.h ? in_file.h : in_pipe.r.h, spec.discard_output ? nul.h : out.w.h,
            spec.discard_output ? nul.h : err.w.h, CREATE_NO_WINDOW, true);
  if (!spawned) return std::unexpected(spawned.error());
  in_pipe.r.reset();
  out.w.reset();
  err.w.reset();

  ProcessResult result;
  std::thread writer, out_reader, err_reader;
  if (in_pipe.w.h) {
    // A child that exits before reading all its input only ends the write.
    writer = std::thread([h = in_pipe.w.release(), data = spec.stdin_data] {
      std::string_view rest = data;
      while (!rest.empty()) {
        DWORD n = 0;
        if (!WriteFile(h, rest.data(), static_cast<DWORD>(std::min<size_t>(rest.size(), 65536)), &n,
                       nullptr)) {
          break;
        }
        rest.remove_prefix(n);
      }
      CloseHandle(h);
    });
  }
  if (out.r.h) out_reader = std::thread(ReadAllInto, out.r.h, &result.out);
  if (err.r.h) err_reader = std::thread(ReadAllInto, err.r.h, &result.err);

  const DWORD wait = spec.timeout.count() > 0 ? static_cast<DWORD>(spec.timeout.count()) : INFINITE;
  if (WaitForSingleObject(spawned->process.h, wait) == WAIT_TIMEOUT) {
    result.timed_out = true;
    if (spawned->job.h) TerminateJobObject(spawned->job.h, 1);
    TerminateProcess(spawned->process.h, 1);
    WaitForSingleObject(spawned->process.h, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(spawned->process.h, &code);
  // Whatever the child left running holds the pipes open; it goes with the job.
  spawned->job.reset();
  if (writer.joinable()) writer.join();
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  result.exit_code = result.timed_out ? -1 : static_cast<int>(code);
  return result;
}

Result<Child> Child::Start(const ProcessSpec& spec, const std::string& output_path) {
  if (spec.argv.empty()) return Fail("no program");
  Handle in = OpenNul(false);
  Handle out;
  if (output_path.empty()) {
    out = OpenNul(true);
  } else {
    out = Handle(CreateFileW(Wide(output_path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.h) return std::unexpected(WinError("open", output_path));
  }
  auto spawned = Spawn(spec, in.h, out.h, out.h, CREATE_NO_WINDOW, true);
  if (!spawned) return std::unexpected(spawned.error());
  return Child(Own(std::move(*spawned)));
}

Child::~Child() {
  if (pid_ > 0) {
    KillOwned(pid_);
    (void)ReapOwned(pid_, std::chrono::milliseconds(1000));
  }
}

// Our own programs wait on this named event (platform/signals.h); others are ended.
void Child::Terminate() {
  if (pid_ <= 0) return;
  const std::wstring name = L"Local\\QuillmarkStop-" + std::to_wstring(pid_);
  if (HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
    SetEvent(e);
    CloseHandle(e);
    return;
  }
  KillOwned(pid_);
}

Result<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return Fail("no running child");
  auto code = ReapOwned(pid_, timeout);
  if (!code) {
    KillOwned(pid_);
    code = ReapOwned(pid_, std::chrono::milliseconds(INFINITE));
  }
  pid_ = -1;
  return code.value_or(-1);
}

Result<PipedChild> PipedChild::Start(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Fail("no program");
  auto in = MakePipe();
  if (!in) return std::unexpected(in.error());
  auto out = MakePipe();
  if (!out) return std::unexpected(out.error());
  Handle nul = OpenNul(true);
  auto spawned = Spawn(spec, in->r.h, out->w.h, nul.h, CREATE_NO_WINDOW, true);
  if (!spawned) return std::unexpected(spawned.error());
  // Our end of the input never blocks: a full pipe writes nothing and Write waits.
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  SetNamedPipeHandleState(in->w.h, &mode, nullptr, nullptr);
  const int pid = Own(std::move(*spawned));
  return PipedChild(pid, -1, HandleToInt(in->w.release()), HandleToInt(out->r.release()));
}

PipedChild::PipedChild(PipedChild&& o) noexcept
    : pid_(o.pid_), pidfd_(o.pidfd_), in_(o.in_), out_(o.out_) {
  o.pid_ = o.pidfd_ = o.in_ = o.out_ = -1;
}

PipedChild::~PipedChild() {
  CloseInput();
  if (pid_ > 0) {
    Kill();
    (void)Wait(std::chrono::seconds(1));
  }
  if (out_ >= 0) CloseHandle(IntToHandle(out_));
}

Result<bool> PipedChild::Write(std::string_view data, TimePoint deadline) {
  if (in_ < 0) return Fail("write: input closed");
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(IntToHandle(in_), data.data(),
                   static_cast<DWORD>(std::min<size_t>(data.size(), 65536)), &n, nullptr)) {
      return std::unexpected(WinError("write", "child input"));
    }
    data.remove_prefix(n);
    if (n == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      Sleep(1);
    }
  }
  return true;
}

// Anonymous pipes have no waiting with a time limit: the output is polled.
Result<PipedChild::ReadResult> PipedChild::Read(char* buf, size_t n, TimePoint deadline) {
  if (out_ < 0) return ReadResult{};
  HANDLE h = IntToHandle(out_);
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return ReadResult{};
      return std::unexpected(WinError("read", "child output"));
    }
    if (avail > 0) {
      DWORD got = 0;
      if (!ReadFile(h, buf, static_cast<DWORD>(std::min<size_t>(n, avail)), &got, nullptr)) {
        if (GetLastError() == ERROR_BROKEN_PIPE) return ReadResult{};
        return std::unexpected(WinError("read", "child output"));
      }
      return ReadResult{.n = got};
    }
    if (std::chrono::steady_clock::now() >= deadline) return ReadResult{.timed_out = true};
    Sleep(1);
  }
}

void PipedChild::CloseInput() {
  if (in_ >= 0) CloseHandle(IntToHandle(in_)), in_ = -1;
}

void PipedChild::Kill() {
  if (pid_ > 0) KillOwned(pid_);
}

std::optional<int> PipedChild::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto code = ReapOwned(pid_, timeout);
  if (code) pid_ = -1;
  return code;
}

Result<WatchedStart> StartWatched(const ProcessSpec& spec, std::chrono::milliseconds watch) {
  if (spec.argv.empty()) return Fail("no program");
  Handle in = OpenNul(false), out = OpenNul(true);
  // Detached, in a group of its own and out of the job this process may be in (the entry
  // holds its instance in one that ends with the entry): it stays when this process ends.
  // A job that lets nothing leave refuses the start; then it stays in the job.
  const DWORD detached = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  auto spawned = Spawn(spec, in.h, out.h, out.h, detached | CREATE_BREAKAWAY_FROM_JOB, false);
  if (!spawned) spawned = Spawn(spec, in.h, out.h, out.h, detached, false);
  if (!spawned) return std::unexpected(spawned.error());
  const DWORD r = WaitForSingleObject(spawned->process.h, static_cast<DWORD>(watch.count()));
  if (r != WAIT_OBJECT_0) return WatchedStart{.running = true};
  DWORD code = 0;
  GetExitCodeProcess(spawned->process.h, &code);
  return WatchedStart{.running = false, .exit_code = static_cast<int>(code)};
}

// Windows cannot replace a process image: the program runs as a child with our standard
// handles, and this process ends with its exit code.
Error ExecProcess(const std::string& path, const std::vector<std::string>& argv) {
  ProcessSpec spec{.argv = argv};
  if (spec.argv.empty()) spec.argv.push_back(path);
  spec.argv[0] = path;
  // Windows has no exec: this process stays until the program ends, and a stop asked of
  // it (the event Child::Terminate sets) is passed on to the program.
  auto stop_name = [](DWORD pid) { return L"Local\\QuillmarkStop-" + std::to_wstring(pid); };
  Handle stop{CreateEventW(nullptr, TRUE, FALSE, stop_name(GetCurrentProcessId()).c_str())};
  auto spawned = Spawn(spec, GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                       GetStdHandle(STD_ERROR_HANDLE), 0, true);
  if (!spawned) return spawned.error();
  HANDLE waits[] = {spawned->process.h, stop.h};
  if (WaitForMultipleObjects(stop.h ? 2 : 1, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    // Created here if the program has not made it yet: it then finds it set.
    if (HANDLE e = CreateEventW(nullptr, TRUE, FALSE, stop_name(spawned->pid).c_str())) {
      SetEvent(e);
      CloseHandle(e);
    }
    WaitForSingleObject(spawned->process.h, INFINITE);
  }
  DWORD code = 1;
  GetExitCodeProcess(spawned->process.h, &code);
  ExitProcess(code);
}

}  // namespace quillmark::platform
