// The desktop instance, and the update helper. `--headless` anywhere in the arguments
// runs the instance without a window or tray, for machines with no desktop.
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "platform/env.h"
#include "shell/headless.h"
#include "singleinstance/guard.h"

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
  if (!acquired.start) return 0;  // the running instance came to the front
  auto& guard = acquired.guard;

  auto app = app::App::NewApp();
  if (!app) {
    std::fprintf(stderr, "quillmark: %s\n", app.error().message().c_str());
    return 1;
  }
  std::thread activations;
  if (guard) {
    activations = std::thread([&] {
      while (guard->WaitActivation()) (*app)->Show();
    });
  }
  const int status = shell.Run(**app);
  if (guard) {
    (void)guard->Close();
    activations.join();
  }
  return status;
}
