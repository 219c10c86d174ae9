#include "nibbet/media/palette_color.hpp"

#include <cmath>

namespace nibbet {

json::ordered to_json(const PaletteColor& c) {
  json::ordered j = json::ordered::object();
  j["hex"] = c.hex;
  j["r"] = c.r;
  j["g"] = c.g;
  j["b"] = c.b;
  j["l"] = c.l;
  j["a"] = c.a;
  j["labB"] = c.lab_b;
  j["coverage"] = c.coverage;
  return j;
}

json::ordered to_json(const std::vector<PaletteColor>& colors) {
  json::ordered j = json::ordered::array();
  for (const auto& c : colors) j.push_back(to_json(c));
  return j;
}

namespace palette {

// The coefficients below are the published OKLab ones, ten digits, unchanged:
// stored palettes and the colour filter must agree to the last bit.

double srgb_to_linear(double v) {
  if (v <= 0.04045) return v * 0.07739938080495357;
  // The one fused multiply-add of the conversions; everything else rounds
  // after every operation.
  return std::pow(std::fma(v, 0.9478672985781991, 0.05213270142180095), 2.4);
}

Oklab srgb_lab(double r8, double g8, double b8) {
  double r = srgb_to_linear(r8);
  double g = srgb_to_linear(g8);
  double b = srgb_to_linear(b8);
  double l = 0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b;
  double m = 0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b;
  double s = 0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b;
  double l_ = std::cbrt(l);
  double m_ = std::cbrt(m);
  double s_ = std::cbrt(s);
  double L = 0.2104542553 * l_ + 0.7936177850 * m_ - 0.0040720468 * s_;
  double A = 1.9779984951 * l_ - 2.4285922050 * m_ + 0.4505937099 * s_;
  double B = 0.0259040371 * l_ + 0.7827717662 * m_ - 0.8086757660 * s_;
  // White lands a hair above 1 and black may land a hair below 0; the
  // database checks L in 0..1.
  if (L < 0) L = 0;
  if (L > 1) L = 1;
  return {L, A, B};
}

Oklab rgb_lab(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return srgb_lab(r / 255.0, g / 255.0, b / 255.0);
}

std::uint8_t linear_to_byte(double x) {
  double v = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 0.4166666666666667) - 0.055;
  // `!(v > 0)` also sends a NaN to 0, should one ever arrive.
  if (!(v > 0)) v = 0;
  if (v > 1) v = 1;
  double scaled = std::round(v * 255.0);  // halves away from zero
  if (scaled > 255) scaled = 255;
  return static_cast<std::uint8_t>(scaled);
}

std::array<std::uint8_t, 3> lab_rgb(Oklab lab) {
  double l_ = lab.l + 0.3963377774 * lab.a + 0.2158037573 * lab.b;
  double m_ = lab.l - 0.1055613458 * lab.a - 0.0638541728 * lab.b;
  double s_ = lab.l - 0.0894841775 * lab.a - 1.2914855480 * lab.b;
  double l = l_ * l_ * l_;
  double m = m_ * m_ * m_;
  double s = s_ * s_ * s_;
  double r = 4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s;
  double g = -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s;
  double b = -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s;
  return {linear_to_byte(r), linear_to_byte(g), linear_to_byte(b)};
}

}  // namespace palette
}  // namespace nibbet
