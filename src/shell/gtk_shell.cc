/*
 * Runs the window, its web view and the tray on one GTK thread and connects them to the App. A
 * page message arrives in OnMessage, is answered at once if it is a window operation, and
 * otherwise goes to options.call on a thread of its own, with the reply brought back through
 * OnMain. The public window methods send their GTK work through OnMain too, so other threads can
 * call them. OpenDisplay has to succeed first; the constructor and Run then belong on that same
 * thread. Run waits for outstanding calls before it destroys the widgets.
 */
#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/icons.h"
#include "base/json_encode.h"
#include "base/thread_edge.h"
#include "platform/env.h"
#include "platform/process.h"
#include "shell/page.h"
#include "shell/tray.h"

namespace quillmark::shell {
namespace {

constexpr const char* kScheme = "quillmark";
constexpr const char* kPageURL = "quillmark://app/index.html";
// The signal name in CreateWindow spells this handler out again, so the two must change together.
constexpr const char* kHandler = "quillmark";
// Scripts and styles must be files served under the page's own origin: inline ones are refused.
// Images may also be data: URLs.
constexpr const char* kPagePolicy = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:";
// SetIcons asks for each of these sizes, and one that IcoFrame cannot supply fails the whole call.
constexpr int kIconSizes[] = {16, 32, 48, 64, 128, 256};
constexpr int kTrayIconSize = 64;

// The thread that runs GTK: the one that made the shell.
std::thread::id main_thread;

// Runs f on the main loop: at once when called there, else queued for the loop (and never
// run by another thread, even while the loop is not running). Never waits.
void OnMain(std::function<void()> f) {
  // A call from the main thread runs now and so overtakes work other threads have already queued.
  // Exceptions stop at CallCatching in both paths, because they must not unwind through GLib's C
  // frames.
  if (std::this_thread::get_id() == main_thread) {
    (void)CallCatching(f);
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (void)CallCatching([&] { (*static_cast<std::function<void()>*>(data))(); });
        // One run per queued function; the destroy callback below then deletes the heap copy, and
        // does so too if the source is dropped without running.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The caller owns one reference to the result. Null means the bytes could not be decoded as a PNG.
GdkPixbuf* PixbufFromPNG(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it returns, so without this reference the unref of the loader
    // below would free it.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    // A loader has to be closed before its last reference goes, after a failed write as well.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

struct GtkShell::Impl {
  Options options;
  GtkWidget* window = nullptr;
  // Borrowed from the window, which holds the view as its child. Run sets both pointers to null
  // after destroying the window, and the null checks in this file rely on that.
  WebKitWebView* view = nullptr;
  std::unique_ptr<Tray> tray;
  // Null until Run sets it, which happens before the widgets exist, since their callbacks use it.
  app::Lifecycle* app = nullptr;
  GtkShell* self = nullptr;
  bool dark = true;
  bool first_snapshot_seen = false;
  // Quit before the loop runs (a failed start) skips it.
  bool quit_requested = false;

  // The press that may start a drag of the window from the page's title bar.
  guint press_button = 0;
  // Screen coordinates, not window ones, because gtk_window_begin_move_drag expects them so.
  gint press_x = 0, press_y = 0;
  guint32 press_time = 0;

  // Bridge calls running on their own threads; Run waits for them before it returns.
  DetachedWork work;

  void SetBackground(GdkRGBA rgba) {
    if (view != nullptr) webkit_web_view_set_background_color(view, &rgba);
  }

  // Must run on the main loop. An error becomes a rejected promise in the page, a result becomes a
  // string. The reply takes its own hold on the value, so the local reference is dropped here.
  void Reply(WebKitScriptMessageReply* reply, JSCContext* ctx, const Result<std::string>& result) {
    if (result) {
      JSCValue* value = jsc_value_new_string(ctx, result->c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().message().c_str());
    }
  }

  // The window's own operations, answered here on the main loop.
  std::optional<Result<std::string>> WindowOperation(const std::string& op) {
    // An empty optional means the name is no window operation, and OnMessage then passes it to
    // Call. WindowIsMaximised answers the text "true" or "false"; the other operations answer an
    // empty string.
    GtkWindow* w = GTK_WINDOW(window);
    if (op == "WindowMinimise") {
      gtk_window_iconify(w);
    } else if (op == "WindowToggleMaximise") {
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
    } else if (op == "WindowIsMaximised") {
      return std::string(gtk_window_is_maximized(w) ? "true" : "false");
    } else if (op == "WindowStartDrag") {
      // The window manager needs the button, place and time of the press that began the drag,
      // which OnPress recorded. With no press seen yet there is nothing to drag from.
      if (press_button != 0) gtk_window_begin_move_drag(w, press_button, press_x, press_y, press_time);
    } else {
      return std::nullopt;
    }
    return std::string();
  }

  // Runs work on a thread of its own, counted, so that Run waits for it before the App
  // goes. False when no thread could be started.
  bool OffMain(std::function<void()> f) { return work.Start(std::move(f)); }

  void Call(std::string op, std::string args, WebKitScriptMessageReply* reply, JSCContext* ctx) {
    // WebKit's reply and the context are borrowed for the length of the signal handler, but the
    // answer comes later. Each reference taken here is released exactly once: after the reply on
    // the main loop, or below if no thread started. The lambdas carry plain pointers, so copying
    // them changes no count.
    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    auto run = [this, op = std::move(op), args = std::move(args), reply, ctx]() mutable {
      Result<std::string> result = Fail("internal error");
      // If options.call throws, the exception becomes an error result, so the page still gets an
      // answer.
      if (auto s = CallCatching([&] { result = options.call(op, args); }); !s) result = std::unexpected(s.error());
      // op is moved only now, after options.call has finished reading it.
      OnMain([this, op = std::move(op), result = std::move(result), reply, ctx] {
        Reply(reply, ctx, result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
        if (op == "Snapshot" && result && !first_snapshot_seen) {
          first_snapshot_seen = true;
          if (options.first_snapshot) options.first_snapshot();
        }
      });
    };
    // run has been moved away, but reply and ctx are still held by this function, which is on the
    // main loop and can answer directly.
    if (!OffMain(std::move(run))) {
      Reply(reply, ctx, Fail("could not start a thread"));
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    }
  }

  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    char* text = jsc_value_to_json(value, 0);
    auto message = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
    g_free(text);
    JSCContext* ctx = jsc_value_get_context(value);
    // A malformed message is answered with an error as well, since the page's promise would
    // otherwise stay pending. TRUE tells WebKit that the reply is taken care of, now or later.
    if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) {
      impl->Reply(reply, ctx, Fail("bad bridge message"));
      return TRUE;
    }
    const std::string op = message["op"];
    if (auto answer = impl->WindowOperation(op)) {
      impl->Reply(reply, ctx, *answer);
      return TRUE;
    }
    // The arguments travel on as JSON text. Missing ones, or ones that are not an array, become an
    // empty array.
    const auto args = message.contains("args") && message["args"].is_array() ? message["args"].dump() : "[]";
    impl->Call(op, args, reply, ctx);
    return TRUE;
  }

  // The page's files, from the executable. Anything else is not found.
  static void OnPageRequest(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto file = FindPageFile(path != nullptr ? path : "/");
    if (!file) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The stream reads these bytes in place, with no copy and no free function, so they must stay
    // valid until WebKit has read them.
    GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), file->bytes.size(), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, file->bytes.size());
    webkit_uri_scheme_response_set_content_type(response, std::string(file->type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kPagePolicy);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Only the page itself loads in the view; links go to the user's browser.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    // The remaining types are navigations and new windows, and both carry a navigation decision,
    // which makes the cast below valid. FALSE leaves the choice to WebKit's default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    const std::string uri = webkit_uri_request_get_uri(request);
    if (uri.starts_with(std::string(kScheme) + "://app/")) return FALSE;
    webkit_policy_decision_ignore(decision);
    auto* impl = static_cast<Impl*>(data);
    if (uri.starts_with("https://") || uri.starts_with("http://")) (void)impl->self->OpenURL(uri);
    return TRUE;
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event != WEBKIT_LOAD_FINISHED || impl->app == nullptr) return;
    // The theme's icons at each load; the App may block, so not on the main loop.
    impl->OffMain([impl] { impl->app->Ready(*impl->self); });
  }

  static gboolean OnPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Double and triple clicks arrive as further event types and leave the recorded press alone.
    if (event->type == GDK_BUTTON_PRESS) {
      impl->press_button = event->button;
      impl->press_x = static_cast<gint>(event->x_root);
      impl->press_y = static_cast<gint>(event->y_root);
      impl->press_time = event->time;
    }
    return FALSE;  // the page gets it too
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    bool keep = false;
    // BeforeClose decides whether the window's closing ends the loop. If it throws, the program
    // keeps running.
    if (auto s = CallCatching([&] { keep = impl->app->BeforeClose(*impl->self); }); !s) keep = true;
    if (!keep) gtk_main_quit();
    return TRUE;  // the window itself stays until Run ends
  }

  // GLib calls this from the main loop and not in signal context, so GTK calls are allowed. The
  // source stays installed because Run removes it by its id.
  static gboolean OnStopSignal(gpointer) {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
  }

  void CreateWindow() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Quillmark");
    gtk_window_set_default_size(GTK_WINDOW(window), 1240, 820);
    GdkGeometry min{};
    min.min_width = 900;
    min.min_height = 650;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
    // No frame from the window manager: the page's own title bar drives moving, minimising and
    // maximising through WindowOperation.
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), this);

    // An ephemeral context writes no website data to disk. The sandbox has to be set before the
    // first web process starts, hence before the view is created.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(context, kScheme, OnPageRequest, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so that no message can arrive unheard.
    g_signal_connect(content, "script-message-with-reply-received::" "quillmark", G_CALLBACK(OnMessage), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    // The page needs no GPU; without it the web process stays ~80 MB smaller.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, platform::Getenv("QUILLMARK_DEV") == "1");
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        content, "settings", settings, nullptr));
    // The view holds its own references to all three by now.
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    // Set before the page loads, so the empty view already has the theme's colour.
    SetBackground(Background(dark));
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(OnPress), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    ApplyTheme(dark);
    webkit_web_view_load_uri(view, kPageURL);
    // This shows the view inside its window, not the window: Run or WindowShow does that, which is
    // what lets a start stay hidden.
    gtk_widget_show(GTK_WIDGET(view));
  }

  // Channels go from 0..255 to 0..1, so 51 becomes 0.2. The divisor is a floating-point number
  // because integer division would give 0 for all but 255.
  static GdkRGBA Background(bool dark) {
    const app::Colour c = app::WindowBackground(dark ? "dark" : "light");
    return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  }

  void ApplyTheme(bool d) {
    dark = d;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", d ? TRUE : FALSE, nullptr);
  }

  void CreateTray() {
    Tray::Actions actions;
    // The App's answers may take a while (pausing asks the service): never on the loop.
    auto off_main = [this](std::function<void()> f) {
      return [this, f = std::move(f)] {
        if (f) OffMain(f);
      };
    };
    actions.show = off_main(options.show);
    actions.toggle_pause = off_main(options.toggle_pause);
    actions.quit = off_main(options.quit);
    actions.shown = [this](bool shown) {
      if (options.tray_shown) options.tray_shown(shown);
    };
    auto tray_or = Tray::Create(std::move(actions));
    // Without a tray the pointer stays null and the window works on; SetIcons checks for it.
    if (tray_or) tray = std::move(*tray_or);
  }
};

// With both variables unset or empty it returns before GTK is touched. With one set,
// gtk_init_check still has to reach the display. GTK is initialised nowhere else here, so this
// comes before Run.
bool GtkShell::OpenDisplay() {
  const auto x11 = platform::Getenv("DISPLAY");
  const auto wayland = platform::Getenv("WAYLAND_DISPLAY");
  if ((!x11 || x11->empty()) && (!wayland || wayland->empty())) return false;
  return gtk_init_check(nullptr, nullptr);
}

GtkShell::GtkShell(Options options) : impl_(std::make_unique<Impl>()) {
  // OnMain compares against this id, so the shell must be made on the thread that later calls Run.
  main_thread = std::this_thread::get_id();
  impl_->options = std::move(options);
  impl_->self = this;
  impl_->dark = impl_->options.dark;
}

GtkShell::~GtkShell() = default;

int GtkShell::Run(app::Lifecycle& app) {
  Impl& impl = *impl_;
  impl.app = &app;
  // The widgets exist before Startup, so calls the App makes on the shell from there take effect.
  impl.CreateWindow();
  impl.CreateTray();
  const guint term = g_unix_signal_add(SIGTERM, Impl::OnStopSignal, nullptr);
  const guint intr = g_unix_signal_add(SIGINT, Impl::OnStopSignal, nullptr);
  if (!impl.options.start_hidden) gtk_window_present(GTK_WINDOW(impl.window));
  app.Startup(*this);
  // gtk_main_quit has no loop to end during Startup, so a Quit made there leaves only the flag,
  // and the loop is never entered.
  if (!impl.quit_requested) gtk_main();
  g_source_remove(term);
  g_source_remove(intr);
  app.Shutdown(*this);
  {
    // The page's calls still running finish against the App before it goes.
    impl.work.WaitIdle();
  }
  impl.tray.reset();
  gtk_widget_destroy(impl.window);
  impl.window = nullptr;
  impl.view = nullptr;
  return 0;
}

void GtkShell::WindowShow() {
  OnMain([impl = impl_.get()] {
    if (impl->window != nullptr) gtk_window_present(GTK_WINDOW(impl->window));
  });
}

void GtkShell::WindowHide() {
  OnMain([impl = impl_.get()] {
    // Hiding keeps the view and its loaded page, and WindowShow brings them back.
    if (impl->window != nullptr) gtk_widget_hide(impl->window);
  });
}

void GtkShell::WindowUnminimise() {
  OnMain([impl = impl_.get()] {
    if (impl->window != nullptr) gtk_window_deiconify(GTK_WINDOW(impl->window));
  });
}

void GtkShell::WindowMinimise() {
  OnMain([impl = impl_.get()] {
    if (impl->window != nullptr) gtk_window_iconify(GTK_WINDOW(impl->window));
  });
}

void GtkShell::WindowToggleMaximise() {
  OnMain([impl = impl_.get()] {
    if (impl->window != nullptr) (void)impl->WindowOperation("WindowToggleMaximise");
  });
}

void GtkShell::WindowSetDarkTheme(bool dark) {
  OnMain([impl = impl_.get(), dark] { impl->ApplyTheme(dark); });
}

void GtkShell::WindowSetBackground(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  OnMain([impl = impl_.get(), rgba = GdkRGBA{r / 255.0, g / 255.0, b / 255.0, a / 255.0}] {
    impl->SetBackground(rgba);
  });
}

Status GtkShell::SetIcons(std::string_view ico) {
  // The frames are checked here, so a bad file is an error for the caller; the window and
  // the tray take them on the main loop.
  std::vector<std::string> frames;
  // All frames are fetched before anything changes, so a failure leaves the current icons in
  // place. They are copied into strings because ico is only a view and the main loop may run the
  // work after the caller has returned.
  for (int size : kIconSizes) {
    auto frame = app::IcoFrame(ico, size);
    if (!frame) return std::unexpected(frame.error());
    frames.emplace_back(*frame);
  }
  auto tray_frame = app::IcoFrame(ico, kTrayIconSize);
  if (!tray_frame) return std::unexpected(tray_frame.error());
  OnMain([impl = impl_.get(), frames = std::move(frames), tray_png = std::string(*tray_frame)] {
    if (impl->window == nullptr) return;
    GList* icons = nullptr;
    for (const auto& png : frames) {
      if (GdkPixbuf* p = PixbufFromPNG(png)) icons = g_list_append(icons, p);
    }
    gtk_window_set_icon_list(GTK_WINDOW(impl->window), icons);
    // Drops the references PixbufFromPNG handed out; the window keeps its own.
    g_list_free_full(icons, g_object_unref);
    if (impl->tray) (void)impl->tray->SetIcon(tray_png);
  });
  return Ok();
}

void GtkShell::Emit(const std::string& name, const std::string& json) {
  // This listener runs on the caller's thread, before the page hears of the event and even when
  // there is no view.
  if (impl_->options.events) impl_->options.events(name, json);
  std::string script = "window.dispatchEvent(new CustomEvent(";
  AppendJSONString(script, name);
  // The name is quoted and escaped, but json is pasted in as it is and must be one complete JSON
  // value. Name "theme" with json "true" gives CustomEvent("theme", {detail: true}).
  script += ", {detail: " + json + "}));";
  OnMain([impl = impl_.get(), script = std::move(script)] {
    if (impl->view == nullptr) return;
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

Status GtkShell::ClipboardSetText(const std::string& text) {
  // From another thread this is only queued, so Ok does not mean the clipboard already holds the
  // text. The length -1 makes GTK stop at the first zero byte.
  OnMain([text] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1); });
  return Ok();
}

Status GtkShell::OpenURL(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return Fail("not a web address");
  auto started = platform::StartWatched({.argv = {"xdg-open", url}}, std::chrono::seconds(2));
  if (!started) return std::unexpected(started.error());
  // A launcher still running after the two seconds counts as success; only a non-zero exit seen
  // within them is a failure.
  if (!started->running && started->exit_code != 0) return Fail("xdg-open failed");
  return Ok();
}

void GtkShell::Quit() {
  OnMain([impl = impl_.get()] {
    impl->quit_requested = true;
    // Level 0 means the loop has not started or has ended, and gtk_main_quit must not be called
    // then.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

}  // namespace quillmark::shell
