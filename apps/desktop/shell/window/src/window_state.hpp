#pragma once
// What the parts of the window share: the state of the one window, and the
// handlers each part gives the view.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/shell/bridge.hpp"
#include "nibbet/shell/window.hpp"

namespace nibbet::shell::detail {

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
  ChannelNumbering channels;
};

// window.cpp: what the page receives (an envelope of bridge.hpp) and the app origin.
void deliver_to_page(Window& w, std::string_view envelope);
bool is_app_uri(std::string_view uri);

// window_schemes.cpp: the app and asset schemes.
void serve_app(WebKitURISchemeRequest* request, gpointer data);
void serve_asset(WebKitURISchemeRequest* request, gpointer data);

// window_title_bar.cpp: the window's frame, title bar, icons and moves.
void frame_view(Window& w);
void set_window_icons(GtkWindow* window);
void start_dragging(Window& w);

// window_drops.cpp: navigation, file drops and the presses a move starts from.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer);
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                        gpointer);
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer);
void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer);
void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* data, guint, guint time, gpointer user);
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);

}  // namespace nibbet::shell::detail
