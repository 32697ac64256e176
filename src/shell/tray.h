// The tray icon: a StatusNotifierItem of our own on the session bus, with its menu
// (com.canonical.dbusmenu). GIO only; it lives on the GLib main context of the thread
// that creates it (the window's main loop): create, use and destroy it there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmark::shell {

class Tray {
 public:
  struct Actions {
    std::function<void()> show;          // a click on the icon, and "打开 Quillmark"
    std::function<void()> toggle_pause;  // "暂停 / 恢复邮件通知"
    std::function<void()> quit;          // "退出 Quillmark"
    // The icon is shown (registered with a StatusNotifierWatcher that has a host) or no
    // longer is (the watcher or its host went away). Called on the main context.
    std::function<void(bool shown)> shown;
  };

  // Exports the item and its menu on the session bus and registers with the watcher
  // (now, and again whenever a watcher appears). Fails only without a session bus.
  static Result<std::unique_ptr<Tray>> Create(Actions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The icon, as PNG bytes (a frame of the theme's ICO file); hosts are told it changed.
  Status SetIcon(std::string_view png);

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmark::shell
