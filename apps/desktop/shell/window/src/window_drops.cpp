// Navigation of the view, file drops from outside, and the presses on the
// page that a window move starts from.
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/logging.hpp"
#include "window_state.hpp"

namespace nibbet::shell::detail {

namespace {

// A failure is only logged; the page is not told that its link did not open.
void open_externally(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    logging::warn("could not open a link in the system browser",
                  {{"error", error ? error->message : "unknown"}});
    if (error) g_error_free(error);
  }
}

// Tells files dragged in from another program from drags that start in this one, for which GTK
// knows the source widget. The drag handlers below all ask this first and leave other drags to
// WebKit.
bool external_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // a drag inside the page
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next) {
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list) return true;
  }
  return false;
}

}  // namespace

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves responses to WebKit's default. The other two types, navigation and new window,
  // both carry a navigation decision, which the cast below relies on.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string_view target = uri ? uri : "";
  // Only navigation in place is let through. A request for a new window is ignored even when it
  // names the application's own page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Anything else never replaces the page; links the user follows go to the browser.
  webkit_policy_decision_ignore(decision);
  // A clicked https link opens in the browser, while the same address reached by a script without
  // a user gesture is simply dropped.
  bool user_link = webkit_navigation_action_is_user_gesture(action) &&
                   (target.starts_with("https://") || target.starts_with("http://") ||
                    target.starts_with("mailto:"));
  // The uri is not null here, since an empty target matches none of the prefixes.
  if (user_link) open_externally(uri);
  return TRUE;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                        gpointer) {
  if (!external_file_drag(context)) return FALSE;
  // Tells the source that a copy would be accepted; without an answer the drop would not be
  // offered.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  g_signal_stop_emission_by_name(widget, "drag-motion");
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer) {
  if (!external_file_drag(context)) return FALSE;
  // Only asks for the list. The files arrive later in on_drag_data_received, which also finishes
  // the drag.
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
  // Stopped before anything else, so WebKit does not handle the same drop and open the file in
  // place of the page.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto& w = *static_cast<Window*>(user);
  std::vector<std::string> paths;
  // Null when the selection holds no URI list; the paths then stay empty and the drop is reported
  // as failed.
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
  // Every drop has to be finished, also a failed one, or the source keeps waiting. FALSE says that
  // the source must not delete its files.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (paths.empty()) return;
  // The native hook hears of the files before the page does.
  if (w.options.on_file_drop) w.options.on_file_drop(paths);
  deliver_to_page(w, event_envelope(kFileDropEvent, file_drop_payload(paths)));
}

// Remembers the latest press in screen coordinates, with its button and time, for a window move
// the page may ask for afterwards. FALSE passes the event on, so the page still gets its click.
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

}  // namespace nibbet::shell::detail
