// Stopping on Windows: Ctrl+C, Ctrl+Break, closing the console, log-off and shut-down
// come through the console control handler; another of our processes asks through the
// named event Local\QuillmarkStop-<pid> (what Child::Terminate sets), as SIGTERM would.
// The handler only sets the event; the waiting thread runs the stop.
#include <windows.h>

#include <string>

#include "platform/signals.h"
#include "platform/windows/wide.h"

namespace quillmark::platform {

namespace {

HANDLE stop_event = nullptr;

BOOL WINAPI OnControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (stop_event) SetEvent(stop_event);
      return TRUE;
  }
  return FALSE;
}

}  // namespace

void CatchStopSignals() {
  if (!stop_event) {
    const std::wstring name = L"Local\\QuillmarkStop-" + std::to_wstring(GetCurrentProcessId());
    stop_event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  }
  SetConsoleCtrlHandler(OnControl, TRUE);
}

void WaitForStopSignal() {
  if (stop_event) WaitForSingleObject(stop_event, INFINITE);
}

void RaiseStopSignal() {
  if (stop_event) SetEvent(stop_event);
}

}  // namespace quillmark::platform
