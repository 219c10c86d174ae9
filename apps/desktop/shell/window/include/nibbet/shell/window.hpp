#pragma once
// The desktop window: a GTK 3 window with a WebKitGTK web view showing the
// embedded page under the app origin nibbet://localhost, with the page bridge
// window.__NIBBET__ defined before any page script runs.
//
// - Commands: the page's invoke goes to the same InvokeHandler as the
//   loopback shell's, called on the main thread; the Reply may be answered
//   from any thread. Names with the "plugin:" prefix are the shell's own and
//   pass the permission set first (nibbet/config/permissions.hpp).
// - The bridge answers only the main frame showing the app origin; every
//   other navigation of the view is refused, http(s) and mailto links go to
//   the system's browser.
// - Library files come through asset://localhost/<percent-encoded absolute
//   path>, under the rules of open_library_file for each allowed root.
// - File drops from outside reach the page as the event kFileDropEvent with
//   absolute paths; the view never navigates to a dropped file.
// - Local storage persists in the data folder (see WindowOptions::data_dir).
// - The window's icons are the bundle icons of the configuration.
// - With the overlay title bar, the page's window bar is the title bar: a
//   press on it that calls startDragging moves the window, a double press
//   does what the desktop's setting for title bars asks (maximize by default).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/result.hpp"
#include "nibbet/config/app_config.hpp"
#include "nibbet/shell/bridge.hpp"

namespace nibbet::shell {

// The room, from the left edge of the page, that the window buttons of the
// overlay title bar take in the page's window bar; they sit centred in its
// top kWindowControlsBarHeight pixels.
inline constexpr int kWindowControlsWidth = 84;
inline constexpr int kWindowControlsBarHeight = 48;

struct WindowOptions {
  // The permission set is granted per label.
  std::string label{config::kMainWindow.label};
  std::string title{config::kMainWindow.title};
  int width = config::kMainWindow.width, height = config::kMainWindow.height;  // inner size
  int min_width = config::kMainWindow.min_width, min_height = config::kMainWindow.min_height;
  // Overlay: the window draws no title bar of its own and the page runs up to
  // its top edge, with the window buttons laid over the page's window bar
  // (top left, kWindowControlsWidth wide). Visible: an ordinary title bar.
  config::TitleBarStyle title_bar_style = config::kMainWindow.title_bar_style;
  // Where the web view keeps local storage and its caches. Empty:
  // $XDG_DATA_HOME/nibbet-desktop/webview, else ~/.local/share/nibbet-desktop/webview,
  // outside the library so that moving or sharing a library carries no web state.
  std::filesystem::path data_dir;
  // Libraries whose image files the asset protocol serves; more can be added
  // while the window runs with window_allow_asset_root.
  std::vector<std::filesystem::path> asset_roots;
  // Called on the main thread once the window exists and the page is loading
  // (the application's set-up step). A false return ends the run with status 1.
  std::function<bool()> on_ready;
  // Called on the main thread for every file drop, before the page hears of it.
  std::function<void(const std::vector<std::string>& paths)> on_file_drop;
  // Tests only: a script run in the page after the bridge, at document end.
  std::string extra_script;
};

// Opens the window and runs the GTK main loop until the window is closed or
// window_quit is called. `on_exit` runs on the main thread for every exit
// request before the loop ends (it may run more than once). Returns the exit
// status: 0 after a normal exit, 1 when the set-up failed, 77 when no display
// or web view could be started.
int run_window(WindowOptions options, InvokeHandler invoke, AssetLookup assets,
               std::function<void()> on_exit);

// Safe from any thread; they do nothing when no window runs. Each channel
// numbers its messages 0, 1, 2, ... in the order they are sent.
void window_emit(std::string_view event, std::string_view payload_json);
void window_send_channel(ChannelId channel, std::string_view message_json);
void window_end_channel(ChannelId channel);
void window_allow_asset_root(std::filesystem::path root);
void window_quit();
// Replaces the system clipboard's contents with an image (8-bit RGBA, rows
// top to bottom, packed), on the main thread; waits for that and answers the
// clipboard's error text on failure. Not from the main thread itself.
BasicResult<void, std::string> window_set_clipboard_image(std::uint32_t width, std::uint32_t height,
                                                          std::vector<std::uint8_t> rgba);
// Writes what the web view shows as PNG; `done` gets whether it worked.
void window_snapshot(std::filesystem::path png, std::function<void(bool)> done);

}  // namespace nibbet::shell
