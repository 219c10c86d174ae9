#pragma once
// Colour palettes of pictures. Their colours and the colour-space conversions
// they share with the colour filter are in media/palette_color.hpp.
//
// All colour arithmetic is 64-bit floating point, built without contraction
// (-ffp-contract=off), so the same picture gives the same palette bit for bit
// on every build.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nibbet/media/palette_color.hpp"

namespace nibbet {
namespace palette {

// How the bytes of one pixel are laid out; every channel is 8 bits.
enum class PixelLayout : std::uint8_t { Rgba, Rgb, GreyAlpha, Grey };

// A read-only view of a decoded picture: `height` rows of `width` pixels,
// each row starting `stride` bytes after the one before. The decoder brings
// deeper or indexed formats to one of these layouts first.
struct PixelView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  const std::uint8_t* pixels = nullptr;
  PixelLayout layout = PixelLayout::Rgba;

  // False for a null buffer with pixels in it or rows shorter than `width`.
  bool valid() const;
};

// An owned 8-bit RGBA picture, rows packed.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  PixelView view() const { return {width, height, std::size_t{width} * 4, pixels.data()}; }
};

// The side of the box every picture is fitted into before its colours are counted.
inline constexpr std::uint32_t kSampleSide = 256;

// The picture fitted into a 256 x 256 box with its aspect ratio kept (small
// pictures are enlarged), nearest-neighbour, as 8-bit RGBA. Output pixel x
// takes source column floor((x + 0.5) * width / new_width): the source pixel
// under the output pixel's centre, so both edges are sampled symmetrically
// and an unchanged size maps every pixel onto itself. Rows likewise. An
// invalid or empty view gives an empty image.
RgbaImage resample(const PixelView& picture);

// At most six dominant colours of the picture, largest coverage first;
// empty when nothing in it is opaque. Never fails: an invalid view counts as
// empty. The work is bounded whatever the picture's size.
std::vector<PaletteColor> extract(const PixelView& picture);

}  // namespace palette
}  // namespace nibbet
