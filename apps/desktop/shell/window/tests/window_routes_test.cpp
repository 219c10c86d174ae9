/*
 * Checks how a request path picks an embedded asset and how an encoded path opens a library file,
 * without a window or WebKit. The first test uses a fake lookup; the others build a small library
 * on disk and call open_asset_path with one root, two or none. Refusals are compared by error
 * kind, because an unsafe path and a malformed one must stay distinguishable.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "nibbet/shell/window_routes.hpp"

namespace nibbet::shell {
namespace {

namespace fs = std::filesystem;

TEST(WindowAppScheme, PathsMapToAssetsWithTheFallbacks) {
  // The lookup returns its own key as the bytes, so comparing them shows which key the path was
  // resolved to.
  AssetLookup assets = [](std::string_view key) -> std::optional<EmbeddedAsset> {
    if (key == "/index.html" || key == "/assets/app.js" || key == "/about.html" ||
        key == "/docs/index.html" || key == "/a b.txt") {
      return EmbeddedAsset{std::string(key), "text/plain", {}};
    }
    return std::nullopt;
  };
  struct Case {
    std::string_view path, key;
  };
  // "/about" gains ".html", "/docs/" gains "index.html", and "/frames/12/item", which matches no
  // asset, falls back to the root page. Escapes are decoded before the lookup.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/about", "/about.html"},
      {"/docs/", "/docs/index.html"},
      {"/frames/12/item", "/index.html"},
      {"/a%20b.txt", "/a b.txt"},
  };
  for (const auto& c : cases) {
    auto asset = app_asset_for_path(assets, c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->bytes, c.key) << c.path;
  }
  // A broken escape gets no asset, not even the root page, and neither does an empty lookup.
  EXPECT_FALSE(app_asset_for_path(assets, "/bad%zz"));
  EXPECT_FALSE(app_asset_for_path(nullptr, "/"));
}

// Gives each test a fresh library with a neighbour file outside it. The process id keeps parallel
// test processes apart, and clearing base first removes what an aborted run with the same id left.
class WindowAssetScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("nibbet-window-routes-" + std::to_string(::getpid()));
    fs::remove_all(base);
    library = base / "library";
    fs::create_directories(library / "originals");
    fs::create_directories(library / "thumbnails");
    std::ofstream(library / "originals" / "a b.png") << "png";
    std::ofstream(library / "nibbet.db") << "db";
    std::ofstream(base / "outside.png") << "secret";
    // The link lies inside an admitted folder but its target does not, so a check of the path's
    // text alone would let it through.
    fs::create_symlink(base / "outside.png", library / "originals" / "link.png");
  }
  void TearDown() override { fs::remove_all(base); }

  // Encodes the whole path as one segment, slashes included: "/tmp/a b" becomes "/%2Ftmp%2Fa%20b".
  // The first slash is the URL's own and the file's root is the %2F after it. The unsigned char
  // keeps isalnum and the shift valid for bytes above 127.
  static std::string url_path(const fs::path& p) {
    std::string out = "/";
    for (unsigned char c : p.string()) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
        out += static_cast<char>(c);
      } else {
        static const char* hex = "0123456789ABCDEF";
        out += '%';
        // High half first: a space, 0x20, gives "%20".
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  }

  fs::path base, library;
};

TEST_F(WindowAssetScheme, ServesLibraryImagesAndRefusesEverythingOutsideTheScope) {
  auto ok = open_asset_path({library}, url_path(library / "originals" / "a b.png"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 3u);

  struct Case {
    std::string name;
    std::string path;
    CoreError::Kind kind;
  };
  // The path operator does not fold "..", so the traversal case really sends it. "relative"
  // decodes to "originals/a b.png", which is not absolute, and so counts as bad input and not as
  // an unsafe path.
  const Case cases[] = {
      {"outside", url_path(base / "outside.png"), CoreError::Kind::UnsafePath},
      {"traversal", url_path(library / "originals" / ".." / ".." / "outside.png"),
       CoreError::Kind::UnsafePath},
      {"symlink", url_path(library / "originals" / "link.png"), CoreError::Kind::UnsafePath},
      {"database", url_path(library / "nibbet.db"), CoreError::Kind::UnsafePath},
      {"relative", "/originals%2Fa%20b.png", CoreError::Kind::InvalidInput},
      {"broken escape", "/%2", CoreError::Kind::InvalidInput},
      {"encoded NUL", "/%00", CoreError::Kind::InvalidInput},
      {"no leading slash", "x", CoreError::Kind::InvalidInput},
  };
  for (const auto& c : cases) {
    auto file = open_asset_path({library}, c.path);
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().kind(), c.kind) << c.name << ": " << file.error().message();
  }
  // With no roots, even a good library file is refused.
  EXPECT_FALSE(open_asset_path({}, url_path(library / "originals" / "a b.png")));
}

// The first root does not contain this file, so its refusal must not end the search.
TEST_F(WindowAssetScheme, AnySecondRootThatAdmitsTheFileServesIt) {
  fs::path other = base / "other";
  fs::create_directories(other / "previews");
  std::ofstream(other / "previews" / "p.webp") << "webp";
  auto file = open_asset_path({library, other}, url_path(other / "previews" / "p.webp"));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->size(), 4u);
}

}  // namespace
}  // namespace nibbet::shell
