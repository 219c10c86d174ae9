#pragma once
// The safety checks an SVG document passes before the renderer sees it, and
// their limits: size, UTF-8, the declared encoding, the document walk, the
// CSS references, the embedded images and the requested tiers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/svg_error.hpp"

namespace nibbet::svg {

inline constexpr std::size_t kMaxSvgBytes = 5'242'880;
inline constexpr std::uint64_t kMaxElements = 100'000;
inline constexpr std::uint64_t kMaxDepth = 128;
// Blocks and functions inside one another in a style sheet or attribute.
inline constexpr std::uint64_t kMaxCssNesting = 32;
// Elements and references the renderer descends through at once.
inline constexpr std::uint64_t kMaxReferenceDepth = 256;
// The side of a convolution kernel (feConvolveMatrix order).
inline constexpr std::uint32_t kMaxKernelSide = 32;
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

// The bytes of every image embedded in the document's image and feImage
// elements. The text must have passed the checks.
std::vector<std::string> embedded_images(std::string_view bytes);

// Every check that runs before parsing, in order: size, UTF-8, the encoding
// the XML declaration names, the document walk, then the tiers.
Expected<void> check_document(std::string_view bytes, std::span<const std::uint32_t> tiers);

}  // namespace nibbet::svg
