// Opens the real window on the embedded page with a fake command handler,
// lets a page script exercise the bridge, and writes what it saw:
//
//   nibbet-window-smoke OUT_DIR LIBRARY_ROOT OUTSIDE_FILE DATA_DIR
//
// OUT_DIR/report.json gets the page's findings, OUT_DIR/window.png what the
// web view showed, OUT_DIR/native.json and OUT_DIR/frame.png the window around
// it as GTK and the screen have it. It leaves by the window's close button.
// Exits 0 after the report, 77 when no window could open.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nibbet/shell/window.hpp"
#include "nibbet/ui/assets.hpp"

namespace {

// Runs in the page and collects its findings in one report. The violation listener is attached
// before the inline script is injected, so that a block is recorded. Image loads resolve to true
// or false and never reject, so one refused path does not stop the rest. The waits give events,
// channel messages and resizes time to arrive. The theme is read before localStorage is changed,
// so the report shows the state this run started with. PATHS comes from main, and the report
// command must come last because it closes the window.
constexpr const char* kPageScript = R"js(
(async () => {
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  while (document.readyState !== "complete") await wait(20);
  const bridge = window.__NIBBET__;
  const report = { bridge: !!bridge };
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));

  const injected = document.createElement("script");
  injected.textContent = "window.__inlineRan = true;";
  document.head.appendChild(injected);

  const loads = (src) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
    img.src = src;
  });
  const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  report.images = {
    data: await loads("data:image/png;base64," + png),
    blob: await loads(URL.createObjectURL(new Blob([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], { type: "image/png" }))),
    remote: await loads("http://127.0.0.1:9/blocked.png"),
    library: await loads(bridge.assetUrl(PATHS.library)),
    versioned: await loads(bridge.assetUrl(PATHS.library) + "?v=k3x9&render=1"),
    outside: await loads(bridge.assetUrl(PATHS.outside)),
    traversal: await loads(bridge.assetUrl(PATHS.traversal)),
    symlink: await loads(bridge.assetUrl(PATHS.symlink)),
    database: await loads(bridge.assetUrl(PATHS.database)),
  };

  const events = [];
  const unlisten = await bridge.listen("palette-changed", (e) => events.push(e.payload));
  const messages = [];
  const channel = bridge.channel((m) => messages.push(m));
  try { report.reply = await bridge.invoke("ping", { n: 1, progress: channel }); }
  catch (e) { report.replyError = String(e); }
  try { await bridge.invoke("fails", {}); } catch (e) { report.failure = String(e); }
  try { await bridge.invoke("plugin:window|set_size", { width: 10, height: 10 }); }
  catch (e) { report.refused = String(e); }
  report.unlisten = typeof unlisten;
  // A message the bridge script would never write: a key twice, out of order.
  try {
    report.verbatim = JSON.parse(await window.webkit.messageHandlers.nibbet.postMessage(
      '{"command":"verbatim","args":{"b":1,"a":2,"b":3}}'));
  } catch (e) { report.verbatim = String(e); }
  await wait(200);
  report.events = events;
  report.messages = messages;
  report.messageTexts = messages.map((m) => JSON.stringify(m));
  report.inlineRan = !!window.__inlineRan;
  report.violations = violations;
  const root = document.documentElement;
  report.theme = root.dataset.theme ?? null;
  report.preference = root.dataset.themePreference ?? null;
  report.frame = !!document.querySelector(".window-bar");
  report.styleSheets = document.styleSheets.length;
  report.background = getComputedStyle(document.body).backgroundColor;
  report.size = [window.innerWidth, window.innerHeight];

  // The window cannot be made smaller than its minimum size.
  await bridge.invoke("resize", { width: 300, height: 200 });
  await wait(400);
  report.shrunk = [window.innerWidth, window.innerHeight];
  await bridge.invoke("resize", { width: 1360, height: 920 });
  await wait(400);

  try { window.location.assign("https://example.invalid/"); } catch (e) {}
  await wait(300);
  report.origin = window.location.origin === "null" ? window.location.href : window.location.href;
  localStorage.setItem("nibbet-theme", "dark");
  await bridge.invoke("report", report);
})();
)js";

// Finds the window by its title among the visible toplevels, since GTK may list others of its own.
// The title is tested for null before a string_view is made from it. Only the list is freed; the
// returned window is borrowed, and null means there is none.
GtkWindow* our_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next) {
    auto* window = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_get_title(window) &&
        std::string_view(gtk_window_get_title(window)) == "Nibbet") {
      found = window;
    }
  }
  g_list_free(all);
  return found;
}

// Searches depth first and returns the first widget of that name, or null. The title bar code
// names each window button after its role, which is how "close" is found. The children list is
// ours to free, the widgets in it are not.
GtkWidget* find_named(GtkWidget* widget, std::string_view name) {
  if (std::string_view(gtk_widget_get_name(widget)) == name) return widget;
  GtkWidget* found = nullptr;
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l && !found; l = l->next) {
      found = find_named(GTK_WIDGET(l->data), name);
    }
    g_list_free(children);
  }
  return found;
}

// The same search by type; a subclass of the type matches too.
GtkWidget* find_type(GtkWidget* widget, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
  GtkWidget* found = nullptr;
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l && !found; l = l->next) {
      found = find_type(GTK_WIDGET(l->data), type);
    }
    g_list_free(children);
  }
  return found;
}

// Gives red, green and blue as a JSON array, or null for a missing picture or a point outside it.
// Callers can therefore pass a failed screenshot or an unchecked position.
nlohmann::json pixel(GdkPixbuf* picture, int x, int y) {
  if (!picture || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(picture) ||
      y >= gdk_pixbuf_get_height(picture)) {
    return nullptr;
  }
  // Rows may be padded, so the row step is the rowstride and not the width times the channels.
  // With four channels, x = 2 lies 8 bytes into its row.
  const guchar* p = gdk_pixbuf_read_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) +
                    x * gdk_pixbuf_get_n_channels(picture);
  return {p[0], p[1], p[2]};
}

// What the window is made of, and what the X server shows of it: the title
// bar, the view's place, the window buttons and the icons. The screen's
// picture of the window goes to OUT_DIR/frame.png.
nlohmann::json describe_frame(const std::string& out_dir) {
  nlohmann::json facts = nlohmann::json::object();
  GtkWindow* window = our_window();
  // Without a window or a view the result is an empty object, so native.json is still written as
  // valid JSON.
  if (!window) return facts;
  GtkWidget* toplevel = GTK_WIDGET(window);
  GtkWidget* view = find_type(toplevel, WEBKIT_TYPE_WEB_VIEW);
  if (!view) return facts;

  // The cast turns GTK's integer gboolean into a JSON true or false.
  facts["decorated"] = static_cast<bool>(gtk_window_get_decorated(window));
  // GTK draws the frame: with its shadow where a compositor runs, as a plain
  // border (Xvfb) where none does.
  GtkStyleContext* style = gtk_widget_get_style_context(toplevel);
  facts["frame"] = gtk_style_context_has_class(style, "csd")         ? "client-side"
                   : gtk_style_context_has_class(style, "solid-csd") ? "client-side, no shadow"
                                                                     : "window manager's";
  GtkWidget* title_bar = gtk_window_get_titlebar(window);
  // The overlay style sets an empty title bar that stays hidden, so "hidden" is its normal state;
  // "native" means that no title bar widget was set.
  facts["titleBar"] = !title_bar                          ? "native"
                      : gtk_widget_get_visible(title_bar) ? "shown"
                                                          : "hidden";
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  facts["size"] = {width, height};
  // The view's own size, to hold against the window's size above.
  facts["view"] = {gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)};

  facts["icons"] = nlohmann::json::array();
  GList* icons = gtk_window_get_icon_list(window);
  for (GList* l = icons; l; l = l->next) {
    auto* icon = GDK_PIXBUF(l->data);
    facts["icons"].push_back({gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon)});
  }
  if (icons) {
    auto* first = GDK_PIXBUF(icons->data);
    // An icon of 16 pixels or less has no such point and gives null.
    facts["iconCentre"] = pixel(first, 16, 16);
    // Byte 3 is the alpha of the top left pixel. Without an alpha channel that byte would belong
    // to the next pixel, so null is reported instead.
    facts["iconCornerAlpha"] = gdk_pixbuf_get_has_alpha(first)
                                   ? nlohmann::json(gdk_pixbuf_read_pixels(first)[3])
                                   : nlohmann::json(nullptr);
  }
  g_list_free_full(icons, g_object_unref);

  // The screen, the page as the web view drew it, and the window buttons over both.
  int view_x = 0, view_y = 0;
  // Where the view begins inside the toplevel. Adding this offset turns a point of the page into
  // the same point of the screen picture.
  gtk_widget_translate_coordinates(view, toplevel, 0, 0, &view_x, &view_y);
  GdkWindow* gdk = gtk_widget_get_window(toplevel);
  // May be null when the screen cannot be read; the save is then skipped and the pixels taken from
  // it become null.
  GdkPixbuf* screen =
      gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (screen) gdk_pixbuf_save(screen, (out_dir + "/frame.png").c_str(), "png", nullptr, nullptr);
  // Written by the snapshot, so this function has to run after it; main calls it from the
  // snapshot's callback.
  GdkPixbuf* page = gdk_pixbuf_new_from_file((out_dir + "/window.png").c_str(), nullptr);
  int middle = gtk_widget_get_allocated_width(view) / 2;
  // The same point in two pictures, two pixels below the view's top edge. If something covered the
  // page there, the two colours could differ.
  facts["topOnScreen"] = pixel(screen, view_x + middle, view_y + 2);
  facts["topOfPage"] = pixel(page, middle, 2);

  facts["controls"] = nlohmann::json::array();
  // A button that is absent or not on screen is left out, so a window with the native title bar
  // reports an empty list.
  for (const char* name : {"close", "minimize", "maximize"}) {
    GtkWidget* button = find_named(toplevel, name);
    if (!button || !gtk_widget_get_mapped(button)) continue;
    int x = 0, y = 0;
    // Measured against the view, so the box is in the page's coordinates.
    gtk_widget_translate_coordinates(button, view, 0, 0, &x, &y);
    int w = gtk_widget_get_allocated_width(button), h = gtk_widget_get_allocated_height(button);
    // Both samples are taken at the button's centre: a box at x = 12 with width 20 is sampled at x
    // = 22. The screen sample shows the button, the page sample what the page drew under it.
    facts["controls"].push_back(
        {{"name", name},
         {"box", {x, y, w, h}},
         {"onScreen", pixel(screen, view_x + x + w / 2, view_y + y + h / 2)},
         {"page", pixel(page, x + w / 2, y + h / 2)}});
  }
  if (screen) g_object_unref(screen);
  if (page) g_object_unref(page);
  return facts;
}

}  // namespace

// Prepares the options and the fake handler, then hands control to run_window and returns its
// status. A wrong number of arguments returns 2 before any window is opened.
int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::string out_dir = argv[1];
  std::string library = argv[2];
  // One path that should load and four that should not. The traversal starts in an admitted folder
  // and climbs to outside.png beside the library root.
  nlohmann::json paths = {
      {"library", library + "/originals/ok.png"},
      {"outside", argv[3]},
      {"traversal", library + "/originals/../../outside.png"},
      {"symlink", library + "/originals/link.png"},
      {"database", library + "/nibbet.db"},
  };

  nibbet::shell::WindowOptions options;
  options.data_dir = argv[4];
  options.asset_roots = {library};
  // A JSON dump is also a valid script literal, quotes in the paths escaped. It must stand before
  // the page script, which reads PATHS.
  options.extra_script = "const PATHS = " + paths.dump() + ";\n" + kPageScript;

  // Plays the command layer for the page script. out_dir is captured by value, so the handler
  // keeps its own copy.
  auto invoke = [out_dir](std::string command, std::string args, nibbet::shell::Reply reply) {
    // The arguments' text as the command got it.
    if (command == "verbatim") return reply.ok(nlohmann::json(args).dump());
    // Parsed only after the verbatim case. A parsed object keeps one value per key and sorts the
    // keys, so the page's {"b":1,"a":2,"b":3} would lose a "b" and its order.
    auto value = nlohmann::json::parse(args);
    if (command == "ping") {
      // The event and the channel messages go out before the reply; the page collects them
      // separately and waits a little before it reads them.
      nibbet::shell::window_emit("palette-changed", R"({"assets":["a"]})");
      // Skipped when the argument names no channel; the ping is answered all the same.
      if (auto channel = nibbet::shell::channel_from_json(value["progress"])) {
        nibbet::shell::window_send_channel(*channel, R"({"step":0})");
        // The keys are not in sorted order, so the page's messageTexts would show a message that
        // had been parsed and written anew on its way.
        nibbet::shell::window_send_channel(*channel, R"({"step":1,"z":0,"a":0})");
        nibbet::shell::window_end_channel(*channel);
      }
      return reply.ok(nlohmann::json{{"pong", value["n"]}}.dump());
    }
    // Rejects the page's promise, and the text ends up in report.failure.
    if (command == "fails") return reply.error("it failed");
    if (command == "resize") {
      // Without a window the reply is still sent, as the script awaits it and would stop there.
      if (GtkWindow* window = our_window()) {
        gtk_window_resize(window, value["width"].get<int>(), value["height"].get<int>());
      }
      return reply.ok("null");
    }
    if (command == "report") {
      // The temporary stream closes at the end of this statement, so the report is on disk before
      // the snapshot starts.
      std::ofstream(out_dir + "/report.json") << value.dump(2) << "\n";
      reply.ok("null");
      // The flag is ignored: if the picture is missing, describe_frame reports null for the page's
      // pixels and the window still closes.
      nibbet::shell::window_snapshot(out_dir + "/window.png", [out_dir](bool) {
        // The window is described before it is closed below, while its widgets still exist.
        std::ofstream(out_dir + "/native.json") << describe_frame(out_dir).dump(2) << "\n";
        // Leave the way a user does, by the window's own close button.
        GtkWidget* close = our_window() ? find_named(GTK_WIDGET(our_window()), "close") : nullptr;
        if (close) {
          // Emits "clicked" just as a press would, and so runs the close handler the title bar
          // connected.
          gtk_button_clicked(GTK_BUTTON(close));
        } else {
          // The native title bar has no button of ours, and the run has to end there too.
          nibbet::shell::window_quit();
        }
      });
      return;
    }
    // Any command without a branch above, such as plugin:window|set_size, is turned down here.
    reply.not_a_command();
  };
  // The exit callback leaves an empty exit-requested file, from which a caller can tell that it
  // ran.
  return nibbet::shell::run_window(std::move(options), invoke, nibbet::ui::embedded_assets(),
                                   [out_dir] { std::ofstream(out_dir + "/exit-requested"); });
}
