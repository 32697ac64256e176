// The desktop shell: an undecorated GTK window whose WebKit view shows the interface's
// page (served from the executable through the quillmark: scheme), the page's bridge to
// the App through a script message handler with replies, and the tray icon.
//
// Threads: GTK is touched only on the thread that calls Run (the main loop). Every
// Context call may come from any thread; it is handed to the main loop and never waits
// for it, so the App may call in while holding its own locks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell.h"
#include "base/error.h"

namespace quillmark::shell {

class GtkShell final : public app::Shell {
 public:
  // One bridge operation: its name and its arguments (the text of a JSON array) → the
  // text of its JSON result, or an error whose text the page shows. Runs on a thread of
  // its own, so it may block.
  using Caller = std::function<Result<std::string>(std::string_view op, std::string_view args)>;

  struct Options {
    bool dark = true;           // the window's first theme and background
    bool start_hidden = false;  // --background: the window starts hidden
    Caller call;
    // Host events also go here (the browser interface's listeners), besides the page.
    std::function<void(const std::string& name, const std::string& json)> events;
    // Told once the tray icon is shown or no longer is (on the main loop).
    std::function<void(bool)> tray_shown;
    // The tray's menu; each runs on a thread of its own.
    std::function<void()> show, toggle_pause, quit;
    // Called on the main loop when the page has answered its first Snapshot (for the
    // start-up benchmark); may be empty.
    std::function<void()> first_snapshot;
  };

  // Opens the display: false when there is none (no DISPLAY or WAYLAND_DISPLAY, or GTK
  // cannot open it). Call once, before Run, on the thread that will run it.
  static bool OpenDisplay();

  explicit GtkShell(Options options);
  ~GtkShell() override;

  // Creates the window and the tray, Startup, the main loop until Quit (or SIGINT or
  // SIGTERM), then Shutdown. Returns the exit status.
  int Run(app::Lifecycle& app);

  void WindowShow() override;
  void WindowHide() override;
  void WindowUnminimise() override;
  void WindowMinimise() override;
  void WindowToggleMaximise() override;
  void WindowSetDarkTheme(bool dark) override;
  void WindowSetBackground(uint8_t r, uint8_t g, uint8_t b, uint8_t a) override;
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
