#include "shell/windows/app_window.h"

#include <windows.h>

#include <shellapi.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_edge.h"
#include "platform/windows/wide.h"

namespace quillmark::shell {

namespace {

constexpr const wchar_t* kAppPaths = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

// The executable an App Paths key names (its default value), if that file exists.
std::optional<std::wstring> AppPath(HKEY root, REGSAM view, const wchar_t* exe) {
  HKEY key = nullptr;
  const std::wstring name = std::wstring(kAppPaths) + exe;
  if (RegOpenKeyExW(root, name.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
    return std::nullopt;
  // REG_SZ, or REG_EXPAND_SZ expanded.
  std::wstring path(MAX_PATH, L'\0');
  DWORD size = static_cast<DWORD>(path.size() * sizeof(wchar_t));
  LSTATUS got = RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, path.data(), &size);
  if (got == ERROR_MORE_DATA) {
    path.resize(size / sizeof(wchar_t) + 1);
    size = static_cast<DWORD>(path.size() * sizeof(wchar_t));
    got = RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, path.data(), &size);
  }
  RegCloseKey(key);
  if (got != ERROR_SUCCESS) return std::nullopt;
  path.resize(wcsnlen(path.c_str(), path.size()));
  // Installers may write the path quoted.
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"')
    path = path.substr(1, path.size() - 2);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (path.empty() || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::nullopt;
  }
  return path;
}

// The visible top-level windows of a process.
std::vector<HWND> WindowsOf(DWORD pid) {
  struct Search {
    DWORD pid;
    std::vector<HWND> found;
  } search{pid, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner == s->pid && IsWindowVisible(hwnd)) s->found.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A job whose processes end when its last handle closes, with this process at the latest.
HANDLE KillOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

class AppWindow final : public PageWindow {
 public:
  explicit AppWindow(AppWindowOptions options) : options_(std::move(options)) {}

  ~AppWindow() override {
    Close();
    // A browser that does not close its window in time is ended.
    if (process_ != nullptr && WaitForSingleObject(process_, 5000) != WAIT_OBJECT_0) {
      TerminateProcess(process_, 0);
    }
    if (watcher_.joinable()) watcher_.join();
    if (process_ != nullptr) CloseHandle(process_);
    if (job_ != nullptr) CloseHandle(job_);
  }

  Status Show() override {
    {
      std::lock_guard lock(mu_);
      if (running_) {
        for (HWND w : WindowsOf(pid_)) {
          if (IsIconic(w)) ShowWindowAsync(w, SW_RESTORE);
          SetForegroundWindow(w);
        }
        return Ok();
      }
    }
    // The last window's watcher has seen it close and is ending.
    if (watcher_.joinable()) watcher_.join();
    if (process_ != nullptr) {
      CloseHandle(process_);
      process_ = nullptr;
    }
    auto address = options_.address();
    if (!address) return std::unexpected(address.error());
    std::wstring line = platform::CommandLine({
        options_.browser,
        "--app=" + *address,
        "--user-data-dir=" + options_.profile,
        "--no-first-run",
        "--no-default-browser-check",
        "--window-size=1240,820",
    });
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // We may come to the front (the user just asked for the window): so may the browser.
    AllowSetForegroundWindow(ASFW_ANY);
    const std::wstring browser = platform::Wide(options_.browser);
    if (!CreateProcessW(browser.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                        nullptr, nullptr, &startup, &info)) {
      return std::unexpected(platform::WinError("start", options_.browser));
    }
    // In our job, the browser ends with this process: a browser left running on our
    // profile would take the next start's window and end that start at once.
    if (job_ == nullptr) job_ = KillOnCloseJob();
    if (job_ != nullptr) AssignProcessToJobObject(job_, info.hProcess);
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    {
      std::lock_guard lock(mu_);
      process_ = info.hProcess;
      pid_ = info.dwProcessId;
      running_ = true;
      closing_ = false;
    }
    try {
      watcher_ = std::thread([this, process = info.hProcess] { Watch(process); });
    } catch (const std::system_error&) {
      // Unwatched, a close would go unseen: no window rather than one we cannot follow.
      TerminateProcess(info.hProcess, 0);
      std::lock_guard lock(mu_);
      running_ = false;
      return Fail("could not start a thread");
    }
    return Ok();
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (!running_) return;
    closing_ = true;
    auto windows = WindowsOf(pid_);
    if (windows.empty()) TerminateProcess(process_, 0);
    for (HWND w : windows) PostMessageW(w, WM_CLOSE, 0, 0);
  }

  void Minimise() override {
    EachWindow([](HWND w) { ShowWindowAsync(w, SW_MINIMIZE); });
  }
  void Unminimise() override {
    EachWindow([](HWND w) {
      if (IsIconic(w)) ShowWindowAsync(w, SW_RESTORE);
    });
  }
  void ToggleMaximise() override {
    EachWindow([](HWND w) { ShowWindowAsync(w, IsZoomed(w) ? SW_RESTORE : SW_MAXIMIZE); });
  }

 private:
  // The browser's windows are another process's: only calls that never wait for it.
  template <class F>
  void EachWindow(F f) {
    std::lock_guard lock(mu_);
    if (!running_) return;
    for (HWND w : WindowsOf(pid_)) f(w);
  }

  void Watch(HANDLE process) {
    WaitForSingleObject(process, INFINITE);
    bool users = false;
    {
      std::lock_guard lock(mu_);
      users = !closing_;
      running_ = false;
    }
    if (users && options_.closed) (void)CallCatching(options_.closed);
  }

  const AppWindowOptions options_;
  std::mutex mu_;
  // The last browser started; its handle is closed by the shell's thread alone.
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  bool running_ = false;  // its window is open
  bool closing_ = false;  // our Close: its end is not the user's
  std::thread watcher_;   // the shell's thread alone starts and joins it
  HANDLE job_ = nullptr;
};

class DefaultBrowserPage final : public PageWindow {
 public:
  explicit DefaultBrowserPage(PageAddress address) : address_(std::move(address)) {}

  Status Show() override {
    auto address = address_();
    if (!address) return std::unexpected(address.error());
    const std::wstring url = platform::Wide(*address);
    const auto opened = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (opened <= 32) return Fail("the default browser did not open the page");
    return Ok();
  }
  void Close() override {}
  void Minimise() override {}
  void Unminimise() override {}
  void ToggleMaximise() override {}

 private:
  const PageAddress address_;
};

}  // namespace

std::optional<std::string> FindAppBrowser() {
  for (const wchar_t* exe : {L"msedge.exe", L"chrome.exe"}) {
    if (auto path = AppPath(HKEY_CURRENT_USER, 0, exe)) return platform::Narrow(*path);
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      if (auto path = AppPath(HKEY_LOCAL_MACHINE, view, exe)) return platform::Narrow(*path);
    }
  }
  return std::nullopt;
}

std::unique_ptr<PageWindow> NewAppWindow(AppWindowOptions options) {
  return std::make_unique<AppWindow>(std::move(options));
}

std::unique_ptr<PageWindow> NewDefaultBrowserPage(PageAddress address) {
  return std::make_unique<DefaultBrowserPage>(std::move(address));
}

}  // namespace quillmark::shell
