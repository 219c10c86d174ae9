/*
 * Pins the fixed configuration to literal values: the policy text, the library folder, the decoded
 * icons and the permission decisions. The policy and permission cases compare plain strings, while
 * the icon case reads the bundle's files from NIBBET_BUNDLE_ICONS and decodes them a second time
 * to compare samples. The cases share no state and can run in any order.
 */
#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "nibbet/config/app_config.hpp"
#include "nibbet/config/permissions.hpp"
#include "nibbet/media/thumbnails.hpp"

namespace nibbet::config {
namespace {

TEST(ContentSecurityPolicy, DirectivesInOrderWithTheRecordedHashes) {
  std::array<std::string_view, 2> hashes{"'sha256-AAAA'", "'sha256-BBBB'"};
  EXPECT_EQ(content_security_policy(hashes),
            "default-src 'self'; img-src 'self' asset: http://asset.localhost data: blob:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB';");
}

TEST(ContentSecurityPolicy, ScriptsNeverInlineAndStylesCarryNoNonce) {
  std::string policy = content_security_policy({});
  // script-src is appended last, so the rest of the string is that directive alone; a directive
  // added after it would be searched too.
  auto script = policy.substr(policy.find("script-src"));
  // Cut at the next semicolon, so that only style-src's own sources are examined.
  auto style = policy.substr(policy.find("style-src"),
                             policy.find(';', policy.find("style-src")) - policy.find("style-src"));
  EXPECT_EQ(script.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(style.find("nonce"), std::string::npos) << "a nonce would disable 'unsafe-inline'";
  EXPECT_NE(style.find("'unsafe-inline'"), std::string::npos);
}

TEST(AssetScope, DefaultRootIsTheLibraryFolderOfTheHome) {
  EXPECT_EQ(default_asset_scope_root("/home/ada"),
            std::filesystem::path("/home/ada/Library/Application Support/Nibbet"));
  // The pattern and the folder function spell the path separately; this catches a change made to
  // only one of them.
  EXPECT_TRUE(kAssetScopePattern.starts_with("$HOME/Library/Application Support/Nibbet/"));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  // A file that cannot be opened yields an empty string here, not an error.
  bytes << in.rdbuf();
  return bytes.str();
}

// The icons compiled in are the bundle's PNGs, pixel for pixel as libvips
// reads the same files: a fault of the build-time decoder shows here.
TEST(WindowIcons, AreTheBundlePngsDecoded) {
  ASSERT_TRUE(thumbnails::ensure_vips());
  auto icons = window_icons();
  ASSERT_EQ(icons.size(), 3u);
  const int sides[] = {32, 128, 256};
  for (std::size_t i = 0; i < icons.size(); ++i) {
    // One index serves both lists because the three PNGs come first in kBundleIcons, ahead of the
    // icns and ico files.
    SCOPED_TRACE(kBundleIcons[i]);
    EXPECT_EQ(icons[i].width, sides[i]);
    EXPECT_EQ(icons[i].height, sides[i]);
    ASSERT_EQ(icons[i].rgba.size(), static_cast<std::size_t>(sides[i] * sides[i] * 4));

    // Drops the six characters of "icons/": "icons/128x128.png" becomes "128x128.png" below the
    // icon folder.
    auto path = std::filesystem::path(NIBBET_BUNDLE_ICONS) / kBundleIcons[i].substr(6);
    auto image = thumbnails::decode_image(read_file(path));
    ASSERT_TRUE(image) << image.error().message();
    auto pixels = thumbnails::to_pixels(*image);
    ASSERT_TRUE(pixels);
    // The samples compare byte by byte, which means something only when both sides hold four
    // channels per pixel.
    ASSERT_EQ(pixels->layout, palette::PixelLayout::Rgba);
    EXPECT_TRUE(std::ranges::equal(pixels->pixels, icons[i].rgba));
  }
  auto first = default_window_icon();
  // Equal pointers show that the default icon is a view of the same samples, not a copy.
  EXPECT_EQ(first.rgba.data(), icons[0].rgba.data());
  EXPECT_EQ(first.rgba.size(), 4096u);
}

TEST(PermissionSet, GrantsWhatThePageUsesAndNothingElse) {
  struct Case {
    std::string_view label;
    bool local;
    std::string_view command;
    bool allowed;
  };
  // The refused rows include near misses, such as a trailing space, a capital letter and the label
  // "mainx", which a prefix or case-blind match would let through.
  const Case cases[] = {
      {"main", true, "plugin:dialog|open", true},
      {"main", true, "plugin:event|listen", true},
      {"main", true, "plugin:event|unlisten", true},
      {"main", true, "plugin:window|start_dragging", true},
      {"main", true, "plugin:window|set_size", false},
      {"main", true, "plugin:window|close", false},
      {"main", true, "plugin:dialog|save", false},
      {"main", true, "plugin:dialog|message", false},
      {"main", true, "plugin:app|hide", false},
      {"main", true, "plugin:dialog|open ", false},
      {"main", true, "plugin:Dialog|open", false},
      {"main", false, "plugin:dialog|open", false},
      {"other", true, "plugin:window|start_dragging", false},
      {"mainx", true, "plugin:event|listen", false},
  };
  for (const auto& c : cases) {
    auto status = check_shell_command(c.label, c.local, c.command);
    EXPECT_EQ(status.has_value(), c.allowed) << c.label << " " << c.command;
    if (!status) {
      EXPECT_EQ(status.error().kind(), CoreError::Kind::InvalidInput);
      EXPECT_EQ(status.error().text(), std::string(c.command) + " not allowed");
    }
  }
}

TEST(PermissionSet, OnlyPrefixedNamesAreShellCommands) {
  EXPECT_TRUE(is_shell_command("plugin:window|close"));
  EXPECT_FALSE(is_shell_command("list_nibbet_page"));
  EXPECT_FALSE(is_shell_command("Plugin:window|close"));
}

}  // namespace
}  // namespace nibbet::config
