/*
 * Exports a tray item and its menu as two D-Bus objects on the session bus and reports through
 * `actions.shown` whether a host displays them. Create exports the objects first, then requests a
 * bus name and watches for the watcher; once both are there, Register announces the item and
 * ReadHost asks whether a host exists. Replies, watcher signals and name changes all end in
 * Update, which reports changes only. Incoming clicks pass through ItemMethod or MenuMethod into
 * Post, whose queue an idle source drains later. All state sits in one Impl that the D-Bus
 * callbacks hold as a raw pointer, so its destructor has to withdraw each of them.
 */
#include "shell/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

namespace quillmark::shell {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// This and kMenuInterface must match the interface names in kIntrospection, because Create looks
// both up there before registering the objects.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kToolTip = "Quillmark · 你去忙，完成了叫你";

// GDBus checks incoming calls against these signatures before a handler runs, which is why
// MenuMethod unpacks its arguments without testing their types. A changed signature here needs the
// matching format string changed there. Names not declared here are refused before they reach the
// handlers.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// The menu never changes, so one revision serves every GetLayout.
constexpr guint32 kMenuRevision = 1;

// One row of the menu. The action is a pointer to a member of Actions, not a callback, so the
// table can be a compile-time constant while each tray supplies its own functions.
struct MenuItem {
  int id;
  const char* label;  // null for a separator
  std::function<void()> Tray::Actions::*action;
};

// Ids must be unique, since FindItem returns the first match, and must not be 0, which stands for
// the root that holds these items. The array order is the order in which LayoutNode and
// GetGroupProperties list them.
constexpr MenuItem kMenu[] = {
    {1, "打开 Quillmark", &Tray::Actions::show},
    {2, "暂停 / 恢复邮件通知", &Tray::Actions::toggle_pause},
    {3, nullptr, nullptr},
    {4, "退出 Quillmark", &Tray::Actions::quit},
};

// Returns a pointer into the static table, so it stays valid. Null comes back for the root's id 0
// too: callers that accept the root have to test for it separately.
const MenuItem* FindItem(int id) {
  for (const auto& item : kMenu) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// With names {"label", null}, "label" passes and "type" does not. A null array and an empty one
// both mean no filter.
bool Wanted(const char* name, const char* const* names) {
  if (names == nullptr || names[0] == nullptr) return true;  // none asked for: all
  for (; *names != nullptr; ++names) {
    if (g_str_equal(*names, name)) return true;
  }
  return false;
}

// An item's (or, for id 0, the root's) properties, those in `names` or all.
GVariant* ItemProperties(int id, const char* const* names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  auto add = [&](const char* name, GVariant* value) {
    if (Wanted(name, names)) {
      g_variant_builder_add(&b, "{sv}", name, value);
    } else {
      // The builder would have taken over the floating value; a value that is filtered out has to
      // be sunk and released here, or it would leak.
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  // An unknown id falls through both branches and gives an empty dictionary, not an error.
  // GetProperty relies on that; GetLayout and GetGroupProperties check the id beforehand.
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
  } else if (const MenuItem* item = FindItem(id)) {
    if (item->label != nullptr) {
      add("label", g_variant_new_string(item->label));
    } else {
      add("type", g_variant_new_string("separator"));
    }
  }
  return g_variant_builder_end(&b);
}

// Builds a node and, for the root, its children. Depth 0 stops at the node itself, 1 adds the
// items, and a negative depth never reaches 0 on the way down, so it means no limit: -1 gives the
// root its children, each built with -2. Items have no children at any depth.
GVariant* LayoutNode(int id, int depth, const char* const* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (const auto& item : kMenu) {
      g_variant_builder_add(&children, "v", LayoutNode(item.id, depth - 1, names));
    }
  }
  // `g_variant_new` consumes both the floating property dictionary and the children builder, so
  // neither needs freeing.
  return g_variant_new("(i@a{sv}av)", id, ItemProperties(id, names), &children);
}

// The element type is passed explicitly because an empty array has no child to infer it from. The
// result is floating: whoever keeps it must sink it.
GVariant* NoPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// One frame as the item carries it: ARGB32, each pixel's bytes in network order.
GVariant* Pixmap(GdkPixbuf* pixbuf) {
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<guint8> argb;
  argb.reserve(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    // Rows are found by the stride, not by width times channels, because a pixbuf may pad its
    // rows.
    const guint8* p = pixels + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < w; ++x, p += channels) {
      // Moves alpha to the front and makes pixels without an alpha channel opaque: an RGB pixel
      // 10, 20, 30 becomes 255, 10, 20, 30. `p[3]` is read only when there is an alpha channel; in
      // a three-channel image it would belong to the next pixel or lie past the row.
      argb.insert(argb.end(), {alpha ? p[3] : guint8{255}, p[0], p[1], p[2]});
    }
  }
  // The array is copied into the variant, so the vector may go out of scope afterwards.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  return g_variant_new("(ii@ay)", w, h, bytes);
}

// The PNG's frame and smaller copies at the usual panel sizes, so that hosts need not
// scale it themselves.
Result<GVariant*> Pixmaps(std::string_view png) {
  // Both constants are given an explicit length; kEnd starts with zero bytes, so measured as a C
  // string it would be empty and match every input.
  static constexpr std::string_view kMagic("\x89PNG\r\n\x1a\n", 8);
  // The loader takes a cut-off file for a whole one: the closing chunk says it is whole.
  static constexpr std::string_view kEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  if (!png.starts_with(kMagic)) return Fail("tray icon: not a png");
  if (!png.ends_with(kEnd)) return Fail("tray icon: incomplete png");
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader == nullptr) {
    std::string message = std::string("tray icon: ") + error->message;
    g_error_free(error);
    return Fail(message);
  }
  // The later close gets `&error` only if this write succeeded, since a GError that is already set
  // must not be written over. The first failure is therefore the one reported.
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                    &error);
  // A loader must be closed, even after a failed write.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
  // The pixbuf is borrowed from the loader, so the loader is released only after the last use of
  // the pixbuf, on the error path as well as at the end.
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    std::string message = "tray icon: bad png";
    // The loader can finish without an error and still have no image, so the message must not
    // assume that `error` is set.
    if (error != nullptr) message += std::string(": ") + error->message;
    g_clear_error(&error);
    g_object_unref(loader);
    return Fail(message);
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  for (int size : {16, 22, 24, 32, 48, 64}) {
    // The sizes ascend, so the first one that reaches the longer side ends the loop, and nothing
    // is scaled up. A 32x32 frame gives 16, 22, 24 and then the original; a 16x16 frame gives only
    // itself.
    if (size >= std::max(w, h)) break;
    // The longer side becomes `size` and the other follows in proportion: 256x128 at 16 gives
    // 16x8. Integer division can reach 0 for a very narrow image (200x3 at 16 gives 48/200), hence
    // the minimum of 1.
    const int sw = std::max(1, w >= h ? size : w * size / h);
    const int sh = std::max(1, h >= w ? size : h * size / w);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, sw, sh, GDK_INTERP_HYPER);
    // A size that cannot be scaled is left out; the original frame is still added below.
    if (scaled == nullptr) continue;
    g_variant_builder_add_value(&b, Pixmap(scaled));
    g_object_unref(scaled);
  }
  g_variant_builder_add_value(&b, Pixmap(pixbuf));
  g_object_unref(loader);
  // Unlike NoPixmaps, this returns a full reference, which the caller owns and has to release.
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

// Async calls answer on the thread-default context of the moment they are made.
class OnContext {
 public:
  // Push and pop must pair up in stack order, which the scope guarantees; a copy would pop a
  // second time, so copying is deleted.
  explicit OnContext(GMainContext* c) : c_(c) { g_main_context_push_thread_default(c_); }
  ~OnContext() { g_main_context_pop_thread_default(c_); }
  OnContext(const OnContext&) = delete;
  OnContext& operator=(const OnContext&) = delete;

 private:
  GMainContext* c_;
};

}  // namespace

struct Tray::Impl {
  Actions actions;
  GMainContext* context = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Shared by the asynchronous calls of this tray, so the destructor can cancel whatever is still
  // in flight with one call.
  GCancellable* cancel = g_cancellable_new();
  std::string name;
  // 0 means not registered; the destructor skips those, which lets it clean up after a Create that
  // failed halfway.
  guint item_id = 0, menu_id = 0, own_id = 0, watch_id = 0, signal_id = 0;
  // Holds one full reference at any time, starting with an empty list, so ItemProperty can answer
  // before the first SetIcon.
  GVariant* icon = g_variant_ref_sink(NoPixmaps());

  // Registration state. `watcher` is the watcher's unique name while it is on the bus;
  // replies carry the generation they were asked in, and are dropped once it moved on.
  bool name_owned = false;
  std::string watcher;
  // Goes up when a watcher appears and when it vanishes, so a reply from an earlier watcher cannot
  // mark the item as registered with the current one.
  uint64_t watcher_gen = 0;
  bool registered = false;
  bool host = false;
  // Goes up with each new query and each signal that states the host's presence. If a query
  // carries 5 and a signal then raises this to 6, the query's reply is ignored.
  uint64_t host_gen = 0;
  // The value last reported through `actions.shown`; it starts as false, so a tray that never gets
  // a host reports nothing.
  bool shown = false;

  // Actions run from an idle source, after the D-Bus reply went out.
  std::deque<std::function<void()>> pending;
  // Non-null from the first Post until RunPending has emptied the queue. It is a reference of our
  // own, besides the one the context holds.
  GSource* idle = nullptr;
  // RunPending keeps a copy of this pointer, so the flag can still be read after the Impl is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  ~Impl();

  void Post(const std::function<void()>& action);
  static gboolean RunPending(gpointer data);

  void Register();
  void ReadHost();
  void Update();
  void OnWatcherSignal(const char* sender, const char* interface, const char* signal,
                       GVariant* params);

  void ItemMethod(const char* method, GVariant* params, GDBusMethodInvocation* inv);
  GVariant* ItemProperty(const char* property);
  void MenuMethod(const char* method, GVariant* params, GDBusMethodInvocation* inv);
  GVariant* MenuProperty(const char* property);
};

// Calls are cancelled first, so that their late replies see the cancellation and leave the freed
// tray alone. Subscriptions, names and objects are withdrawn next, because their callbacks carry
// `this`; they need `bus`, so the connection is released after them.
Tray::Impl::~Impl() {
  *alive = false;
  g_cancellable_cancel(cancel);
  if (signal_id != 0) g_dbus_connection_signal_unsubscribe(bus, signal_id);
  if (watch_id != 0) g_bus_unwatch_name(watch_id);
  if (own_id != 0) g_bus_unown_name(own_id);
  if (item_id != 0) g_dbus_connection_unregister_object(bus, item_id);
  if (menu_id != 0) g_dbus_connection_unregister_object(bus, menu_id);
  if (idle != nullptr) {
    g_source_destroy(idle);
    g_source_unref(idle);
  }
  g_variant_unref(icon);
  if (node != nullptr) g_dbus_node_info_unref(node);
  g_object_unref(cancel);
  if (bus != nullptr) g_object_unref(bus);
  if (context != nullptr) g_main_context_unref(context);
}

void Tray::Impl::Post(const std::function<void()>& action) {
  // Actions left empty by the caller are dropped here, so callers can post without checking.
  if (!action) return;
  pending.push_back(action);
  // One source serves the whole queue. An action that posts another while RunPending is looping
  // also returns here, and the loop picks up the new entry.
  if (idle != nullptr) return;
  idle = g_idle_source_new();
  g_source_set_callback(idle, &Impl::RunPending, this, nullptr);
  // Attached to the tray's own context and not to the global default, so actions run on the thread
  // that owns the tray.
  g_source_attach(idle, context);
}

gboolean Tray::Impl::RunPending(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  auto alive = self->alive;
  while (!self->pending.empty()) {
    // The action is moved out and popped before it runs: if it destroys the tray, the queue goes
    // with it, but the function being executed survives in this local.
    auto action = std::move(self->pending.front());
    self->pending.pop_front();
    action();
    if (!*alive) return G_SOURCE_REMOVE;  // the action destroyed the tray
  }
  // Reached only with the tray still alive; otherwise the destructor has already destroyed and
  // released the source. Clearing `idle` lets the next Post create a new one.
  g_source_unref(self->idle);
  self->idle = nullptr;
  return G_SOURCE_REMOVE;
}

namespace {

// What an async call's reply needs to find its tray: the tray itself unless the call was
// cancelled, which the tray's destructor does.
struct Call {
  Tray::Impl* impl;
  uint64_t gen;
  uint64_t host_gen;
};

// The reply, or null with `error` set; a cancelled call's tray is gone, and `impl` with it.
GVariant* Finish(GObject* source, GAsyncResult* result, Call* call, std::string* error) {
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
  if (reply == nullptr) {
    // Cancellation is the sign that `impl` no longer points to a live tray. The callbacks must
    // test `call->impl` for null before they touch any state.
    if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) call->impl = nullptr;
    *error = e->message;
    g_error_free(e);
  }
  return reply;
}

}  // namespace

void Tray::Impl::Register() {
  // Called both when the name is acquired and when a watcher appears, in whichever order these
  // happen; the earlier call returns here and the later one does the work.
  if (!name_owned || watcher.empty()) return;
  OnContext on(context);
  // Addressed to the watcher's unique name, so the request cannot land at a successor that takes
  // over the well-known name in the meantime. The call carries 0 as its host generation, which
  // this reply does not check.
  g_dbus_connection_call(
      bus, watcher.c_str(), kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
      g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes over the Call at once, so every return below frees it.
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        std::string error;
        GVariant* reply = Finish(source, result, call.get(), &error);
        Impl* self = call->impl;
        if (self == nullptr || call->gen != self->watcher_gen) {
          if (reply != nullptr) g_variant_unref(reply);
          return;
        }
        if (reply == nullptr) {
          // There is no retry: `registered` stays false until the name is acquired again or
          // another watcher appears.
          g_warning("tray: the watcher did not register the item: %s", error.c_str());
          return;
        }
        g_variant_unref(reply);
        self->registered = true;
        // Registration alone does not make the icon visible, so Update waits until the host's
        // presence is known.
        self->ReadHost();
      },
      new Call{this, watcher_gen, 0});
}

void Tray::Impl::ReadHost() {
  if (watcher.empty()) return;
  OnContext on(context);
  // Raises `host_gen` while building the Call, so of two overlapping queries only the later one's
  // reply counts.
  g_dbus_connection_call(
      bus, watcher.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        std::string error;
        GVariant* reply = Finish(source, result, call.get(), &error);
        Impl* self = call->impl;
        // A signal since the call was made knows better than this reply.
        if (self == nullptr || call->gen != self->watcher_gen || call->host_gen != self->host_gen) {
          if (reply != nullptr) g_variant_unref(reply);
          return;
        }
        if (reply == nullptr) {
          g_warning("tray: no answer about the watcher's host: %s", error.c_str());
          return;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // The property arrives as a variant of any type; a value that is not a boolean counts as
        // no host instead of being read wrongly.
        self->host =
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        self->Update();
      },
      new Call{this, watcher_gen, ++host_gen});
}

void Tray::Impl::Update() {
  // All four conditions are needed, so losing any one of them hides the icon.
  const bool now = name_owned && !watcher.empty() && registered && host;
  if (now == shown) return;
  // Stored before the callback, because the callback may destroy the tray; nothing may touch
  // members after it.
  shown = now;
  if (actions.shown) actions.shown(now);
}

void Tray::Impl::OnWatcherSignal(const char* sender, const char* interface, const char* signal,
                                 GVariant* params) {
  // Only the watcher we know, not one that is on its way out.
  if (watcher.empty() || g_strcmp0(sender, watcher.c_str()) != 0) return;
  if (g_str_equal(interface, kWatcherInterface)) {
    if (g_str_equal(signal, "StatusNotifierHostRegistered")) {
      // The signal may come before the registration reply. Update then reports nothing yet, and
      // the ReadHost that follows registration settles the state.
      host = true;
      ++host_gen;
      Update();
    } else if (g_str_equal(signal, "StatusNotifierHostUnregistered")) {
      // Another host may remain: ask.
      ReadHost();
    }
    return;
  }
  // Signal parameters are not checked against an interface description as method calls are, so the
  // type is tested before unpacking.
  if (!g_str_equal(interface, "org.freedesktop.DBus.Properties") ||
      !g_str_equal(signal, "PropertiesChanged") ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) {
    return;
  }
  const char* changed_interface = nullptr;
  GVariant* changed = nullptr;
  const char** invalidated = nullptr;
  // The interface name and the strings in `invalidated` are borrowed from `params`; `changed` is a
  // new reference. The cleanup therefore unrefs `changed` but frees only the array of
  // `invalidated`, not its strings.
  g_variant_get(params, "(&s@a{sv}^a&s)", &changed_interface, &changed, &invalidated);
  if (g_str_equal(changed_interface, kWatcherInterface)) {
    // Has to be a `gboolean`, which is the size of an int: that is what the "b" format writes
    // through the pointer.
    gboolean value = FALSE;
    if (g_variant_lookup(changed, "IsStatusNotifierHostRegistered", "b", &value)) {
      host = value;
      ++host_gen;
      // This may destroy the tray, so the code after it uses locals only.
      Update();
    } else if (g_strv_contains(invalidated, "IsStatusNotifierHostRegistered")) {
      // An invalidated property was announced as changed without its new value, so it has to be
      // fetched.
      ReadHost();
    }
  }
  g_variant_unref(changed);
  g_free(invalidated);
}

void Tray::Impl::ItemMethod(const char* method, GVariant* params, GDBusMethodInvocation* inv) {
  if (g_str_equal(method, "Activate") || g_str_equal(method, "SecondaryActivate")) {
    // Both kinds of click open the window. The action is queued, so the reply below is sent before
    // it can run.
    Post(actions.show);
  }
  // ContextMenu and Scroll: the host shows the menu itself, and scrolling means nothing here.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* Tray::Impl::ItemProperty(const char* p) {
  auto is = [p](const char* name) { return g_str_equal(p, name); };
  if (is("Category")) return g_variant_new_string("ApplicationStatus");
  if (is("Id")) return g_variant_new_string("quillmark");
  if (is("Title")) return g_variant_new_string("Quillmark");
  if (is("Status")) return g_variant_new_string("Active");
  if (is("WindowId")) return g_variant_new_int32(0);
  // GDBus takes over the returned value, so a reference is added to keep `icon` for later reads.
  if (is("IconPixmap")) return g_variant_ref(icon);
  if (is("OverlayIconPixmap") || is("AttentionIconPixmap")) return NoPixmaps();
  if (is("ToolTip")) return g_variant_new("(s@a(iiay)ss)", "", NoPixmaps(), kToolTip, "");
  // Not a pure menu, so hosts can send Activate for a click, which ItemMethod turns into `show`.
  if (is("ItemIsMenu")) return g_variant_new_boolean(FALSE);
  if (is("Menu")) return g_variant_new_object_path(kMenuPath);
  // Other declared string properties end up here; a newly declared property of another type needs
  // its own branch above.
  return g_variant_new_string("");  // the icon names and theme path: pixmaps only
}

void Tray::Impl::MenuMethod(const char* method, GVariant* params, GDBusMethodInvocation* inv) {
  auto unknown = [inv] {
    g_dbus_method_invocation_return_error_literal(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no such menu item");
  };
  // The root counts as known although FindItem returns null for it.
  auto known = [](int id) { return id == 0 || FindItem(id) != nullptr; };
  // Runs an item's action for a click; false for an unknown item.
  auto event = [this, known](int id, const char* event_id) {
    if (!known(id)) return false;
    const MenuItem* item = FindItem(id);
    // The root, separators and events other than "clicked" are accepted without effect; only an
    // unknown id is an error. A click on 3 does nothing and succeeds, while one on 9 fails.
    if (item != nullptr && item->action != nullptr && g_str_equal(event_id, "clicked")) {
      Post(actions.*(item->action));
    }
    return true;
  };

  if (g_str_equal(method, "GetLayout")) {
    gint32 parent = 0, depth = 0;
    const char** names = nullptr;
    // The names are borrowed from `params` and only the array is ours, so they are used before the
    // reply, which gives up the invocation and can take `params` with it.
    g_variant_get(params, "(ii^a&s)", &parent, &depth, &names);
    if (known(parent)) {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(u@(ia{sv}av))", kMenuRevision, LayoutNode(parent, depth, names)));
    } else {
      unknown();
    }
    g_free(names);
  } else if (g_str_equal(method, "GetGroupProperties")) {
    GVariant* ids = nullptr;
    const char** names = nullptr;
    g_variant_get(params, "(@ai^a&s)", &ids, &names);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    auto add = [&](int id) {
      g_variant_builder_add(&b, "(i@a{sv})", id, ItemProperties(id, names));
    };
    // An empty id list asks for everything: the root and then each item. In a given list, unknown
    // ids are left out without an error.
    if (g_variant_n_children(ids) == 0) {
      add(0);
      for (const auto& item : kMenu) add(item.id);
    } else {
      GVariantIter it;
      gint32 id = 0;
      g_variant_iter_init(&it, ids);
      while (g_variant_iter_next(&it, "i", &id)) {
        if (known(id)) add(id);
      }
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
    g_variant_unref(ids);
    g_free(names);
  } else if (g_str_equal(method, "GetProperty")) {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // Filtering by this single name leaves at most one entry in the dictionary. Asking item 3 for
    // "type" gives "separator"; asking it for "label", or asking for an unknown id, finds nothing
    // and ends in the same error.
    const char* one[] = {name, nullptr};
    GVariant* props = g_variant_ref_sink(ItemProperties(id, one));
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    if (value != nullptr) {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
      // The reply holds its own reference to the value, so the one from the lookup is released
      // here.
      g_variant_unref(value);
    } else {
      g_dbus_method_invocation_return_error_literal(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                    "no such property");
    }
    g_variant_unref(props);
  } else if (g_str_equal(method, "Event")) {
    gint32 id = 0;
    const char* event_id = nullptr;
    // The two null pointers skip the event's data and timestamp, which no action uses.
    g_variant_get(params, "(i&svu)", &id, &event_id, nullptr, nullptr);
    if (event(id, event_id)) {
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      unknown();
    }
  } else if (g_str_equal(method, "EventGroup")) {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const char* event_id = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
      // One bad id does not stop the rest: clicks on 1 and 9 queue `show` and return [9].
      if (!event(id, event_id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
  } else if (g_str_equal(method, "AboutToShow")) {
    // The menu is fixed, so a host never has to fetch the layout again before showing it.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  } else if (g_str_equal(method, "AboutToShowGroup")) {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      if (!known(id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(ids);
    // A null pointer in place of a builder makes an empty array: no item needs an update.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", nullptr, &errors));
  } else {
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

GVariant* Tray::Impl::MenuProperty(const char* p) {
  if (g_str_equal(p, "Version")) return g_variant_new_uint32(3);
  if (g_str_equal(p, "TextDirection")) return g_variant_new_string("ltr");
  if (g_str_equal(p, "Status")) return g_variant_new_string("normal");
  // Empty, but of type "as" as declared, so the string fallback of ItemProperty would not do here.
  return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

Result<std::unique_ptr<Tray>> Tray::Create(Actions actions) {
  auto impl = std::make_unique<Impl>();
  impl->actions = std::move(actions);
  // Keeps the creating thread's context; Post and the asynchronous calls use it later, whatever
  // context is the default at that moment.
  impl->context = g_main_context_ref_thread_default();

  GError* error = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (impl->bus == nullptr) {
    std::string message = std::string("tray: no session bus: ") + error->message;
    g_error_free(error);
    return Fail(message);
  }
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // For process 4321 this gives "org.kde.StatusNotifierItem-4321-1". Register passes this name to
  // the watcher.
  impl->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";

  static const GDBusInterfaceVTable item_vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method,
         GVariant* params, GDBusMethodInvocation* inv,
         gpointer data) { static_cast<Impl*>(data)->ItemMethod(method, params, inv); },
      [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
         gpointer data) { return static_cast<Impl*>(data)->ItemProperty(property); },
      nullptr,
      {}};
  static const GDBusInterfaceVTable menu_vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method,
         GVariant* params, GDBusMethodInvocation* inv,
         gpointer data) { static_cast<Impl*>(data)->MenuMethod(method, params, inv); },
      [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
         gpointer data) { return static_cast<Impl*>(data)->MenuProperty(property); },
      nullptr,
      {}};
  // Stays valid after `impl` is moved into the Tray, because only the owning pointer moves and not
  // the Impl itself.
  Impl* self = impl.get();
  impl->item_id = g_dbus_connection_register_object(
      impl->bus, kItemPath, g_dbus_node_info_lookup_interface(impl->node, kItemInterface),
      &item_vtable, self, nullptr, &error);
  // The menu is tried only after the item succeeded, so `error` is set at most once and a zero
  // `menu_id` covers both failures. Returning then destroys the Impl, which withdraws an item
  // already exported.
  if (impl->item_id != 0) {
    impl->menu_id = g_dbus_connection_register_object(
        impl->bus, kMenuPath, g_dbus_node_info_lookup_interface(impl->node, kMenuInterface),
        &menu_vtable, self, nullptr, &error);
  }
  if (impl->menu_id == 0) {
    std::string message = std::string("tray: ") + error->message;
    g_error_free(error);
    return Fail(message);
  }

  // Interface and member are left open, so one subscription brings both the watcher's own signals
  // and PropertiesChanged. The filter uses the well-known name, but the callback receives the
  // sender's unique name, which is what OnWatcherSignal compares.
  impl->signal_id = g_dbus_connection_signal_subscribe(
      impl->bus, kWatcherName, nullptr, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char* sender, const char*, const char* interface,
         const char* signal, GVariant* params, gpointer data) {
        static_cast<Impl*>(data)->OnWatcherSignal(sender, interface, signal, params);
      },
      self, nullptr);

  // Requested only after both objects are exported, so that whoever learns the name finds them in
  // place.
  impl->own_id = g_bus_own_name_on_connection(
      impl->bus, impl->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->name_owned = true;
        self->Register();
      },
      [](GDBusConnection*, const char* name, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // This callback also runs when the name could not be had in the first place; `name_owned`
        // is still false then, which tells that case from a later loss.
        if (!self->name_owned) g_warning("tray: could not own %s", name);
        self->name_owned = false;
        self->registered = false;
        self->Update();
      },
      self, nullptr);

  impl->watch_id = g_bus_watch_name_on_connection(
      impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char* owner, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The owner is the unique name, the form that Register, ReadHost and OnWatcherSignal work
        // with.
        self->watcher = owner;
        ++self->watcher_gen;
        self->registered = false;
        self->host = false;
        self->Register();
        self->Update();  // last: `shown` may destroy the tray
      },
      [](GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Also runs at the start if no watcher is on the bus; Update then finds nothing changed
        // and stays silent.
        self->watcher.clear();
        ++self->watcher_gen;
        self->registered = false;
        self->host = false;
        self->Update();
      },
      self, nullptr);

  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header because destroying the `unique_ptr` needs the complete
// Impl.
Tray::~Tray() = default;

Status Tray::SetIcon(std::string_view png) {
  // The conversion comes before any change, so a bad PNG returns an error and leaves the current
  // icon in place.
  auto pixmaps = Pixmaps(png);
  if (!pixmaps) return std::unexpected(pixmaps.error());
  g_variant_unref(impl_->icon);
  // Takes over the reference that Pixmaps returned, so none is added.
  impl_->icon = *pixmaps;
  // The signal carries no image: hosts read IconPixmap again, so the new icon has to be stored
  // first. The null destination broadcasts it, and a failure to send is not reported.
  g_dbus_connection_emit_signal(impl_->bus, nullptr, kItemPath, kItemInterface, "NewIcon", nullptr,
                                nullptr);
  return Ok();
}

}  // namespace quillmark::shell
