// The tray icon on Windows: Shell_NotifyIconW on a hidden top-level window of our own
// (top-level, so that it hears "TaskbarCreated" when Explorer starts again, and adds the
// icon again). Without a taskbar to take the icon the tray keeps its window and waits for
// one. Create, use and destroy it on one thread, which runs the message loop.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace quillmark::shell {

class WinTray {
 public:
  struct Actions {
    std::function<void()> show;          // a left click on the icon, and "打开 Quillmark"
    std::function<void()> toggle_pause;  // "暂停 / 恢复邮件通知"
    std::function<void()> quit;          // "退出 Quillmark"
    // The icon was added (true) or the taskbar refused it (false). On the tray's thread.
    std::function<void(bool shown)> shown;
  };

  // The menu's items as WM_COMMAND carries them.
  enum Command : UINT { kShow = 1, kTogglePause = 2, kQuit = 3 };
  // The icon's mouse events come to the window as this message, the mouse message in
  // lParam: a left button release shows, a right one opens the menu.
  static constexpr UINT kIconMessage = WM_APP + 1;

  // Creates the window and adds the icon. Fails only when the window cannot be made.
  static Result<std::unique_ptr<WinTray>> Create(Actions actions);
  ~WinTray();  // removes the icon
  WinTray(const WinTray&) = delete;
  WinTray& operator=(const WinTray&) = delete;

  // The icon from one PNG frame of an ICO file, at size × size pixels.
  Status SetIcon(std::string_view png, int size);

  bool shown() const;
  HWND window() const;

  // A new popup menu: the items in order, with the separator; the caller destroys it.
  static HMENU BuildMenu();

  struct Impl;

 private:
  explicit WinTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmark::shell
