/*
 * Lays out the constant asset table, whose entry count is declared separately because the array's
 * bound is not visible here.
 */
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace nibbet::ui::detail {

struct AssetRecord {
  std::string_view key;
  std::string_view content_type;
  std::size_t size;
  std::span<const unsigned char> brotli;
  std::span<const std::string_view> script_hashes;
};

// Sorted by key.
extern const AssetRecord kAssetTable[];
extern const std::size_t kAssetCount;

}  // namespace nibbet::ui::detail
