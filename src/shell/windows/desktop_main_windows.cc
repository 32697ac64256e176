// quillmark-desktop on Windows: the instance with its tray and its page in a window of
// its own. Only a start that may open a window comes here; anything else, and a session
// without a desktop, goes on to quillmark-headless with the same arguments, as on Linux.
#include <string>
#include <vector>

#include "platform/fs.h"
#include "relay/launch.h"
#include "shell/instance.h"
#include "shell/windows/app_window.h"
#include "shell/windows/win_shell.h"

int main(int argc, char** argv) {
  using namespace quillmark;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (relay::ChooseProgram(args, true) != relay::Program::kDesktop ||
      !shell::WinShell::OpenDisplay()) {
    return relay::ExecProgram(relay::Program::kHeadless, argc, argv);
  }
  return shell::RunInstance(argc, argv, nullptr, [&](shell::Host& host) {
    app::App& a = host.app;
    shell::WinShell::Options options;
    options.start_hidden = shell::HasArg(argc, argv, "--background");
    options.events = host.events;
    options.tray_shown = [&a](bool shown) { a.SetTrayReady(shown); };
    options.show = [&a] { a.Show(); };
    options.toggle_pause = [&a] { a.TogglePause(); };
    options.quit = [&a] { a.Quit(); };
    // Looked up once a start: a browser installed meanwhile is used from the next one.
    const auto browser = shell::FindAppBrowser();
    const std::string profile = platform::JoinPath(a.data_dir(), "window");
    options.page = [&host, browser, profile](std::function<void()> closed) {
      if (!browser) return shell::NewDefaultBrowserPage(host.page_address);
      return shell::NewAppWindow({.browser = *browser,
                                  .profile = profile,
                                  .address = host.page_address,
                                  .closed = std::move(closed)});
    };
    shell::WinShell window(std::move(options));
    return window.Run(a);
  });
}
