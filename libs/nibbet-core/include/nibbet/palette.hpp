#pragma once
// Colour-space conversions shared by palettes and the colour filter.

#include <cstdint>

namespace nibbet::palette {

struct Oklab {
  double l, a, b;
};

// 8-bit sRGB to OKLab, L clamped to 0..1.
Oklab rgb_lab(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// sRGB transfer of one value in 0..1 to linear light.
double srgb_to_linear(double v);

}  // namespace nibbet::palette
