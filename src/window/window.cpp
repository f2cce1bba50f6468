// The GTK + WebKitGTK window, built as the shared object the program loads only when it opens a
// window: the "vantolo" scheme serving the embedded files and the command bridge, the bridge
// object injected into the page, and the navigation lock to our own origin. Everything it needs
// from the program comes through the WindowHost it is handed.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>

#include "shell/config.hpp"
#include "shell/serve.hpp"
#include "shell/window_host.hpp"

namespace vantolo::shell {

namespace {

constexpr std::string_view START_URI = "vantolo://localhost/";
constexpr std::string_view IPC_PATH = "/ipc/";

// Injected before any page script runs. It is a user script, not page script, so the page's
// content-security policy (no inline script) does not apply to it.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  if (location.protocol !== "vantolo:" || window.__VANTOLO_IPC__) return;
  const isRaw = (b) =>
    b instanceof ArrayBuffer || ArrayBuffer.isView(b) ||
    (typeof Blob !== "undefined" && b instanceof Blob);
  // A long answer (a big shop's item list) takes a while to take in and read: the page is told
  // first and paints a frame, so a screen waiting for it can say so before the reading holds it.
  const painted = () => new Promise((resolve) => {
    let done = false;
    const go = () => { if (!done) { done = true; setTimeout(resolve, 0); } };
    requestAnimationFrame(go);
    setTimeout(go, 100);
  });
  const tell = () => {
    window.dispatchEvent(new Event("vantolo:long-answer"));
    return painted();
  };
  const read = async (res) => {
    const type = res.headers.get("content-type") || "";
    if (type.includes("application/json")) {
      const long = Number(res.headers.get("content-length") || 0) >= 262144;
      if (long) await tell();
      const text = await res.text();
      if (!long && text.length >= 262144) await tell();
      try { return JSON.parse(text); } catch (_) { return text; }
    }
    if (type.startsWith("text/")) return res.text();
    return res.arrayBuffer();
  };
  const invoke = async (name, body = {}, headers = {}) => {
    const raw = isRaw(body);
    const res = await fetch("vantolo://localhost/ipc/" + encodeURIComponent(name), {
      method: "POST",
      headers: Object.assign(
        { "content-type": raw ? "application/octet-stream" : "application/json" }, headers || {}),
      body: raw ? body : JSON.stringify(body === undefined || body === null ? {} : body),
    });
    const value = await read(res);
    if (!res.ok) throw value;
    return value;
  };
  Object.defineProperty(window, "__VANTOLO_IPC__", {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });
})();)JS";

struct WindowState {
  WindowHost* host = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* status = nullptr;  // a few words shown while on_ready runs; gone with the page
  bool failed = false;          // on_ready refused to start
};

WindowState* g_state = nullptr;  // main thread only

// Finishes a scheme request with bytes, a status and headers. Content-Type goes in the headers
// as well: without it there, script cannot read the type of a custom-scheme answer.
void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type,
            GBytes* bytes, bool page) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (page) {
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(csp).c_str());
  } else {
    soup_message_headers_append(headers, "Cache-Control", "no-store");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string_view text) {
  finish(request, status, "text/plain; charset=utf-8", g_bytes_new(text.data(), text.size()),
         false);
}

bool read_body(WebKitURISchemeRequest* request, std::string& out) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return true;
  char buf[64 * 1024];
  bool ok = true;
  for (;;) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > IPC_BODY_LIMIT) {
      ok = false;
      break;
    }
  }
  g_object_unref(stream);
  return ok;
}

void collect_header(const char* name, const char* value, gpointer data) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  (*static_cast<std::map<std::string, std::string>*>(data))[lower] = value;
}

struct PendingReply {
  WebKitURISchemeRequest* request;  // a reference of our own, released when finished
  BridgeReply reply;
};

// Replies come from the command thread or a task; the request is finished on the GTK thread.
gboolean finish_reply(gpointer data) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
  BridgeReply& r = pending->reply;
  // The bytes are handed over, not copied: an answer can be the shop's whole item list.
  auto* body = new std::shared_ptr<const std::string>(
      r.shared_body ? std::move(r.shared_body)
                    : std::make_shared<const std::string>(std::move(r.body)));
  GBytes* bytes = g_bytes_new_with_free_func(
      (*body)->data(), (*body)->size(),
      [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, body);
  finish(pending->request, r.status, r.content_type, bytes, false);
  g_object_unref(pending->request);
  return G_SOURCE_REMOVE;
}

void handle_ipc(WebKitURISchemeRequest* request, std::string_view path) {
  BridgeCall call;
  call.name = g_state->host->percent_decode(path.substr(IPC_PATH.size()));
  if (!read_body(request, call.body)) return finish_text(request, 413, "request body too large");
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(headers, collect_header, &call.headers);
  }
  g_object_ref(request);
  g_state->host->submit(std::move(call), [request](BridgeReply reply) {
    g_main_context_invoke(nullptr, finish_reply, new PendingReply{request, std::move(reply)});
  });
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_method = webkit_uri_scheme_request_get_http_method(request);
  std::string method = raw_method ? raw_method : "GET";
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  // Only vantolo://localhost/ is ours; any other host under the scheme is refused.
  if (!std::string_view(uri).starts_with(START_URI)) return finish_text(request, 403, "forbidden");

  if (path.starts_with(IPC_PATH)) {
    if (method != "POST") return finish_text(request, 405, "method not allowed");
    return handle_ipc(request, path);
  }
  if (method != "GET") return finish_text(request, 405, "method not allowed");
  auto asset = g_state->host->asset(path);
  if (!asset) return finish_text(request, 404, "not found");
  finish(request, 200, asset->mime, g_bytes_new_static(asset->bytes.data(), asset->bytes.size()),
         true);
}

// The view shows our page and nothing else: other addresses and new windows are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string_view target = webkit_uri_request_get_uri(req);
    if (!target.starts_with(START_URI) && target != "about:blank") {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// The camera (barcode scanning) is the one device the page may ask for.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) &&
      webkit_user_media_permission_is_for_video_device(
          WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)) &&
      !webkit_user_media_permission_is_for_audio_device(
          WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request))) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

std::string user_dir(const char* base) {
  return std::string(base) + "/" + std::string(identifier) + "/webview";
}

WebKitWebContext* make_context() {
  std::string data = user_dir(g_get_user_data_dir());
  std::string cache = user_dir(g_get_user_cache_dir());
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  std::string scheme(BRIDGE_SCHEME);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return context;
}

void build_window(WindowState& state) {
  WebKitWebContext* context = make_context();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  state.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);

  WebKitSettings* settings = webkit_web_view_get_settings(state.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);

  GdkRGBA background;
  gdk_rgba_parse(&background, std::string(mainWindow.backgroundColor).c_str());
  webkit_web_view_set_background_color(state.view, &background);
  g_signal_connect(state.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(state.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);

  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(state.window);
  gtk_window_set_title(window, std::string(mainWindow.title).c_str());
  gtk_window_set_role(window, std::string(mainWindow.label).c_str());
  gtk_window_set_default_size(window, mainWindow.width, mainWindow.height);
  GdkGeometry hints{};
  hints.min_width = mainWindow.minWidth;
  hints.min_height = mainWindow.minHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The window's own colour shows before the page paints, so the start is not a white flash.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule =
      "window { background-color: " + std::string(mainWindow.backgroundColor) + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(state.window),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(state.view));
  g_signal_connect(state.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(state.window);
  webkit_web_view_load_uri(state.view, std::string(START_URI).c_str());
}

// A small window with `title` and `text`, painted at once: on_ready holds the loop while it runs.
void show_status(std::string_view title, std::string_view text) {
  if (g_state == nullptr) return;
  if (g_state->status == nullptr) {
    g_state->status = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(g_state->status), 480, 160);
    gtk_window_set_position(GTK_WINDOW(g_state->status), GTK_WIN_POS_CENTER);
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
    gtk_widget_set_margin_start(label, 24);
    gtk_widget_set_margin_end(label, 24);
    gtk_container_add(GTK_CONTAINER(g_state->status), label);
    // Closed by hand, it is simply gone.
    g_signal_connect(g_state->status, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                       if (g_state != nullptr) g_state->status = nullptr;
                     }),
                     nullptr);
  }
  const std::string name(title);
  gtk_window_set_title(GTK_WINDOW(g_state->status), name.c_str());
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(g_state->status));
  gchar* markup =
      g_markup_printf_escaped("<b>%s</b>\n\n%s", name.c_str(), std::string(text).c_str());
  gtk_label_set_markup(GTK_LABEL(label), markup);
  g_free(markup);
  gtk_widget_show_all(g_state->status);
  // Drawn now, before on_ready goes on with the work it says.
  for (int i = 0; i < 200 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

gboolean close_window(gpointer);

// A stop signal closes the window as its close button does, on the loop's own thread.
gboolean on_stop_asked(gint, GIOCondition, gpointer) {
  close_window(nullptr);
  return G_SOURCE_REMOVE;
}

gboolean start_once(gpointer) {
  if (g_state->host->on_ready && !g_state->host->on_ready()) {
    g_state->failed = true;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  build_window(*g_state);
  // Watched once the start is done, as the served page's stop is: a stop asked for meanwhile
  // (the descriptor stays readable) closes the window now.
  if (g_state->host->stop_fd >= 0)
    g_unix_fd_add(g_state->host->stop_fd, G_IO_IN, on_stop_asked, nullptr);
  if (g_state->status != nullptr) {
    gtk_widget_destroy(g_state->status);
    g_state->status = nullptr;
  }
  return G_SOURCE_REMOVE;
}

gboolean close_window(gpointer) {
  if (g_state != nullptr && g_state->window != nullptr) {
    gtk_widget_destroy(g_state->window);  // "destroy" ends the main loop
  } else {
    gtk_main_quit();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

}  // namespace vantolo::shell

// Opens the window and runs the GTK main loop until it closes; answers the exit code (1 when
// on_ready failed), or WINDOW_NO_DISPLAY before anything runs when GTK cannot open the display.
extern "C" __attribute__((visibility("default"))) int
vantolo_window_run(vantolo::shell::WindowHost* host) {
  using namespace vantolo::shell;
  if (host == nullptr || host->abi != WINDOW_ABI) return WINDOW_WRONG_ABI;
  if (!gtk_init_check(nullptr, nullptr)) return WINDOW_NO_DISPLAY;
  g_set_prgname(std::string(identifier).c_str());
  g_set_application_name(std::string(productName).c_str());

  WindowState state;
  state.host = host;
  g_state = &state;
  // Always queued for the loop's own thread: g_main_context_invoke would run it on the caller's
  // thread whenever the loop is not running yet, where GTK may not be called.
  host->set_quitter([] { g_idle_add(close_window, nullptr); });
  host->set_status([](std::string_view title, std::string_view text) { show_status(title, text); });

  g_idle_add(start_once, nullptr);
  gtk_main();

  host->set_quitter({});
  host->set_status({});
  g_state = nullptr;
  return state.failed ? 1 : 0;
}
