// Palette extraction: fit the picture into 256 x 256, count its colours in a
// 5-bit-per-channel histogram weighted by opacity, seed up to six centres by
// weighted farthest point in OKLab, refine them with weighted k-means, drop
// centres that sit too close together and report the cluster means.
//
// Every step visits things in a fixed order and breaks every tie by index,
// so one picture always yields one palette, bit for bit.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "nibbet/media/palette.hpp"

namespace nibbet::palette {

namespace {

constexpr std::size_t kBins = 32768;  // 32 x 32 x 32 cube cells
constexpr std::size_t kMaxColors = 6;
constexpr int kMaxIterations = 12;
constexpr double kMoveEpsilon = 1e-12;
constexpr double kMergeDistance = 0.025 * 0.025;
constexpr double kScoreEpsilon = std::numeric_limits<double>::epsilon();

constexpr std::size_t bytes_per_pixel(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Rgba:
      return 4;
    case PixelLayout::Rgb:
      return 3;
    case PixelLayout::GreyAlpha:
      return 2;
    case PixelLayout::Grey:
      return 1;
  }
  return 0;
}

// Where output pixels come from: one source column per output column and one
// source row per output row.
struct SampleGrid {
  std::vector<std::uint32_t> columns;
  std::vector<std::uint32_t> rows;
};

std::uint32_t fitted_side(std::uint32_t side, double scale) {
  double scaled = std::round(side * scale);  // halves away from zero
  if (scaled < 1) return 1;
  if (scaled > kSampleSide) return kSampleSide;  // cannot happen, kept for safety
  return static_cast<std::uint32_t>(scaled);
}

// floor((i + 0.5) * src / dst), in integers so no rounding can move a pick.
std::vector<std::uint32_t> picks(std::uint32_t src, std::uint32_t dst) {
  std::vector<std::uint32_t> out(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    out[i] =
        static_cast<std::uint32_t>((2 * std::uint64_t{i} + 1) * src / (2 * std::uint64_t{dst}));
  }
  return out;
}

SampleGrid grid_for(const PixelView& p) {
  std::uint32_t w = kSampleSide;
  std::uint32_t h = kSampleSide;
  if (p.width != kSampleSide || p.height != kSampleSide) {
    double scale = std::min(static_cast<double>(kSampleSide) / p.width,
                            static_cast<double>(kSampleSide) / p.height);
    w = fitted_side(p.width, scale);
    h = fitted_side(p.height, scale);
  }
  return {picks(p.width, w), picks(p.height, h)};
}

// Calls `fn(r, g, b, a)` for every pixel of the resampled picture in row
// order. The layout is a template parameter so the inner loop has no switch.
template <PixelLayout L, class Fn>
void for_each_sample_as(const PixelView& p, const SampleGrid& grid, Fn&& fn) {
  constexpr std::size_t bpp = bytes_per_pixel(L);
  std::vector<std::size_t> offsets(grid.columns.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = grid.columns[i] * bpp;
  for (std::uint32_t y : grid.rows) {
    const std::uint8_t* row = p.pixels + y * p.stride;
    for (std::size_t off : offsets) {
      const std::uint8_t* px = row + off;
      if constexpr (L == PixelLayout::Rgba) {
        fn(px[0], px[1], px[2], px[3]);
      } else if constexpr (L == PixelLayout::Rgb) {
        fn(px[0], px[1], px[2], std::uint8_t{255});
      } else if constexpr (L == PixelLayout::GreyAlpha) {
        fn(px[0], px[0], px[0], px[1]);
      } else {
        fn(px[0], px[0], px[0], std::uint8_t{255});
      }
    }
  }
}

template <class Fn>
void for_each_sample(const PixelView& p, const SampleGrid& grid, Fn&& fn) {
  switch (p.layout) {
    case PixelLayout::Rgba:
      return for_each_sample_as<PixelLayout::Rgba>(p, grid, fn);
    case PixelLayout::Rgb:
      return for_each_sample_as<PixelLayout::Rgb>(p, grid, fn);
    case PixelLayout::GreyAlpha:
      return for_each_sample_as<PixelLayout::GreyAlpha>(p, grid, fn);
    case PixelLayout::Grey:
      return for_each_sample_as<PixelLayout::Grey>(p, grid, fn);
  }
}

bool has_pixels(const PixelView& p) {
  return p.valid() && p.width > 0 && p.height > 0;
}

// Points are kept as separate arrays so the distance loops stream through
// memory and vectorise.
struct SamplePoints {
  std::vector<double> l, a, b, weight;
  std::size_t size() const { return weight.size(); }
  void clear() {
    for (auto* v : {&l, &a, &b, &weight}) v->clear();
  }
  void reserve(std::size_t n) {
    for (auto* v : {&l, &a, &b, &weight}) v->reserve(n);
  }
};

struct Centre {
  double l, a, b;
};

double distance2(double l, double a, double b, const Centre& c) {
  double dl = l - c.l;
  double da = a - c.a;
  double db = b - c.b;
  return dl * dl + da * da + db * db;
}

// Distances and scores here are finite and never negative (sums of squares,
// times positive weights), so `<` and `>` agree with the total order of
// doubles.

struct Sums {
  double l = 0, a = 0, b = 0, weight = 0;
};

// Working memory of one thread's extractions. Fresh pages cost as much as the
// counting itself on thumbnails, so the blocks live as long as the thread and
// are handed back clean: the histogram is zeroed bin by bin as it is read.
struct Scratch {
  // Σ R·w, Σ G·w, Σ B·w, Σ w per cube cell: the one zero-filled 1 MiB block.
  std::unique_ptr<std::array<double, 4>[]> bins;
  bool bins_dirty = false;  // an extraction stopped half-way (out of memory)
  SamplePoints pts;
  std::vector<double> dist;   // per point: squared distance to its nearest centre
  std::vector<double> owner;  // per point: index of that centre, as a double to vectorise
};

Scratch& scratch() {
  thread_local Scratch s;
  if (!s.bins) {
    s.bins = std::make_unique<std::array<double, 4>[]>(kBins);
  } else if (s.bins_dirty) {
    std::fill_n(s.bins.get(), kBins, std::array<double, 4>{});
  }
  s.bins_dirty = false;
  return s;
}

void sample_points(const PixelView& picture, Scratch& scratch) {
  auto* bins = scratch.bins.get();
  scratch.bins_dirty = true;

  std::array<double, 256> alpha_weight;
  for (int i = 0; i < 256; ++i) alpha_weight[i] = i / 255.0;

  for_each_sample(picture, grid_for(picture),
                  [&](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
                    if (a == 0) return;
                    double w = alpha_weight[a];
                    auto& bin = bins[(r >> 3) * 1024 + (g >> 3) * 32 + (b >> 3)];
                    bin[0] += r * w;
                    bin[1] += g * w;
                    bin[2] += b * w;
                    bin[3] += w;
                  });

  SamplePoints& pts = scratch.pts;
  pts.clear();
  pts.reserve(kBins);
  for (std::size_t i = 0; i < kBins; ++i) {
    auto& bin = bins[i];
    double w = bin[3];
    if (w > 0) {
      Oklab lab = srgb_lab(bin[0] / w / 255.0, bin[1] / w / 255.0, bin[2] / w / 255.0);
      pts.l.push_back(lab.l);
      pts.a.push_back(lab.a);
      pts.b.push_back(lab.b);
      pts.weight.push_back(w);
    }
    bin = {};
  }
  scratch.bins_dirty = false;
}

// Assigns every point to its nearest centre (the lowest index on a tie) and
// sums per centre in point order. Centre by centre over all points, so the
// compiler can vectorise the distance pass.
void assign(Scratch& scratch, const Centre* centres, std::size_t count, Sums* sums) {
  const SamplePoints& pts = scratch.pts;
  std::size_t n = pts.size();
  const double* __restrict pl = pts.l.data();
  const double* __restrict pa = pts.a.data();
  const double* __restrict pb = pts.b.data();
  double* __restrict dist = scratch.dist.data();
  double* __restrict owner = scratch.owner.data();
  for (std::size_t i = 0; i < n; ++i) {
    dist[i] = distance2(pl[i], pa[i], pb[i], centres[0]);
    owner[i] = 0;
  }
  for (std::size_t c = 1; c < count; ++c) {
    const double cl = centres[c].l, ca = centres[c].a, cb = centres[c].b;
    const auto index = static_cast<double>(c);
    for (std::size_t i = 0; i < n; ++i) {
      double dl = pl[i] - cl;
      double da = pa[i] - ca;
      double db = pb[i] - cb;
      double d = dl * dl + da * da + db * db;
      double best = dist[i];
      double o = owner[i];
      // Strict: the lower index keeps a tie. The owner is blended by
      // arithmetic (exact on these small whole numbers) because GCC will
      // not vectorise a select between two loaded values here.
      double closer = d < best;
      dist[i] = d < best ? d : best;
      owner[i] = o + (index - o) * closer;
    }
  }
  std::fill(sums, sums + count, Sums{});
  const double* pw = pts.weight.data();
  for (std::size_t i = 0; i < n; ++i) {
    Sums& s = sums[static_cast<std::size_t>(owner[i])];
    double w = pw[i];
    s.l += pl[i] * w;
    s.a += pa[i] * w;
    s.b += pb[i] * w;
    s.weight += w;
  }
}

// Weighted farthest-point seeding. `dist` keeps each point's squared distance
// to its nearest centre so far, so a new centre costs one pass, not one per
// existing centre.
std::size_t seed(Scratch& scratch, Centre* centres) {
  const SamplePoints& pts = scratch.pts;
  std::size_t n = pts.size();
  std::size_t first = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (pts.weight[i] > pts.weight[first]) first = i;  // earliest wins a tie
  }
  centres[0] = {pts.l[first], pts.a[first], pts.b[first]};
  std::size_t count = 1;

  std::size_t limit = std::min(kMaxColors, n);
  double* dist = scratch.dist.data();
  std::fill_n(dist, n, std::numeric_limits<double>::infinity());
  while (count < limit) {
    const Centre newest = centres[count - 1];
    std::size_t chosen = 0;
    double best = -1;
    for (std::size_t i = 0; i < n; ++i) {
      double d = distance2(pts.l[i], pts.a[i], pts.b[i], newest);
      if (d < dist[i]) dist[i] = d;
      double score = pts.weight[i] * dist[i];
      if (score > best) {  // strict: the earliest point wins a tie
        best = score;
        chosen = i;
      }
    }
    if (best <= kScoreEpsilon) break;
    centres[count++] = {pts.l[chosen], pts.a[chosen], pts.b[chosen]};
  }
  return count;
}

// Weighted k-means until nothing moves, at most 12 rounds.
void refine(Scratch& scratch, Centre* centres, std::size_t count) {
  std::array<Sums, kMaxColors> sums;
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    assign(scratch, centres, count, sums.data());
    bool moved = false;
    for (std::size_t c = 0; c < count; ++c) {
      const Sums& s = sums[c];
      if (s.weight == 0) continue;  // a centre nobody chose stays put
      Centre next{s.l / s.weight, s.a / s.weight, s.b / s.weight};
      if (distance2(next.l, next.a, next.b, centres[c]) > kMoveEpsilon) moved = true;
      centres[c] = next;
    }
    if (!moved) break;
  }
}

// Keeps a centre only if it is at least 0.025 from every centre kept before
// it; a dropped centre is not averaged in, its points go to the nearest kept one.
std::size_t merge(Centre* centres, std::size_t count) {
  std::size_t kept = 1;
  for (std::size_t c = 1; c < count; ++c) {
    bool far = true;
    for (std::size_t k = 0; k < kept; ++k) {
      if (distance2(centres[c].l, centres[c].a, centres[c].b, centres[k]) < kMergeDistance) {
        far = false;
        break;
      }
    }
    if (far) centres[kept++] = centres[c];
  }
  return kept;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

PaletteColor make_color(const Sums& s, double total) {
  auto rgb = lab_rgb({s.l / s.weight, s.a / s.weight, s.b / s.weight});
  PaletteColor c;
  c.r = rgb[0];
  c.g = rgb[1];
  c.b = rgb[2];
  Oklab lab = rgb_lab(c.r, c.g, c.b);
  c.l = lab.l;
  c.a = lab.a;
  c.lab_b = lab.b;
  // Written in place: GCC 12 warns (-Wrestrict) about assigning a literal to
  // the string and appending to it once inlined here, though nothing overlaps.
  std::string hex(7, '#');
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    hex[1 + 2 * i] = kHexDigits[rgb[i] >> 4];
    hex[2 + 2 * i] = kHexDigits[rgb[i] & 15];
  }
  c.hex = std::move(hex);
  c.coverage = s.weight / total;
  return c;
}

}  // namespace

bool PixelView::valid() const {
  if (width == 0 || height == 0) return true;
  if (pixels == nullptr) return false;
  std::size_t bpp = bytes_per_pixel(layout);
  return bpp != 0 && stride >= std::size_t{width} * bpp;
}

RgbaImage resample(const PixelView& picture) {
  RgbaImage out;
  if (!has_pixels(picture)) return out;
  SampleGrid grid = grid_for(picture);
  out.width = static_cast<std::uint32_t>(grid.columns.size());
  out.height = static_cast<std::uint32_t>(grid.rows.size());
  out.pixels.reserve(std::size_t{out.width} * out.height * 4);
  for_each_sample(picture, grid,
                  [&](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
                    out.pixels.insert(out.pixels.end(), {r, g, b, a});
                  });
  return out;
}

std::vector<PaletteColor> extract(const PixelView& picture) {
  std::vector<PaletteColor> colors;
  if (!has_pixels(picture)) return colors;

  Scratch& work = scratch();
  sample_points(picture, work);
  const SamplePoints& pts = work.pts;
  if (pts.size() == 0) return colors;
  work.dist.resize(pts.size());
  work.owner.resize(pts.size());

  std::array<Centre, kMaxColors> centres;
  std::size_t count = seed(work, centres.data());
  refine(work, centres.data(), count);
  count = merge(centres.data(), count);

  std::array<Sums, kMaxColors> sums;
  assign(work, centres.data(), count, sums.data());
  double total = 0;
  for (double w : pts.weight) total += w;

  for (std::size_t c = 0; c < count; ++c) {
    if (sums[c].weight > 0) colors.push_back(make_color(sums[c], total));
  }
  std::stable_sort(colors.begin(), colors.end(), [](const PaletteColor& x, const PaletteColor& y) {
    if (x.coverage != y.coverage) return x.coverage > y.coverage;
    return x.hex < y.hex;
  });
  return colors;
}

}  // namespace nibbet::palette
