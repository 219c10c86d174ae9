// Palette extraction on thumbnail-sized pictures, against the same algorithm
// written the plain way: a materialised resampled copy, a histogram of
// structs, full nearest-centre searches while seeding. Both must give the
// same palette; the figure that matters is the ratio.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_harness.hpp"
#include "nibbet/media/palette.hpp"
#include "nibbet/testing/reference_palette.hpp"

namespace {

namespace palette = nibbet::palette;

// Builds two square RGBA pictures from fixed seeds and runs the library's extractor and
// plain_extract on both. The first loop in main compares the two results as JSON text and exits
// with 1 at the first difference, so timing starts only after they have agreed on both pictures.
// The pictures live in a static array inside picture(), and the view given to the library only
// points into their pixels.
struct Picture {
  std::uint32_t width = 640, height = 640;
  std::vector<std::uint8_t> rgba;
  palette::PixelView view() const { return {width, height, std::size_t{width} * 4, rgba.data()}; }
};

// Something like a photograph: smooth gradients, a little grain, soft
// transparent corners. A few thousand cube cells get weight.
Picture thumbnail() {
  Picture p;
  p.rgba.resize(std::size_t{p.width} * p.height * 4);
  std::mt19937 rng(42);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      // The cast to int comes before the subtraction, since the generator's result is unsigned and
      // would wrap. One draw from -4 to 4 shifts red, green and blue together.
      int grain = static_cast<int>(rng() % 9) - 4;
      double dx = x - 320.0, dy = y - 320.0;
      double r = std::sqrt(dx * dx + dy * dy);
      auto clamp = [](double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); };
      std::uint8_t* px = &p.rgba[(std::size_t{y} * p.width + x) * 4];
      px[0] = clamp(x * 0.35 + 40 + grain);
      px[1] = clamp(y * 0.3 + 20 * std::sin(x / 40.0) + 60 + grain);
      px[2] = clamp(180 - r * 0.3 + grain);
      // Opaque out to a radius of 312.5, then fading: the middle of the left edge (r = 320) gets
      // 240, while the extreme corner (r about 452.5) goes negative and is clamped to 0.
      px[3] = clamp((440 - r) * 2.0);
    }
  }
  return p;
}

// The worst case: every pixel its own colour, nearly every cube cell used.
Picture noise() {
  Picture p;
  p.rgba.resize(std::size_t{p.width} * p.height * 4);
  std::mt19937 rng(7);
  for (auto& byte : p.rgba) byte = static_cast<std::uint8_t>(rng());
  // Keeps alpha at 1 or more, so no pixel is dropped as fully transparent.
  for (std::size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] |= 1;
  return p;
}

// --- the plain way ------------------------------------------------------------------

using nibbet::testing::reference_palette::Lab;
using nibbet::testing::reference_palette::Point;

std::vector<nibbet::PaletteColor> plain_extract(const Picture& pic) {
  std::uint32_t dw = 256, dh = 256;
  if (pic.width != 256 || pic.height != 256) {
    // The smaller factor fits the picture inside 256 by 256 with its proportions kept: 640 by 640
    // gives k = 0.4 and 256 by 256, and 640 by 320 would give 256 by 128. The lower bound of 1
    // keeps a very thin picture from losing a side.
    double k = std::min(256.0 / pic.width, 256.0 / pic.height);
    dw = std::max(1u, static_cast<std::uint32_t>(std::round(pic.width * k)));
    dh = std::max(1u, static_cast<std::uint32_t>(std::round(pic.height * k)));
  }
  std::vector<std::uint8_t> small;
  for (std::uint32_t y = 0; y < dh; ++y) {
    // Samples at the centre of each target row. With 640 rows reduced to 256, row 0 reads source
    // row 1 (1.25) and row 255 reads 638 (638.75), so the index stays inside the picture.
    auto sy = static_cast<std::uint32_t>(std::floor((y + 0.5) * pic.height / dh));
    for (std::uint32_t x = 0; x < dw; ++x) {
      auto sx = static_cast<std::uint32_t>(std::floor((x + 0.5) * pic.width / dw));
      const std::uint8_t* p = &pic.rgba[(std::size_t{sy} * pic.width + sx) * 4];
      small.insert(small.end(), p, p + 4);
    }
  }

  struct Bin {
    double r = 0, g = 0, b = 0, w = 0;
  };
  std::vector<Bin> hist(32768);
  for (std::size_t i = 0; i < small.size(); i += 4) {
    if (small[i + 3] == 0) continue;
    double w = small[i + 3] / 255.0;
    // The top five bits of each channel pick one of 32 * 32 * 32 = 32768 cells. For example, (200,
    // 100, 50) falls in 25 * 1024 + 12 * 32 + 6 = 25990.
    Bin& bin = hist[(small[i] >> 3) * 1024 + (small[i + 1] >> 3) * 32 + (small[i + 2] >> 3)];
    bin.r += small[i] * w;
    bin.g += small[i + 1] * w;
    bin.b += small[i + 2] * w;
    bin.w += w;
  }
  std::vector<Point> pts;
  for (const Bin& bin : hist) {
    // Skipping empty cells also keeps the divisions by the weight below away from zero.
    if (bin.w <= 0) continue;
    auto lab = palette::srgb_lab(bin.r / bin.w / 255, bin.g / bin.w / 255, bin.b / bin.w / 255);
    pts.push_back({{lab.l, lab.a, lab.b}, bin.w});
  }
  std::vector<nibbet::PaletteColor> out;
  auto to_rgb = [](const Lab& c) { return palette::lab_rgb({c.l, c.a, c.b}); };
  for (const auto& c : nibbet::testing::reference_palette::colours(pts, to_rgb)) {
    auto r = static_cast<std::uint8_t>(c.r), g = static_cast<std::uint8_t>(c.g),
         b = static_cast<std::uint8_t>(c.b);
    // Lab is computed again from the 8-bit channels, so it describes the colour being reported and
    // not the unrounded cluster centre.
    auto lab = palette::rgb_lab(r, g, b);
    out.push_back({c.hex, r, g, b, lab.l, lab.a, lab.b, c.coverage});
  }
  return out;
}

// --- runs -----------------------------------------------------------------------------

const Picture& picture(int which) {
  // Built once, on the first call. That call comes from the comparison loop in main, so generating
  // the pictures is never part of a timing.
  static const Picture pictures[] = {thumbnail(), noise()};
  return pictures[which];
}

const char* kNames[] = {"thumbnail", "noise"};

}  // namespace

int main() {
  for (int i = 0; i < 2; ++i) {
    auto fast = nibbet::json::dump(nibbet::to_json(palette::extract(picture(i).view())));
    auto plain = nibbet::json::dump(nibbet::to_json(plain_extract(picture(i))));
    std::printf("%s palette: %s\n", kNames[i], fast.c_str());
    if (fast != plain) {
      std::fprintf(stderr, "the baseline disagrees on %s: %s\n", kNames[i], plain.c_str());
      return 1;
    }
  }
  // The palette sizes feed the exit status, so neither side's work is dropped.
  std::size_t sink = 0;
  for (int i = 0; i < 2; ++i) {
    const Picture& pic = picture(i);
    auto c = nibbet::bench::compare([&] { sink += palette::extract(pic.view()).size(); },
                                    [&] { sink += plain_extract(pic).size(); }, 25);
    nibbet::bench::report(std::string("palette extract, ") + kNames[i] + " 640x640", c,
                          "plain baseline");
  }
  return sink == 0 ? 1 : 0;
}
