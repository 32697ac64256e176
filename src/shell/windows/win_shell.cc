#include "shell/windows/win_shell.h"

#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/icons.h"
#include "base/thread_edge.h"
#include "platform/signals.h"
#include "platform/windows/wide.h"
#include "shell/windows/win_tray.h"

namespace quillmark::shell {

namespace {

constexpr wchar_t kWindowClass[] = L"QuillmarkShell";
// A function for the loop, as a new std::function in lParam.
constexpr UINT kRunMessage = WM_APP + 2;

void Say(const std::string& what) {
  std::fprintf(stderr, "quillmark: %s\n", what.c_str());
  std::fflush(stderr);
}

}  // namespace

struct WinShell::Impl {
  Options options;
  WinShell* self = nullptr;
  app::Lifecycle* app = nullptr;
  std::thread::id loop_thread;
  std::atomic<HWND> window{nullptr};  // the loop's own, message-only
  std::unique_ptr<WinTray> tray;
  std::atomic<HWND> tray_window{nullptr};
  std::unique_ptr<PageWindow> page;

  // Calls running on their own threads; Run waits for them before it returns.
  DetachedWork work;

  // Runs f on the loop: at once when called there, else posted (and dropped once the
  // loop's window is gone). Never waits.
  void OnLoop(std::function<void()> f) {
    if (std::this_thread::get_id() == loop_thread) {
      (void)CallCatching(f);
      return;
    }
    HWND w = window.load();
    if (w == nullptr) return;
    auto* posted = new std::function<void()>(std::move(f));
    if (!PostMessageW(w, kRunMessage, 0, reinterpret_cast<LPARAM>(posted))) delete posted;
  }

  // Runs work on a thread of its own, counted, so that Run waits for it.
  void OffLoop(std::function<void()> f) { (void)work.Start(std::move(f)); }

  // The user closed the page's window: the close behaviour decides, as for a window of
  // our own. The window is already gone: hiding leaves it so, asking opens it again.
  void OnPageClosed() {
    bool keep = true;
    if (auto s = CallCatching([&] { keep = app->BeforeClose(*self); }); !s) keep = true;
    if (!keep) PostQuitMessage(0);
  }

  void ShowPage() {
    if (page == nullptr) return;
    if (auto s = page->Show(); !s) Say("window: " + s.error().message());
  }

  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kRunMessage) {
      auto* f = reinterpret_cast<std::function<void()>*>(lp);
      (void)CallCatching(*f);
      delete f;
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  Status CreateWindow_() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = Proc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return std::unexpected(platform::WinError("register", "the shell's window class"));
    }
    HWND w = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                             nullptr);
    if (w == nullptr) return std::unexpected(platform::WinError("create", "the shell's window"));
    window = w;
    return Ok();
  }

  void CreateTray() {
    // The App's answers may take a while (pausing asks the service): never on the loop.
    auto off_loop = [this](const std::function<void()>& f) -> std::function<void()> {
      return [this, f] {
        if (f) OffLoop(f);
      };
    };
    WinTray::Actions actions;
    actions.show = off_loop(options.show);
    actions.toggle_pause = off_loop(options.toggle_pause);
    actions.quit = off_loop(options.quit);
    actions.shown = [this](bool shown) {
      if (options.tray_shown) options.tray_shown(shown);
    };
    auto created = WinTray::Create(std::move(actions));
    if (created) {
      tray = std::move(*created);
    } else {
      Say("tray: " + created.error().message());
    }
  }

  // Until WM_QUIT or a stop request.
  void Loop() {
    // The stop requests' event (platform/signals.h sets it); without it only Quit ends the loop.
    const std::wstring name = L"Local\\QuillmarkStop-" + std::to_wstring(GetCurrentProcessId());
    HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    for (;;) {
      const DWORD woke = MsgWaitForMultipleObjectsEx(stop != nullptr ? 1 : 0, &stop, INFINITE,
                                                     QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      if (stop != nullptr && woke == WAIT_OBJECT_0) break;
      MSG msg;
      bool quit = false;
      while (!quit && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          quit = true;
          break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (quit || woke == WAIT_FAILED) break;
    }
    if (stop != nullptr) CloseHandle(stop);
  }

  // Functions posted after the loop ended are dropped unrun.
  void Drain() {
    MSG msg;
    HWND w = window.exchange(nullptr);
    while (PeekMessageW(&msg, w, kRunMessage, kRunMessage, PM_REMOVE)) {
      delete reinterpret_cast<std::function<void()>*>(msg.lParam);
    }
    DestroyWindow(w);
  }
};

bool WinShell::OpenDisplay() {
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

WinShell::WinShell(Options options) : impl_(std::make_unique<Impl>()) {
  platform::CatchStopSignals();
  impl_->options = std::move(options);
  impl_->self = this;
  impl_->loop_thread = std::this_thread::get_id();
}

WinShell::~WinShell() = default;

int WinShell::Run(app::Lifecycle& app) {
  Impl& impl = *impl_;
  impl.app = &app;
  if (auto s = impl.CreateWindow_(); !s) {
    Say(s.error().message());
    return 1;
  }
  impl.CreateTray();
  if (impl.tray) impl.tray_window = impl.tray->window();
  if (impl.options.page) {
    impl.page = impl.options.page([p = &impl] { p->OnLoop([p] { p->OnPageClosed(); }); });
  }
  if (!impl.options.start_hidden) impl.ShowPage();
  app.Startup(*this);
  // The tray's icon for the theme; the App may block, so not on the loop.
  impl.OffLoop([p = &impl] { p->app->Ready(*p->self); });
  impl.Loop();
  app.Shutdown(*this);
  { impl.work.WaitIdle(); }
  impl.page.reset();
  impl.tray_window = nullptr;
  impl.tray.reset();
  impl.Drain();
  return 0;
}

HWND WinShell::tray_window() const { return impl_->tray_window.load(); }

void WinShell::WindowShow() {
  impl_->OnLoop([impl = impl_.get()] { impl->ShowPage(); });
}

void WinShell::WindowHide() {
  impl_->OnLoop([impl = impl_.get()] {
    if (impl->page) impl->page->Close();
  });
}

void WinShell::WindowUnminimise() {
  impl_->OnLoop([impl = impl_.get()] {
    if (impl->page) impl->page->Unminimise();
  });
}

void WinShell::WindowMinimise() {
  impl_->OnLoop([impl = impl_.get()] {
    if (impl->page) impl->page->Minimise();
  });
}

void WinShell::WindowToggleMaximise() {
  impl_->OnLoop([impl = impl_.get()] {
    if (impl->page) impl->page->ToggleMaximise();
  });
}

Status WinShell::SetIcons(std::string_view ico) {
  // Checked here, so that a bad file is the caller's error; the tray takes it on the loop.
  int size = GetSystemMetrics(SM_CXSMICON);
  if (size <= 0) size = 16;
  auto frame = app::IcoFrame(ico, size);
  if (!frame) return std::unexpected(frame.error());
  impl_->OnLoop([impl = impl_.get(), png = std::string(*frame), size] {
    if (impl->tray == nullptr) return;
    if (auto s = impl->tray->SetIcon(png, size); !s) Say(s.error().message());
  });
  return Ok();
}

void WinShell::Emit(const std::string& name, const std::string& json) {
  if (impl_->options.events) impl_->options.events(name, json);
}

Status WinShell::ClipboardSetText(const std::string& text) {
  // The clipboard takes data only from a window that opened it: the loop's.
  impl_->OnLoop([impl = impl_.get(), text = platform::Wide(text)] {
    if (!OpenClipboard(impl->window.load())) return;
    EmptyClipboard();
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    if (HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
      std::memcpy(GlobalLock(block), text.c_str(), bytes);
      GlobalUnlock(block);
      if (SetClipboardData(CF_UNICODETEXT, block) == nullptr) GlobalFree(block);
    }
    CloseClipboard();
  });
  return Ok();
}

Status WinShell::OpenURL(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return Fail("not a web address");
  const std::wstring wide = platform::Wide(url);
  const auto opened = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (opened <= 32) return Fail("the browser did not open " + url);
  return Ok();
}

void WinShell::Quit() {
  impl_->OnLoop([] { PostQuitMessage(0); });
}

}  // namespace quillmark::shell
