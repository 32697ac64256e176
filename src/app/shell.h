// The shell as the application sees it: a window hosting the page, and the lifecycle
// calls the shell makes into the application. The shells themselves (headless, desktop)
// live in shell/ and implement it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmark::app {

// What the application may ask of the shell once it runs.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void WindowShow() = 0;
  virtual void WindowHide() = 0;
  virtual void WindowUnminimise() = 0;
  virtual void WindowMinimise() = 0;
  virtual void WindowToggleMaximise() = 0;
  virtual void WindowSetDarkTheme(bool dark) = 0;
  virtual void WindowSetBackground(uint8_t r, uint8_t g, uint8_t b, uint8_t a) = 0;
  // The tray's and the window's icons from one ICO file.
  virtual Status SetIcons(std::string_view ico) = 0;
  // A named event for the page, with a JSON payload.
  virtual void Emit(const std::string& name, const std::string& json) = 0;
  virtual Status ClipboardSetText(const std::string& text) = 0;
  virtual Status OpenURL(const std::string& url) = 0;
  // Ends the shell's run loop; Shutdown follows.
  virtual void Quit() = 0;
};

// The calls the shell makes into the application, on its own thread.
class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual void Startup(Shell& ctx) = 0;
  virtual void Ready(Shell& ctx) = 0;
  // True keeps the window open (the application handles the close itself).
  virtual bool BeforeClose(Shell& ctx) = 0;
  virtual void Shutdown(Shell& ctx) = 0;
};

}  // namespace quillmark::app
