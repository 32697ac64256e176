/*
 * Drives a real Tray over D-Bus from the host's side, with a private bus daemon and a scriptable
 * watcher as child processes. The suite starts the bus once; each test then pushes its own main
 * context, creates the tray on it and talks to it through a second connection. Replies, signals
 * and the tray's callbacks arrive while RunUntil iterates that context, so a check on their
 * effects follows a wait. The callbacks leave their traces in the fixture's counters and history,
 * which the tests compare with cumulative expected values.
 */
#include "shell/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/icons.h"
#include "platform/process.h"
#include "testing/test_env.h"

namespace quillmark::shell {
namespace {

using namespace std::chrono_literals;
// An upper bound for each single wait, not for a whole test. Waits end as soon as their condition
// holds, so a large value costs time only on failure.
constexpr auto kPatience = 30s;
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// The name depends on the process alone, so two trays in one process would be looked for under the
// same name. A test therefore drops one tray before it creates the next.
std::string ItemName() { return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"; }

// Takes a reference: a returned one, or a floating one's.
using Variant = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;
// A floating value is sunk and an owned one is taken over, so either way one reference is released
// later. A borrowed pointer must not be passed. Null stays null, which lets a failed call travel
// on as an empty Variant.
Variant Own(GVariant* v) {
  return Variant(v != nullptr ? g_variant_take_ref(v) : nullptr, &g_variant_unref);
}

// testdata/fake_watcher.cc in a child process. It goes when its input closes.
class FakeWatcher {
 public:
  // Returns only after the child has printed "ready", so a caller can rely on the watcher being
  // up. Any other first line, or none in time, is a failure.
  static Result<std::unique_ptr<FakeWatcher>> Start(std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.argv = {FAKE_STATUS_WATCHER};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto child = platform::PipedChild::Start(spec);
    if (!child) return std::unexpected(child.error());
    std::unique_ptr<FakeWatcher> w(new FakeWatcher(std::move(*child)));
    auto line = testing::ReadFirstLine(w->child_, std::chrono::steady_clock::now() + kPatience);
    if (!line) return Fail("fake watcher did not start: " + line.error().message());
    if (*line != "ready") return Fail("fake watcher printed " + *line);
    return w;
  }

  // Adds the newline itself, so callers pass the bare word. Success means the command was written,
  // not that the watcher has acted on it; the effect has to be awaited separately.
  Status Send(const std::string& command) {
    auto sent = child_.Write(command + "\n", std::chrono::steady_clock::now() + kPatience);
    if (!sent) return std::unexpected(sent.error());
    return *sent ? Ok() : Fail("fake watcher does not read");
  }

  // Its exit code once its input is closed.
  std::optional<int> Stop() {
    // Closing the input is what tells the child to end, so it has to come before the wait.
    child_.CloseInput();
    return child_.Wait(kPatience);
  }

 private:
  explicit FakeWatcher(platform::PipedChild child) : child_(std::move(child)) {}
  platform::PipedChild child_;
};

// A session bus of this process's own: tests that run at the same time (and a desktop's
// own tray) must not see each other's watchers and items.
class PrivateBus {
 public:
  static Result<std::unique_ptr<PrivateBus>> Start() {
    // With --nofork the daemon stays the child that was started, so the destructor's Kill reaches
    // it. With --print-address its first line of output is the address to connect to.
    auto child = platform::PipedChild::Start(
        {.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"}});
    if (!child) return std::unexpected(child.error());
    std::unique_ptr<PrivateBus> bus(new PrivateBus(std::move(*child)));
    auto line = testing::ReadFirstLine(bus->daemon_, std::chrono::steady_clock::now() + kPatience);
    if (!line) return Fail("dbus-daemon printed no address: " + line.error().message());
    bus->address_ = std::move(*line);
    return bus;
  }
  ~PrivateBus() {
    // The daemon does not end by itself, so the kill comes first; the wait alone would last the
    // whole patience.
    daemon_.Kill();
    (void)daemon_.Wait(kPatience);
  }
  const std::string& address() const { return address_; }

 private:
  explicit PrivateBus(platform::PipedChild daemon) : daemon_(std::move(daemon)) {}
  platform::PipedChild daemon_;
  std::string address_;
};

// Each test has a main context of its own, where the tray lives, and a bus connection of
// its own, as a host would have, on the process's private bus.
class TrayTest : public ::testing::Test {
 protected:
  using Counts = std::array<int, 3>;  // show, toggle_pause, quit
  // The counters only grow, so their sum tells when enough actions have run, whichever they were.
  // Comparing the whole array afterwards tells whether they were the right ones.
  static int Total(const Counts& c) { return c[0] + c[1] + c[2]; }

  static void SetUpTestSuite() {
    // Leaves bus_ null, which SetUp turns into a skip of each test instead of a failure.
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    auto bus = PrivateBus::Start();
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
    // Before anything in this process asks for the session bus, which GLib then keeps.
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }
  static void TearDownTestSuite() {
    // Undone in reverse order: the variable goes while the daemon it names is still running.
    bus_env_.reset();
    bus_.reset();
  }

  void SetUp() override {
    // TearDown runs even after a skip, with no context and no client yet, hence its null checks.
    if (!bus_) GTEST_SKIP() << "no dbus-daemon";
    context_ = g_main_context_new();
    // GDBus delivers callbacks and signals to the context that was the thread's default when the
    // call or subscription was made. The push must therefore come before the tray and the client
    // exist.
    g_main_context_push_thread_default(context_);
  }

  void TearDown() override {
    // The tray goes first, while its main context is still there.
    tray_.reset();
    if (client_ != nullptr) {
      if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
      // The handlers write through pointers to locals of the test body, which has returned by now.
      // They must be gone before the loop below iterates the context again.
      for (guint id : signal_ids_) g_dbus_connection_signal_unsubscribe(client_, id);
      (void)g_dbus_connection_close_sync(client_, nullptr, nullptr);
      g_object_unref(client_);
    }
    if (context_ != nullptr) {
      // Runs what is already pending without blocking, such as the release of the name watch's
      // data, which GLib hands to this context.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    }
  }

  // Iterates the main context until `done`, or until a generous deadline.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // A blocking iteration sleeps until some source is ready. Without this tick a silent bus would
    // keep the loop from ever looking at the deadline, or at conditions that wake no source, such
    // as a log file's contents.
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context_);
    // The condition is tested before the first iteration, so one that already holds returns at
    // once and dispatches nothing.
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(context_, TRUE);
    }
    // Destroying detaches the tick from the context; the unref then drops the reference held since
    // its creation.
    g_source_destroy(tick);
    g_source_unref(tick);
    // Asked once more, because the last iteration may have met the condition just as the deadline
    // passed.
    return done();
  }

  // The actions capture the fixture, which therefore has to outlive the tray. A failed assertion
  // here leaves only this function, so the caller goes on with tray_ null.
  void CreateTray() {
    Tray::Actions actions;
    actions.show = [this] { ++counts_[0]; };
    actions.toggle_pause = [this] { ++counts_[1]; };
    actions.quit = [this] {
      ++counts_[2];
      // This destroys the tray from inside one of its own actions, so nothing after it may use the
      // tray.
      if (quit_destroys_) tray_.reset();
    };
    actions.shown = [this](bool shown) { shown_.push_back(shown); };
    auto tray = Tray::Create(std::move(actions));
    ASSERT_TRUE(tray) << tray.error().message();
    tray_ = std::move(*tray);
  }

  // Connects on first use and keeps the connection until TearDown. g_bus_get_sync would hand out
  // the connection shared by the whole process, whereas this one is a separate peer with its own
  // unique name. On failure client_ stays null, and the next call tries again.
  GDBusConnection* Client() {
    if (client_ == nullptr) {
      GError* error = nullptr;
      char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (address != nullptr) {
        client_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
      }
      if (client_ == nullptr) {
        ADD_FAILURE() << "client connection: " << error->message;
        g_error_free(error);
      }
    }
    return client_;
  }

  // Waits until the tray's name is on the bus.
  bool WaitForItem() {
    // The watch stays active until TearDown, longer than this function's locals, so it owns a heap
    // copy of the shared pointer that GLib deletes along with the watch. A name that is already
    // owned is reported too. Only one watch id is kept, so this is meant for one call per test.
    auto seen = std::make_shared<bool>(false);
    watch_id_ = g_bus_watch_name_on_connection(
        Client(), ItemName().c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer data) {
          **static_cast<std::shared_ptr<bool>*>(data) = true;
        },
        nullptr, new std::shared_ptr<bool>(seen),
        [](gpointer data) { delete static_cast<std::shared_ptr<bool>*>(data); });
    return RunUntil([&] { return *seen; });
  }

  // Calls a method and waits for its answer: the reply, or null with the error's message.
  Variant Call(const std::string& dest, const char* path, const char* interface, const char* method,
               GVariant* args, std::string* error = nullptr) {
    struct Answer {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
    };
    // Shared with the callback because a reply may still come after the wait below has given up.
    // The call is asynchronous because the tray answers from this same context, which a blocking
    // call would not iterate.
    auto answer = std::make_shared<Answer>();
    g_dbus_connection_call(
        Client(), dest.c_str(), path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Answer>> answer(
              static_cast<std::shared_ptr<Answer>*>(data));
          GError* error = nullptr;
          (*answer)->reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error != nullptr) {
            (*answer)->error = error->message;
            g_error_free(error);
          }
          (*answer)->done = true;
        },
        new std::shared_ptr<Answer>(answer));
    // GLib's default timeout, chosen by the -1 above, is 25 seconds and so shorter than kPatience.
    // A silent peer normally ends as an error reply, not here.
    if (!RunUntil([&] { return answer->done; })) {
      ADD_FAILURE() << method << ": no answer";
      return Own(nullptr);
    }
    // Passing `error` means that the caller expects a possible failure: the message goes there,
    // empty on success, and the test does not fail. Without it an error reply is recorded as a
    // test failure.
    if (error != nullptr) *error = answer->error;
    if (answer->reply == nullptr && error == nullptr)
      ADD_FAILURE() << method << ": " << answer->error;
    return Own(answer->reply);
  }

  Variant CallTray(const char* path, const char* interface, const char* method, GVariant* args,
                   std::string* error = nullptr) {
    return Call(ItemName(), path, interface, method, args, error);
  }

  Variant Property(const std::string& dest, const char* path, const char* interface,
                   const char* name) {
    Variant reply = Call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface, name));
    if (!reply) return reply;
    // Get answers with the value boxed in a variant inside a tuple, so two layers come off. On a
    // failed call, Call has already recorded why.
    Variant boxed = Own(g_variant_get_child_value(reply.get(), 0));
    return Own(g_variant_get_variant(boxed.get()));
  }

  // Counts the tray's signals of one name.
  void CountSignal(const char* name, int* count) {
    // `count` is written whenever the context is iterated, so it must stay valid until the test
    // body ends. Filtering by sender keeps out signals from other connections.
    signal_ids_.push_back(g_dbus_connection_signal_subscribe(
        Client(), ItemName().c_str(), kItemInterface, name, kItemPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           gpointer data) { ++*static_cast<int*>(data); },
        count, nullptr));
  }

  static inline std::unique_ptr<PrivateBus> bus_;
  static inline std::optional<testing::ScopedEnv> bus_env_;
  GMainContext* context_ = nullptr;
  GDBusConnection* client_ = nullptr;
  // Zero means that there is no watch to remove.
  guint watch_id_ = 0;
  std::vector<guint> signal_ids_;
  std::unique_ptr<Tray> tray_;
  Counts counts_{};
  bool quit_destroys_ = false;
  // Keeps the whole history rather than the last value, so a repeated call shows up as well:
  // {true, true} differs from {true}.
  std::vector<bool> shown_;
};

// The watcher comes, goes and changes its mind about a host; `shown` follows, once per
// change.
TEST_F(TrayTest, ShownFollowsTheWatcherAndItsHost) {
  // kHost and kNoHost are told by the watcher's signals, the others by PropertiesChanged.
  enum Kind { kStart, kStartNoHost, kStop, kHost, kNoHost, kHostProperty, kNoHostProperty };
  struct Step {
    Kind kind;
    std::vector<bool> shown;  // every call to `shown` so far
  };
  struct Case {
    const char* name;
    // When true, CreateTray is put off until the first watcher is ready, so the tray has to find
    // it rather than see it arrive.
    bool watcher_first;  // the first watcher is there before the tray
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a watcher with a host comes", false, {{kStart, {true}}}},
      {"a watcher with a host was there", true, {{kStart, {true}}}},
      {"a host comes and goes",
       false,
       {{kStartNoHost, {}},
        {kHost, {true}},
        {kNoHost, {true, false}},
        {kHost, {true, false, true}}}},
      {"a host comes and goes, told by the property",
       false,
       {{kStartNoHost, {}},
        {kHostProperty, {true}},
        {kNoHostProperty, {true, false}},
        {kHost, {true, false, true}},
        {kNoHostProperty, {true, false, true, false}}}},
      {"the watcher goes and another comes",
       false,
       {{kStart, {true}}, {kStop, {true, false}}, {kStart, {true, false, true}}}},
      {"a watcher without a host goes, one with comes",
       true,
       {{kStartNoHost, {}}, {kStop, {}}, {kStart, {true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    shown_.clear();
    if (!c.watcher_first) CreateTray();
    std::unique_ptr<FakeWatcher> watcher;
    int started = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(&step - c.steps.data()));
      if (step.kind == kStart || step.kind == kStartNoHost) {
        // Each watcher gets a log of its own, so one started after a stop shows only the
        // registrations made with itself.
        const std::string log = dir / ("watcher" + std::to_string(++started) + ".log");
        std::vector<std::string> args = {"--log", log};
        if (step.kind == kStartNoHost) args.push_back("--no-host");
        auto started_watcher = FakeWatcher::Start(args);
        ASSERT_TRUE(started_watcher) << started_watcher.error().message();
        watcher = std::move(*started_watcher);
        if (!tray_) CreateTray();
        const std::string line = ItemName() + " /StatusNotifierItem\n";
        // The whole file is compared, so it must hold this one registration and nothing else.
        ASSERT_TRUE(RunUntil([&] { return testing::ReadAll(log) == line; }))
            << "registered: " << testing::ReadAll(log);
        if (step.kind == kStartNoHost) {
          // Round trips to the watcher and the tray, by which the tray has its answer
          // about the host.
          for (int i = 0; i < 3; ++i) {
            (void)Property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered");
            (void)Property(ItemName(), kItemPath, kItemInterface, "Status");
          }
        }
      } else if (step.kind == kStop) {
        EXPECT_EQ(watcher->Stop(), 0);
        watcher.reset();
      } else {
        const char* command = step.kind == kHost           ? "host"
                              : step.kind == kNoHost       ? "no-host"
                              : step.kind == kHostProperty ? "host-property"
                                                           : "no-host-property";
        ASSERT_TRUE(watcher->Send(command));
      }
      // A step that expects nothing new does not wait here. After a start without a host, kStop
      // expects {} and passes at once; a late `false` would then spoil the comparison at the
      // following kStart, which expects {true}.
      RunUntil([&] { return shown_.size() >= step.shown.size(); });
      EXPECT_EQ(shown_, step.shown);
    }
    // Frees the bus name and makes the next case start without a tray. The history is cleared only
    // after this, so a call made during destruction cannot leak into the next case.
    tray_.reset();
  }
}

TEST_F(TrayTest, ItemAndMenuOverDBus) {
  // No watcher is started in this test, so the tray must own its name and answer on it without
  // one.
  CreateTray();
  ASSERT_TRUE(WaitForItem());

  Variant tooltip = Property(ItemName(), kItemPath, kItemInterface, "ToolTip");
  ASSERT_TRUE(tooltip);
  const char* title = nullptr;
  // The tooltip is a tuple of icon name, pixmaps, title and text. "&s" borrows the string from
  // `tooltip`, which must stay alive while it is used.
  g_variant_get_child(tooltip.get(), 2, "&s", &title);
  EXPECT_STREQ(title, "Quillmark · 你去忙，完成了叫你");

  // What hosts read in one GetAll, with its type: a wrong type leaves a property out.
  const struct {
    const char* path;
    const char* interface;
    const char* name;
    const char* value;  // as g_variant_print writes it, types shown
  } properties[] = {
      {kItemPath, kItemInterface, "Category", "'ApplicationStatus'"},
      {kItemPath, kItemInterface, "Id", "'quillmark'"},
      {kItemPath, kItemInterface, "Title", "'Quillmark'"},
      {kItemPath, kItemInterface, "Status", "'Active'"},
      {kItemPath, kItemInterface, "WindowId", "0"},
      {kItemPath, kItemInterface, "IconName", "''"},
      {kItemPath, kItemInterface, "ItemIsMenu", "false"},
      {kItemPath, kItemInterface, "Menu", "objectpath '/MenuBar'"},
      {kMenuPath, kMenuInterface, "Version", "uint32 3"},
      {kMenuPath, kMenuInterface, "Status", "'normal'"},
      {kMenuPath, kMenuInterface, "TextDirection", "'ltr'"},
      {kMenuPath, kMenuInterface, "IconThemePath", "@as []"},
  };
  for (const auto& p : properties) {
    SCOPED_TRACE(p.name);
    Variant all = CallTray(p.path, "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", p.interface));
    ASSERT_TRUE(all);
    Variant dict = Own(g_variant_get_child_value(all.get(), 0));
    // Takes the value out of its box and, with no expected type given, accepts any type. A wrong
    // one then shows up in the printed text.
    Variant value = Own(g_variant_lookup_value(dict.get(), p.name, nullptr));
    ASSERT_TRUE(value);
    // Types are printed where the text alone would be ambiguous. A signed 32-bit zero prints as
    // "0" but an unsigned one as "uint32 0", so WindowId must be signed.
    gchar* printed = g_variant_print(value.get(), TRUE);
    EXPECT_STREQ(printed, p.value);
    g_free(printed);
  }

  // The whole layout: the root's children, in order.
  Variant layout = CallTray(kMenuPath, kMenuInterface, "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(layout);
  // The reply holds a revision and then the root, itself a tuple of id, properties and children.
  // The request asked for parent 0, unlimited depth and, through the empty list, all properties.
  Variant root = Own(g_variant_get_child_value(layout.get(), 1));
  Variant children = Own(g_variant_get_child_value(root.get(), 2));
  // The ids are taken from the reply, so the pokes below name items by position and assume nothing
  // about the numbering.
  std::vector<int> ids;
  std::vector<std::pair<std::string, std::string>> items;  // label, type
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    Variant child =
        Own(g_variant_get_variant(Own(g_variant_get_child_value(children.get(), i)).get()));
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child.get(), "(i@a{sv}av)", &id, &props, nullptr);
    // A lookup that finds nothing leaves its variable untouched. An item without a type thus
    // counts as "", and so does a separator without a label.
    const char *label = "", *type = "";
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    ids.push_back(id);
    // Copies both strings, which point into `props`, before the unref below can free them.
    items.emplace_back(label, type);
    g_variant_unref(props);
  }
  const std::vector<std::pair<std::string, std::string>> want = {{"打开 Quillmark", ""},
                                                                 {"暂停 / 恢复邮件通知", ""},
                                                                 {"", "separator"},
                                                                 {"退出 Quillmark", ""}};
  // Fatal on a mismatch, since the pokes use indexes 0 to 3 into `ids`.
  ASSERT_EQ(items, want);

  // Each poke, and the actions run by then. A poke that runs nothing is followed by one
  // that does, whose count would show a stray action.
  struct Poke {
    const char* what;
    int item;          // the menu item's index for a menu event, else -1
    const char* name;  // the event, or the item's method
    Counts after;
  };
  const Poke pokes[] = {
      {"click open", 0, "clicked", {1, 0, 0}},
      {"hover pause", 1, "hovered", {1, 0, 0}},
      {"click pause", 1, "clicked", {1, 1, 0}},
      {"click the separator", 2, "clicked", {1, 1, 0}},
      {"click quit", 3, "clicked", {1, 1, 1}},
      {"context menu", -1, "ContextMenu", {1, 1, 1}},
      {"scroll", -1, "Scroll", {1, 1, 1}},
      {"activate", -1, "Activate", {2, 1, 1}},
      {"secondary activate", -1, "SecondaryActivate", {3, 1, 1}},
  };
  for (const auto& p : pokes) {
    SCOPED_TRACE(p.what);
    if (p.item >= 0) {
      ASSERT_TRUE(
          CallTray(kMenuPath, kMenuInterface, "Event",
                   g_variant_new("(isvu)", ids[p.item], p.name, g_variant_new_int32(0), 0u)));
    } else {
      // Scroll takes a distance and a direction, the other methods a screen position.
      GVariant* args = g_str_equal(p.name, "Scroll") ? g_variant_new("(is)", 1, "vertical")
                                                     : g_variant_new("(ii)", 10, 10);
      // A method without results still answers with an empty tuple, so success is a non-null
      // reply.
      ASSERT_TRUE(CallTray(kItemPath, kItemInterface, p.name, args));
    }
    // The reply may arrive before the action has run, so the count is awaited. For "hover pause"
    // the sum is already 1 and the wait ends at once.
    RunUntil([&] { return Total(counts_) >= Total(p.after); });
    EXPECT_EQ(counts_, p.after);
  }

  // Unknown items are errors; in a group, the others still run.
  std::string error;
  // Passing `error` marks the failure as expected, so Call hands over the message and does not
  // fail the test.
  EXPECT_FALSE(CallTray(kMenuPath, kMenuInterface, "Event",
                        g_variant_new("(isvu)", 999, "clicked", g_variant_new_int32(0), 0u),
                        &error));
  EXPECT_NE(error, "");
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", 999, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", ids[1], "clicked", g_variant_new_int32(0), 0u);
  Variant errors =
      CallTray(kMenuPath, kMenuInterface, "EventGroup", g_variant_new("(a(isvu))", &events));
  ASSERT_TRUE(errors);
  Variant error_ids = Own(g_variant_get_child_value(errors.get(), 0));
  gsize n = 0;
  const gint32* bad =
      static_cast<const gint32*>(g_variant_get_fixed_array(error_ids.get(), &n, sizeof(gint32)));
  // Only the unknown id comes back. The pointer reaches into error_ids, so the numbers are copied
  // for the comparison.
  EXPECT_EQ(std::vector<gint32>(bad, bad + n), std::vector<gint32>{999});
  // The pokes left {3, 1, 1}, a sum of 5. The one valid click in the group adds a pause, which
  // makes 6.
  RunUntil([&] { return Total(counts_) >= 6; });
  EXPECT_EQ(counts_, (Counts{3, 2, 1}));

  // An action may destroy the tray; what was queued behind it goes with it.
  quit_destroys_ = true;
  // Building the previous message used up the builder, so it has to be initialized again before
  // more events are added.
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", ids[3], "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", ids[0], "clicked", g_variant_new_int32(0), 0u);
  ASSERT_TRUE(
      CallTray(kMenuPath, kMenuInterface, "EventGroup", g_variant_new("(a(isvu))", &events)));
  // The call above had to succeed first, so the reply gets out although the tray is then
  // destroyed. Had the second event still run, the first counter would be 4, not 3.
  ASSERT_TRUE(RunUntil([&] { return tray_ == nullptr; }));
  EXPECT_EQ(counts_, (Counts{3, 2, 2}));
}

// A PNG one pixel high, its pixels RGBA from left to right.
std::string Png(const std::vector<std::array<guint8, 4>>& pixels) {
  // The width is the number of pixels, so there must be at least one. With a single row, padding
  // between rows plays no part in the copy below.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(pixels.size()), 1);
  guint8* row = gdk_pixbuf_get_pixels(pixbuf);
  for (size_t i = 0; i < pixels.size(); ++i)
    std::copy(pixels[i].begin(), pixels[i].end(), row + 4 * i);
  gchar* buf = nullptr;
  gsize size = 0;
  std::string png;
  // A failed encoding returns an empty string, which callers have to check for.
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buf, &size, "png", nullptr, nullptr))
    png.assign(buf, size);
  g_free(buf);
  g_object_unref(pixbuf);
  return png;
}

struct Frame {
  int width, height;
  std::string argb;
};

// Expects an array of (width, height, bytes) entries and keeps their order.
std::vector<Frame> Frames(GVariant* pixmaps) {
  std::vector<Frame> frames;
  for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
    Variant entry = Own(g_variant_get_child_value(pixmaps, i));
    Frame f;
    g_variant_get_child(entry.get(), 0, "i", &f.width);
    g_variant_get_child(entry.get(), 1, "i", &f.height);
    Variant data = Own(g_variant_get_child_value(entry.get(), 2));
    gsize n = 0;
    // With an element size of 1, `n` is the length in bytes. The pointer belongs to `data`, so the
    // bytes are copied before it goes out of scope.
    const void* bytes = g_variant_get_fixed_array(data.get(), &n, 1);
    f.argb.assign(static_cast<const char*>(bytes), n);
    frames.push_back(std::move(f));
  }
  return frames;
}

TEST_F(TrayTest, SetIconChangesThePixmapAndTellsHosts) {
  CreateTray();
  ASSERT_TRUE(WaitForItem());
  int new_icons = 0;
  // Subscribed before the first SetIcon. The bus handles this connection's requests in order, so
  // the property read below returns only after the subscription is in force.
  CountSignal("NewIcon", &new_icons);
  auto pixmaps = [&] {
    Variant v = Property(ItemName(), kItemPath, kItemInterface, "IconPixmap");
    return v ? Frames(v.get()) : std::vector<Frame>{};
  };
  EXPECT_TRUE(pixmaps().empty());

  // Bytes in the order alpha, red, green, blue, whatever the machine's.
  const std::string png = Png({{0x11, 0x22, 0x33, 0x44}, {0xff, 0x00, 0x80, 0xff}});
  ASSERT_FALSE(png.empty());
  ASSERT_TRUE(tray_->SetIcon(png));
  ASSERT_TRUE(RunUntil([&] { return new_icons == 1; }));
  auto frames = pixmaps();
  // A picture this small comes back alone, without scaled copies.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].width, 2);
  EXPECT_EQ(frames[0].height, 1);
  // The first pixel, RGBA 11 22 33 44, becomes 44 11 22 33: alpha moves to the front and the
  // colours are not multiplied by it. The length is given because the second pixel holds a zero
  // byte, where a plain C string would end.
  EXPECT_EQ(frames[0].argb, std::string("\x44\x11\x22\x33\xff\xff\x00\x80", 8));

  // The theme's own frame, with smaller copies beside it.
  auto frame = app::IcoFrame(app::ThemeIcon("dark"), 256);
  ASSERT_TRUE(frame) << frame.error().message();
  ASSERT_TRUE(tray_->SetIcon(*frame));
  ASSERT_TRUE(RunUntil([&] { return new_icons == 2; }));
  frames = pixmaps();
  ASSERT_GE(frames.size(), 2u);
  int largest = 0;
  for (const auto& f : frames) {
    // Four bytes per pixel with no row padding, for each size offered.
    EXPECT_EQ(f.argb.size(), static_cast<size_t>(f.width) * f.height * 4) << f.width;
    largest = std::max(largest, f.width);
  }
  // The original size must be among the frames, and none may be enlarged beyond it.
  EXPECT_EQ(largest, 256);

  // Anything else fails and keeps the icon.
  const struct {
    const char* what;
    // Several of these are cut from the valid frame. A PNG's signature takes 8 bytes, its header
    // chunk 25 more and its end chunk 12, so 33 from the front and 12 from the back leave intact
    // chunks but no pixel data.
    std::string bytes;
  } bad[] = {
      {"nothing", ""},
      {"text", "not an icon"},
      {"half a png", std::string(frame->substr(0, frame->size() / 2))},
      {"a png's signature, then junk", std::string(frame->substr(0, 8)) + "junk"},
      {"a png's first and last chunks only",
       std::string(frame->substr(0, 33)) + std::string(frame->substr(frame->size() - 12))},
      {"the whole ico", std::string(app::ThemeIcon("dark"))},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    auto set = tray_->SetIcon(b.bytes);
    // Fatal, because the next line reads an error that exists only on failure.
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().message(), "");
  }
  // The reply comes after any signal sent before it.
  EXPECT_EQ(pixmaps().size(), frames.size());
  // One signal for each of the two icons that were accepted; the rejected ones must add none.
  EXPECT_EQ(new_icons, 2);
}

}  // namespace
}  // namespace quillmark::shell
