// A small program the Windows platform tests start, in place of the POSIX tools the
// Linux tests use:
//   test_child echo            standard input to standard output
//   test_child fail TEXT CODE  TEXT to standard error, exit CODE
//   test_child args ARGS...    each argument on a line of its own
//   test_child env NAME        the variable's value
//   test_child pwd             the working directory
//   test_child sleep MS        sleeps
//   test_child wait-stop       exits 7 once asked to stop (platform/signals.h)
//   test_child listen          a loopback listener's port, then waits for input to end
//   test_child connect PORT    "connected" to 127.0.0.1:PORT, then waits for input to end
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/env.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "platform/windows/wide.h"

int main(int argc, char** argv) {
  using namespace quillmark::platform;
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "echo") {
    char buf[65536];
    int n;
    while ((n = _read(0, buf, sizeof buf)) > 0) {
      fwrite(buf, 1, static_cast<size_t>(n), stdout);
      fflush(stdout);
    }
    return 0;
  }
  if (mode == "fail" && argc == 4) {
    fputs(argv[2], stderr);
    return std::atoi(argv[3]);
  }
  if (mode == "args") {
    // From the wide command line: what a Windows program really receives.
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 2; i < n; ++i) printf("%s\n", Narrow(wargv[i]).c_str());
    return 0;
  }
  if (mode == "env" && argc == 3) {
    printf("%s", Getenv(argv[2]).value_or("<unset>").c_str());
    return 0;
  }
  if (mode == "pwd") {
    wchar_t buf[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
    printf("%s", Narrow(std::wstring_view(buf, n)).c_str());
    return 0;
  }
  if (mode == "sleep" && argc == 3) {
    Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "listen" || (mode == "connect" && argc == 3)) {
    auto sock = mode == "listen"
                    ? ListenLoopback(0)
                    : ConnectLoopback(static_cast<uint16_t>(std::atoi(argv[2])),
                                      std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!sock) return 1;
    if (mode == "listen") {
      printf("%u\n", static_cast<unsigned>(LocalPort(*sock).value_or(0)));
    } else {
      printf("connected\n");
    }
    fflush(stdout);
    char buf[256];
    while (_read(0, buf, sizeof buf) > 0) {
    }
    return 0;
  }
  if (mode == "wait-stop") {
    CatchStopSignals();
    printf("ready\n");
    fflush(stdout);
    WaitForStopSignal();
    return 7;
  }
  return 2;
}
