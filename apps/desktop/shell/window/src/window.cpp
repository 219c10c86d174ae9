#include "nibbet/shell/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "nibbet/config/app_config.hpp"
#include "nibbet/config/permissions.hpp"
#include "nibbet/ids.hpp"
#include "nibbet/logging.hpp"
#include "nibbet/shell/window_routes.hpp"
#include "window_bridge_script.hpp"

namespace nibbet::shell {

namespace {

struct Window {
  WindowOptions options;
  InvokeHandler invoke;
  AssetLookup assets;
  std::function<void()> on_exit;
  std::string receiver;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* maximize_button = nullptr;  // overlay title bar only
  int status = 0;
  bool quitting = false;
  bool loaded_once = false;

  // The last button press on the page, which start_dragging moves the window from.
  struct Press {
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
    int count = 1;  // 2 for the second press of a double press
  };
  std::optional<Press> last_press;

  std::mutex roots_mutex;
  std::vector<std::filesystem::path> roots;

  std::mutex channel_mutex;
  std::unordered_map<ChannelId, std::uint64_t> channel_next;
};

// The one window of the process, for the functions that post to it. Set and
// cleared on the main thread, read under the mutex from any thread.
std::mutex g_mutex;
Window* g_window = nullptr;

// Runs `fn` on the main thread with the window, if it still runs then.
void post(std::function<void(Window&)> fn) {
  {
    std::lock_guard lock(g_mutex);
    if (!g_window) return;
  }
  auto* boxed = new std::function<void(Window&)>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void(Window&)>*>(data);
        Window* w;
        {
          std::lock_guard lock(g_mutex);
          w = g_window;
        }
        if (w) (*f)(*w);
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void(Window&)>*>(data); });
}

void deliver_to_page(Window& w, const nlohmann::json& message) {
  if (!w.view) return;
  std::string script = fmt::format("window.{0} && window.{0}({1});", w.receiver, message.dump());
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string random_receiver() {
  std::string id = ids::new_uuid_v4();
  std::erase(id, '-');
  return "__nibbet_receive_" + id;
}

bool is_app_uri(std::string_view uri) {
  std::string prefix = std::string(config::kAppOrigin) + "/";
  return uri.starts_with(prefix) || uri == config::kAppOrigin;
}

void request_exit(Window& w) {
  if (w.on_exit) w.on_exit();
  if (!w.quitting) {
    w.quitting = true;
    gtk_main_quit();
  }
}

// --- schemes -----------------------------------------------------------------

void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes,
                       const std::string& content_type,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  auto size = static_cast<gint64>(bytes.size());
  auto* heap = new std::string(std::move(bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  g_bytes_unref(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  // WebKit takes the bare media type here; with a charset attached a style
  // sheet fails the strict type check that nosniff asks for.
  std::string media_type = content_type.substr(0, content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(soup_headers, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void fail_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

bool from_our_view(Window& w, WebKitURISchemeRequest* request) {
  return webkit_uri_scheme_request_get_web_view(request) == w.view;
}

void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!from_our_view(w, request) || !uri || !is_app_uri(uri)) {
    return fail_request(request, G_IO_ERROR_PERMISSION_DENIED, "not this application's page");
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = app_asset_for_path(w.assets, path ? path : "/");
  if (!asset) return fail_request(request, G_IO_ERROR_NOT_FOUND, "not found");
  auto headers = std::move(asset->headers);
  headers.emplace_back("X-Frame-Options", "DENY");
  finish_with_bytes(request, std::move(asset->bytes), asset->content_type, headers);
}

std::optional<std::string> read_whole(const LibraryFile& file) {
  std::string bytes(file.size(), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pread(file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string prefix = std::string(config::kAssetOrigin) + "/";
  if (!from_our_view(w, request) || !uri || !std::string_view(uri).starts_with(prefix)) {
    return fail_request(request, G_IO_ERROR_PERMISSION_DENIED, "not a library file");
  }
  // The raw path of the URI, still percent-encoded: WebKit's own path is decoded already.
  std::string_view rest = std::string_view(uri).substr(prefix.size() - 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::vector<std::filesystem::path> roots;
  {
    std::lock_guard lock(w.roots_mutex);
    roots = w.roots;
  }
  auto file = open_asset_path(roots, rest);
  if (!file) {
    bool missing = file.error().kind() == CoreError::Kind::NotFound;
    return fail_request(request, missing ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_PERMISSION_DENIED,
                        missing ? "not found" : "outside the library");
  }
  auto bytes = read_whole(*file);
  if (!bytes) return fail_request(request, G_IO_ERROR_FAILED, "the file could not be read");
  finish_with_bytes(request, std::move(*bytes),
                    std::string(library_file_content_type(file->path())),
                    {{"Content-Security-Policy", std::string(kLibraryFileContentSecurityPolicy)},
                     {"X-Content-Type-Options", "nosniff"}});
}

// --- the bridge --------------------------------------------------------------

void reply_outcome(WebKitScriptMessageReply* reply, const std::string& command, Outcome outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::Ok: {
      std::string text = outcome.text.empty() ? "null" : std::move(outcome.text);
      JSCContext* context = jsc_context_new();
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      g_object_unref(context);
      break;
    }
    case Outcome::Kind::Error:
      webkit_script_message_reply_return_error_message(reply, outcome.text.c_str());
      break;
    case Outcome::Kind::NotACommand: {
      std::string text = fmt::format("command {} not found", command);
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      break;
    }
  }
  webkit_script_message_reply_unref(reply);
}

void open_dialog(Window& w, const nlohmann::json& args, WebKitScriptMessageReply* reply) {
  bool directory = args.value("directory", false);
  bool multiple = args.value("multiple", false);
  std::string title = args.contains("title") && args["title"].is_string()
                          ? args["title"].get<std::string>()
                          : std::string(directory ? "Open Folder" : "Open");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(w.window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (auto it = args.find("filters"); it != args.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      std::string name = f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>()
                                                                     : std::string("Files");
      gtk_file_filter_set_name(filter, name.c_str());
      for (const auto& ext : f["extensions"]) {
        if (!ext.is_string()) continue;
        std::string pattern = "*." + ext.get<std::string>();
        gtk_file_filter_add_pattern(filter, pattern.c_str());
        // Extensions are matched without regard to case, as a user expects.
        std::string upper = pattern;
        for (auto& c : upper) c = static_cast<char>(g_ascii_toupper(c));
        gtk_file_filter_add_pattern(filter, upper.c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
  }
  gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
  nlohmann::json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    result = nlohmann::json::array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    for (GSList* l = files; l; l = l->next) {
      result.push_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
  }
  g_object_unref(chooser);
  reply_outcome(reply, "plugin:dialog|open", Outcome::ok(result.dump()));
}

// --- the overlay title bar ---------------------------------------------------

void toggle_maximized(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

// A double press on the page's window bar does what one on a title bar would.
void title_bar_double_press(GtkWindow* window) {
  gchar* action = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-titlebar-double-click", &action, nullptr);
  std::string_view what = action ? action : "toggle-maximize";
  if (what == "minimize") {
    gtk_window_iconify(window);
  } else if (what == "lower") {
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_lower(gdk);
  } else if (what != "none" && what != "menu") {
    toggle_maximized(window);
  }
  g_free(action);
}

// The page calls this from its drag regions, on the press it just saw.
void start_dragging(Window& w) {
  if (!w.last_press) return;
  Window::Press press = *w.last_press;
  if (press.count >= 2) {
    // Only once per double press, and no move after it.
    w.last_press.reset();
    return title_bar_double_press(GTK_WINDOW(w.window));
  }
  gtk_window_begin_move_drag(GTK_WINDOW(w.window), static_cast<gint>(press.button), press.x_root,
                             press.y_root, press.time);
}

constexpr const char* kControlsCss = R"css(
.nibbet-window-controls button.titlebutton {
  min-width: 20px;
  min-height: 20px;
  padding: 0;
  margin: 0;
  border: none;
  border-radius: 50%;
  box-shadow: none;
  text-shadow: none;
  -gtk-icon-shadow: none;
  background-image: none;
  background-color: alpha(#7d8a83, 0.2);
  color: #7d8a83;
}
.nibbet-window-controls button.titlebutton:hover {
  background-color: alpha(#7d8a83, 0.38);
}
.nibbet-window-controls button.titlebutton:active {
  background-color: alpha(#7d8a83, 0.55);
}
.nibbet-window-controls button.titlebutton.close:hover {
  background-color: #e0584f;
  color: #ffffff;
}
)css";

GtkWidget* title_button(const char* icon, const char* role, const char* tooltip) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
  GtkStyleContext* style = gtk_widget_get_style_context(button);
  gtk_style_context_add_class(style, "titlebutton");
  gtk_style_context_add_class(style, role);
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  gtk_widget_set_tooltip_text(button, tooltip);
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  // A click on a window button leaves the keyboard with the page.
  gtk_widget_set_can_focus(button, FALSE);
  gtk_widget_set_name(button, role);
  return button;
}

void show_maximized_state(Window& w, bool maximized) {
  if (!w.maximize_button) return;
  gtk_button_set_image(
      GTK_BUTTON(w.maximize_button),
      gtk_image_new_from_icon_name(
          maximized ? "window-restore-symbolic" : "window-maximize-symbolic", GTK_ICON_SIZE_MENU));
  gtk_widget_set_tooltip_text(w.maximize_button, maximized ? "Restore" : "Maximize");
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    show_maximized_state(*static_cast<Window*>(data),
                         (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  }
  return FALSE;
}

// Close, minimize and maximize, in the place the page's window bar keeps free.
GtkWidget* window_controls(Window& w) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kControlsCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(w.window),
                                            GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  constexpr int kButton = 20, kGap = 6, kStart = 12;
  static_assert(kStart + 3 * kButton + 2 * kGap == kWindowControlsWidth);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kGap);
  gtk_style_context_add_class(gtk_widget_get_style_context(box), "nibbet-window-controls");
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  gtk_widget_set_margin_start(box, kStart);
  gtk_widget_set_margin_top(box, (kWindowControlsBarHeight - kButton) / 2);

  GtkWidget* close = title_button("window-close-symbolic", "close", "Close");
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_window_close), w.window);
  GtkWidget* minimize = title_button("window-minimize-symbolic", "minimize", "Minimize");
  g_signal_connect_swapped(minimize, "clicked", G_CALLBACK(gtk_window_iconify), w.window);
  w.maximize_button = title_button("window-maximize-symbolic", "maximize", "Maximize");
  g_signal_connect_swapped(w.maximize_button, "clicked", G_CALLBACK(toggle_maximized), w.window);
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), &w);

  for (GtkWidget* button : {close, minimize, w.maximize_button}) {
    gtk_container_add(GTK_CONTAINER(box), button);
  }
  return box;
}

// Puts the view into the window under the configured title bar. Overlay: a
// client-side decorated window (frame, shadow and resize edges drawn by GTK,
// none by the window manager) whose title bar is an empty, hidden widget, so
// the page reaches the top edge and its window bar is the title bar.
//
// The minimum size is the view's: geometry hints would count GTK's own frame
// in, and the page would end up smaller than its minimum by the frame's width.
void frame_view(Window& w) {
  GtkWindow* window = GTK_WINDOW(w.window);
  gtk_widget_set_size_request(GTK_WIDGET(w.view), w.options.min_width, w.options.min_height);
  if (w.options.title_bar_style != config::TitleBarStyle::Overlay) {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w.view));
    return;
  }
  GtkWidget* title_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(title_bar, TRUE);
  gtk_window_set_titlebar(window, title_bar);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(w.view));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window_controls(w));
  gtk_container_add(GTK_CONTAINER(window), overlay);
}

// The bundle icons, decoded when we were built, for the window manager and
// the task switcher to choose from; the first is the default icon.
void set_window_icons(GtkWindow* window) {
  GList* icons = nullptr;
  for (const auto& icon : config::window_icons()) {
    GBytes* rgba = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    icons =
        g_list_append(icons, gdk_pixbuf_new_from_bytes(rgba, GDK_COLORSPACE_RGB, TRUE, 8,
                                                       icon.width, icon.height, icon.width * 4));
    g_bytes_unref(rgba);
  }
  gtk_window_set_icon_list(window, icons);
  // Dialogs of the window (the open panel) show the same icon.
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

void run_shell_command(Window& w, const std::string& command, const nlohmann::json& args,
                       WebKitScriptMessageReply* reply) {
  if (auto allowed = config::check_shell_command(w.options.label, true, command); !allowed) {
    return reply_outcome(reply, command, Outcome::error(allowed.error().text()));
  }
  if (command == "plugin:dialog|open") return open_dialog(w, args, reply);
  if (command == "plugin:window|start_dragging") {
    start_dragging(w);
    return reply_outcome(reply, command, Outcome::ok("null"));
  }
  // Events are broadcast to the page, which keeps its own listeners.
  return reply_outcome(reply, command, Outcome::ok("null"));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  webkit_script_message_reply_ref(reply);
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || !is_app_uri(uri)) {
    reply_outcome(reply, "", Outcome::error("the bridge answers only the application's own page"));
    return TRUE;
  }
  std::optional<nlohmann::json> message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = parse_json(text);
    g_free(text);
  }
  if (!message || !message->is_object() || !(*message)["command"].is_string() ||
      !(*message)["args"].is_object()) {
    reply_outcome(reply, "", Outcome::error("malformed bridge message"));
    return TRUE;
  }
  std::string command = (*message)["command"].get<std::string>();
  if (config::is_shell_command(command)) {
    run_shell_command(w, command, (*message)["args"], reply);
    return TRUE;
  }
  detail::invoke_detached(
      w.invoke, command, (*message)["args"].dump(), [reply, command](Outcome outcome) {
        // The Reply may be answered on any thread; WebKit only on the main one.
        struct Answer {
          WebKitScriptMessageReply* reply;
          std::string command;
          Outcome outcome;
        };
        auto* answer = new Answer{reply, command, std::move(outcome)};
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
              auto* a = static_cast<Answer*>(p);
              reply_outcome(std::exchange(a->reply, nullptr), a->command, std::move(a->outcome));
              return G_SOURCE_REMOVE;
            },
            answer,
            [](gpointer p) {
              auto* a = static_cast<Answer*>(p);
              if (a->reply) webkit_script_message_reply_unref(a->reply);
              delete a;
            });
      });
  return TRUE;
}

// --- navigation, drops, dragging ---------------------------------------------

void open_externally(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    logging::warn("could not open a link in the system browser",
                  {{"error", error ? error->message : "unknown"}});
    if (error) g_error_free(error);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string_view target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Anything else never replaces the page; links the user follows go to the browser.
  webkit_policy_decision_ignore(decision);
  bool user_link = webkit_navigation_action_is_user_gesture(action) &&
                   (target.starts_with("https://") || target.starts_with("http://") ||
                    target.starts_with("mailto:"));
  if (user_link) open_externally(uri);
  return TRUE;
}

bool external_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // a drag inside the page
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next) {
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list) return true;
  }
  return false;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                        gpointer) {
  if (!external_file_drag(context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  g_signal_stop_emission_by_name(widget, "drag-motion");
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer) {
  if (!external_file_drag(context)) return FALSE;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  g_signal_stop_emission_by_name(widget, "drag-drop");
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  if (external_file_drag(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* data, guint, guint time, gpointer user) {
  if (!external_file_drag(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto& w = *static_cast<Window*>(user);
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      // Only local files have an absolute path to give the page.
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (paths.empty()) return;
  if (w.options.on_file_drop) w.options.on_file_drop(paths);
  deliver_to_page(w, {{"kind", "event"},
                      {"event", kFileDropEvent},
                      {"payload", {{"type", "drop"}, {"paths", paths}}}});
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    w.last_press = Window::Press{event->button, static_cast<gint>(event->x_root),
                                 static_cast<gint>(event->y_root), event->time};
  } else if (event->type == GDK_2BUTTON_PRESS && w.last_press) {
    // GTK reports the second press of a double press again, right after it.
    w.last_press->count = 2;
  }
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  request_exit(*static_cast<Window*>(data));
  return TRUE;  // the loop's end takes the window with it
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto& w = *static_cast<Window*>(data);
  logging::error("the web view's process ended",
                 {{"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory"}});
  if (!w.loaded_once) {
    w.status = 77;
    request_exit(w);
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Window*>(data)->loaded_once = true;
}

std::filesystem::path default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "nibbet-desktop" / "webview";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : g_get_home_dir()) / ".local" / "share" /
         "nibbet-desktop" / "webview";
}

WebKitWebView* create_view(Window& w) {
  std::filesystem::path data = w.options.data_dir.empty() ? default_data_dir() : w.options.data_dir;
  std::string data_dir = (data / "data").string(), cache_dir = (data / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  std::string app_scheme(config::kAppScheme), asset_scheme(config::kAssetScheme);
  webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), serve_app, &w, nullptr);
  webkit_web_context_register_uri_scheme(context, asset_scheme.c_str(), serve_asset, &w, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());
  // The page loads its bundle and style sheet with the crossorigin attribute.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string handler(detail::kWindowMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received", G_CALLBACK(on_script_message),
                   &w);
  // The bridge exists only in the top frame of our own page, before its first script.
  std::string allowed = std::string(config::kAppOrigin) + "/*";
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  std::string bridge = detail::window_bridge_script(w.receiver);
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!w.options.extra_script.empty()) {
    WebKitUserScript* extra =
        webkit_user_script_new(w.options.extra_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, extra);
    webkit_user_script_unref(extra);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &w);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &w);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &w);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &w);
  return view;
}

}  // namespace

int run_window(WindowOptions options, InvokeHandler invoke, AssetLookup assets,
               std::function<void()> on_exit) {
  if (!gtk_init_check(nullptr, nullptr)) {
    logging::error("no display to open the window on");
    return 77;
  }
  Window w;
  w.options = std::move(options);
  w.invoke = std::move(invoke);
  w.assets = std::move(assets);
  w.on_exit = std::move(on_exit);
  w.receiver = random_receiver();
  w.roots = w.options.asset_roots;

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), w.options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), w.options.width, w.options.height);
  set_window_icons(GTK_WINDOW(w.window));
  w.view = create_view(w);
  frame_view(w);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
  {
    std::lock_guard lock(g_mutex);
    g_window = &w;
  }

  std::string start = std::string(config::kAppOrigin) + "/";
  webkit_web_view_load_uri(w.view, start.c_str());
  gtk_widget_show_all(w.window);
  gtk_widget_grab_focus(GTK_WIDGET(w.view));

  if (w.options.on_ready && !w.options.on_ready()) {
    logging::error("the application's set-up failed; closing the window");
    w.status = 1;
  } else {
    gtk_main();
  }

  {
    std::lock_guard lock(g_mutex);
    g_window = nullptr;
  }
  gtk_widget_destroy(w.window);
  // Tasks posted meanwhile find no window and drop their work.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return w.status;
}

void window_emit(std::string_view event, std::string_view payload_json) {
  auto payload = parse_json(payload_json);
  if (!payload) return logging::warn("event payload is not JSON", {{"event", std::string(event)}});
  post([event = std::string(event), payload = std::move(*payload)](Window& w) {
    deliver_to_page(w, {{"kind", "event"}, {"event", event}, {"payload", payload}});
  });
}

void window_send_channel(ChannelId channel, std::string_view message_json) {
  auto message = parse_json(message_json);
  if (!message) return logging::warn("channel message is not JSON");
  std::uint64_t index;
  {
    std::lock_guard lock(g_mutex);
    if (!g_window) return;
    std::lock_guard channels(g_window->channel_mutex);
    index = g_window->channel_next[channel]++;
  }
  post([channel, index, message = std::move(*message)](Window& w) {
    deliver_to_page(
        w, {{"kind", "channel"}, {"channel", channel}, {"index", index}, {"message", message}});
  });
}

void window_end_channel(ChannelId channel) {
  {
    std::lock_guard lock(g_mutex);
    if (!g_window) return;
    std::lock_guard channels(g_window->channel_mutex);
    g_window->channel_next.erase(channel);
  }
  post([channel](Window& w) {
    deliver_to_page(w, {{"kind", "channel-end"}, {"channel", channel}});
  });
}

void window_allow_asset_root(std::filesystem::path root) {
  std::lock_guard lock(g_mutex);
  if (!g_window) return;
  std::lock_guard roots(g_window->roots_mutex);
  g_window->roots.push_back(std::move(root));
}

void window_quit() {
  post([](Window& w) { request_exit(w); });
}

std::expected<void, std::string> window_set_clipboard_image(std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::vector<std::uint8_t> rgba) {
  constexpr std::uint32_t kMaxSide = 0x7FFFFFFF / 4;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      rgba.size() / 4 / width != height || rgba.size() != std::size_t{width} * height * 4) {
    return std::unexpected(std::string("the clipboard image does not match its size"));
  }
  // Answered exactly once: by the main thread, or with an error when the
  // task is dropped because no window runs (any more).
  struct Pending {
    std::promise<std::expected<void, std::string>> promise;
    bool answered = false;
    void answer(std::expected<void, std::string> r) {
      if (answered) return;
      answered = true;
      promise.set_value(std::move(r));
    }
    ~Pending() { answer(std::unexpected(std::string("no clipboard is available"))); }
  };
  auto pending = std::make_shared<Pending>();
  auto result = pending->promise.get_future();
  {
    std::lock_guard lock(g_mutex);
    if (!g_window) return std::unexpected(std::string("no clipboard is available"));
  }
  post([pending, width, height, pixels = std::move(rgba)](Window&) mutable {
    GBytes* bytes = g_bytes_new(pixels.data(), pixels.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                  static_cast<int>(height), static_cast<int>(width) * 4);
    g_bytes_unref(bytes);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!pixbuf || !clipboard) {
      if (pixbuf) g_object_unref(pixbuf);
      pending->answer(std::unexpected(std::string("the clipboard refused the image")));
      return;
    }
    gtk_clipboard_set_image(clipboard, pixbuf);
    g_object_unref(pixbuf);
    pending->answer({});
  });
  // The posted task holds the only other reference: dropped unrun, it answers.
  pending.reset();
  return result.get();
}

void window_snapshot(std::filesystem::path png, std::function<void(bool)> done) {
  struct Job {
    std::string path;
    std::function<void(bool)> done;
  };
  post([job = Job{png.string(), std::move(done)}](Window& w) mutable {
    webkit_web_view_get_snapshot(
        w.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          bool ok = surface &&
                    cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
          if (surface) cairo_surface_destroy(surface);
          if (job->done) job->done(ok);
        },
        new Job(std::move(job)));
  });
}

}  // namespace nibbet::shell
