#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "nibbet/config/app_config.hpp"
#include "nibbet/ui/assets.hpp"

namespace nibbet::ui {
namespace {

std::string header(const shell::EmbeddedAsset& asset, std::string_view name) {
  for (const auto& [k, v] : asset.headers)
    if (k == name) return v;
  return {};
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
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

TEST(EmbeddedAssets, PageIsServedWithThePolicyAndTheBootScriptHash) {
  auto page = lookup_asset("/index.html");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->content_type.starts_with("text/html"));

  std::smatch inline_script;
  ASSERT_TRUE(
      std::regex_search(page->bytes, inline_script, std::regex(R"(<script>([\s\S]*?)</script>)")));
  std::string boot = inline_script[1];
  EXPECT_NE(boot.find("nibbet-theme"), std::string::npos);

  std::string policy = header(*page, "Content-Security-Policy");
  EXPECT_TRUE(policy.starts_with(config::base_content_security_policy())) << policy;
  EXPECT_NE(policy.find("script-src 'self' " + sha256_source(boot) + ";"), std::string::npos)
      << policy;
}

TEST(EmbeddedAssets, EveryScriptAndStyleThePageNamesIsInTheTable) {
  auto page = lookup_asset("/index.html");
  ASSERT_TRUE(page);
  std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
  int found = 0;
  for (std::sregex_iterator it(page->bytes.begin(), page->bytes.end(), ref), end; it != end; ++it) {
    auto asset = lookup_asset((*it)[1].str());
    ASSERT_TRUE(asset) << (*it)[1];
    EXPECT_EQ(header(*asset, "Content-Security-Policy"), "") << "policy only on pages";
    ++found;
  }
  EXPECT_GE(found, 2) << "the bundle and the style sheet";
}

}  // namespace
}  // namespace nibbet::ui
