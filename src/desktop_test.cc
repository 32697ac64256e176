// The desktop instance as a person meets it: its window on an X server (Xvfb), the page
// in it, its tray icon on a private session bus with a StatusNotifierWatcher of our own,
// and the close behaviour between them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/client.h"
#include "delivery/fake_service.h"
#include "platform/credentials.h"
#include "platform/env.h"
#include "platform/process.h"
#include "testing/raw_http.h"
#include "testing/test_env.h"

// Last, and its macros that clash with the names above taken back.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Bool
#undef None
#undef Status

namespace quillmark {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Waits for probe to give a value, up to a generous deadline.
template <class F>
auto Eventually(F probe, std::chrono::milliseconds limit = 30s) -> decltype(probe()) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto v = probe();
    if (v || std::chrono::steady_clock::now() > deadline) return v;
    std::this_thread::sleep_for(100ms);
  }
}

// What the X server says about the window titled "Quillmark".
struct WindowState {
  bool exists = false;
  bool mapped = false;
  int width = 0, height = 0;
  size_t colours = 0;  // distinct colours in it, when mapped
};

class XServer {
 public:
  ~XServer() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  bool Start() {
    auto xvfb = platform::PipedChild::Start(
        {.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}});
    if (!xvfb) return false;
    xvfb_.emplace(std::move(*xvfb));
    auto line = testing::ReadFirstLine(*xvfb_, std::chrono::steady_clock::now() + 20s);
    if (!line) return false;
    display_ = ":" + *line;
    // A request on a window that just went away is no reason to end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    dpy_ = XOpenDisplay(display_.c_str());
    return dpy_ != nullptr;
  }

  const std::string& display() const { return display_; }

  WindowState Window() {
    WindowState s;
    auto w = Find(DefaultRootWindow(dpy_));
    if (!w) return s;
    s.exists = true;
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, *w, &a)) return s;
    s.mapped = a.map_state == IsViewable;
    s.width = a.width;
    s.height = a.height;
    if (s.mapped) s.colours = Colours(*w, a);
    return s;
  }

  // What the window manager's close button sends.
  bool Close() {
    auto w = Find(DefaultRootWindow(dpy_));
    if (!w) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = *w;
    e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, *w, False, NoEventMask, &e);
    XFlush(dpy_);
    return true;
  }

 private:
  std::optional<::Window> Find(::Window at) {
    char* name = nullptr;
    if (XFetchName(dpy_, at, &name) && name != nullptr) {
      const bool match = std::string(name) == "Quillmark";
      XFree(name);
      if (match) return at;
    }
    ::Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, at, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<::Window> found;
    for (unsigned i = 0; i < n && !found; ++i) found = Find(children[i]);
    if (children != nullptr) XFree(children);
    return found;
  }

  // Read off the screen, where the window is, as far as it is on the screen.
  size_t Colours(::Window w, const XWindowAttributes& a) {
    ::Window root = DefaultRootWindow(dpy_), child;
    int x = 0, y = 0;
    XTranslateCoordinates(dpy_, w, root, 0, 0, &x, &y, &child);
    const int screen_w = DisplayWidth(dpy_, DefaultScreen(dpy_)), screen_h = DisplayHeight(dpy_, DefaultScreen(dpy_));
    x = std::max(x, 0);
    y = std::max(y, 0);
    const int width = std::min(a.width, screen_w - x), height = std::min(a.height, screen_h - y);
    if (width <= 0 || height <= 0) return 0;
    XImage* image = XGetImage(dpy_, root, x, y, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::set<unsigned long> seen;
    for (int y = 0; y < height; y += 2) {
      for (int x = 0; x < width; x += 2) seen.insert(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return seen.size();
  }

  std::optional<platform::PipedChild> xvfb_;
  std::string display_;
  Display* dpy_ = nullptr;
};

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::Getenv("QUILLMARK_KEYRING_TESTS") != "1") {
      GTEST_SKIP() << "needs the private session bus of scripts/keyring-session";
    }
    ASSERT_TRUE(x_.Start()) << "Xvfb did not start";
  }
  void TearDown() override {
    if (instance_ && instance_->running()) {
      instance_->Terminate();
      auto code = instance_->Wait(30s);
      EXPECT_TRUE(code && *code == 0) << "a stop signal ends the instance cleanly";
    }
    if (watcher_) watcher_->CloseInput();
  }

  // The watcher that tray icons register with; without a host the icon is never shown.
  void StartWatcher(bool host = true) {
    std::vector<std::string> argv = {FAKE_STATUS_WATCHER, "--log", home_ / "watcher.log"};
    if (!host) argv.push_back("--no-host");
    auto w = platform::PipedChild::Start({.argv = argv});
    ASSERT_TRUE(w) << w.error().message();
    watcher_.emplace(std::move(*w));
    char buf[16];
    auto got = watcher_->Read(buf, sizeof buf, std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(got && got->n > 0) << "the watcher did not start";
  }

  void Configure(const std::string& close_behavior = "ask", bool signed_in = false) {
    json cfg = {{"api_url", service_.url()}, {"device_uid", device_}, {"close_behavior", close_behavior}};
    const std::string account = service_.url() + "/" + device_;
    auto store = platform::SystemCredentialStore();
    if (signed_in) {
      auto session = service_.SignIn("dev@example.com", device_);
      cfg["owner_id"] = session.user_id;
      delivery::Tokens t{session.access_token, session.refresh_token, session.expires_at, session.device_id};
      ASSERT_TRUE(store->Write("Quillmark", account, delivery::EncodeTokens(t)));
    } else {
      ASSERT_TRUE(store->Delete("Quillmark", account));
    }
    std::filesystem::create_directories(home_ / ".config/Quillmark");
    testing::WriteAll(home_ / ".config/Quillmark/settings.json", cfg.dump());
  }

  std::vector<std::string> Env() {
    std::vector<std::string> env = {"HOME=" + home_.path(), "XDG_CONFIG_HOME=" + (home_ / ".config"),
                                    "DISPLAY=" + x_.display(), "QUILLMARK_DEV=1", "NO_AT_BRIDGE=1",
                                    "QUILLMARK_STARTUP_TRACE=1"};
    for (const char* name : {"PATH", "DBUS_SESSION_BUS_ADDRESS", "TMPDIR", "XDG_RUNTIME_DIR"}) {
      if (auto v = platform::Getenv(name)) env.push_back(std::string(name) + "=" + *v);
    }
    return env;
  }

  void Launch(std::vector<std::string> args = {}) {
    std::filesystem::remove(home_ / ".quillmark/run/ui.json");
    args.insert(args.begin(), QUILLMARK_EXE);
    auto child = platform::Child::Start({.argv = args, .env = Env()}, home_ / "instance.log");
    ASSERT_TRUE(child) << child.error().message();
    instance_.emplace(std::move(*child));
    auto ui = Eventually([&]() -> std::optional<json> {
      if (!std::filesystem::exists(home_ / ".quillmark/run/ui.json")) return std::nullopt;
      auto v = json::parse(testing::ReadAll(home_ / ".quillmark/run/ui.json"), nullptr, false);
      if (v.is_discarded()) return std::nullopt;
      return v;
    });
    ASSERT_TRUE(ui) << Log();
    token_ = (*ui)["token"];
    const std::string url = (*ui)["url"];
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
  }

  // One operation through the browser interface of the same instance.
  json Bridge(const std::string& op, const json& args = json::array()) {
    const std::string body = args.dump();
    auto r = testing::RawExchange(port_, "POST /bridge/" + op + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             std::to_string(port_) + "\r\nAuthorization: Bearer " + token_ +
                                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(r.status, 200) << op << ": " << r.head << r.body;
    auto v = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << r.body;
    return v;
  }

  // The window once the page's overview is drawn in it, which the page does only after
  // its first Snapshot answer came back through the window's message handler. The loading
  // screen before it has a few hundred colours; the overview thousands.
  WindowState DrawnWindow() {
    WindowState last;
    Eventually([&] {
      last = x_.Window();
      return last.mapped && last.colours > kDrawn;
    });
    return last;
  }
  static constexpr size_t kDrawn = 1500;

  bool Mapped() { return x_.Window().mapped; }

  void Screenshot(const std::string& name) {
    const std::string dir = WINDOW_SCREENSHOTS;
    std::filesystem::create_directories(dir);
    (void)platform::RunProcess({.argv = {"/usr/bin/import", "-display", x_.display(), "-window", "root", "-crop",
                                         "1240x820+0+0", dir + "/" + name + ".png"},
                                .timeout = 30s});
  }

  // The tray's menu, as the watcher's host would use it: the item's bus name from the
  // watcher's log, the ids of the menu's items by label, and a click on one.
  std::string TrayService() {
    auto line = Eventually([&]() -> std::optional<std::string> {
      std::string log = std::filesystem::exists(home_ / "watcher.log") ? testing::ReadAll(home_ / "watcher.log") : "";
      if (log.empty()) return std::nullopt;
      return log.substr(0, log.find(' '));
    });
    return line.value_or("");
  }

  void ClickTray(const std::string& label) {
    const std::string service = TrayService();
    ASSERT_FALSE(service.empty()) << "the tray icon never registered";
    auto gdbus = [&](std::vector<std::string> more) {
      std::vector<std::string> argv = {"/usr/bin/gdbus", "call", "--session", "--dest", service,
                                       "--object-path", "/MenuBar", "--method"};
      argv.insert(argv.end(), more.begin(), more.end());
      auto r = platform::RunProcess({.argv = argv, .timeout = 20s});
      EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().message());
      return r ? r->out : "";
    };
    const std::string layout = gdbus({"com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(layout, m, std::regex("\\((\\d+), \\{[^}]*'label': <'" + label + "'>")))
        << layout;
    gdbus({"com.canonical.dbusmenu.Event", m.str(1), "clicked", "<int32 0>", "0"});
  }

  std::string Log() { return testing::ReadAll(home_ / "instance.log"); }

  std::optional<int> Ended(std::chrono::milliseconds limit = 30s) {
    auto code = instance_->Wait(limit);
    if (!code) return std::nullopt;
    instance_.reset();
    return *code;
  }

  XServer x_;
  testing::TempDir home_;
  std::string device_ = "deadbeef" + std::to_string(::getpid()) + "000000000000000000000000";
  delivery::FakeService service_;
  std::optional<platform::Child> instance_;
  std::optional<platform::PipedChild> watcher_;
  std::string token_;
  int port_ = 0;
};

TEST_F(DesktopTest, WindowShowsThePageAndHidesToTheTray) {
  device_.resize(32, '1');
  Configure("ask");
  StartWatcher();
  Launch();
  const WindowState w = DrawnWindow();
  EXPECT_EQ(w.width, 1240);
  EXPECT_EQ(w.height, 820);
  EXPECT_GT(w.colours, kDrawn) << "the overview is drawn, not a blank window\n" << Log();
  EXPECT_NE(Log().find("first snapshot answered"), std::string::npos) << Log();
  Screenshot("window-overview");
  EXPECT_EQ(Eventually([&] { return Bridge("Snapshot")["result"]["tray_ready"] == true; }), true)
      << "the tray icon registered with a watcher that has a host";

  // The window manager's close button asks first.
  ASSERT_TRUE(x_.Close());
  EXPECT_EQ(Eventually([&] { return Bridge("GetCloseState")["result"]["requested"] == true; }), true);
  EXPECT_TRUE(Mapped());
  std::this_thread::sleep_for(1s);  // the dialog's opening transition
  Screenshot("window-close-question");

  // Hide to the tray and remember it: the window goes, the tray brings it back.
  EXPECT_EQ(Bridge("ResolveClose", {"tray", true}), json({{"result", nullptr}}));
  EXPECT_EQ(Eventually([&] { return !Mapped(); }), true);
  ClickTray("打开 Quillmark");
  EXPECT_EQ(Eventually([&] { return Mapped(); }), true);

  // Remembered: the next close hides without asking.
  ASSERT_TRUE(x_.Close());
  EXPECT_EQ(Eventually([&] { return !Mapped(); }), true);
  EXPECT_EQ(Bridge("GetCloseState")["result"]["requested"], false);

  // A second launch brings the running one to the front and ends.
  auto second = platform::RunProcess({.argv = {QUILLMARK_EXE}, .env = Env(), .timeout = 60s});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exit_code, 0) << second->err;
  EXPECT_EQ(Eventually([&] { return Mapped(); }), true);

  ClickTray("退出 Quillmark");
  EXPECT_EQ(Ended(), 0);
}

TEST_F(DesktopTest, CloseBehaviours) {
  struct Case {
    const char* name;
    const char* behavior;
    bool watcher;         // a tray host exists
    bool quits;           // closing ends the instance
  } cases[] = {
      {"quit", "quit", true, true},
      {"tray before the tray exists asks", "tray", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.behavior);
    if (c.watcher) StartWatcher();
    Launch();
    DrawnWindow();
    ASSERT_TRUE(x_.Close());
    if (c.quits) {
      EXPECT_EQ(Ended(), 0) << Log();
    } else {
      EXPECT_EQ(Eventually([&] { return Bridge("GetCloseState")["result"]["requested"] == true; }), true);
      EXPECT_TRUE(Mapped());
      EXPECT_EQ(Bridge("Snapshot")["result"]["tray_ready"], false);
      instance_->Terminate();
      EXPECT_EQ(Ended(), 0);
    }
    if (watcher_) {
      watcher_->CloseInput();
      watcher_.reset();
    }
  }
}

TEST_F(DesktopTest, BackgroundStartAndTheTrayMenu) {
  device_.resize(32, '2');
  Configure("ask", /*signed_in=*/true);
  StartWatcher();
  Launch({"--background"});
  EXPECT_EQ(Eventually([&] { return Bridge("Snapshot")["result"]["tray_ready"] == true; }), true);
  EXPECT_FALSE(Mapped()) << "--background starts hidden";

  // Pause from the tray: the account and settings.json say so.
  ClickTray("暂停 / 恢复邮件通知");
  EXPECT_EQ(Eventually([&] { return Bridge("Snapshot")["result"]["settings"]["preferences"]["paused"] == true; }),
            true)
      << Log();
  EXPECT_NE(testing::ReadAll(home_ / ".config/Quillmark/settings.json").find("\"paused\": true"),
            std::string::npos);

  ClickTray("打开 Quillmark");
  EXPECT_GT(DrawnWindow().colours, kDrawn);
  ClickTray("退出 Quillmark");
  EXPECT_EQ(Ended(), 0);
}

// Without a display, or with one GTK cannot open, the instance serves the interface to a
// browser and says where, from the headless executable: no desktop library is mapped.
TEST_F(DesktopTest, NoDisplayServesTheBrowserInterface) {
  Configure();
  // A display nobody serves: no lock file of a running X server names it.
  int unserved = 90;
  while (std::filesystem::exists("/tmp/.X" + std::to_string(unserved) + "-lock")) ++unserved;
  for (const std::string display : {std::string(), ":" + std::to_string(unserved)}) {
    auto env = Env();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY="); });
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    std::filesystem::remove(home_ / "instance.log");
    auto child =
        platform::Child::Start({.argv = {QUILLMARK_EXE}, .env = env}, home_ / "instance.log");
    ASSERT_TRUE(child);
    instance_.emplace(std::move(*child));
    auto line = Eventually([&] { return Log().find("found no display") != std::string::npos; });
    EXPECT_TRUE(line) << display << ": " << Log();
    EXPECT_NE(Log().find("http://127.0.0.1:"), std::string::npos) << display << ": " << Log();
    EXPECT_FALSE(x_.Window().exists) << display;
    const std::string maps =
        testing::ReadAll("/proc/" + std::to_string(instance_->pid()) + "/maps");
    EXPECT_NE(maps.find("/quillmark-headless"), std::string::npos) << display;
    for (const char* lib : {"/libgtk-", "/libwebkit2gtk-", "/libjavascriptcoregtk-"}) {
      EXPECT_EQ(maps.find(lib), std::string::npos) << display << ": " << lib;
    }
    instance_->Terminate();
    EXPECT_EQ(instance_->Wait(30s), 0) << display << ": a stop signal ends the instance cleanly";
  }
}

}  // namespace
}  // namespace quillmark
