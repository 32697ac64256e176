// The shell without a window: for machines with no desktop (servers, containers, SSH
// sessions). Window calls do nothing; the run ends on SIGINT, SIGTERM or Quit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "app/shell.h"

namespace quillmark::shell {

class HeadlessShell final : public app::Shell {
 public:
  // Takes over SIGINT and SIGTERM for the process: they end Run.
  HeadlessShell();

  // Startup, then wait for a stop signal or Quit, then Shutdown. Returns the exit status.
  int Run(app::Lifecycle& app);

  void WindowShow() override { ++shows_; }
  void WindowHide() override {}
  void WindowUnminimise() override {}
  void WindowMinimise() override {}
  void WindowToggleMaximise() override {}
  void WindowSetDarkTheme(bool) override {}
  void WindowSetBackground(uint8_t, uint8_t, uint8_t, uint8_t) override {}
  Status SetIcons(std::string_view) override { return Ok(); }  // no window, no tray
  // Host events go to whoever listens (the browser interface), if anyone.
  void Emit(const std::string& name, const std::string& json) override {
    if (events_) events_(name, json);
  }
  void SetEventSink(std::function<void(const std::string&, const std::string&)> sink) {
    events_ = std::move(sink);
  }
  Status ClipboardSetText(const std::string&) override { return Fail("no clipboard without a desktop"); }
  Status OpenURL(const std::string&) override { return Fail("no browser without a desktop"); }
  void Quit() override;

  int shows() const { return shows_; }

 private:
  std::atomic<int> shows_{0};
  std::function<void(const std::string&, const std::string&)> events_;  // set before Run
};

}  // namespace quillmark::shell
