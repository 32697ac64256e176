// The desktop instance. For now it holds the single-instance guard and serves the
// hook endpoint until it is told to stop; the App, the window and the tray build on
// this.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "localipc/endpoint.h"
#include "localipc/server.h"
#include "platform/env.h"
#include "singleinstance/guard.h"

namespace {

std::string InstanceID() {
  using quillmark::platform::Getenv;
  if (Getenv("QUILLMARK_SMOKE")) return "quillmark-desktop-smoke-v1";
  if (Getenv("QUILLMARK_DEV")) return "quillmark-desktop-dev-v1";
  return "quillmark-desktop-v1";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "quillmark-apply-update") {
    std::fprintf(stderr, "quillmark: the update helper is not available in this build\n");
    return 1;
  }

  // Signals are taken by sigwait below, not by handlers.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto acquired = quillmark::singleinstance::Guard::Acquire(InstanceID());
  if (!acquired.start) return 0;  // the running instance came to the front
  auto& guard = acquired.guard;

  auto dir = quillmark::localipc::Directory();
  if (!dir) {
    std::fprintf(stderr, "quillmark: %s\n", dir.error().message().c_str());
    return 1;
  }
  auto server = quillmark::localipc::Server::Listen(
      *dir, [](const std::string&, const std::string&) -> quillmark::Status { return {}; });
  if (!server) {
    std::fprintf(stderr, "quillmark: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("Quillmark hook endpoint listening on 127.0.0.1:%d (window, tray and delivery are not built yet). Stop with Ctrl+C.\n",
              (*server)->port());
  std::fflush(stdout);

  std::thread activations;
  if (guard) {
    activations = std::thread([&guard] {
      while (guard->WaitActivation()) {
        std::printf("Another launch asked this instance to come to the front.\n");
        std::fflush(stdout);
      }
    });
  }

  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Close();
  if (guard) {
    (void)guard->Close();
    activations.join();
  }
  return 0;
}
