// The process table on Windows: Toolhelp for parents, the image path of a process
// handle, and waiting on a process handle (which names one process, not a reused id).
#include <windows.h>

#include <tlhelp32.h>

#include "platform/proc.h"
#include "platform/windows/wide.h"

namespace quillmark::platform {

int CurrentProcessID() { return static_cast<int>(GetCurrentProcessId()); }

Result<int> ParentProcessID(int pid) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::unexpected(WinError("process table", ""));
  PROCESSENTRY32W e;
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == static_cast<DWORD>(pid)) {
      CloseHandle(snap);
      return static_cast<int>(e.th32ParentProcessID);
    }
  }
  CloseHandle(snap);
  return Fail("process " + std::to_string(pid) + ": not found");
}

Result<std::string> ProcessImagePath(int pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return std::unexpected(WinError("open process", std::to_string(pid)));
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  const BOOL ok = QueryFullProcessImageNameW(h, 0, buf.data(), &n);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return std::unexpected(WinError("image path", std::to_string(pid), err));
  buf.resize(n);
  return Narrow(buf);
}

Result<ProcessWait> WaitForProcessEnd(int pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return ProcessWait::kNotFound;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) {
    if (GetLastError() == ERROR_INVALID_PARAMETER) return ProcessWait::kNotFound;
    return std::unexpected(WinError("open process", std::to_string(pid)));
  }
  // A process object outlives its process while anyone holds a handle: one that has
  // already ended is gone, as on POSIX once reaped.
  if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
    CloseHandle(h);
    return ProcessWait::kNotFound;
  }
  const DWORD r =
      WaitForSingleObject(h, static_cast<DWORD>(std::max<long long>(0, timeout.count())));
  CloseHandle(h);
  if (r == WAIT_OBJECT_0) return ProcessWait::kEnded;
  if (r == WAIT_TIMEOUT) return ProcessWait::kTimedOut;
  return std::unexpected(WinError("wait", std::to_string(pid)));
}

}  // namespace quillmark::platform
