// The desktop shell on Windows: the tray icon on a hidden window of our own, and the page
// in a window of its own (a PageWindow). The page is the browser interface's (ui_server),
// with its bridge and session rules, so this shell carries no bridge of its own.
//
// Threads: the tray and the page window are touched only on the thread that calls Run
// (its message loop). Every Shell call may come from any thread; it is posted to the
// loop and never waits for it, so the App may call in while holding its own locks.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell.h"
#include "base/error.h"
#include "shell/windows/app_window.h"

namespace quillmark::shell {

class WinShell final : public app::Shell {
 public:
  struct Options {
    bool start_hidden = false;  // --background: the window is not opened at start
    // Makes the page's window on the loop's thread; it calls `closed` (from any thread)
    // when the user closed it. Empty: no window.
    std::function<std::unique_ptr<PageWindow>(std::function<void()> closed)> page;
    // Host events, for the browser interface's listeners (the page is one of them).
    std::function<void(const std::string& name, const std::string& json)> events;
    // Told when the tray icon is shown or is not (on the loop).
    std::function<void(bool)> tray_shown;
    // The tray's menu and click; each runs on a thread of its own.
    std::function<void()> show, toggle_pause, quit;
  };

  // Whether this session has a desktop to show windows on: not a service's session, nor
  // Wine without a display.
  static bool OpenDisplay();

  // Takes over the stop requests of the process (platform/signals.h): they end Run.
  explicit WinShell(Options options);
  ~WinShell() override;

  // On the thread that made the shell: creates the tray and opens the window (unless
  // start_hidden), Startup, the message loop until Quit or a stop request, then
  // Shutdown; the window is closed last. Returns the exit status.
  int Run(app::Lifecycle& app);

  // The tray's window while Run runs, else null: its messages are the tray's input.
  HWND tray_window() const;

  void WindowShow() override;
  void WindowHide() override;
  void WindowUnminimise() override;
  void WindowMinimise() override;
  void WindowToggleMaximise() override;
  // The page draws its own theme; the browser's frame follows it.
  void WindowSetDarkTheme(bool) override {}
  void WindowSetBackground(uint8_t, uint8_t, uint8_t, uint8_t) override {}
  // The tray's icon; the browser's window shows the page's own.
  Status SetIcons(std::string_view ico) override;
  void Emit(const std::string& name, const std::string& json) override;
  Status ClipboardSetText(const std::string& text) override;
  Status OpenURL(const std::string& url) override;
  void Quit() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmark::shell
