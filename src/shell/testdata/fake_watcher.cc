// A StatusNotifierWatcher for the tray's tests, on the session bus.
//   fake_status_watcher [--no-host] [--log FILE]
// Prints "ready" once it owns org.kde.StatusNotifierWatcher; appends "<bus name> <object
// path>" to FILE for each item registered. Reads commands from stdin, one a line: "host"
// and "no-host" make a host come and go, told by the watcher's signals; "host-property"
// and "no-host-property" do the same told by PropertiesChanged alone. Exits when stdin
// closes.
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kInterface = "org.kde.StatusNotifierWatcher";

// GLib checks calls against this and refuses other members before MethodCall or GetProperty run,
// which is why both can treat their last branch as the one member left.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

// One registered tray icon. Id joins the two parts without a space, so ":1.42" and
// "/StatusNotifierItem" give ":1.42/StatusNotifierItem", the form used in the item signals and
// property.
struct Item {
  std::string bus_name;
  std::string path;
  std::string Id() const { return bus_name + path; }
};

// State shared by the D-Bus callbacks and the stdin reader. All of them run on the one main loop,
// so there is no lock.
struct Watcher {
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  bool host = true;
  bool owned = false;
  std::string log;
  std::vector<Item> items;
  std::string input;
  int exit_code = 0;

  void Emit(const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kInterface, signal, params, nullptr);
  }

  void SetHost(bool on, bool by_signal) {
    // Asking for the present state sends nothing, so a test sees one announcement for each real
    // change.
    if (on == host) return;
    host = on;
    if (by_signal) {
      Emit(on ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr);
      return;
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered",
                          g_variant_new_boolean(on));
    // The body is the interface, the changed values and the names of invalidated properties; the
    // null gives an empty list for the last.
    g_dbus_connection_emit_signal(
        bus, nullptr, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", kInterface, &changed, nullptr), nullptr);
  }

  // As the real watchers do: a path is the sender's, a name is served at the usual path.
  void AddItem(const char* sender, const char* service) {
    // From sender ":1.42", "/tray/1" becomes :1.42 with that path, while "org.example.App" becomes
    // that name with /StatusNotifierItem.
    Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
    const bool known =
        std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.Id() == item.Id(); });
    // Logged before the repeat test, so a second registration of the same item adds a line
    // although it sends no signal. Closing the file each time lets a reader see the line at once.
    if (!log.empty()) {
      if (FILE* f = std::fopen(log.c_str(), "a")) {
        std::fprintf(f, "%s %s\n", item.bus_name.c_str(), item.path.c_str());
        std::fclose(f);
      }
    }
    if (known) return;
    items.push_back(item);
    Emit("StatusNotifierItemRegistered", g_variant_new("(s)", item.Id().c_str()));
  }

  void NameGone(const char* name) {
    for (auto it = items.begin(); it != items.end();) {
      if (it->bus_name == name) {
        Emit("StatusNotifierItemUnregistered", g_variant_new("(s)", it->Id().c_str()));
        // One name can hold several items, so the search goes on after a match; erase gives the
        // next position, so this branch must not step again. The signal comes first because erase
        // destroys the item it names.
        it = items.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Command(const std::string& line) {
    if (line == "host") SetHost(true, true);
    if (line == "no-host") SetHost(false, true);
    if (line == "host-property") SetHost(true, false);
    if (line == "no-host-property") SetHost(false, false);
  }
};

void MethodCall(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  const char* service = nullptr;
  // &s borrows the string from params, so it is not freed. Both methods take one string, so this
  // fits either.
  g_variant_get(params, "(&s)", &service);
  if (g_str_equal(method, "RegisterStatusNotifierItem")) {
    w->AddItem(sender, service);
  } else {
    // The host's name is not kept: its leaving the bus changes nothing, and host stays true until
    // a command says otherwise.
    w->SetHost(true, true);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* GetProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                      GError**, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (g_str_equal(property, "IsStatusNotifierHostRegistered"))
    return g_variant_new_boolean(w->host);
  if (g_str_equal(property, "ProtocolVersion")) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_STRING_ARRAY);
  // The builder was given a definite type, so having no items yields an empty array, not an error.
  for (const auto& item : w->items) g_variant_builder_add(&b, "s", item.Id().c_str());
  return g_variant_builder_end(&b);
}

gboolean ReadInput(gint fd, GIOCondition, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  // End of input and a failed read both end the loop, after which main cleans up.
  if (n <= 0) {
    g_main_loop_quit(w->loop);
    return G_SOURCE_REMOVE;
  }
  w->input.append(buf, static_cast<size_t>(n));
  // A read can end anywhere, so only whole lines run and the rest waits: "ho" and then "st\nno-"
  // runs host and keeps no-.
  for (size_t end; (end = w->input.find('\n')) != std::string::npos;) {
    w->Command(w->input.substr(0, end));
    w->input.erase(0, end + 1);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  Watcher w;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-host") == 0) {
      w.host = false;
    } else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
      // Skips the value too; a --log with nothing after it ends in the usage text.
      w.log = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--no-host] [--log FILE]\n", argv[0]);
      return 2;
    }
  }

  GError* error = nullptr;
  w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (w.bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {MethodCall, GetProperty, nullptr, {}};
  // Registered before the name is asked for, so that whoever sees the name finds the object there.
  const guint object_id = g_dbus_connection_register_object(w.bus, kPath, node->interfaces[0],
                                                            &vtable, &w, nullptr, &error);
  if (object_id == 0) {
    std::fprintf(stderr, "register: %s\n", error->message);
    return 1;
  }
  // Items leave with their bus names.
  const guint subscription = g_dbus_connection_signal_subscribe(
      w.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
         gpointer data) {
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
        // An empty new owner means the name left the bus; a handover to another owner keeps its
        // items.
        if (new_owner[0] == '\0') static_cast<Watcher*>(data)->NameGone(name);
      },
      &w, nullptr);

  w.loop = g_main_loop_new(nullptr, FALSE);
  const guint owner_id = g_bus_own_name_on_connection(
      w.bus, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer data) {
        static_cast<Watcher*>(data)->owned = true;
        std::printf("ready\n");
        // Output to a pipe is buffered in blocks, so without the flush a waiting test would not
        // see the line.
        std::fflush(stdout);
      },
      [](GDBusConnection*, const char*, gpointer data) {
        auto* w = static_cast<Watcher*>(data);
        // Queued behind a watcher on its way out: wait for the name.
        if (!w->owned) return;
        std::fprintf(stderr, "lost %s\n", kName);
        w->exit_code = 1;
        g_main_loop_quit(w->loop);
      },
      &w, nullptr);
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), ReadInput,
                &w);
  g_main_loop_run(w.loop);

  // Everything given back, so that a leak checker has nothing to say at exit.
  g_bus_unown_name(owner_id);
  g_dbus_connection_signal_unsubscribe(w.bus, subscription);
  g_dbus_connection_unregister_object(w.bus, object_id);
  g_dbus_node_info_unref(node);
  // Sends what is still queued, such as the release of the name, before the connection goes.
  g_dbus_connection_flush_sync(w.bus, nullptr, nullptr);
  g_object_unref(w.bus);
  g_main_loop_unref(w.loop);
  return w.exit_code;
}
