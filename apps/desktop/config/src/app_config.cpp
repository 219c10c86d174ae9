#include "nibbet/config/app_config.hpp"

#include <fmt/format.h>

#include "bundle_icons_table.hpp"

namespace nibbet::config {

std::string_view base_content_security_policy() {
  static const std::string policy = fmt::format(
      "default-src 'self'; img-src 'self' {}: {} data: blob:; style-src 'self' 'unsafe-inline';",
      kAssetScheme, kAssetHttpOrigin);
  return policy;
}

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
  // With no script-src the page's scripts fall under default-src 'self'; one
  // is written out only to add the hashes, and keeps 'self' for the bundle.
  std::string policy(base_content_security_policy());
  policy += " script-src 'self'";
  for (auto hash : script_hashes) {
    policy += ' ';
    policy += hash;
  }
  policy += ';';
  return policy;
}

std::filesystem::path default_asset_scope_root(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "Nibbet";
}

std::span<const RgbaImage> window_icons() {
  return {detail::kWindowIcons, detail::kWindowIconCount};
}

RgbaImage default_window_icon() {
  return window_icons().front();
}

}  // namespace nibbet::config
