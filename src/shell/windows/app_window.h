// The page's window on Windows. PageWindow is what the shell drives, so that another
// kind of window (a WebView2 one) can take the place of today's: the page of the browser
// interface in an Edge or Chrome app window, else in the default browser.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace quillmark::shell {

class PageWindow {
 public:
  virtual ~PageWindow() = default;
  // Opens the page when its window is not open, else brings the window to the front.
  virtual Status Show() = 0;
  // Closes the window (the instance goes on); not reported as the user's close.
  virtual void Close() = 0;
  virtual void Minimise() = 0;
  virtual void Unminimise() = 0;
  virtual void ToggleMaximise() = 0;
};

// A fresh address of the page: the browser interface's one-time address, which opens
// one session. Called once per window opened.
using PageAddress = std::function<Result<std::string>()>;

// A browser that opens the page as an app window: Edge, else Chrome, from their App Paths
// keys (the user's, then the machine's). Nothing when neither is installed.
std::optional<std::string> FindAppBrowser();

struct AppWindowOptions {
  std::string browser;  // the browser's executable
  std::string profile;  // its user-data folder, ours alone, so that the window is its own process
  PageAddress address;
  // The user closed the window (it is gone). On a thread of the window's own.
  std::function<void()> closed;
};

// The browser started as `--app=<address> --user-data-dir=<profile>`; the window is open
// while that process runs.
std::unique_ptr<PageWindow> NewAppWindow(AppWindowOptions options);

// Each Show opens the page in the default browser (ShellExecuteW): its tab is not ours to
// see or close, so the other calls do nothing.
std::unique_ptr<PageWindow> NewDefaultBrowserPage(PageAddress address);

}  // namespace quillmark::shell
