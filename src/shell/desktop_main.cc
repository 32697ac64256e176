// The desktop instance, its command line, and the update helper. The instance opens its
// window and tray on a desktop; `--headless`, or a machine without a display, runs it
// without them, and the interface is then served to a browser on loopback (it is served
// in every mode, for the command line).
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "app/instance_guard.h"
#include "platform/env.h"
#include "relay/endpoint_file.h"
#include "shell/cli.h"
#include "shell/gtk_shell.h"
#include "shell/headless.h"
#include "shell/ui_server.h"
#include "updater/handoff.h"

namespace {

// A switch variable counts only when it is exactly "1".
bool Switch(const char* name) {
  auto v = quillmark::platform::Getenv(name);
  return v && *v == "1";
}

std::string InstanceID() {
  if (Switch("QUILLMARK_SMOKE")) return "quillmark-desktop-smoke-v1";
  if (Switch("QUILLMARK_DEV")) return "quillmark-desktop-dev-v1";
  return "quillmark-desktop-v1";
}

bool HasArg(int argc, char** argv, std::string_view arg) {
  for (int i = 0; i < argc; ++i) {
    if (arg == argv[i]) return true;
  }
  return false;
}

// --ui-port N: the browser interface's port; 0 (a free one) without it. -1: unusable.
int UIPort(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != "--ui-port") continue;
    try {
      size_t used = 0;
      const int port = std::stoi(argv[i + 1], &used);
      if (used == std::string_view(argv[i + 1]).size() && port > 0 && port < 65536) return port;
    } catch (const std::exception&) {
    }
    return -1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmark;
  // Before anything else: the helper must not take the instance's place or files.
  if (updater::RunUpdateHelper(std::vector<std::string>(argv + 1, argv + argc))) return 0;
  if (argc > 1 && shell::IsCommand(argv[1])) {
    return shell::RunCommand(std::vector<std::string>(argv + 1, argv + argc), std::cin, std::cout,
                             std::cerr);
  }
  const int ui_port = UIPort(argc, argv);
  if (ui_port < 0) {
    std::fprintf(stderr, "quillmark: --ui-port needs a port number from 1 to 65535\n");
    return 2;
  }
  // The window takes the stop signals on its main loop, the headless shell in Run.
  const bool headless = HasArg(argc, argv, "--headless");
  const bool desktop = !headless && shell::GtkShell::OpenDisplay();
  std::optional<shell::HeadlessShell> headless_shell;
  if (!desktop) headless_shell.emplace();

  auto acquired = singleinstance::Guard::Acquire(InstanceID());
  if (!acquired.start) {
    if (acquired.error.empty()) return 0;  // the running instance came to the front
    std::fprintf(stderr, "quillmark: %s\n", acquired.error.c_str());
    return 1;
  }
  auto& guard = acquired.guard;
  if (!acquired.error.empty()) {
    std::fprintf(stderr, "quillmark: single instance: %s\n", acquired.error.c_str());
  }

  auto app = app::App::NewApp();
  if (!app) {
    std::fprintf(stderr, "quillmark: %s\n", app.error().message().c_str());
    if (guard) (void)guard->Close();
    return 1;
  }
  app::Bridge bridge(**app);

  // The browser interface and the command line reach the instance through this listener.
  std::unique_ptr<shell::UIServer> ui;
  {
    shell::UIServer::Options options;
    options.port = ui_port;
    if (auto dir = localipc::Directory()) options.run_dir = *dir;
    auto started = shell::UIServer::Start(
        options,
        [&bridge](std::string_view op, std::string_view args) { return bridge.Call(op, args); });
    if (started) {
      ui = std::move(*started);
      if (!desktop) {
        std::printf(headless ? "Quillmark is running. Open %s in a browser on this machine.\n"
                             : "Quillmark found no display and runs without its window. Open %s in "
                               "a browser on this machine.\n",
                    ui->address().c_str());
        std::fflush(stdout);
      }
    } else {
      std::fprintf(stderr, "quillmark: browser interface: %s\n", started.error().message().c_str());
    }
  }

  std::thread activations;
  if (guard) {
    try {
      activations = std::thread([&] {
        while (guard->WaitActivation()) (*app)->Show();
      });
    } catch (const std::system_error& e) {
      // A second launch is still told that this one runs; it just cannot show it.
      std::fprintf(stderr, "quillmark: single instance: %s\n", e.what());
    }
  }
  auto publish = [server = ui.get()](const std::string& name, const std::string& json) {
    if (server != nullptr) server->Publish(name, json);
  };
  int status = 0;
  if (desktop) {
    app::App& a = **app;
    shell::GtkShell::Options options;
    options.dark = a.GetTheme() != "light";
    options.start_hidden = HasArg(argc, argv, "--background");
    options.call = [&bridge](std::string_view op, std::string_view args) { return bridge.Call(op, args); };
    options.events = publish;
    options.tray_shown = [&a](bool shown) { a.SetTrayReady(shown); };
    options.show = [&a] { a.Show(); };
    options.toggle_pause = [&a] { a.TogglePause(); };
    options.quit = [&a] { a.Quit(); };
    if (Switch("QUILLMARK_STARTUP_TRACE")) {
      options.first_snapshot = [] {
        std::fprintf(stderr, "quillmark: first snapshot answered\n");
        std::fflush(stderr);
      };
    }
    shell::GtkShell window(std::move(options));
    status = window.Run(a);
  } else {
    headless_shell->SetEventSink(publish);
    status = headless_shell->Run(**app);
  }
  // The listener goes before the App it calls into; the guard goes last.
  if (ui) ui->Close();
  if (guard) {
    if (auto s = guard->Close(); !s) {
      std::fprintf(stderr, "quillmark: single instance: %s\n", s.error().message().c_str());
    }
    if (activations.joinable()) activations.join();
  }
  if (auto why = (*app)->StartupFailure(); !why.empty()) {
    std::fprintf(stderr, "quillmark: %s\n", why.c_str());
    status = 1;
  }
  return status;
}
