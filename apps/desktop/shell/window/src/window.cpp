/*
 * Runs the application's one WebKitGTK window from start to exit and lets other threads reach it.
 * run_window builds a Window on its own stack, publishes its address in g_window, blocks in the
 * GTK loop, then clears the address and drains the queue before the Window goes. Calls of the page
 * arrive in on_script_message and are answered either here or by the invoke handler, and each
 * reply passes through reply_outcome. Traffic towards the page goes through post, which moves work
 * to the main thread, and deliver_to_page. Locks are taken in the order g_mutex, then a mutex
 * inside the Window.
 */
#include "nibbet/shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "nibbet/base/ids.hpp"
#include "nibbet/base/json.hpp"
#include "nibbet/base/logging.hpp"
#include "nibbet/config/app_config.hpp"
#include "nibbet/config/permissions.hpp"
#include "nibbet/shell/window_routes.hpp"
#include "window_bridge_script.hpp"
#include "window_state.hpp"

namespace nibbet::shell {

namespace detail {

// Main thread only. The envelope is encoded a second time, as a string literal, so {"a":1} reaches
// the script as "{\"a\":1}". The test before the call drops the message quietly when the document
// has no receiver, for instance before the bridge script has run.
void deliver_to_page(Window& w, std::string_view envelope) {
  if (!w.view) return;
  // The page gets the envelope as a string and parses it itself, as it does
  // the loopback shell's event stream: text that is not JSON is refused
  // there and never runs as script.
  std::string script = fmt::format("window.{0} && window.{0}(JSON.parse({1}));", w.receiver,
                                   json::dump(json::ordered(std::string(envelope))));
  webkit_web_view_evaluate_javascript(
      w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        // The finish call hands over both the value and the error, so each is released here. The
        // callback uses no Window, so it may arrive late.
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) g_object_unref(value);
        if (error) {
          logging::warn("the page did not take a message", {{"error", error->message}});
          g_error_free(error);
        }
      },
      nullptr);
}

bool is_app_uri(std::string_view uri) {
  // The slash belongs to the prefix so that a longer host which merely begins with the origin does
  // not match; the bare origin is therefore compared on its own.
  std::string prefix = std::string(config::kAppOrigin) + "/";
  return uri.starts_with(prefix) || uri == config::kAppOrigin;
}

}  // namespace detail

namespace {

using namespace detail;

// The one window of the process, for the functions that post to it. Set and
// cleared on the main thread, read under the mutex from any thread.
std::mutex g_mutex;
// Points at a local of run_window, which must clear it before returning.
Window* g_window = nullptr;

// Runs `fn` on the main thread with the window, if it still runs then.
void post(std::function<void(Window&)> fn) {
  {
    // An early way out that saves queueing; the decisive look at g_window comes later, on the main
    // thread.
    std::lock_guard lock(g_mutex);
    if (!g_window) return;
  }
  // GLib carries a single pointer, so the function is boxed on the heap. The destroy notifier
  // below deletes it whether or not the task ran, and whatever the function captured is released
  // with it.
  auto* boxed = new std::function<void(Window&)>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void(Window&)>*>(data);
        Window* w;
        {
          // The lock is dropped before the call because the function may itself come back to post,
          // which takes the same mutex. The window cannot vanish in between, since it is cleared
          // on the main thread, where this runs.
          std::lock_guard lock(g_mutex);
          w = g_window;
        }
        if (w) (*f)(*w);
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void(Window&)>*>(data); });
}

std::string random_receiver() {
  std::string id = ids::new_uuid_v4();
  // The name is written after "window." in scripts, where a dash would be read as a minus sign.
  std::erase(id, '-');
  return "__nibbet_receive_" + id;
}

// Main thread only. The on_exit hook runs on every request, while the loop is told to quit once,
// so a second request during shutdown does not call gtk_main_quit again.
void request_exit(Window& w) {
  if (w.on_exit) w.on_exit();
  if (!w.quitting) {
    w.quitting = true;
    gtk_main_quit();
  }
}

// --- the bridge --------------------------------------------------------------

void reply_outcome(WebKitScriptMessageReply* reply, const std::string& command, Outcome outcome) {
  // Answers the page and gives up the reference on_script_message took, so the reply must not be
  // touched afterwards. Main thread only.
  switch (outcome.kind) {
    case Outcome::Kind::Ok: {
      // The page parses the text as JSON, so an outcome without text is sent as null.
      std::string text = outcome.text.empty() ? "null" : std::move(outcome.text);
      // A reply value has to belong to some JavaScript context; a short-lived one is enough to
      // carry a string.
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
      // The page sees this as a rejected call, just like an error of the command itself.
      std::string text = fmt::format("command {} not found", command);
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      break;
    }
  }
  // Pairs with the ref in on_script_message, for all three kinds.
  webkit_script_message_reply_unref(reply);
}

// The options' members of the expected kind; anything else counts as not given.
bool flag(const json::Value& options, std::string_view key) {
  const json::Value* v = options.find(key);
  return v && v->kind == json::Kind::Bool && v->boolean;
}

std::string text_or(const json::Value& options, std::string_view key, std::string fallback) {
  const json::Value* v = options.find(key);
  return v && v->is_string() ? v->text : std::move(fallback);
}

// Shows the chooser and answers with null when it is dismissed, or with an array of paths when
// accepted, also for a single choice. The call returns only after the user has decided.
void open_dialog(Window& w, const json::Value& args, WebKitScriptMessageReply* reply) {
  bool directory = flag(args, "directory");
  bool multiple = flag(args, "multiple");
  std::string title = text_or(args, "title", directory ? "Open Folder" : "Open");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(w.window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  // Without this the chooser accepts one entry, so "multiple" must be the boolean true to allow
  // more.
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (const json::Value* filters = args.find("filters");
      filters && filters->kind == json::Kind::Array) {
    for (const json::Value& f : filters->items) {
      const json::Value* extensions = f.find("extensions");
      // A filter without an extension list is skipped before its GtkFileFilter is made, so nothing
      // needs releasing.
      if (!extensions || extensions->kind != json::Kind::Array) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      std::string name = text_or(f, "name", "Files");
      gtk_file_filter_set_name(filter, name.c_str());
      for (const json::Value& ext : extensions->items) {
        if (!ext.is_string()) continue;
        // The extension comes without its dot: "pdf" gives the patterns *.pdf and *.PDF.
        std::string pattern = "*." + ext.text;
        gtk_file_filter_add_pattern(filter, pattern.c_str());
        // Extensions are matched without regard to case, as a user expects.
        std::string upper = pattern;
        for (auto& c : upper) c = static_cast<char>(g_ascii_toupper(c));
        gtk_file_filter_add_pattern(filter, upper.c_str());
      }
      // The chooser takes over the filter's floating reference, so there is no unref here.
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
  }
  // Runs a nested main loop, so posted tasks and other signals are handled while the dialog is
  // open.
  gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
  json::ordered result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    result = json::ordered::array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    // The list and each name in it belong to the caller. The name is copied into the result before
    // it is freed, and the list cells go last.
    for (GSList* l = files; l; l = l->next) {
      result.push_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
  }
  g_object_unref(chooser);
  reply_outcome(reply, "plugin:dialog|open", Outcome::ok(json::dump(result)));
}

// Answers the commands the shell handles itself. The permission check comes first, so a refused
// command has no effect and the page gets the refusal's text. Commands without a branch of their
// own are answered with null, which is what the bridge script waits for before it adds an event
// listener.
void run_shell_command(Window& w, const std::string& command, const json::Value& args,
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

// Entry point of every call from the page. Each path leads to one reply_outcome, at once or later,
// and TRUE tells WebKit that the reply is taken care of.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  // WebKit's own reference ends with the signal, but a command may answer long after this handler
  // has returned.
  webkit_script_message_reply_ref(reply);
  // Looked up for each message, because the view's address can change during its life.
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || !is_app_uri(uri)) {
    reply_outcome(reply, "", Outcome::error("the bridge answers only the application's own page"));
    return TRUE;
  }
  std::optional<PageCall> call;
  // The bridge script posts JSON text; a value of another type leaves the call empty and is
  // refused below.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    call = read_page_call(text);
    g_free(text);
  }
  if (!call) {
    reply_outcome(reply, "", Outcome::error("malformed bridge message"));
    return TRUE;
  }
  std::string command = std::move(call->command);
  // Shell commands need GTK and run right here with the parsed arguments; the rest get the
  // arguments' original text and may finish on another thread.
  if (config::is_shell_command(command)) {
    run_shell_command(w, command, call->args, reply);
    return TRUE;
  }
  detail::invoke_detached(
      w.invoke, command, std::move(call->args_json), [reply, command](Outcome outcome) {
        // The Reply may be answered on any thread; WebKit only on the main one.
        struct Answer {
          WebKitScriptMessageReply* reply;
          std::string command;
          Outcome outcome;
        };
        // The outcome crosses to the main thread in a heap object, which the destroy notifier
        // frees.
        auto* answer = new Answer{reply, command, std::move(outcome)};
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
              auto* a = static_cast<Answer*>(p);
              // reply_outcome uses up the reference, so the pointer is nulled first and the
              // notifier does not release it twice. If the task is dropped before it runs, the
              // pointer is still set and the notifier releases it.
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

// --- the view and its life ----------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  request_exit(*static_cast<Window*>(data));
  return TRUE;  // the loop's end takes the window with it
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto& w = *static_cast<Window*>(data);
  logging::error("the web view's process ended",
                 {{"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory"}});
  // If the process dies before a first load has finished, there is no page to keep, so the window
  // closes with 77, the status run_window also gives without a display. Later deaths are only
  // logged.
  if (!w.loaded_once) {
    w.status = 77;
    request_exit(w);
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Never reset, so one finished load is enough for the rest of the run.
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Window*>(data)->loaded_once = true;
}

std::filesystem::path default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG specification asks. With /srv/d the result is
  // /srv/d/nibbet-desktop/webview; without it and with HOME=/home/user it is
  // /home/user/.local/share/nibbet-desktop/webview.
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "nibbet-desktop" / "webview";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : g_get_home_dir()) / ".local" / "share" /
         "nibbet-desktop" / "webview";
}

// Builds the view with its storage, schemes, bridge and signal handlers. Callbacks get the address
// of w, so the Window must not move and must outlive the view. w.receiver has to be set
// beforehand, since its name is written into the bridge script.
WebKitWebView* create_view(Window& w) {
  std::filesystem::path data = w.options.data_dir.empty() ? default_data_dir() : w.options.data_dir;
  std::string data_dir = (data / "data").string(), cache_dir = (data / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager.
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  std::string app_scheme(config::kAppScheme), asset_scheme(config::kAssetScheme);
  // Schemes are registered on the context before a view uses it, so the very first load already
  // finds its handler.
  webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), serve_app, &w, nullptr);
  webkit_web_context_register_uri_scheme(context, asset_scheme.c_str(), serve_asset, &w, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Makes WebKit treat both schemes like https, so that asset content inside the page does not
  // count as insecure.
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());
  // The page loads its bundle and style sheet with the crossorigin attribute.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string handler(detail::kWindowMessageHandler);
  // A null world name means the page's normal script world, where the bridge script runs too and
  // can see the handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received", G_CALLBACK(on_script_message),
                   &w);
  // The bridge exists only in the top frame of our own page, before its first script.
  std::string allowed = std::string(config::kAppOrigin) + "/*";
  // WebKit reads this list up to the null entry, which must stay last.
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  std::string bridge = detail::window_bridge_script(w.receiver);
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!w.options.extra_script.empty()) {
    // Injected at the document's end, after the bridge, which goes in at its start. It shares the
    // bridge's allow list and top-frame limit.
    WebKitUserScript* extra =
        webkit_user_script_new(w.options.extra_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, extra);
    webkit_user_script_unref(extra);
  }

  // Context and content manager can only be given at construction, hence g_object_new. The view
  // keeps references to both, so the local ones are dropped below.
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

  // Handlers connected here run before the view's default ones, which lets the drag handlers stop
  // a signal before WebKit acts on it.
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

// Call on the main thread; it blocks until the window is done. Returns 77 without a display or
// when the web process dies before the first load, 1 when on_ready reports failure, and otherwise
// the status left in the Window.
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
  // Must come before create_view, which bakes this name into the bridge script.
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
    // Published only once window and view are complete, so a posted task never meets a half-built
    // one, and before on_ready, so that the set-up can already send to the page.
    std::lock_guard lock(g_mutex);
    g_window = &w;
  }

  std::string start = std::string(config::kAppOrigin) + "/";
  webkit_web_view_load_uri(w.view, start.c_str());
  gtk_widget_show_all(w.window);
  gtk_widget_grab_focus(GTK_WIDGET(w.view));

  // When the set-up fails the loop is never entered, and control falls through to the same
  // teardown as a normal exit.
  if (w.options.on_ready && !w.options.on_ready()) {
    logging::error("the application's set-up failed; closing the window");
    w.status = 1;
  } else {
    gtk_main();
  }

  {
    // Cleared before the widgets go. Other threads touch the Window only while holding this mutex,
    // so none of them can still be using it afterwards.
    std::lock_guard lock(g_mutex);
    g_window = nullptr;
  }
  // Destroying the widgets may queue more work; it is drained below while w is still in scope,
  // because callbacks hold its address.
  gtk_widget_destroy(w.window);
  // Tasks posted meanwhile find no window and drop their work.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return w.status;
}

// Callable from any thread. The envelope is built at once, so the views passed in need not outlive
// the call.
void window_emit(std::string_view event, std::string_view payload_json) {
  post([envelope = event_envelope(event, payload_json)](Window& w) {
    deliver_to_page(w, envelope);
  });
}

void window_send_channel(ChannelId channel, std::string_view message_json) {
  std::uint64_t index;
  {
    // Holding g_mutex keeps the Window alive while its channel table is used. The index is taken
    // here rather than in the posted task: two threads may post in either order, and the index
    // still records whose turn came first.
    std::lock_guard lock(g_mutex);
    if (!g_window) return;
    std::lock_guard channels(g_window->channel_mutex);
    index = g_window->channels.next(channel);
  }
  post([envelope = channel_envelope(channel, index, message_json)](Window& w) {
    deliver_to_page(w, envelope);
  });
}

void window_end_channel(ChannelId channel) {
  {
    std::lock_guard lock(g_mutex);
    if (!g_window) return;
    std::lock_guard channels(g_window->channel_mutex);
    // The numbering ends now, while the page hears of it through the posted envelope.
    g_window->channels.end(channel);
  }
  post([envelope = channel_end_envelope(channel)](Window& w) { deliver_to_page(w, envelope); });
}

// Without a window the root is dropped, not kept for a later one.
void window_allow_asset_root(std::filesystem::path root) {
  std::lock_guard lock(g_mutex);
  if (!g_window) return;
  std::lock_guard roots(g_window->roots_mutex);
  g_window->roots.push_back(std::move(root));
}

void window_quit() {
  // From another thread this returns before the window has closed.
  post([](Window& w) { request_exit(w); });
}

BasicResult<void, std::string> window_set_clipboard_image(std::uint32_t width, std::uint32_t height,
                                                          std::vector<std::uint8_t> rgba) {
  // Keeps width * 4, the row length passed to GdkPixbuf, within a signed int.
  constexpr std::uint32_t kMaxSide = 0x7FFFFFFF / 4;
  // Dividing first avoids an overflowing product. For 2 by 3 pixels, 24 bytes give 24 / 4 / 2 = 3
  // and pass; 25 bytes also divide down to 3, and the exact product 24 then rejects them.
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      rgba.size() / 4 / width != height || rgba.size() != std::size_t{width} * height * 4) {
    return std::unexpected(std::string("the clipboard image does not match its size"));
  }
  // Answered exactly once: by the main thread, or with an error when the
  // task is dropped because no window runs (any more).
  struct Pending {
    std::promise<BasicResult<void, std::string>> promise;
    bool answered = false;
    void answer(BasicResult<void, std::string> r) {
      // A promise may be set once only; a second set_value would throw, and the destructor calls
      // this even after a normal answer.
      if (answered) return;
      answered = true;
      promise.set_value(std::move(r));
    }
    ~Pending() { answer(std::unexpected(std::string("no clipboard is available"))); }
  };
  // Shared because std::function needs copyable captures, which a promise is not.
  auto pending = std::make_shared<Pending>();
  auto result = pending->promise.get_future();
  {
    std::lock_guard lock(g_mutex);
    if (!g_window) return std::unexpected(std::string("no clipboard is available"));
  }
  post([pending, width, height, pixels = std::move(rgba)](Window&) mutable {
    // g_bytes_new copies the pixels and the pixbuf keeps its own reference to them, so the vector
    // may go when the task ends.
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
    // The clipboard holds its own reference to the image.
    g_object_unref(pixbuf);
    pending->answer({});
  });
  // The posted task holds the only other reference: dropped unrun, it answers.
  pending.reset();
  // Blocks until the main loop has run or dropped the task. Called on the main thread inside its
  // loop, the task has already run within post.
  return result.get();
}

// Writes the visible part of the page to a PNG file and reports success through done, on the main
// thread. If no window runs, the job is dropped and done is not called.
void window_snapshot(std::filesystem::path png, std::function<void(bool)> done) {
  struct Job {
    std::string path;
    std::function<void(bool)> done;
  };
  // The task moves its job out when it runs, so it is good for one run; the heap copy then lives
  // until the snapshot is ready.
  post([job = Job{png.string(), std::move(done)}](Window& w) mutable {
    webkit_web_view_get_snapshot(
        w.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes ownership first, so the job is freed on every path.
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          // A failed snapshot gives no surface, which counts as false without trying to write.
          bool ok = surface &&
                    cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
          if (surface) cairo_surface_destroy(surface);
          if (job->done) job->done(ok);
        },
        new Job(std::move(job)));
  });
}

}  // namespace nibbet::shell
