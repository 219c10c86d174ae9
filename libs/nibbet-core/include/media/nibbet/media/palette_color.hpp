#pragma once
// The colours of a palette and the colour-space conversions the palettes share
// with the colour filter: sRGB bytes and fractions, linear light and OKLab,
// in 64-bit floating point built without contraction (see media/palette.hpp).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nibbet/base/json.hpp"

namespace nibbet {

// One colour of a palette. `l`, `a` and `lab_b` are always the OKLab values of
// the bytes `r`, `g`, `b` (the colour `hex` shows), not of the cluster mean
// it was rounded from.
struct PaletteColor {
  std::string hex;  // "#RRGGBB", upper case
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  double l = 0;
  double a = 0;
  double lab_b = 0;
  double coverage = 0;  // share of the picture's weight, in (0, 1]

  bool operator==(const PaletteColor&) const = default;
};

// {"hex","r","g","b","l","a","labB","coverage"}, in that order.
json::ordered to_json(const PaletteColor& c);
json::ordered to_json(const std::vector<PaletteColor>& colors);

namespace palette {

struct Oklab {
  double l, a, b;
};

// 8-bit sRGB to OKLab, L clamped to 0..1.
Oklab rgb_lab(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// The same for sRGB fractions in 0..1 (a mean colour that is no byte).
Oklab srgb_lab(double r, double g, double b);
// sRGB transfer of one value in 0..1 to linear light.
double srgb_to_linear(double v);
// Linear light to an sRGB byte: clamped to 0..1, halves rounded away from zero.
std::uint8_t linear_to_byte(double x);
// OKLab back to sRGB bytes; colours outside the gamut clamp per channel.
std::array<std::uint8_t, 3> lab_rgb(Oklab lab);

}  // namespace palette
}  // namespace nibbet
