/*
 * Puts an icon in the taskbar's notification area, owned by a window that is never shown, and
 * turns clicks and menu choices into the callbacks in Actions. Create registers the class, makes
 * the window and adds the icon; from then on Proc finds the Impl through the window's user data
 * and OnMessage sorts what arrives. A left click and a menu choice both end in Run, which looks
 * the command up in kMenu, the table BuildMenu also draws from. The shown flag records whether the
 * taskbar holds the icon, and decides whether Remove and SetIcon talk to the shell.
 */
#include "shell/windows/win_tray.h"

#include <shellapi.h>

#include <cstring>
#include <string>

#include "base/thread_edge.h"
#include "platform/windows/wide.h"

namespace quillmark::shell {

namespace {

constexpr wchar_t kWindowClass[] = L"QuillmarkTray";
constexpr const char* kToolTip = "Quillmark · 你去忙，完成了叫你";
constexpr UINT kIconID = 1;

struct MenuItem {
  WinTray::Command command;
  const char* label;  // null for a separator
  std::function<void()> WinTray::Actions::*action;
};

// The separator's command 0 is only a filler: Run skips entries with a null label, so WM_COMMAND
// with id 0 runs nothing.
constexpr MenuItem kMenu[] = {
    {WinTray::kShow, "打开 Quillmark", &WinTray::Actions::show},
    {WinTray::kTogglePause, "暂停 / 恢复邮件通知", &WinTray::Actions::toggle_pause},
    {WinTray::Command{0}, nullptr, nullptr},
    {WinTray::kQuit, "退出 Quillmark", &WinTray::Actions::quit},
};

}  // namespace

// The window's user data holds this object's address, so it must stay put on the heap while the
// window lives; moving the unique_ptr does not move it.
struct WinTray::Impl {
  Actions actions;
  HWND window = nullptr;
  HICON icon = nullptr;  // ours, from SetIcon; the system's default until then
  bool shown = false;
  UINT taskbar_created = 0;

  // The window and uID together identify the icon to the shell. Callers that fill more fields must
  // set uFlags to match.
  NOTIFYICONDATAW Data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = kIconID;
    return data;
  }

  // Adds the icon (again: after "TaskbarCreated" the old one is gone).
  void Add() {
    NOTIFYICONDATAW data = Data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kIconMessage;
    data.hIcon = icon != nullptr ? icon : LoadIconW(nullptr, IDI_APPLICATION);
    const std::wstring tip = platform::Wide(kToolTip);
    // Data() zeroed the struct, so stopping one character short keeps the terminator even when the
    // tip is cut.
    wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
    // Assigned on failure too: a refused add after an Explorer restart must clear the true left by
    // the old icon.
    shown = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    if (actions.shown) actions.shown(shown);
  }

  void Remove() {
    if (!shown) return;
    NOTIFYICONDATAW data = Data();
    Shell_NotifyIconW(NIM_DELETE, &data);
    shown = false;
  }

  void Run(Command command) {
    for (const auto& item : kMenu) {
      if (item.label != nullptr && item.command == command) {
        const auto& action = actions.*item.action;
        if (action) (void)CallCatching(action);
        return;
      }
    }
  }

  void ShowMenu() {
    HMENU menu = BuildMenu();
    if (menu == nullptr) return;
    POINT at{};
    GetCursorPos(&at);
    // Without this the menu stays open when the user clicks elsewhere.
    SetForegroundWindow(window);
    // Without TPM_RETURNCMD the choice arrives as WM_COMMAND, so the action runs from OnMessage
    // and not from here.
    TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, window, nullptr);
    // An empty message to follow the menu: without it the next menu may close as soon as it opens.
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  LRESULT OnMessage(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kIconMessage) {
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
          Run(kShow);
          break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          ShowMenu();
          break;
      }
      return 0;
    }
    // The high word is 0 for a menu choice: wp 0x00000003 gives command 3, kQuit.
    if (msg == WM_COMMAND && HIWORD(wp) == 0) {
      Run(static_cast<Command>(LOWORD(wp)));
      return 0;
    }
    // Registration yields 0 on failure, which equals WM_NULL; without the first test ShowMenu's
    // own WM_NULL would add the icon again.
    if (taskbar_created != 0 && msg == taskbar_created) {
      Add();
      return 0;
    }
    return DefWindowProcW(window, msg, wp, lp);
  }

  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* impl = static_cast<Impl*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      impl->window = hwnd;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl));
    }
    auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Null before WM_NCCREATE and again once the destructor has cleared it; such messages get the
    // default handling.
    if (impl == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    return impl->OnMessage(msg, wp, lp);
  }
};

Result<std::unique_ptr<WinTray>> WinTray::Create(Actions actions) {
  auto impl = std::make_unique<Impl>();
  impl->actions = std::move(actions);
  impl->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = Impl::Proc;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClass;
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return std::unexpected(platform::WinError("register", "the tray's window class"));
  }
  // Never shown; a top-level window, not a message-only one, for the broadcast. Without a
  // desktop (Wine without a display) there is no top-level window and no taskbar either:
  // a message-only one still takes the tray's messages.
  for (HWND parent : {HWND(nullptr), HWND_MESSAGE}) {
    // The handle is tested but not kept, because Proc has already stored it in impl->window during
    // WM_NCCREATE.
    if (CreateWindowExW(0, kWindowClass, L"Quillmark", WS_OVERLAPPED, 0, 0, 0, 0, parent, nullptr,
                        instance, impl.get()) != nullptr) {
      break;
    }
  }
  if (impl->window == nullptr)
    return std::unexpected(platform::WinError("create", "the tray's window"));
  // Calls actions.shown before Create returns, so the callback cannot rely on the caller having
  // its WinTray yet.
  impl->Add();
  return std::unique_ptr<WinTray>(new WinTray(std::move(impl)));
}

WinTray::WinTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: the shell knows the icon by its window, so it is removed first, and clearing
// the user data keeps DestroyWindow's messages away from OnMessage.
WinTray::~WinTray() {
  impl_->Remove();
  SetWindowLongPtrW(impl_->window, GWLP_USERDATA, 0);
  DestroyWindow(impl_->window);
  if (impl_->icon != nullptr) DestroyIcon(impl_->icon);
}

Status WinTray::SetIcon(std::string_view png, int size) {
  // The resource is read as DWORDs: a copy on a 4-byte boundary.
  std::string aligned(png);
  HICON icon = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(aligned.data()),
                                        static_cast<DWORD>(aligned.size()), TRUE, 0x00030000, size,
                                        size, LR_DEFAULTCOLOR);
  if (icon == nullptr) return std::unexpected(platform::WinError("load", "the tray icon"));
  if (impl_->shown) {
    NOTIFYICONDATAW data = impl_->Data();
    data.uFlags = NIF_ICON;
    data.hIcon = icon;
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
      DestroyIcon(icon);
      return std::unexpected(platform::WinError("set", "the tray icon"));
    }
  }
  // The old handle goes only after the shell took the new one, so a failed change leaves the
  // previous icon in use.
  if (impl_->icon != nullptr) DestroyIcon(impl_->icon);
  impl_->icon = icon;
  return Ok();
}

bool WinTray::shown() const { return impl_->shown; }

HWND WinTray::window() const { return impl_->window; }

HMENU WinTray::BuildMenu() {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return nullptr;
  for (const auto& item : kMenu) {
    if (item.label == nullptr) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING, item.command, platform::Wide(item.label).c_str());
    }
  }
  return menu;
}

}  // namespace quillmark::shell
