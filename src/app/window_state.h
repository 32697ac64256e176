// The window as the instance sees it: whether it exists yet, what closing it does, the
// question the page asks when that is not settled, the tray, and the theme with its icons.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "app/settings_store.h"
#include "app/shell.h"
#include "base/error.h"

namespace quillmark::app {

inline constexpr const char* kBadCloseBehavior = "请选择有效的窗口关闭方式";
inline constexpr const char* kBadCloseChoice = "请选择隐藏到托盘或退出应用";
inline constexpr const char* kCloseCancelled = "关闭请求已取消，请重新点击关闭按钮";
inline constexpr const char* kTrayNotReady = "系统托盘尚不可用，请稍后重试或选择退出应用";
inline constexpr const char* kBadTheme = "请选择深色或浅色主题";
inline constexpr const char* kIconsNotUpdated = "主题已保存，但系统图标更新失败";  // ：<cause>
// The event the page gets when the window is asked to close and the user must choose.
inline constexpr const char* kCloseRequestedEvent = "quillmark:close-requested";

// Whether a close question is pending, and whether hiding to the tray is possible.
struct CloseState {
  bool requested = false;
  bool tray_ready = false;
};
std::string EncodeCloseState(const CloseState& s);

// Thread-safe. Locks: icon_mu_ → mu_ (and the settings store's below either). mu_ is held
// only to copy or set fields, never across a shell call; icon_mu_ across the shell's icon
// calls, so icons follow the theme in order. Methods that save a setting run one at a
// time at their caller (the App's operation lock).
class WindowState {
 public:
  // failed: an icon update that did not work (the App's last error).
  WindowState(settings::Store& settings, std::function<void(const Error&)> failed)
      : settings_(settings), failed_(std::move(failed)) {}
  WindowState(const WindowState&) = delete;
  WindowState& operator=(const WindowState&) = delete;

  // The shell started: from now on calls reach ctx, and a Show asked before happens now.
  void Attach(Shell& ctx);
  // The shell once attached; nullptr before. It stays for the instance's whole life.
  Shell* Context();

  // Brings the window up; before Attach it is remembered for then.
  void Show();
  // Ends the shell's run; a close from now on quits.
  void Quit();

  // The shell's close request; true keeps the window (hidden, or asking first).
  bool BeforeClose(Shell& ctx);
  // The page's close button: as BeforeClose, quitting when that lets the window go.
  Status CloseWindow();
  void CancelClose();
  CloseState GetCloseState();
  Status SetCloseBehavior(const std::string& behavior);
  // Answers the pending question, remembering the answer when asked to.
  Status ResolveClose(const std::string& choice, bool remember);

  std::string GetTheme();
  Status SetTheme(const std::string& theme);
  // The shell says whether its tray icon exists.
  void SetTrayReady(bool ready);
  // Tray and window icons for the current theme; a failure goes to failed.
  void SyncThemeIcons();

 private:
  std::string CloseAction();

  settings::Store& settings_;
  const std::function<void(const Error&)> failed_;

  std::mutex icon_mu_;
  std::mutex mu_;
  // Guarded by mu_.
  Shell* ctx_ = nullptr;
  bool tray_ready_ = false;
  bool quitting_ = false;
  bool close_requested_ = false;
  bool show_pending_ = false;
};

}  // namespace quillmark::app
