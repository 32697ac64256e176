#include "shell/instance.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "app/bridge.h"
#include "app/instance_guard.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "relay/endpoint_file.h"
#include "shell/ui_server.h"

namespace quillmark::shell {
namespace {

// One lock for both executables: a second start of either finds the first.
std::string InstanceID() {
  if (Switch("QUILLMARK_SMOKE")) return "quillmark-desktop-smoke-v1";
  if (Switch("QUILLMARK_DEV")) return "quillmark-desktop-dev-v1";
  return "quillmark-desktop-v1";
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

bool HasArg(int argc, char** argv, std::string_view arg) {
  for (int i = 0; i < argc; ++i) {
    if (arg == argv[i]) return true;
  }
  return false;
}

bool Switch(const char* name) {
  auto v = platform::Getenv(name);
  return v && *v == "1";
}

int RunInstance(int argc, char** argv, const std::function<void(const std::string&)>& listening,
                const std::function<int(Host&)>& run) {
  const int ui_port = UIPort(argc, argv);
  if (ui_port < 0) {
    std::fprintf(stderr, "quillmark: --ui-port needs a port number from 1 to 65535\n");
    return 2;
  }

  auto acquired = app::Guard::Acquire(InstanceID());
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
  // Once at start; status, the page and doctor say it again.
  if (auto kept = (*app)->CredentialNotice(); !kept.empty()) {
    std::fprintf(stderr, "quillmark: %s\n", kept.c_str());
  }
  app::Bridge bridge(**app);

  // The browser interface and the command line reach the instance through this listener.
  std::unique_ptr<UIServer> ui;
  {
    UIServer::Options options;
    options.port = ui_port;
    if (auto dir = relay::Directory()) options.run_dir = *dir;
    auto serve = [&bridge](std::string_view op, std::string_view args) {
      return bridge.Call(op, args);
    };
    // One port from start to start, so that an SSH forward set up once keeps working:
    // chosen free the first time and kept; another if something else took it since.
    const std::string port_file = platform::JoinPath((*app)->data_dir(), "ui_port");
    int kept = 0;
    if (ui_port == 0) {
      if (auto text = platform::ReadFile(port_file, 16)) {
        kept = std::atoi(text->c_str());
        if (kept <= 0 || kept > 65535) kept = 0;
      }
      options.port = kept;
    }
    auto started = UIServer::Start(options, serve);
    if (!started && kept != 0) {
      options.port = 0;
      started = UIServer::Start(options, serve);
    }
    if (started && ui_port == 0 && (*started)->port() != kept) {
      (void)WriteFileAtomic(port_file, std::to_string((*started)->port()) + "\n", 0600);
    }
    if (started) {
      ui = std::move(*started);
      if (listening) {
        if (auto address = ui->OneTimeAddress()) listening(*address);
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
  Host host{
      .app = **app,
      .call = [&bridge](std::string_view op,
                        std::string_view args) { return bridge.Call(op, args); },
      .events =
          [server = ui.get()](const std::string& name, const std::string& json) {
            if (server != nullptr) server->Publish(name, json);
          },
      .page_address = [server = ui.get()]() -> Result<std::string> {
        if (server == nullptr) return Fail("the browser interface is not listening");
        return server->OneTimeAddress();
      },
  };
  int status = run(host);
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

}  // namespace quillmark::shell
