#pragma once
// The clustering step of palette extraction written the plain way: full
// nearest-centre searches everywhere, no caches. The palette tests hold the
// library to it and the palette benchmark times it as its baseline; each
// brings its own histogram and colour conversion. The formulas keep the
// library's operation order, so palettes agree exactly.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace nibbet::testing::reference_palette {

// An OKLab colour.
struct Lab {
  double l, a, b;
};

// A histogram cell: the OKLab colour of its mean and its weight.
struct Point {
  Lab lab;
  double w;
};

struct Colour {
  int r, g, b;
  std::string hex;
  double coverage;
};

inline double dist(const Lab& x, const Lab& y) {
  return (x.l - y.l) * (x.l - y.l) + (x.a - y.a) * (x.a - y.a) + (x.b - y.b) * (x.b - y.b);
}

inline std::size_t nearest(const Lab& p, const std::vector<Lab>& centres) {
  std::size_t best = 0;
  for (std::size_t c = 1; c < centres.size(); ++c)
    if (dist(p, centres[c]) < dist(p, centres[best])) best = c;
  return best;
}

struct Acc {
  double l = 0, a = 0, b = 0, w = 0;
};

inline std::vector<Acc> accumulate(const std::vector<Point>& pts, const std::vector<Lab>& centres) {
  std::vector<Acc> acc(centres.size());
  for (const auto& p : pts) {
    Acc& s = acc[nearest(p.lab, centres)];
    s.l += p.lab.l * p.w;
    s.a += p.lab.a * p.w;
    s.b += p.lab.b * p.w;
    s.w += p.w;
  }
  return acc;
}

// Up to six colours of the points, by coverage and then by hex: seeds from
// the heaviest point and then the point farthest by weight, twelve rounds of
// k-means at most, centres closer than 0.025 merged. `to_rgb` turns an OKLab
// colour into sRGB bytes.
template <class ToRgb>
std::vector<Colour> colours(const std::vector<Point>& pts, ToRgb to_rgb) {
  if (pts.empty()) return {};
  std::size_t first = 0;
  for (std::size_t i = 0; i < pts.size(); ++i)
    if (pts[i].w > pts[first].w) first = i;
  std::vector<Lab> centres{pts[first].lab};
  while (centres.size() < std::min<std::size_t>(6, pts.size())) {
    std::size_t pick = 0;
    double best = -1;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      double score = pts[i].w * dist(pts[i].lab, centres[nearest(pts[i].lab, centres)]);
      if (score > best) best = score, pick = i;
    }
    if (best <= 2.220446049250313e-16) break;
    centres.push_back(pts[pick].lab);
  }

  for (int it = 0; it < 12; ++it) {
    auto acc = accumulate(pts, centres);
    bool moved = false;
    for (std::size_t c = 0; c < centres.size(); ++c) {
      if (acc[c].w == 0) continue;
      Lab next{acc[c].l / acc[c].w, acc[c].a / acc[c].w, acc[c].b / acc[c].w};
      if (dist(next, centres[c]) > 1e-12) moved = true;
      centres[c] = next;
    }
    if (!moved) break;
  }

  std::vector<Lab> kept;
  for (const auto& c : centres) {
    bool far = std::all_of(kept.begin(), kept.end(),
                           [&](const Lab& k) { return dist(c, k) >= 0.025 * 0.025; });
    if (far) kept.push_back(c);
  }

  auto acc = accumulate(pts, kept);
  double total = 0;
  for (const auto& p : pts) total += p.w;
  std::vector<Colour> out;
  for (const auto& s : acc) {
    if (s.w <= 0) continue;
    auto rgb = to_rgb(Lab{s.l / s.w, s.a / s.w, s.b / s.w});
    Colour c{static_cast<int>(rgb[0]), static_cast<int>(rgb[1]), static_cast<int>(rgb[2]), "",
             s.w / total};
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02X%02X%02X", c.r, c.g, c.b);
    c.hex = hex;
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const Colour& x, const Colour& y) {
    return x.coverage > y.coverage || (x.coverage == y.coverage && x.hex < y.hex);
  });
  return out;
}

}  // namespace nibbet::testing::reference_palette
