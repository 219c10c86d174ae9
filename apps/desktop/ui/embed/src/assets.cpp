/*
 * Serves the built front end out of a constant table linked into the executable: the key is found
 * by binary search, its Brotli bytes are decompressed into a fresh string, and the response
 * headers are added. Nothing is cached, so each lookup decompresses again.
 */
#include "nibbet/ui/assets.hpp"

#include <algorithm>
#include <span>

#include <brotli/decode.h>

#include "nibbet/base/logging.hpp"
#include "nibbet/config/app_config.hpp"
#include "ui_assets_table.hpp"

namespace nibbet::ui {

namespace {

std::span<const detail::AssetRecord> table() {
  return {detail::kAssetTable, detail::kAssetCount};
}

const detail::AssetRecord* find(std::string_view key) {
  auto records = table();
  // The search relies on the table's key order; an entry out of place could be missed though
  // present. It yields the first key not less than the one asked for, hence the equality test.
  auto it = std::ranges::lower_bound(records, key, {}, &detail::AssetRecord::key);
  if (it == records.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const detail::AssetRecord& record) {
  std::string out(record.size, '\0');
  // Goes in as the room available and comes back as the bytes written. Too long a stream fails for
  // want of room; a shorter one succeeds and is caught by the size comparison.
  std::size_t decoded = out.size();
  auto result = BrotliDecoderDecompress(record.brotli.size(), record.brotli.data(), &decoded,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != record.size) return std::nullopt;
  return out;
}

}  // namespace

std::vector<AssetInfo> list_assets() {
  std::vector<AssetInfo> out;
  for (const auto& r : table()) out.push_back({r.key, r.content_type, r.size, r.brotli.size()});
  return out;
}

std::optional<shell::EmbeddedAsset> lookup_asset(std::string_view key) {
  const auto* record = find(key);
  if (!record) return std::nullopt;
  auto bytes = decompress(*record);
  if (!bytes) {
    logging::error("embedded asset does not decode", {{"asset", std::string(key)}});
    return std::nullopt;
  }
  shell::EmbeddedAsset asset{std::move(*bytes), std::string(record->content_type), {}};
  asset.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (record->content_type.starts_with("text/html")) {
    asset.headers.emplace_back("Content-Security-Policy",
                               config::content_security_policy(record->script_hashes));
  }
  return asset;
}

shell::AssetLookup embedded_assets() {
  return [](std::string_view key) { return lookup_asset(key); };
}

}  // namespace nibbet::ui
