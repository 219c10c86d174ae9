#pragma once
// The request rules of the window's two schemes and of its script messages,
// apart from GTK so that they are tested without a display.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/json.hpp"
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

// One call of the page as the bridge script posts it to the window:
// {"command": NAME, "args": {...}}, read with the strict reader.
struct PageCall {
  std::string command;
  // The arguments' own text in the message, for the command layer to read.
  std::string args_json;
  // The same, read, for the shell's own commands.
  json::Value args;
};
// None for a message that is not one: not strict JSON, not an object, either
// key missing or given twice, a command that is no string, arguments that are
// no object. The arguments may nest as deep as the command layer allows.
std::optional<PageCall> read_page_call(std::string_view message);

}  // namespace nibbet::shell
