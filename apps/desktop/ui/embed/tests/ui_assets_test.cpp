/*
 * Checks the embedded front end through its public lookup: entries decode to their listed size,
 * the page's policy carries its inline scripts' hashes, the files it links are present, and the
 * artwork has the expected format. The expected hashes are computed here from the decompressed
 * page, not taken from the table, so a page that changes without its stored hashes fails.
 */
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "nibbet/config/app_config.hpp"
#include "nibbet/media/thumbnails.hpp"
#include "nibbet/ui/assets.hpp"

namespace nibbet::ui {
namespace {

// An absent header and an empty one both give an empty string, which is how a test below checks
// that scripts and styles carry no policy. Names are compared with their exact case.
std::string header(const shell::EmbeddedAsset& asset, std::string_view name) {
  for (const auto& [k, v] : asset.headers)
    if (k == name) return v;
  return {};
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 turns every 3 bytes, rounded up, into 4 characters, and EVP_EncodeBlock adds a NUL: a
  // 32-byte digest needs 4 * 11 + 1 = 45. The returned length, 44, leaves out the NUL, so the
  // resize below trims it.
  std::string b64(4 * ((length + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest,
                          static_cast<int>(length));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

TEST(EmbeddedAssets, EveryEntryDecodesToItsSize) {
  auto assets = list_assets();
  ASSERT_FALSE(assets.empty());
  for (const auto& info : assets) {
    auto asset = lookup_asset(info.key);
    ASSERT_TRUE(asset) << info.key;
    EXPECT_EQ(asset->bytes.size(), info.size) << info.key;
    EXPECT_EQ(asset->content_type, info.content_type);
    EXPECT_EQ(header(*asset, "X-Content-Type-Options"), "nosniff");
  }
  EXPECT_FALSE(lookup_asset("/missing.js"));
  EXPECT_FALSE(lookup_asset("index.html")) << "keys carry their leading slash";
}

TEST(EmbeddedAssets, PageIsServedWithThePolicyAndItsBootScriptsHashes) {
  auto page = lookup_asset("/index.html");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->content_type.starts_with("text/html"));

  // Every inline script of the page, in its order, and nothing else may run
  // inline: the policy names exactly their hashes.
  std::string sources;
  bool theme_script = false;
  // Only a bare script tag matches, so scripts loaded through a src attribute are left out. [\s\S]
  // also crosses line breaks, and the lazy repeat stops at the first closing tag instead of
  // running on to the last.
  std::regex inline_script(R"(<script>([\s\S]*?)</script>)");
  for (std::sregex_iterator it(page->bytes.begin(), page->bytes.end(), inline_script), end;
       it != end; ++it) {
    std::string boot = (*it)[1];
    theme_script = theme_script || boot.find("nibbet-theme") != std::string::npos;
    // The hash covers the exact text between the tags, white space included, as the browser's
    // does. The leading space lets the list follow 'self' directly in the policy check.
    sources += " " + sha256_source(boot);
  }
  ASSERT_FALSE(sources.empty());
  EXPECT_TRUE(theme_script);

  std::string policy = header(*page, "Content-Security-Policy");
  EXPECT_TRUE(policy.starts_with(config::base_content_security_policy())) << policy;
  // The closing semicolon makes the list exact: a further source after the last hash, or another
  // order, would not match.
  EXPECT_NE(policy.find("script-src 'self'" + sources + ";"), std::string::npos) << policy;
}

TEST(EmbeddedAssets, EveryScriptAndStyleThePageNamesIsInTheTable) {
  auto page = lookup_asset("/index.html");
  ASSERT_TRUE(page);
  // The raw string needs its own delimiter because the pattern contains a parenthesis followed by
  // a quote, which would end a plain one.
  std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
  int found = 0;
  for (std::sregex_iterator it(page->bytes.begin(), page->bytes.end(), ref), end; it != end; ++it) {
    auto asset = lookup_asset((*it)[1].str());
    ASSERT_TRUE(asset) << (*it)[1];
    EXPECT_EQ(header(*asset, "Content-Security-Policy"), "") << "policy only on pages";
    ++found;
  }
  // Guards against a pattern that matches nothing, with which the loop would pass without checking
  // anything.
  EXPECT_GE(found, 2) << "the bundle and the style sheet";
}

// The white space required before the name keeps "width" from matching the end of "stroke-width".
// Only double-quoted values are found, a missing attribute gives an empty string, and `name`
// enters the pattern unescaped.
std::string attribute(const std::string& element, const std::string& name) {
  std::smatch value;
  if (!std::regex_search(element, value, std::regex("\\s" + name + R"re(="([^"]*)")re"))) return {};
  return value[1];
}

// The application icon and the logo are the pictures they claim to be; the
// mark is the small vector it is described as.
TEST(EmbeddedAssets, ArtworkIsWhatItClaims) {
  ASSERT_TRUE(thumbnails::ensure_vips());
  struct Case {
    std::string_view key;
    std::uint32_t side;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {"/Icon-iOS-Default-1024@1x.png", 1024, 16},
      {"/Nibbet.png", 1254, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto asset = lookup_asset(c.key);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->content_type, "image/png");
    auto image = thumbnails::decode_image(asset->bytes);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width(), c.side);
    EXPECT_EQ(image->height(), c.side);
    EXPECT_EQ(image->bands(), 4u) << "RGBA";
    EXPECT_EQ(image->bits_per_sample(), c.bits);
  }

  auto mark = lookup_asset("/favicon.svg");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->content_type, "image/svg+xml");
  std::smatch root;
  // Matches the opening tag alone, so the width or height of a shape inside the picture cannot
  // satisfy the checks below.
  ASSERT_TRUE(std::regex_search(mark->bytes, root, std::regex("<svg[^>]*>")));
  EXPECT_EQ(attribute(root[0], "width"), "64");
  EXPECT_EQ(attribute(root[0], "height"), "64");
  EXPECT_NE(mark->bytes.find(R"(fill="#79e1a2")"), std::string::npos);
}

// A stale link would get the page itself back (the fallback) as its icon.
TEST(EmbeddedAssets, PageIconLinkNamesAnEmbeddedPictureOfItsType) {
  auto page = lookup_asset("/index.html");
  ASSERT_TRUE(page);
  std::smatch link;
  ASSERT_TRUE(
      std::regex_search(page->bytes, link, std::regex(R"re(<link[^>]*\srel="icon"[^>]*>)re")));
  // `link` holds iterators into the page's bytes, so `page` must stay alive and unchanged while it
  // is used.
  std::string href = attribute(link[0], "href");
  EXPECT_EQ(href, "/Icon-iOS-Default-1024@1x.png");
  auto icon = lookup_asset(href);
  ASSERT_TRUE(icon) << href;
  EXPECT_EQ(icon->content_type, attribute(link[0], "type"));
}

}  // namespace
}  // namespace nibbet::ui
