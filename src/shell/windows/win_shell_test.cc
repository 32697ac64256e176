#include "shell/windows/win_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/icons.h"
#include "platform/windows/wide.h"
#include "shell/windows/app_window.h"
#include "shell/windows/win_tray.h"
#include "testing/test_env.h"

namespace quillmark::shell {
namespace {

using namespace std::chrono_literals;

// What the tests wait for: counters and flags under one lock, with a generous deadline
// that only bounds a broken run.
struct Events {
  std::mutex mu;
  std::condition_variable changed;
  int show = 0, toggle_pause = 0, quit = 0, closed = 0, before_close = 0, shown_reports = 0;

  // The returned function keeps a pointer to this object, so the Events must outlive whatever
  // holds the function. The increment and the wake-up happen under the lock, so a waiter cannot
  // check the old value and then miss the change.
  std::function<void()> Count(int Events::*counter) {
    return [this, counter] {
      std::lock_guard lock(mu);
      ++(this->*counter);
      changed.notify_all();
    };
  }
  template <class P>
  bool WaitUntil(P done) {
    // The predicate runs with mu held, so it must read the fields directly: calling Get from
    // inside it would lock the same mutex twice. The result is false if the predicate still fails
    // after 60 seconds.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 60s, [&] { return done(*this); });
  }
  int Get(int Events::*counter) {
    std::lock_guard lock(mu);
    return this->*counter;
  }
};

// --- The tray's window, on the test's own thread: its messages run at once. ---

WinTray::Actions CountingActions(Events& events) {
  // Only `shown` takes an argument, so it needs a wrapper that drops the bool: the icon being
  // shown and not being shown count alike.
  return {.show = events.Count(&Events::show),
          .toggle_pause = events.Count(&Events::toggle_pause),
          .quit = events.Count(&Events::quit),
          .shown = [&events](bool) { events.Count (&Events::shown_reports)(); }};
}

std::wstring MenuText(HMENU menu, int at) {
  // The zeroed buffer yields an empty string when the call fails; a label longer than 127
  // characters would be cut.
  wchar_t text[128] = {};
  GetMenuStringW(menu, at, text, 128, MF_BYPOSITION);
  return text;
}

TEST(WinTray, EachMenuItemRunsItsOwnAction) {
  Events events;
  auto tray = WinTray::Create(CountingActions(events));
  ASSERT_TRUE(tray) << tray.error().message();
  // This menu is the test's own copy, not one the tray has opened. It supplies the command ids,
  // which are then sent to the tray's window as if the user had picked them.
  HMENU menu = WinTray::BuildMenu();
  ASSERT_NE(menu, nullptr);
  struct Item {
    const char* label;  // empty: the separator
    int Events::*action;
  };
  // Listed in menu order, because the loop uses one index for both this table and the menu.
  const Item expected[] = {
      {"打开 Quillmark", &Events::show},
      {"暂停 / 恢复邮件通知", &Events::toggle_pause},
      {"", nullptr},
      {"退出 Quillmark", &Events::quit},
  };
  ASSERT_EQ(GetMenuItemCount(menu), static_cast<int>(std::size(expected)));
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    SCOPED_TRACE(i);
    const Item& item = expected[i];
    MENUITEMINFOW info{.cbSize = sizeof(MENUITEMINFOW), .fMask = MIIM_FTYPE | MIIM_ID};
    ASSERT_TRUE(GetMenuItemInfoW(menu, i, TRUE, &info));
    if (item.action == nullptr) {
      EXPECT_TRUE(info.fType & MFT_SEPARATOR);
      continue;
    }
    EXPECT_EQ(platform::Narrow(MenuText(menu, i)), item.label);
    // The counters run on through the loop, so the checks compare differences. At the second item
    // show is already 1: before is 0 and others is 1 + 0 + 0 - 0 = 1. After the command the sum is
    // 2, and 2 - 1 still gives 1, so nothing else ran.
    const int before = events.Get(item.action);
    const int others = events.show + events.toggle_pause + events.quit - before;
    // The window belongs to this thread, so SendMessageW calls its procedure directly and the
    // counter is up to date on return, with no wait.
    SendMessageW((*tray)->window(), WM_COMMAND, MAKEWPARAM(info.wID, 0), 0);
    EXPECT_EQ(events.Get(item.action), before + 1) << item.label;
    EXPECT_EQ(events.show + events.toggle_pause + events.quit - events.Get(item.action), others)
        << "only " << item.label << " ran";
  }
  DestroyMenu(menu);
}

TEST(WinTray, OnlyALeftClickReleaseShowsTheWindow) {
  Events events;
  auto tray = WinTray::Create(CountingActions(events));
  ASSERT_TRUE(tray) << tray.error().message();
  // Acting on the release alone keeps one click, which sends a press and a release, from showing
  // the window twice.
  const struct {
    UINT mouse;
    int shows;
  } cases[] = {
      {WM_LBUTTONDOWN, 0}, {WM_LBUTTONUP, 1},   {WM_LBUTTONDBLCLK, 0},
      {WM_MOUSEMOVE, 0},   {WM_RBUTTONDOWN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mouse);
    const int before = events.show;
    // The mouse message travels in lParam, the icon's id in wParam.
    SendMessageW((*tray)->window(), WinTray::kIconMessage, 1, c.mouse);
    EXPECT_EQ(events.show - before, c.shows);
  }
  EXPECT_EQ(events.toggle_pause + events.quit, 0);
}

TEST(WinTray, AddsTheIconAgainWhenTheTaskbarComesBack) {
  Events events;
  auto tray = WinTray::Create(CountingActions(events));
  ASSERT_TRUE(tray) << tray.error().message();
  EXPECT_EQ(events.shown_reports, 1) << "the first add, whether the taskbar took it or not";
  // RegisterWindowMessageW gives the same number for the same string throughout the session, so
  // this is the very message Explorer broadcasts when it creates the taskbar.
  SendMessageW((*tray)->window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(events.shown_reports, 2);
  EXPECT_EQ(events.show + events.toggle_pause + events.quit, 0);
}

TEST(WinTray, TakesItsIconFromAFrameOfTheThemesIcoFile) {
  Events events;
  auto tray = WinTray::Create(CountingActions(events));
  ASSERT_TRUE(tray) << tray.error().message();
  for (const char* theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    for (int size : {16, 32}) {
      auto frame = app::IcoFrame(app::ThemeIcon(theme), size);
      ASSERT_TRUE(frame) << frame.error().message();
      EXPECT_TRUE((*tray)->SetIcon(*frame, size)) << size;
    }
  }
  // Bytes that are no image must come back as an error.
  EXPECT_FALSE((*tray)->SetIcon("not an image", 16));
}

// --- The browser: App Paths in this prefix's registry, and the stand-in. ---

// The stand-in's starts, from its log: the process id and the arguments of each.
struct Start {
  DWORD pid;
  std::vector<std::string> args;
};

// Splits a line such as "1234, tab, --app=x, tab, --user-data-dir=y" into pid 1234 with args[0]
// "--app=x" and args[1] "--user-data-dir=y". The program's own name is not logged, so args starts
// at the first real argument. Tabs alone separate the fields, so a path with spaces stays whole.
std::vector<Start> ReadStarts(const std::string& log) {
  std::vector<Start> starts;
  std::istringstream lines(testing::ReadAll(log));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string field;
    Start s{};
    std::getline(fields, field, '\t');
    s.pid = static_cast<DWORD>(std::stoul(field));
    while (std::getline(fields, field, '\t')) s.args.push_back(field);
    starts.push_back(std::move(s));
  }
  return starts;
}

// The log is written by another process, which cannot signal Events, so the file is read again
// every 20 ms. The number n is the total of lines in the log, not of new ones: waiting for a
// second start means passing 2.
bool WaitForStarts(const std::string& log, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadStarts(log).size() >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool WaitForExit(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A process that can no longer be opened counts as ended; it may have gone before this call.
  if (process == nullptr) return true;
  const bool ended = WaitForSingleObject(process, 60000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

// What the user does with the window's close button. Without a desktop the stand-in's
// window is a message-only one.
void CloseAsTheUser(DWORD pid) {
  auto close_if_its = [pid](HWND hwnd) {
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    if (owner == pid) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  };
  // Passing the last window found makes the search go on after it; null starts at the first.
  // WM_CLOSE is posted, not sent, so the test does not wait for the other process. Message-only
  // windows are not found among the top-level ones, hence the second loop below.
  for (HWND w = nullptr;
       (w = FindWindowExW(nullptr, w, L"QuillmarkStandinBrowser", nullptr)) != nullptr;) {
    close_if_its(w);
  }
  for (HWND w = nullptr;
       (w = FindWindowExW(HWND_MESSAGE, w, L"QuillmarkStandinBrowser", nullptr)) != nullptr;) {
    close_if_its(w);
  }
}

constexpr const wchar_t* kAppPaths = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

struct Registration {
  HKEY root;
  REGSAM view;
  const wchar_t* exe;
};

// The lookup test picks entries by index, so the order matters. The user's keys take view 0, as in
// the lookup itself.
const Registration kAllRegistrations[] = {
    {HKEY_CURRENT_USER, 0, L"msedge.exe"},
    {HKEY_CURRENT_USER, 0, L"chrome.exe"},
    {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"msedge.exe"},
    {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"chrome.exe"},
    {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"msedge.exe"},
    {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"chrome.exe"},
};

void Register(const Registration& r, const std::string& path) {
  HKEY key = nullptr;
  const std::wstring name = std::wstring(kAppPaths) + r.exe;
  // A fatal assertion in a helper returns from the helper alone; the calling test is marked failed
  // but runs on.
  ASSERT_EQ(RegCreateKeyExW(r.root, name.c_str(), 0, nullptr, 0, KEY_SET_VALUE | r.view, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring value = platform::Wide(path);
  // The null value name writes the key's default value, which is where the lookup reads the path.
  // The size is in bytes and counts the terminating null.
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

void UnregisterAll() {
  for (const auto& r : kAllRegistrations) {
    const std::wstring name = std::wstring(kAppPaths) + r.exe;
    // The result is ignored because a key that does not exist is the usual case.
    RegDeleteKeyExW(r.root, name.c_str(), r.view, 0);
  }
}

// Leaves no browser registered, before and after.
class AppPaths : public ::testing::Test {
 protected:
  void SetUp() override { UnregisterAll(); }
  void TearDown() override { UnregisterAll(); }
};

TEST_F(AppPaths, EdgeFirstThenChromeTheUsersKeyBeforeTheMachines) {
  testing::TempDir dir;
  const std::string edge = dir / "msedge.exe", chrome = dir / "chrome.exe";
  // Empty files are enough: the lookup checks that a path exists and is not a folder, and starts
  // nothing.
  testing::WriteAll(edge, "");
  testing::WriteAll(chrome, "");
  const std::string missing = dir / "gone.exe";
  const Registration user_edge = kAllRegistrations[0], user_chrome = kAllRegistrations[1],
                     machine_edge = kAllRegistrations[2], machine_chrome = kAllRegistrations[3],
                     machine32_edge = kAllRegistrations[4];
  // In "the user's key first", the user's msedge.exe key deliberately names the Chrome file.
  // Finding that file proves which key was read, since the machine's key for the same name holds
  // the Edge path.
  const struct {
    const char* name;
    std::vector<std::pair<Registration, std::string>> registered;
    std::optional<std::string> found;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"Chrome alone", {{machine_chrome, chrome}}, chrome},
      {"Edge wins over Chrome", {{user_chrome, chrome}, {machine_edge, edge}}, edge},
      {"the user's key first", {{user_edge, chrome}, {machine_edge, edge}}, chrome},
      {"a key naming no file is passed over", {{user_edge, missing}, {machine_edge, edge}}, edge},
      {"the 32-bit view of the machine's keys", {{machine32_edge, edge}}, edge},
      {"a quoted path", {{user_chrome, "\"" + chrome + "\""}}, chrome},
      {"nothing but missing files",
       {{user_edge, missing}, {machine_chrome, missing}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnregisterAll();
    for (const auto& [where, path] : c.registered) Register(where, path);
    EXPECT_EQ(FindAppBrowser(), c.found);
  }

  // The browser found is the one that opens the page.
  UnregisterAll();
  Register(user_edge, STANDIN_BROWSER);
  const std::string log = dir / "starts.log";
  // Set before Show, because the browser is started with this process's environment. The window is
  // declared after this and the folder, so it is destroyed first and its process has ended before
  // either goes away.
  testing::ScopedEnv env("QUILLMARK_TEST_BROWSER_LOG", log);
  auto window = NewAppWindow(
      {.browser = FindAppBrowser().value_or(""), .profile = dir / "profile", .address = [] {
         return Result<std::string>("http://127.0.0.1:9/?token=c");
       }});
  ASSERT_TRUE(window->Show());
  ASSERT_TRUE(WaitForStarts(log, 1));
  EXPECT_EQ(ReadStarts(log)[0].args[0], "--app=http://127.0.0.1:9/?token=c");
}

// The stand-in, its log, and one-time addresses counted from 1. The browser is given, not
// looked up: only the lookup's own test changes the prefix's App Paths keys.
class StandinBrowser : public ::testing::Test {
 protected:
  PageAddress Addresses() {
    // Counts up before use, so the first address ends in code1 and addresses_ equals the number of
    // addresses asked for. The counter is atomic because the shell tests call this on the shell's
    // thread.
    return [this]() -> Result<std::string> {
      return "http://127.0.0.1:9/?token=code" + std::to_string(++addresses_);
    };
  }

  std::string Profile() const { return dir_ / "browser"; }

  // Members are initialised in this order, and each of the next two needs the one before it: the
  // log's path lies in the folder, and the variable holds that path.
  testing::TempDir dir_;
  const std::string log_ = dir_ / "starts.log";
  testing::ScopedEnv env_{"QUILLMARK_TEST_BROWSER_LOG", log_};
  std::atomic<int> addresses_{0};
};

TEST_F(StandinBrowser, TheWindowIsOursAndAFreshAddressOpensEachOne) {
  Events events;
  auto window = NewAppWindow({.browser = STANDIN_BROWSER,
                              .profile = Profile(),
                              .address = Addresses(),
                              .closed = events.Count(&Events::closed)});
  ASSERT_TRUE(window->Show());
  ASSERT_TRUE(WaitForStarts(log_, 1));
  auto starts = ReadStarts(log_);
  EXPECT_EQ(starts[0].args[0], "--app=http://127.0.0.1:9/?token=code1");
  EXPECT_EQ(starts[0].args[1], "--user-data-dir=" + Profile());

  ASSERT_TRUE(window->Show()) << "brings the open window to the front";
  // Show returns early while the browser runs, before it asks for an address, so the counter stays
  // at 1.
  EXPECT_EQ(addresses_, 1) << "the open window keeps its session";

  CloseAsTheUser(starts[0].pid);
  // The watcher marks the window as not running before it reports the close. Once the count is 1,
  // the next Show is therefore sure to start a new browser.
  ASSERT_TRUE(events.WaitUntil([](Events& e) { return e.closed == 1; }));

  ASSERT_TRUE(window->Show());
  ASSERT_TRUE(WaitForStarts(log_, 2));
  starts = ReadStarts(log_);
  EXPECT_EQ(starts[1].args[0], "--app=http://127.0.0.1:9/?token=code2");

  window->Close();
  EXPECT_TRUE(WaitForExit(starts[1].pid));
  // The process ending does not mean the watcher has finished. Only after the join is the count
  // final; checked earlier, a wrong report could still be on its way.
  window.reset();  // joins the watcher: a close of ours is not reported
  EXPECT_EQ(events.Get(&Events::closed), 1);
}

// --- The whole shell on a thread of its own, as quillmark-desktop runs it. ---

class FakeApp final : public app::Lifecycle {
 public:
  explicit FakeApp(Events& events, bool keep_on_close) : events_(events), keep_(keep_on_close) {}
  void Startup(app::Shell& ctx) override {
    // Storing the pointer under the lock that WaitUntil holds while it checks means the wake-up
    // cannot fall between a waiter's check and its sleep.
    std::lock_guard lock(events_.mu);
    ctx_ = &ctx;
    events_.changed.notify_all();
  }
  void Ready(app::Shell&) override {}
  bool BeforeClose(app::Shell&) override {
    events_.Count (&Events::before_close)();
    // True keeps the instance running without its window; false makes the shell leave its loop.
    return keep_;
  }
  void Shutdown(app::Shell&) override {}
  // Set once Startup ran; read also inside Events::WaitUntil, under its lock.
  app::Shell* ctx() const { return ctx_.load(); }

 private:
  Events& events_;
  const bool keep_;
  std::atomic<app::Shell*> ctx_{nullptr};
};

// Runs a WinShell until it returns; the destructor waits for that.
class ShellThread {
 public:
  ShellThread(WinShell::Options options, FakeApp& app) : app_(app) {
    thread_ = std::thread([this, options = std::move(options)]() mutable {
      // Built inside the thread, because the constructor records the calling thread as the loop's,
      // and Run has to be called on that same one.
      WinShell shell(std::move(options));
      {
        std::lock_guard lock(mu_);
        shell_ = &shell;
      }
      status_ = shell.Run(app_);
      // Clears the pointer before the local shell is destroyed, so TrayWindow cannot reach a dead
      // object. An Ended result of true means Run has returned; only the join shows that the shell
      // itself is gone.
      std::lock_guard lock(mu_);
      shell_ = nullptr;
      done_ = true;
      ended_.notify_all();
    });
  }
  ~ShellThread() {
    // A wait of zero seconds just reads the flag. Quit is for a run still going, such as one left
    // by a failed assertion, which would otherwise keep the join waiting.
    if (auto* ctx = app_.ctx(); ctx != nullptr && !Ended(0s)) ctx->Quit();
    thread_.join();
  }
  bool Ended(std::chrono::seconds within) {
    std::unique_lock lock(mu_);
    return ended_.wait_for(lock, within, [&] { return done_; });
  }
  HWND TrayWindow() {
    std::lock_guard lock(mu_);
    return shell_ != nullptr ? shell_->tray_window() : nullptr;
  }

 private:
  FakeApp& app_;
  std::mutex mu_;
  std::condition_variable ended_;
  WinShell* shell_ = nullptr;
  bool done_ = false;
  int status_ = -1;
  std::thread thread_;
};

TEST(WinShell, TheTraysCommandsReachTheAppAndItsQuitEndsTheRun) {
  Events events;
  FakeApp app(events, true);
  WinShell::Options options;
  options.show = events.Count(&Events::show);
  options.toggle_pause = events.Count(&Events::toggle_pause);
  options.quit = [&] {
    // Counted before Quit is called, and Run waits for actions still running before it returns, so
    // the count can be read as soon as the run has ended.
    events.Count (&Events::quit)();
    app.ctx()->Quit();  // as App::Quit does
  };
  ShellThread run(std::move(options), app);
  // Run stores the tray's window before it calls Startup, so a set pointer also means that
  // TrayWindow has a handle to give.
  ASSERT_TRUE(events.WaitUntil([&](Events&) { return app.ctx() != nullptr; }));
  HWND tray = run.TrayWindow();
  ASSERT_NE(tray, nullptr);

  SendMessageW(tray, WinTray::kIconMessage, 1, WM_LBUTTONUP);
  SendMessageW(tray, WM_COMMAND, WinTray::kShow, 0);
  SendMessageW(tray, WM_COMMAND, WinTray::kTogglePause, 0);
  // The shell hands each action to a thread of its own, so SendMessageW may return before it has
  // run and the counts need a wait. Show is 2: one from the click, one from the menu command.
  EXPECT_TRUE(events.WaitUntil([](Events& e) { return e.show == 2 && e.toggle_pause == 1; }));
  EXPECT_FALSE(run.Ended(0s));
  SendMessageW(tray, WM_COMMAND, WinTray::kQuit, 0);
  EXPECT_TRUE(run.Ended(60s));
  EXPECT_EQ(events.Get(&Events::quit), 1);
}

// The user closes the page's window: the App's close answer decides, as for a window of
// our own. Keeping the instance leaves it running, and the window opens again when shown.
TEST_F(StandinBrowser, ClosingThePagesWindowAsksTheApp) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "quit");
    // Both passes share one log. Without the removal, the second pass would find the first pass's
    // lines and take an ended process for its own.
    std::remove(log_.c_str());
    Events events;
    FakeApp app(events, keep);
    WinShell::Options options;
    options.page = [this](std::function<void()> closed) {
      return NewAppWindow({.browser = STANDIN_BROWSER,
                           .profile = Profile(),
                           .address = Addresses(),
                           .closed = std::move(closed)});
    };
    ShellThread run(std::move(options), app);
    ASSERT_TRUE(WaitForStarts(log_, 1)) << "the window opens at start";
    const DWORD first = ReadStarts(log_)[0].pid;

    CloseAsTheUser(first);
    // The report goes from the watcher's thread to the loop, and there to BeforeClose, so it
    // arrives some time after the window has closed.
    ASSERT_TRUE(events.WaitUntil([](Events& e) { return e.before_close == 1; }));
    if (!keep) {
      EXPECT_TRUE(run.Ended(60s)) << "the App let it close: the instance ends";
      continue;
    }
    EXPECT_FALSE(run.Ended(0s));
    ASSERT_TRUE(events.WaitUntil([&](Events&) { return app.ctx() != nullptr; }));
    app.ctx()->WindowShow();
    ASSERT_TRUE(WaitForStarts(log_, 2)) << "the instance still runs and shows its window again";
    const DWORD second = ReadStarts(log_)[1].pid;
    // Hiding marks the close as the shell's own before it asks the browser to close, so the
    // watcher stays silent and BeforeClose is not called for it.
    app.ctx()->WindowHide();
    EXPECT_TRUE(WaitForExit(second)) << "hiding closes the browser's window";
    EXPECT_FALSE(run.Ended(0s)) << "and keeps the instance";
    EXPECT_EQ(events.Get(&Events::before_close), 1) << "a close of ours is not the user's";
  }
}

}  // namespace
}  // namespace quillmark::shell
