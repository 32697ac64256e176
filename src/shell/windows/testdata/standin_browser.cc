// A stand-in for Edge or Chrome in the Windows shell's tests: each start appends a line
// to the file QUILLMARK_TEST_BROWSER_LOG names (its process id and its arguments,
// tab-separated), then keeps a window open until that window is closed (WM_CLOSE).
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

std::string Narrow(const wchar_t* s) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int main() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = Proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QuillmarkStandinBrowser";
  RegisterClassExW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"Quillmark", WS_OVERLAPPEDWINDOW, 0, 0, 640,
                                480, nullptr, nullptr, wc.hInstance, nullptr);
  // Without a desktop (Wine without a display) a message-only window stands in for it.
  if (window == nullptr) {
    window = CreateWindowExW(0, wc.lpszClassName, L"Quillmark", 0, 0, 0, 0, 0, HWND_MESSAGE,
                             nullptr, wc.hInstance, nullptr);
  }
  if (window == nullptr) return 3;
  ShowWindow(window, SW_SHOWNORMAL);

  // Written once the window is there, so that the test finds it.
  std::string line = std::to_string(GetCurrentProcessId());
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; i < argc; ++i) line += "\t" + Narrow(argv[i]);
  line += "\n";
  LocalFree(argv);
  wchar_t log[MAX_PATH];
  if (GetEnvironmentVariableW(L"QUILLMARK_TEST_BROWSER_LOG", log, MAX_PATH) == 0) return 2;
  HANDLE file = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
