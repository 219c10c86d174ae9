#pragma once
// The one fixed configuration of nibbet-desktop: who it is, the window it
// opens, the policy its page runs under and which files the asset protocol
// serves. Compiled in; nothing of it is read at run time.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace nibbet::config {

struct AppIdentity {
  std::string_view product_name;  // also the window title and the host handshake's name
  std::string_view version;
  std::string_view identifier;  // reverse domain form; also the native-messaging host name
  std::string_view package_name;
};

inline constexpr AppIdentity kIdentity{
    .product_name = "Nibbet",
    .version = "0.0.8",
    .identifier = "com.tamsork.nibbet",
    .package_name = "nibbet-desktop",
};

// How the window's title bar is drawn. Overlay: the title bar is transparent
// and the page runs under it up to the window's top edge, the system's window
// buttons stay where the platform puts them and the page's own window bar
// leaves room for them.
enum class TitleBarStyle { Visible, Overlay };

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view page;  // key of the embedded page it opens
  int width, height;      // initial inner size, logical pixels
  int min_width, min_height;
  bool resizable, maximizable, minimizable, closable;
  bool decorations;  // a native frame (with the title bar below)
  bool shadow;
  TitleBarStyle title_bar_style;
  bool title_text_hidden;  // the page draws its own window bar
  bool file_drop;          // file drops reach the page as events
  bool private_browsing;   // false: local storage persists between runs
  bool zoom_hotkeys;
};

inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .title = "Nibbet",
    .page = "/index.html",
    .width = 1360,
    .height = 920,
    .min_width = 960,
    .min_height = 680,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .decorations = true,
    .shadow = true,
    .title_bar_style = TitleBarStyle::Overlay,
    .title_text_hidden = true,
    .file_drop = true,
    .private_browsing = false,
    .zoom_hotkeys = false,
};

// The page's own origin, and the scheme of library files. The asset origin
// in its HTTP form is listed too, as some web views rewrite custom schemes so.
inline constexpr std::string_view kAppScheme = "nibbet";
inline constexpr std::string_view kAppOrigin = "nibbet://localhost";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";
inline constexpr std::string_view kAssetHttpOrigin = "http://asset.localhost";

// default-src 'self'; img-src 'self' asset: http://asset.localhost data: blob:;
// style-src 'self' 'unsafe-inline';
std::string_view base_content_security_policy();

// The policy a page is served with: the base policy plus a script-src that
// admits the page's own scripts and exactly the inline scripts whose hashes
// are given (each a complete 'sha256-...' source expression). No nonce is
// ever put into style-src: a nonce there would switch off 'unsafe-inline'.
std::string content_security_policy(std::span<const std::string_view> script_hashes);

// "$HOME/Library/Application Support/Nibbet/**/*": every file below the default library folder.
inline constexpr std::string_view kAssetScopePattern =
    "$HOME/Library/Application Support/Nibbet/**/*";

// The folder that pattern names, for the given home folder.
std::filesystem::path default_asset_scope_root(const std::filesystem::path& home);

// The bundle's application icons, in this order.
inline constexpr std::string_view kBundleIcons[] = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
    "icons/icon.icns", "icons/icon.ico",
};

// A picture as 8-bit RGBA samples, row after row, alpha not premultiplied.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

// The PNG icons of kBundleIcons (32, 128 and 256 pixels square), decoded when
// the application was built, in that order: the window's icons. The first is
// its default icon: 32 x 32, 4096 bytes.
std::span<const RgbaImage> window_icons();
RgbaImage default_window_icon();

}  // namespace nibbet::config
