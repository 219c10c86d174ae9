#pragma once
// The request rules of the window's two schemes, apart from GTK so that they
// are tested without a display.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/shell/bridge.hpp"
#include "nibbet/shell/library_files.hpp"

namespace nibbet::shell {

// The page under an app URL path (not yet percent-decoded): "/" and "" are
// the page, a trailing "/" is dropped, then PATH, PATH.html, PATH/index.html
// and finally the page itself are tried, so deep links start the interface.
std::optional<EmbeddedAsset> app_asset_for_path(const AssetLookup& assets, std::string_view path);

// The library file an asset URL path names: "/" then the percent-encoded
// absolute path. The first allowed root that admits it wins; otherwise the
// error of the last root (UnsafePath, NotFound, ...), InvalidInput for a
// malformed path or when no root is allowed.
Result<LibraryFile> open_asset_path(const std::vector<std::filesystem::path>& roots,
                                    std::string_view url_path);

// Percent-decoding; none for a broken escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace nibbet::shell
