/*
 * Converts 8-bit sRGB colours to Oklab by undoing the transfer curve per channel, then mixing the
 * channels, taking cube roots and mixing again.
 */
#include <cmath>

#include "nibbet/palette.hpp"

namespace nibbet::palette {

double srgb_to_linear(double v) {
  // Channel value 10 (about 0.0392) takes this straight line, 11 (about 0.0431) the power curve
  // below.
  if (v <= 0.04045) return v * 0.07739938080495357;
  return std::pow(std::fma(v, 0.9478672985781991, 0.05213270142180095), 2.4);
}

Oklab rgb_lab(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8) {
  double r = srgb_to_linear(r8 / 255.0);
  double g = srgb_to_linear(g8 / 255.0);
  double b = srgb_to_linear(b8 / 255.0);
  double l = 0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b;
  double m = 0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b;
  double s = 0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b;
  double l_ = std::cbrt(l);
  double m_ = std::cbrt(m);
  double s_ = std::cbrt(s);
  double L = 0.2104542553 * l_ + 0.7936177850 * m_ - 0.0040720468 * s_;
  double A = 1.9779984951 * l_ - 2.4285922050 * m_ + 0.4505937099 * s_;
  double B = 0.0259040371 * l_ + 0.7827717662 * m_ - 0.8086757660 * s_;
  // Limits lightness to 0..1; A and B can be negative and stay unclamped.
  if (L < 0) L = 0;
  if (L > 1) L = 1;
  return {L, A, B};
}

}  // namespace nibbet::palette
