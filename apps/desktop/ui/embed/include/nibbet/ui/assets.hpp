#pragma once
// The built front end, compressed into the executable at build time. Both
// shells serve it: the window under its app origin, the loopback shell over
// HTTP, with the same media types and the same policy headers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/shell/bridge.hpp"

namespace nibbet::ui {

struct AssetInfo {
  std::string_view key;  // "/index.html", "/assets/index-....js", ...
  std::string_view content_type;
  std::size_t size;  // uncompressed
  std::size_t compressed_size;
};

std::vector<AssetInfo> list_assets();

// The asset under `key` (a path with a leading "/"), decompressed, with its
// headers: every asset gets X-Content-Type-Options, HTML pages also their
// Content-Security-Policy with the hashes of their inline scripts. None for
// an unknown key, or (logged) one whose stored bytes do not decode.
std::optional<shell::EmbeddedAsset> lookup_asset(std::string_view key);

// lookup_asset as the shells take it.
shell::AssetLookup embedded_assets();

}  // namespace nibbet::ui
