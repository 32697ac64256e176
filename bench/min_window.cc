// The baseline for the desktop window: the least GTK 3 and WebKitGTK that shows the same
// page the same way. An undecorated 1240x820 window, an ephemeral sandboxed context
// without hardware acceleration, the page from the executable through the quillmark:
// scheme with its policy header, and a bridge that answers from canned values on the
// main loop. No App, tray or endpoint. With QUILLMARK_STARTUP_TRACE=1 it reports the
// first Snapshot answered, as the instance does.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/page.h"

namespace {

// Allows scripts and styles only as files from the page's own origin, so inline ones are refused;
// images may also be data: URLs.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:";

// A signed-out Linux desktop with nothing detected: what a fresh instance shows.
constexpr const char* kSnapshot = R"({
  "version": "0.1.5", "os": "linux", "native": true, "logged_in": false, "queued": 0,
  "error": "", "notice": "", "notice_error": false, "tray_ready": false,
  "codex_connection": {"state": "not_found", "detail": "", "can_open": false, "hooks": []},
  "codex_human_attention": {"source": "codex_desktop", "state": "unsupported",
                            "reason": "desktop_live_session_unavailable"},
  "settings": {"api_url": "", "enabled": {}, "autostart": false, "close_behavior": "ask",
               "theme": "dark",
               "preferences": {"completed": true, "failed": true, "needs_input": true,
                               "permission_required": true, "min_duration_seconds": 180,
                               "privacy_mode": false, "paused": false}},
  "last_seen": {},
  "agents": [
    {"id": "codex", "name": "Codex", "detected": false, "installed": false, "note": "",
     "capabilities": ["completed", "failed", "needs_input", "permission_required"]},
    {"id": "claude", "name": "Claude Code", "detected": false, "installed": false, "note": "",
     "capabilities": ["completed", "failed", "needs_input", "permission_required"]},
    {"id": "opencode", "name": "OpenCode", "detected": false, "installed": false, "note": "",
     "capabilities": ["completed", "failed", "needs_input", "permission_required"]},
    {"id": "zcode", "name": "ZCode", "detected": false, "installed": false, "note": "",
     "capabilities": ["completed"]},
    {"id": "grok", "name": "Grok", "detected": false, "installed": false, "note": "",
     "capabilities": ["completed", "failed", "permission_required"]},
    {"id": "droid", "name": "Droid", "detected": false, "installed": false, "note": "",
     "capabilities": ["completed", "needs_input", "permission_required"]},
    {"id": "deepseek", "name": "DeepSeek Harness", "detected": false, "installed": false,
     "note": "", "capabilities": ["completed", "failed", "needs_input", "permission_required"]}
  ]
})";

// Set once in main before the loop runs, then only read by the message handler.
bool trace = false;
// The page may ask for a Snapshot repeatedly; this limits the trace line to the first.
bool snapshot_answered = false;

// Every answer is JSON text, which is why the theme carries its own quotes. An op not listed gets
// null, so the page's call still completes.
const char* Answer(const std::string& op) {
  if (op == "Snapshot") return kSnapshot;
  if (op == "GetTheme") return "\"dark\"";
  if (op == "GetCloseState") return R"({"requested":false,"tray_ready":false})";
  return "null";
}

// The op is all it needs; the page's arguments are ignored.
std::string OpOf(JSCValue* message) {
  // Anything malformed, whether not an object or an op that is not a string, yields an empty op,
  // which Answer turns into null.
  if (!jsc_value_is_object(message)) return "";
  JSCValue* op = jsc_value_object_get_property(message, "op");
  std::string out;
  if (jsc_value_is_string(op)) {
    // The returned string is allocated for the caller, so it is copied into out before being
    // freed. The property value is a reference of our own too and is released below.
    char* s = jsc_value_to_string(op);
    out = s;
    g_free(s);
  }
  g_object_unref(op);
  return out;
}

// Runs on the main loop for each message from the page and replies before returning, so no reply
// has to be kept for later. The page receives a JavaScript string holding JSON, not an object.
// TRUE tells WebKit that the reply has been taken care of.
gboolean OnMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  const std::string op = OpOf(message);
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), Answer(op));
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  if (op == "Snapshot" && !snapshot_answered) {
    snapshot_answered = true;
    if (trace) {
      std::fprintf(stderr, "quillmark: first snapshot answered\n");
      // Whoever times the startup should see the line at once, not when a buffer fills.
      std::fflush(stderr);
    }
  }
  return TRUE;
}

// Serves one page file, or finishes the request with a not-found error; either way the request has
// to be finished, or the page would wait for it.
void OnPageRequest(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = quillmark::shell::FindPageFile(path != nullptr ? path : "/");
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream borrows the bytes and has no function to free them. They must stay valid until
  // WebKit has read them, which can be after this function returns.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), file->bytes.size(), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, file->bytes.size());
  webkit_uri_scheme_response_set_content_type(response, std::string(file->type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kPagePolicy);
  // The response takes over the headers, so they are not released here, unlike the response and
  // the stream.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit holds its own references by now; these calls only drop ours.
  g_object_unref(response);
  g_object_unref(stream);
}

// TRUE stops GTK's default handling, which would destroy the window right away. The window
// therefore still exists when main destroys it after the loop.
gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer) {
  gtk_main_quit();
  return TRUE;
}

// GLib calls this from the main loop rather than inside the signal handler, so a GTK call is
// allowed here. Continuing keeps the source installed in case a second signal arrives before the
// loop ends.
gboolean OnStop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  const char* t = std::getenv("QUILLMARK_STARTUP_TRACE");
  trace = t != nullptr && std::strcmp(t, "1") == 0;
  // Unlike gtk_init, this reports a missing display instead of ending the process, so the message
  // below can be printed.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "min_window: cannot open the display\n");
    return 1;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "min_window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1240, 820);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), nullptr);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // The sandbox can only be switched on before the context has started a web process, so this
  // comes ahead of creating the view.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "quillmark", OnPageRequest, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marks the scheme as secure, so the page is treated like one loaded over HTTPS; the next call
  // lets requests to the scheme take part in CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, "quillmark");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quillmark");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // part after "::" must equal the name registered on the next line.
  g_signal_connect(content, "script-message-with-reply-received::quillmark", G_CALLBACK(OnMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillmark", nullptr);

  // The instance's settings, developer extras included when it would have them.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const char* dev = std::getenv("QUILLMARK_DEV");
  webkit_settings_set_enable_developer_extras(settings, dev != nullptr && std::strcmp(dev, "1") == 0);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);

  // The context and the content manager can only be given while the view is being constructed,
  // hence g_object_new with properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  // The view keeps its own references to all three, so they live as long as it does.
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  // The dark theme's background, so the first frames match the instance's.
  const GdkRGBA background{17 / 255.0, 19 / 255.0, 24 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Loading comes last, once the scheme, the bridge and the settings are in place; the page's
  // first requests depend on them.
  webkit_web_view_load_uri(view, "quillmark://app/index.html");
  gtk_widget_show(GTK_WIDGET(view));
  gtk_window_present(GTK_WINDOW(window));

  g_unix_signal_add(SIGTERM, OnStop, nullptr);
  g_unix_signal_add(SIGINT, OnStop, nullptr);
  // Blocks until OnDelete or OnStop quits the loop, so closing the window and a signal both end in
  // the same cleanup.
  gtk_main();
  gtk_widget_destroy(window);
  return 0;
}
