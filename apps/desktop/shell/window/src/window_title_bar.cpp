// The overlay title bar: the window buttons over the page's window bar, moves
// and double presses on it; and the window's icons.
#include <string_view>

#include "nibbet/config/app_config.hpp"
#include "window_state.hpp"

namespace nibbet::shell::detail {

namespace {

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

}  // namespace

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

}  // namespace nibbet::shell::detail
