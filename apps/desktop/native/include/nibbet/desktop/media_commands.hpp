#pragma once
// The media and clipboard commands: SVG previews, media information, the
// inline fallback for raster library files, and copying an item's picture to
// the clipboard. Each body runs on the blocking pool and answers its reply
// text or the error text the page shows.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "nibbet/desktop/args.hpp"
#include "nibbet/desktop/commands.hpp"
#include "nibbet/desktop/shell_services.hpp"
#include "nibbet/desktop/state.hpp"

namespace nibbet::desktop::media_commands {

// Inline data is for small raster files only; larger ones go through the
// asset protocol.
inline constexpr std::uint64_t kMaxInlineBytes = 20'971'520;

// The MIME type named by the file name's extension (ASCII case ignored);
// "application/octet-stream" for none, an unknown one or one that is not UTF-8.
std::string mime_for_asset_path(const std::filesystem::path& path);

// Decodes a raster picture (format told from its bytes) to 8-bit RGBA,
// holding a heavy-work permit and within the decode budget; the decoder's
// error text on failure.
Answer<ClipboardImage> decode_clipboard_image(std::string_view bytes);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

Answer<std::string> ensure_svg_preview(NibbetState& state, const Args& args);
Answer<std::string> get_nibbet_media_info(NibbetState& state, const Args& args);
Answer<std::string> asset_data_url(NibbetState& state, const Args& args);
Answer<std::string> copy_nibbet_image(NibbetState& state, const Args& args);

}  // namespace nibbet::desktop::media_commands
