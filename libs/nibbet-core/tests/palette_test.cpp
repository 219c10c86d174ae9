/*
 * Checks how pictures are turned into short lists of weighted colours: the conversion between sRGB
 * and OKLab, the resampling into a 256 x 256 box, and the extraction that builds on both. Pictures
 * are painted on a Canvas, whose view() lends the pixels to the code under test. The results are
 * compared with values worked out by hand or with the plain extraction in the reference namespace,
 * and many also pass through expect_well_formed. Random pixels come from generators with fixed
 * seeds, so a failing picture can be produced again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nibbet/media/palette.hpp"
#include "nibbet/testing/reference_palette.hpp"

namespace {

using nibbet::PaletteColor;
using nibbet::palette::PixelLayout;
using nibbet::palette::PixelView;
using nibbet::palette::RgbaImage;
namespace palette = nibbet::palette;

// Alpha defaults to 255, so a colour written with three values is opaque, whereas a Canvas made
// without a fill is fully transparent.
struct Rgba {
  std::uint8_t r, g, b, a = 255;
};

// A picture painted pixel by pixel.
struct Canvas {
  std::uint32_t width, height;
  std::vector<std::uint8_t> bytes;

  // The width is widened to size_t before multiplying, so the byte count is not computed in 32
  // bits. The same is done for offsets below.
  Canvas(std::uint32_t w, std::uint32_t h, Rgba fill = {0, 0, 0, 0})
      : width(w), height(h), bytes(std::size_t{w} * h * 4) {
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) set(x, y, fill);
  }
  // There is no bounds check: x must be below width and y below height. Pixels are overwritten,
  // not blended, so a later shape replaces what lies beneath it, alpha included.
  void set(std::uint32_t x, std::uint32_t y, Rgba c) {
    std::uint8_t* p = &bytes[(std::size_t{y} * width + x) * 4];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  }
  // The rectangle is not clipped and has to lie inside the canvas.
  void fill_rect(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, Rgba c) {
    for (std::uint32_t y = y0; y < y0 + h; ++y)
      for (std::uint32_t x = x0; x < x0 + w; ++x) set(x, y, c);
  }
  // The view borrows the bytes, so the canvas must outlive it. A temporary Canvas within a call
  // lasts until that full expression ends, which is long enough for extract to return its own
  // list.
  PixelView view() const { return {width, height, std::size_t{width} * 4, bytes.data()}; }
};

// Eight bytes hold the '#', six digits and the terminating zero. Alpha is left out, as palette
// colours carry none.
std::string hex_of(Rgba c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
  return buf;
}

// Comparing two dumps as text covers the order of the colours and each field that to_json writes
// in one step.
std::string dump(const std::vector<PaletteColor>& colors) {
  return nibbet::json::dump(nibbet::to_json(colors));
}

// Invariants every palette holds, whatever the picture.
void expect_well_formed(const std::vector<PaletteColor>& colors) {
  ASSERT_LE(colors.size(), 6u);
  double sum = 0;
  for (std::size_t i = 0; i < colors.size(); ++i) {
    const auto& c = colors[i];
    auto lab = palette::rgb_lab(c.r, c.g, c.b);
    // Exact equality is meant: the OKLab values must be those of the rounded byte colour, not of
    // the cluster mean it was rounded from.
    EXPECT_EQ(c.l, lab.l);
    EXPECT_EQ(c.a, lab.a);
    EXPECT_EQ(c.lab_b, lab.b);
    EXPECT_GE(c.l, 0.0);
    EXPECT_LE(c.l, 1.0);
    EXPECT_EQ(c.hex, hex_of({c.r, c.g, c.b}));
    EXPECT_GT(c.coverage, 0.0);
    EXPECT_LE(c.coverage, 1.0);
    // Coverage falls along the list and ties go by rising hex, which makes the order fully
    // determined: at equal coverage #0000FF stands before #FFFFFF.
    if (i > 0) {
      const auto& p = colors[i - 1];
      EXPECT_TRUE(p.coverage > c.coverage || (p.coverage == c.coverage && p.hex < c.hex))
          << p.hex << " before " << c.hex;
    }
    sum += c.coverage;
  }
  // An empty palette is valid and has no shares to add up.
  if (!colors.empty()) {
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
}

// --- an independent, deliberately plain rendition of the extraction ---------
//
// Written from the description of the algorithm, not from the library code:
// floating-point resample picks, an ordered map for the histogram, full
// nearest-centre searches everywhere. The formulas keep the same operation
// order, so palettes should agree exactly.

namespace reference {

using nibbet::testing::reference_palette::Colour;
using nibbet::testing::reference_palette::Lab;
using nibbet::testing::reference_palette::Point;

// The factors are 1/12.92, 1/1.055 and 0.055/1.055. fma rounds once, where a separate multiply and
// add would round twice and could differ in the last bit, which the exact comparisons would catch.
double decode(double v) {
  if (v <= 0.04045) return v * 0.07739938080495357;
  return std::pow(std::fma(v, 0.9478672985781991, 0.05213270142180095), 2.4);
}

Lab to_lab(double r, double g, double b) {
  r = decode(r);
  g = decode(g);
  b = decode(b);
  double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  Lab out{0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
  // Lightness alone is clamped; a and b may take either sign.
  out.l = std::clamp(out.l, 0.0, 1.0);
  return out;
}

// Clamping comes before rounding, so channels outside the gamut end at 0 or 255. For x = 0.5 the
// curve gives about 0.7354, times 255 is 187.5 and a little more, so the byte is 188.
int encode(double x) {
  double v = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
  v = std::clamp(v, 0.0, 1.0);
  return std::min(255, static_cast<int>(std::round(v * 255)));
}

// Undoes to_lab: the first matrix step recovers the cube roots, cubing removes them, and the
// second returns to linear RGB. An odd power keeps the sign, so negative values reach encode and
// are clamped there.
std::array<int, 3> to_rgb(Lab c) {
  double l = std::pow(c.l + 0.3963377774 * c.a + 0.2158037573 * c.b, 3);
  double m = std::pow(c.l - 0.1055613458 * c.a - 0.0638541728 * c.b, 3);
  double s = std::pow(c.l - 0.0894841775 * c.a - 1.2914855480 * c.b, 3);
  return {encode(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
          encode(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
          encode(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s)};
}

std::vector<Colour> extract(const Canvas& pic) {
  std::uint32_t dw = pic.width, dh = pic.height;
  if (!(dw == 256 && dh == 256)) {
    // The smaller ratio makes the longer side 256, and small pictures are enlarged by the same
    // rule. For 7 x 513 the factor is 0.499, so 7 becomes 3.49 and rounds to 3. The max keeps a
    // very thin picture at least one pixel wide or high.
    double k = std::min(256.0 / pic.width, 256.0 / pic.height);
    dw = std::max(1u, static_cast<std::uint32_t>(std::round(pic.width * k)));
    dh = std::max(1u, static_cast<std::uint32_t>(std::round(pic.height * k)));
  }
  std::map<int, std::array<double, 4>> hist;
  for (std::uint32_t y = 0; y < dh; ++y) {
    // Takes the source row under the centre of the output row. With 200 rows shrunk to 171, row 0
    // reads 0.58, so row 0, and row 170 reads 199.4, so row 199, which stays inside the picture.
    auto sy = static_cast<std::uint32_t>(std::floor((y + 0.5) * pic.height / dh));
    for (std::uint32_t x = 0; x < dw; ++x) {
      auto sx = static_cast<std::uint32_t>(std::floor((x + 0.5) * pic.width / dw));
      const std::uint8_t* p = &pic.bytes[(std::size_t{sy} * pic.width + sx) * 4];
      if (p[3] == 0) continue;
      double w = p[3] / 255.0;
      // Dividing by 8 leaves 32 levels per channel. Grey 96 and grey 102 both give level 12 and so
      // share cell 12 * 1024 + 12 * 32 + 12 = 12684. The cell keeps alpha-weighted sums, so its
      // mean retains the low bits that the index drops.
      auto& bin = hist[(p[0] / 8) * 1024 + (p[1] / 8) * 32 + p[2] / 8];
      bin[0] += p[0] * w;
      bin[1] += p[1] * w;
      bin[2] += p[2] * w;
      bin[3] += w;
    }
  }
  std::vector<Point> pts;
  // The map yields cells by rising index, so the points have a fixed order. Dividing by the summed
  // weight gives the mean colour, and dividing by 255 brings it to the 0 to 1 range that to_lab
  // expects.
  for (const auto& [index, s] : hist)
    if (s[3] > 0)
      pts.push_back({to_lab(s[0] / s[3] / 255, s[1] / s[3] / 255, s[2] / s[3] / 255), s[3]});
  return nibbet::testing::reference_palette::colours(pts, to_rgb);
}

}  // namespace reference

// --- colour conversions -------------------------------------------------------

TEST(PaletteConversion, RgbLabReferenceValues) {
  auto black = palette::rgb_lab(0, 0, 0);
  EXPECT_EQ(black.l, 0.0);
  EXPECT_EQ(black.a, 0.0);
  EXPECT_EQ(black.b, 0.0);

  auto white = palette::rgb_lab(255, 255, 255);
  // White is not exact because the coefficients are rounded: those for l add up to 0.9999999935
  // and those for b to about 4e-8, which is what the tolerances leave room for.
  EXPECT_NEAR(white.l, 1.0, 1e-8);
  EXPECT_LE(white.l, 1.0);
  EXPECT_NEAR(white.a, 0.0, 1e-7);
  EXPECT_NEAR(white.b, 0.0, 1e-7);

  auto red = palette::rgb_lab(255, 0, 0);
  EXPECT_NEAR(red.l, 0.627955, 1e-6);
  EXPECT_NEAR(red.a, 0.224863, 1e-6);
  EXPECT_NEAR(red.b, 0.125846, 1e-6);

  // Published OKLab values of the other primaries.
  auto green = palette::rgb_lab(0, 255, 0);
  EXPECT_NEAR(green.l, 0.866440, 1e-5);
  EXPECT_NEAR(green.a, -0.233888, 1e-5);
  EXPECT_NEAR(green.b, 0.179498, 1e-5);
  auto blue = palette::rgb_lab(0, 0, 255);
  EXPECT_NEAR(blue.l, 0.452014, 1e-5);
  EXPECT_NEAR(blue.a, -0.032457, 1e-5);
  EXPECT_NEAR(blue.b, -0.311528, 1e-5);
}

// Stored palettes and the colour filter compare OKLab values computed at
// different times, so the conversion must follow its formulas to the bit
// (including the one fused multiply-add), not just approximately.
TEST(PaletteConversion, RgbLabFollowsTheFormulasToTheBit) {
  for (int v = 0; v < 256; ++v) {
    ASSERT_EQ(palette::srgb_to_linear(v / 255.0), reference::decode(v / 255.0)) << v;
  }
  // A step of 5 includes both 0 and 255 and checks 52 values per channel, 140,608 colours in all.
  for (int r = 0; r < 256; r += 5) {
    for (int g = 0; g < 256; g += 5) {
      for (int b = 0; b < 256; b += 5) {
        auto got = palette::rgb_lab(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b));
        auto want = reference::to_lab(r / 255.0, g / 255.0, b / 255.0);
        ASSERT_EQ(got.l, want.l) << r << "," << g << "," << b;
        ASSERT_EQ(got.a, want.a) << r << "," << g << "," << b;
        ASSERT_EQ(got.b, want.b) << r << "," << g << "," << b;
      }
    }
  }
}

// A one-colour picture must come back as exactly that colour, which needs the
// inverse to undo the forward conversion for every byte triple.
TEST(PaletteConversion, LabRgbUndoesRgbLab) {
  int failures = 0;
  for (int r = 0; r < 256; r += 3) {
    for (int g = 0; g < 256; g += 3) {
      for (int b = 0; b < 256; b += 3) {
        for (int shift : {0, 2}) {  // reach 255 as well as 0
          // The sum is capped while still an int; 255 + 2 cast straight to a byte would wrap to 1.
          auto rr = static_cast<std::uint8_t>(std::min(255, r + shift));
          auto gg = static_cast<std::uint8_t>(std::min(255, g + shift));
          auto bb = static_cast<std::uint8_t>(std::min(255, b + shift));
          auto lab = palette::rgb_lab(rr, gg, bb);
          ASSERT_GE(lab.l, 0.0);
          ASSERT_LE(lab.l, 1.0);
          auto back = palette::lab_rgb(lab);
          // The counter grows on mismatches alone, since && stops early when the colours agree.
          // The first four are printed, and the rest are merely counted for the final check.
          if (back != std::array<std::uint8_t, 3>{rr, gg, bb} && ++failures < 5) {
            ADD_FAILURE() << int(rr) << "," << int(gg) << "," << int(bb) << " came back as "
                          << int(back[0]) << "," << int(back[1]) << "," << int(back[2]);
          }
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(PaletteConversion, OutOfGamutClampsPerChannel) {
  using Bytes = std::array<std::uint8_t, 3>;
  EXPECT_EQ(palette::lab_rgb({0, 0, 0}), (Bytes{0, 0, 0}));
  EXPECT_EQ(palette::lab_rgb({1.5, 0, 0}), (Bytes{255, 255, 255}));
  EXPECT_EQ(palette::lab_rgb({-0.5, 0, 0}), (Bytes{0, 0, 0}));  // negative cubes: no wrap
  // Far beyond red: red saturates, green goes negative and stops at 0, blue stays inside.
  auto vivid = palette::lab_rgb({0.6, 0.4, 0});
  // With the matrices of reference::to_rgb the linear channels come to about 1.25, -0.16 and 0.18.
  // Each is clamped by itself, so the overshoot in red leaves blue as it is.
  EXPECT_EQ(vivid[0], 255);
  EXPECT_EQ(vivid[1], 0);
  EXPECT_GT(vivid[2], 0);
  EXPECT_LT(vivid[2], 255);

  struct Case {
    double linear;
    int byte;
  };
  // The inputs cover both branches of the sRGB curve and both clamps. NaN needs an answer of its
  // own because converting it to an integer is undefined in C++.
  for (Case c : std::initializer_list<Case>{{-1.0, 0},
                                            {0.0, 0},
                                            {0.0001, 0},  // 12.92 x 255 x = 0.33
                                            {0.0003, 1},  // 0.99
                                            {0.5, 188},
                                            {1.0, 255},
                                            {7.0, 255},
                                            {std::nan(""), 0}}) {
    EXPECT_EQ(palette::linear_to_byte(c.linear), c.byte) << c.linear;
  }
}

TEST(PaletteColorJson, KeysInDeclaredOrder) {
  // The fractions are exact in binary, so the expected text does not depend on how a rounded
  // double is printed.
  PaletteColor c{"#0A0B0C", 10, 11, 12, 0.5, -0.25, 0.125, 1.0};
  EXPECT_EQ(
      nibbet::json::dump(nibbet::to_json(c)),
      R"({"hex":"#0A0B0C","r":10,"g":11,"b":12,"l":0.5,"a":-0.25,"labB":0.125,"coverage":1.0})");
  EXPECT_EQ(dump({}), "[]");
  EXPECT_EQ(dump({c, c}).front(), '[');
}

// --- resampling -----------------------------------------------------------------

TEST(PaletteResample, FitsIntoTheBox) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  // One factor serves both sides, the smaller of 256 / w and 256 / h: 512 x 128 is halved to 256 x
  // 64, while 10 x 10 grows to fill the box.
  for (Case c : std::initializer_list<Case>{{10, 10, 256, 256},
                                            {512, 128, 256, 64},
                                            {128, 512, 64, 256},
                                            {256, 256, 256, 256},
                                            {300, 300, 256, 256},
                                            {256, 100, 256, 100},
                                            {3, 2, 256, 171},  // 170.67
                                            {2, 3, 171, 256},
                                            {1000, 1, 256, 1},  // 0.256 rounds to 0, kept at 1
                                            {1, 1, 256, 256}}) {
    Canvas pic(c.w, c.h, {1, 2, 3, 255});
    RgbaImage out = palette::resample(pic.view());
    EXPECT_EQ(out.width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.out_h) << c.w << "x" << c.h;
    EXPECT_EQ(out.pixels.size(), std::size_t{c.out_w} * c.out_h * 4);
  }
}

TEST(PaletteResample, PicksTheSourcePixelUnderEachCentre) {
  // Every source pixel unique, so each output pixel names its source.
  Canvas small(10, 10);
  for (std::uint8_t y = 0; y < 10; ++y)
    for (std::uint8_t x = 0; x < 10; ++x) small.set(x, y, {x, y, 7, 200});
  RgbaImage big = palette::resample(small.view());
  ASSERT_EQ(big.width, 256u);
  for (std::uint32_t y = 0; y < 256; ++y) {
    for (std::uint32_t x = 0; x < 256; ++x) {
      const std::uint8_t* p = &big.pixels[(y * 256 + x) * 4];
      // This is the centre rule in whole numbers: (x + 0.5) * 10 / 256 equals (2x + 1) * 10 / 512.
      // Column 25 gives 510 / 512 and still reads source column 0; column 26 gives 530 / 512 and
      // reads column 1.
      ASSERT_EQ(p[0], (2 * x + 1) * 10 / 512) << x;
      ASSERT_EQ(p[1], (2 * y + 1) * 10 / 512) << y;
      ASSERT_EQ(p[2], 7);
      ASSERT_EQ(p[3], 200);
    }
  }
  // Each source column covers 25 or 26 output columns: none is skipped.
  std::array<int, 10> per_column{};
  // Red holds the source x, so the first output row is enough to count the columns.
  for (std::uint32_t x = 0; x < 256; ++x) ++per_column[big.pixels[x * 4]];
  for (int n : per_column) EXPECT_TRUE(n == 25 || n == 26) << n;
}

TEST(PaletteResample, ExactSizeIsUnchangedAndStrideIsHonoured) {
  std::mt19937 rng(7);
  // Each row ends in 12 filler bytes. Code that took the rows as contiguous would read 0xEE as
  // pixels and drift further off with each row.
  const std::size_t stride = 256 * 4 + 12;
  std::vector<std::uint8_t> padded(stride * 256, 0xEE);
  std::vector<std::uint8_t> packed;
  for (std::size_t y = 0; y < 256; ++y) {
    for (std::size_t i = 0; i < 256 * 4; ++i) {
      auto v = static_cast<std::uint8_t>(rng());
      padded[y * stride + i] = v;
      packed.push_back(v);
    }
  }
  RgbaImage out = palette::resample({256, 256, stride, padded.data()});
  EXPECT_EQ(out.width, 256u);
  EXPECT_EQ(out.height, 256u);
  EXPECT_EQ(out.pixels, packed);
}

TEST(PaletteResample, OtherLayoutsBecomeRgba) {
  const std::uint8_t grey[] = {10, 20};
  const std::uint8_t grey_alpha[] = {10, 128, 20, 0};
  const std::uint8_t rgb[] = {1, 2, 3, 4, 5, 6};
  struct Case {
    PixelLayout layout;
    const std::uint8_t* data;
    std::size_t stride;
    std::array<std::uint8_t, 8> left_right;
  };
  for (const Case& c :
       {Case{PixelLayout::Grey, grey, 2, {10, 10, 10, 255, 20, 20, 20, 255}},
        Case{PixelLayout::GreyAlpha, grey_alpha, 4, {10, 10, 10, 128, 20, 20, 20, 0}},
        Case{PixelLayout::Rgb, rgb, 6, {1, 2, 3, 255, 4, 5, 6, 255}}}) {
    RgbaImage out = palette::resample({2, 1, c.stride, c.data, c.layout});
    ASSERT_EQ(out.width, 256u);
    ASSERT_EQ(out.height, 128u);
    // The picture is enlarged to 256 x 128, so the first output pixel comes from the left source
    // pixel and the last from the right one. Layouts without alpha become opaque, and a fully
    // transparent pixel keeps its grey value.
    EXPECT_TRUE(std::equal(c.left_right.begin(), c.left_right.begin() + 4, out.pixels.begin()));
    EXPECT_TRUE(std::equal(c.left_right.begin() + 4, c.left_right.end(), out.pixels.end() - 4));
  }
}

TEST(PaletteResample, InvalidViewsGiveNothing) {
  std::vector<std::uint8_t> bytes(64, 255);
  struct Case {
    const char* what;
    PixelView view;
  };
  // Four pixels need 16 bytes per row as RGBA and 12 as RGB, so strides of 15 and 11 are one
  // short. The buffer holds the full 64 bytes, which leaves the stride as the reason to refuse
  // those two.
  for (const Case& c :
       {Case{"empty", {0, 0, 0, nullptr}}, Case{"zero width", {0, 4, 16, bytes.data()}},
        Case{"null pixels", {4, 4, 16, nullptr}}, Case{"short rows", {4, 4, 15, bytes.data()}},
        Case{"short rgb rows", {4, 4, 11, bytes.data(), PixelLayout::Rgb}}}) {
    EXPECT_TRUE(palette::resample(c.view).pixels.empty()) << c.what;
    EXPECT_TRUE(palette::extract(c.view).empty()) << c.what;
  }
}

// --- extraction: hand-computed palettes --------------------------------------------

TEST(PaletteExtract, NothingOpaqueGivesEmptyList) {
  EXPECT_TRUE(palette::extract(Canvas(40, 30, {200, 10, 10, 0}).view()).empty());
  // Opaque pixels exist, but none survives the resample: 1024 columns, every
  // fourth opaque, picked at offsets 2, 6, 10, ...
  Canvas sparse(1024, 1, {0, 0, 0, 0});
  for (std::uint32_t x = 0; x < 1024; x += 4) sparse.set(x, 0, {255, 0, 0, 255});
  // Pins the step of four columns that the pattern relies on; with another output width a pick
  // could land on a red column.
  EXPECT_EQ(palette::resample(sparse.view()).width, 256u);
  EXPECT_TRUE(palette::extract(sparse.view()).empty());
}

TEST(PaletteExtract, OneColourComesBackExactly) {
  // The last colour has alpha 3: a low weight scales the sums and the divisor alike, so the colour
  // comes back unchanged and still covers the whole palette.
  for (Rgba c : {Rgba{0, 0, 0}, Rgba{255, 255, 255}, Rgba{255, 0, 0}, Rgba{18, 52, 86},
                 Rgba{1, 254, 127}, Rgba{200, 100, 50, 3}}) {
    auto colors = palette::extract(Canvas(33, 17, c).view());
    ASSERT_EQ(colors.size(), 1u) << hex_of(c);
    EXPECT_EQ(colors[0].hex, hex_of(c));
    EXPECT_EQ(colors[0].r, c.r);
    EXPECT_EQ(colors[0].g, c.g);
    EXPECT_EQ(colors[0].b, c.b);
    EXPECT_EQ(colors[0].coverage, 1.0);
    expect_well_formed(colors);
  }
}

TEST(PaletteExtract, TransparentPixelsDoNotCount) {
  // The transparent half is black underneath. If it counted, black would appear as a second colour
  // and red would drop to a coverage of 0.5.
  Canvas pic(20, 20, {0, 0, 0, 0});
  pic.fill_rect(0, 0, 10, 20, {230, 20, 20, 255});
  auto colors = palette::extract(pic.view());
  ASSERT_EQ(colors.size(), 1u);
  EXPECT_EQ(colors[0].hex, "#E61414");
  EXPECT_EQ(colors[0].coverage, 1.0);
}

TEST(PaletteExtract, OpacityWeighsPixels) {
  // Opaque red beside blue at alpha 51: weights 1 and 0.2.
  Canvas pic(2, 1);
  pic.set(0, 0, {255, 0, 0, 255});
  pic.set(1, 0, {0, 0, 255, 51});
  auto colors = palette::extract(pic.view());
  ASSERT_EQ(colors.size(), 2u);
  EXPECT_EQ(colors[0].hex, "#FF0000");
  EXPECT_EQ(colors[1].hex, "#0000FF");
  // Coverage is a share of the summed weight, not of the pixel count: about 0.833 for red and
  // 0.167 for blue, though each fills half the picture.
  EXPECT_NEAR(colors[0].coverage, 1.0 / 1.2, 1e-12);
  EXPECT_NEAR(colors[1].coverage, 0.2 / 1.2, 1e-12);
  expect_well_formed(colors);
}

TEST(PaletteExtract, GoldenPalettes) {
  struct Case {
    const char* what;
    Canvas picture;
    std::vector<std::pair<std::string, double>> expected;
  };
  std::vector<Case> cases;
  {
    Canvas halves(64, 64, {255, 255, 255});
    halves.fill_rect(0, 0, 32, 64, {0, 0, 0});
    cases.push_back({"black and white halves", halves, {{"#000000", 0.5}, {"#FFFFFF", 0.5}}});
  }
  {
    // 4 x 4: eight red, four green, two blue, two white pixels; blue and
    // white tie and go by hex.
    Canvas quarters(4, 4, {255, 0, 0});
    quarters.fill_rect(0, 2, 4, 1, {0, 255, 0});
    quarters.fill_rect(0, 3, 2, 1, {255, 255, 255});
    quarters.fill_rect(2, 3, 2, 1, {0, 0, 255});
    cases.push_back(
        {"four primaries",
         quarters,
         {{"#FF0000", 0.5}, {"#00FF00", 0.25}, {"#0000FF", 0.125}, {"#FFFFFF", 0.125}}});
  }
  {
    // 96 and 102 share a cube cell: 24 pixels of each average to 99 before
    // clustering.
    Canvas low_bits(8, 8, {96, 96, 96});
    low_bits.fill_rect(0, 0, 8, 3, {102, 102, 102});
    // The lower two rows are 16 of 64 pixels, the 0.25 expected for blue. The greys average (24 *
    // 96 + 24 * 102) / 48 = 99, which is hex 63.
    low_bits.fill_rect(0, 6, 8, 2, {0, 0, 200});
    cases.push_back({"low bits", low_bits, {{"#636363", 0.75}, {"#0000C8", 0.25}}});
  }
  for (const auto& c : cases) {
    auto colors = palette::extract(c.picture.view());
    ASSERT_EQ(colors.size(), c.expected.size()) << c.what << ": " << dump(colors);
    for (std::size_t i = 0; i < colors.size(); ++i) {
      EXPECT_EQ(colors[i].hex, c.expected[i].first) << c.what;
      EXPECT_NEAR(colors[i].coverage, c.expected[i].second, 1e-12) << c.what;
    }
    expect_well_formed(colors);
  }
}

TEST(PaletteExtract, CentresCloserThanTheMergeDistanceBecomeOne) {
  // An 8 x 8 grey field with its top two rows in a second colour. The two
  // are seeded as two centres; below 0.025 apart in OKLab the second is
  // dropped and its pixels join the first.
  struct Case {
    Rgba second;
    double distance;  // OKLab, for the reader
    std::size_t colors;
  };
  // None of the second colours shares a histogram cell with 100, whose level is 12: 104 and 108
  // give 13, 112 gives 14 and 120 gives 15. A single result therefore comes from merging centres
  // and not from averaging within a cell.
  for (Case c : std::initializer_list<Case>{{{104, 100, 100}, 0.0062, 1},
                                            {{112, 100, 100}, 0.0191, 1},
                                            {{108, 108, 108}, 0.0281, 2},
                                            {{100, 100, 120}, 0.0323, 2}}) {
    Canvas pic(8, 8, {100, 100, 100});
    pic.fill_rect(0, 0, 8, 2, c.second);
    auto colors = palette::extract(pic.view());
    ASSERT_EQ(colors.size(), c.colors) << c.distance << ": " << dump(colors);
    expect_well_formed(colors);
    // The merged colour is a mean of both, so it is bounded by them instead of being given
    // exactly. Blue is 100 in both, and the way through OKLab may move it by one.
    if (c.colors == 1) {
      EXPECT_EQ(colors[0].coverage, 1.0);
      EXPECT_GE(colors[0].r, 100);
      EXPECT_LE(colors[0].r, c.second.r);
      EXPECT_NEAR(colors[0].b, 100, 1);
    } else {
      EXPECT_EQ(colors[0].hex, "#646464");
      EXPECT_EQ(colors[1].hex, hex_of(c.second));
      EXPECT_EQ(colors[0].coverage, 0.75);
    }
  }
}

TEST(PaletteExtract, FaintColoursStillCount) {
  // One pixel at alpha 1 among 65,535 white ones: weight 1/255 at OKLab
  // distance 0.075, a seeding score near 2e-5, far above the cut-off.
  Canvas pic(256, 256, {255, 255, 255});
  // At exactly 256 x 256 each pixel is sampled once, so the single faint pixel cannot be skipped.
  pic.set(17, 99, {230, 230, 230, 1});
  auto colors = palette::extract(pic.view());
  ASSERT_EQ(colors.size(), 2u) << dump(colors);
  // The share is about 6e-8, so the tolerance has to be far smaller to tell it from zero.
  double faint = (1 / 255.0) / (65535 + 1 / 255.0);
  EXPECT_EQ(colors[0].hex, "#FFFFFF");
  EXPECT_EQ(colors[1].hex, "#E6E6E6");
  EXPECT_NEAR(colors[0].coverage, 1 - faint, 1e-15);
  EXPECT_NEAR(colors[1].coverage, faint, 1e-15);
}

TEST(PaletteExtract, NeverMoreColoursThanCellsOrSix) {
  const std::vector<Rgba> vivid = {{255, 0, 0},   {0, 255, 0},     {0, 0, 255},
                                   {255, 255, 0}, {0, 255, 255},   {255, 0, 255},
                                   {0, 0, 0},     {255, 255, 255}, {128, 64, 0}};
  for (std::size_t n : {1u, 2u, 3u, 6u, 7u, 9u}) {
    // The first stripe is 5 wide and the others 4, which adds up to 4n + 1: the stripes fill the
    // canvas and leave no transparent column.
    Canvas pic(static_cast<std::uint32_t>(n) * 4 + 1, 8);
    // Unequal stripes, so no two colours carry the same weight.
    std::uint32_t x = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t w = i == 0 ? 5 : 4;
      pic.fill_rect(x, 0, w, 8, vivid[i]);
      x += w;
    }
    auto colors = palette::extract(pic.view());
    // Up to six stripes each keep their colour; with seven or nine the list stops at six.
    EXPECT_EQ(colors.size(), std::min<std::size_t>(n, 6)) << n << ": " << dump(colors);
    expect_well_formed(colors);
  }
}

// --- extraction against the plain rendition ---------------------------------------

std::vector<std::pair<const char*, Canvas>> synthetic_pictures() {
  std::vector<std::pair<const char*, Canvas>> out;
  // The C++ standard fixes the output of mt19937, so the noise is the same on each platform. Both
  // noise pictures draw from this one generator, so a new picture that draws before them changes
  // their pixels.
  std::mt19937 rng(20240611);
  {
    Canvas noise(64, 48);
    for (std::uint32_t y = 0; y < 48; ++y)
      for (std::uint32_t x = 0; x < 64; ++x) {
        // One 32-bit draw supplies the channels from separate bytes; the casts keep the low eight
        // bits.
        std::uint32_t v = rng();
        noise.set(x, y, {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), 255});
      }
    out.emplace_back("opaque noise", std::move(noise));
  }
  {
    Canvas noise(300, 200);
    for (std::uint32_t y = 0; y < 200; ++y)
      for (std::uint32_t x = 0; x < 300; ++x) {
        std::uint32_t v = rng();
        noise.set(
            x, y,
            {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
      }
    out.emplace_back("noise with alpha, shrunk", std::move(noise));
  }
  {
    // Already the size of the box, so this one reaches the histogram without scaling. Blue runs
    // from 255 down to 128.
    Canvas gradient(256, 256);
    for (std::uint32_t y = 0; y < 256; ++y)
      for (std::uint32_t x = 0; x < 256; ++x)
        gradient.set(x, y, {std::uint8_t(x), std::uint8_t(y), std::uint8_t(255 - x / 2), 255});
    out.emplace_back("gradient", std::move(gradient));
  }
  {
    // A few saturated blobs on a dim field with soft alpha: the kind of
    // picture whose cluster means leave the gamut.
    Canvas blobs(90, 70, {20, 24, 30, 255});
    const Rgba tones[] = {{255, 0, 40},  {0, 230, 60},  {20, 0, 255},    {255, 200, 0},
                          {0, 200, 255}, {230, 0, 230}, {255, 120, 120}, {90, 255, 200}};
    // The rectangles stay inside the 90 x 70 canvas: the last starts at x = 5 + 3 * 21 = 68 and is
    // 21 wide, ending at 89, and its rows end at 57. Alpha rises from 120 to 232.
    for (std::uint32_t i = 0; i < 8; ++i) {
      Rgba t = tones[i];
      t.a = static_cast<std::uint8_t>(120 + i * 16);
      blobs.fill_rect(5 + (i % 4) * 21, 5 + (i / 4) * 32, 14 + i, 20, t);
    }
    out.emplace_back("saturated blobs", std::move(blobs));
  }
  {
    Canvas bands(7, 513);
    // Each fifth row is transparent, so whole sampled rows drop out of the histogram. x * 36 stops
    // at 216, and y / 2 reaches 256 in the last row, where the cast wraps it to 0.
    for (std::uint32_t y = 0; y < 513; ++y)
      for (std::uint32_t x = 0; x < 7; ++x)
        bands.set(x, y,
                  {std::uint8_t(y / 2), std::uint8_t(x * 36), std::uint8_t(y % 7 * 30),
                   std::uint8_t(y % 5 == 0 ? 0 : 255)});
    out.emplace_back("tall bands", std::move(bands));
  }
  return out;
}

TEST(PaletteExtract, MatchesPlainRendition) {
  for (const auto& [what, pic] : synthetic_pictures()) {
    auto colors = palette::extract(pic.view());
    auto expected = reference::extract(pic);
    // Has to be fatal, because the loop below indexes both lists by the length of the first.
    ASSERT_EQ(colors.size(), expected.size()) << what << ": " << dump(colors);
    for (std::size_t i = 0; i < colors.size(); ++i) {
      EXPECT_EQ(colors[i].hex, expected[i].hex) << what << " #" << i;
      EXPECT_EQ(colors[i].r, expected[i].r) << what;
      EXPECT_EQ(colors[i].g, expected[i].g) << what;
      EXPECT_EQ(colors[i].b, expected[i].b) << what;
      // EXPECT_DOUBLE_EQ accepts a difference of up to four units in the last place, so the shares
      // may differ by a rounding step while the colours must match exactly.
      EXPECT_DOUBLE_EQ(colors[i].coverage, expected[i].coverage) << what;
    }
    expect_well_formed(colors);
  }
}

TEST(PaletteExtract, SameInputSameBits) {
  for (const auto& [what, pic] : synthetic_pictures()) {
    // A fresh thread starts from fresh working memory; this one has counted
    // other pictures before. Nothing may carry over.
    std::string first;
    // pic is a structured binding, which C++17 does not let a lambda capture directly, hence the
    // initialiser. The join makes sure first is written before it is read below.
    std::thread([&, &pic = pic] { first = dump(palette::extract(pic.view())); }).join();
    EXPECT_EQ(dump(palette::extract(pic.view())), first) << what;
    EXPECT_EQ(dump(palette::extract(pic.view())), first) << what;

    // The same pixels in rows with padding give the same palette.
    std::size_t stride = std::size_t{pic.width} * 4 + 20;
    // The filler amounts to five RGBA pixels per row, so counting any of it would alter the
    // palette.
    std::vector<std::uint8_t> padded(stride * pic.height, 0x5A);
    for (std::uint32_t y = 0; y < pic.height; ++y)
      std::copy_n(&pic.bytes[std::size_t{y} * pic.width * 4], pic.width * 4, &padded[y * stride]);
    EXPECT_EQ(dump(palette::extract({pic.width, pic.height, stride, padded.data()})), first)
        << what;
  }
}

TEST(PaletteExtract, OtherLayoutsMatchTheirRgbaForm) {
  Canvas rgba(50, 40);
  std::vector<std::uint8_t> grey;
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 50; ++x) {
      auto v = static_cast<std::uint8_t>((x * 5 + y * 3) % 256);
      auto a = static_cast<std::uint8_t>(x < 10 ? 0 : 255 - y);
      rgba.set(x, y, {v, v, v, a});
      grey.push_back(v);
      grey.push_back(a);
    }
  // Two bytes per pixel make the stride 100. Both forms have the same size and so are sampled at
  // the same places; the first ten columns are transparent and must be dropped from both.
  EXPECT_EQ(dump(palette::extract({50, 40, 100, grey.data(), PixelLayout::GreyAlpha})),
            dump(palette::extract(rgba.view())));
}

}  // namespace
