// quillmark-desktop: the instance with its window and tray. Only a start that may open
// a window comes here; anything else, and a display GTK cannot open, goes on to
// quillmark-headless with the same arguments, so the instance without a window never
// maps GTK or WebKit.
#include <cstdio>
#include <string>
#include <vector>

#include "relay/launch.h"
#include "shell/gtk_shell.h"
#include "shell/instance.h"

int main(int argc, char** argv) {
  using namespace quillmark;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The window takes the stop signals on its main loop.
  if (relay::ChooseProgram(args, true) != relay::Program::kDesktop ||
      !shell::GtkShell::OpenDisplay()) {
    return relay::ExecProgram(relay::Program::kHeadless, argc, argv);
  }
  return shell::RunInstance(argc, argv, nullptr, [&](shell::Host& host) {
    app::App& a = host.app;
    shell::GtkShell::Options options;
    options.dark = a.GetTheme() != "light";
    options.start_hidden = shell::HasArg(argc, argv, "--background");
    options.call = host.call;
    options.events = host.events;
    options.tray_shown = [&a](bool shown) { a.SetTrayReady(shown); };
    options.show = [&a] { a.Show(); };
    options.toggle_pause = [&a] { a.TogglePause(); };
    options.quit = [&a] { a.Quit(); };
    if (shell::Switch("QUILLMARK_STARTUP_TRACE")) {
      options.first_snapshot = [] {
        std::fprintf(stderr, "quillmark: first snapshot answered\n");
        std::fflush(stderr);
      };
    }
    shell::GtkShell window(std::move(options));
    return window.Run(a);
  });
}
