#pragma once
// Rendering of a checked SVG document to PNG tiers (librsvg and cairo). Runs
// only inside the worker process.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "nibbet/base/svg_error.hpp"

namespace nibbet {
// In svg/records.hpp.
struct SvgRenderOutput;
}  // namespace nibbet

namespace nibbet::svg {

// The checks, then parsing, the image budget and one PNG per tier written
// into `output` as "{tier}.png".
Expected<SvgRenderOutput> render(std::string_view bytes, std::span<const std::uint32_t> tiers,
                                 const std::filesystem::path& output);

}  // namespace nibbet::svg
