// The desktop instance, and the update helper. `--headless` anywhere in the arguments
// runs the instance without a window or tray, for machines with no desktop.
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/app.h"
#include "app/instance_guard.h"
#include "platform/env.h"
#include "shell/headless.h"

namespace {

std::string InstanceID() {
  using quillmark::platform::Getenv;
  if (Getenv("QUILLMARK_SMOKE")) return "quillmark-desktop-smoke-v1";
  if (Getenv("QUILLMARK_DEV")) return "quillmark-desktop-dev-v1";
  return "quillmark-desktop-v1";
}

bool HasArg(int argc, char** argv, std::string_view arg) {
  for (int i = 1; i < argc; ++i) {
    if (arg == argv[i]) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmark;
  if (argc > 1 && std::string_view(argv[1]) == "quillmark-apply-update") {
    std::fprintf(stderr, "quillmark: the update helper is not available in this build\n");
    return 1;
  }
  // Before any thread starts, so that every thread leaves the stop signals to the shell.
  shell::HeadlessShell shell;
  if (!HasArg(argc, argv, "--headless")) {
    std::fprintf(stderr, "quillmark: the window is not available in this build; running without one\n");
  }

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
    return 1;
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
  int status = shell.Run(**app);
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
