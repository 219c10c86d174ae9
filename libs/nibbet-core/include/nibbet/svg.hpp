#pragma once
// The SVG side of the render worker: the safety checks a document passes
// before the renderer sees it, the embedded-image budgets, the rendering to
// PNG tiers and the font fingerprint that keys rendered previews.
//
// Everything that parses or draws runs only inside the worker process; the
// font fingerprint is also computed by the processes that cache renderings.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nibbet/result.hpp"
#include "nibbet/svg_types.hpp"

namespace nibbet {
// In svg_records.hpp; the checks themselves need neither.
struct SvgRenderOutput;
struct RenderWarning;
}  // namespace nibbet

namespace nibbet::svg {

template <class T>
using Expected = BasicResult<T, SvgError>;

inline constexpr std::size_t kMaxSvgBytes = 5'242'880;
inline constexpr std::uint64_t kMaxElements = 100'000;
inline constexpr std::uint64_t kMaxDepth = 128;
inline constexpr std::uint64_t kMaxImagePixels = 32'000'000;
inline constexpr std::uint32_t kMaxTierEdge = 4096;

// Judges a style text or a CSS-valued attribute: only references to the
// document's own elements may pass.
Expected<void> validate_css(std::string_view text);

// The pixel count of an image embedded in an href as a base64 data URL.
Expected<std::uint64_t> embedded_pixels(std::string_view href);

// The pixel count of a PNG, JPEG or WebP image, from its header alone.
Expected<std::uint64_t> raster_pixels(std::string_view bytes);

// The document walk over the text after its leading U+FEFF characters.
Expected<void> preflight(std::string_view text);

// The text after every leading U+FEFF.
std::string_view skip_byte_order_marks(std::string_view bytes);

// The document with every embedded image's data URL naming the type of its
// bytes, for a renderer that picks its decoder by the declared type; nothing
// when every label already fits. The text must have passed the checks.
std::optional<std::string> label_images_by_content(std::string_view bytes);

// Every check that runs before parsing, in order: size, UTF-8, the encoding
// the XML declaration names, the document walk, then the tiers.
Expected<void> check_document(std::string_view bytes, std::span<const std::uint32_t> tiers);

// The checks, then parsing, the image budget and one PNG per tier written
// into `output` as "{tier}.png".
Expected<SvgRenderOutput> render(std::string_view bytes, std::span<const std::uint32_t> tiers,
                                 const std::filesystem::path& output);

// 64 lower-case hex characters naming the renderer and the installed fonts;
// computed once per process.
const std::string& font_fingerprint();

// The text hashed into the fingerprint, from scratch (for tests).
std::string font_fingerprint_text();

// The fixed warning of a replaced font.
RenderWarning font_substitution_warning();

}  // namespace nibbet::svg

namespace nibbet::render {

// Sums the pixels of every embedded image the renderer will draw, counting an
// image each time the document uses it (through use elements, patterns,
// masks, clips, markers and filters). The walk is over the document's own
// elements; the text must have passed the preflight.
svg::Expected<void> image_budget(std::string_view text);

}  // namespace nibbet::render
