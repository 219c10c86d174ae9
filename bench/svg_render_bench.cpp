// SVG rendering through the worker client, process start included, beside
// rsvg-convert writing PNGs of the same sizes in the same run.
//
// The documents are generated here: small icons, illustrations with text and
// gradients, and one large map-like drawing.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nibbet/base/spawn.hpp"
#include "nibbet/svg/worker.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Generates three kinds of SVG document from one seeded generator, writes each to a scratch
// directory, and times two ways of turning it into PNGs. Each repeat calls the worker client once
// for all tiers, then starts rsvg-convert once per tier at the size computed by fitted. Times add
// up per kind in Totals, and the table at the end shows means per render and the ratio of the
// sums. A failure on either side is counted and turns the exit status to 1, but the run goes on.
struct Doc {
  std::string kind;
  std::string text;
  int repeats;
};

std::string icon(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(2, 22);
  std::string s =
      R"~(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">)~";
  // The radius runs from 5 to 15, so circles above 12 reach past the 24-unit view box and are cut
  // off there.
  s += fmt::format(
      R"~(<circle cx="12" cy="12" r="{:.2f}" fill="none" stroke="#333" stroke-width="2"/>)~",
      u(rng) / 2 + 4);
  std::string d = fmt::format("M{:.2f} {:.2f}", u(rng), u(rng));
  for (int i = 0; i < 12; ++i) {
    d += fmt::format(" C{:.2f} {:.2f} {:.2f} {:.2f} {:.2f} {:.2f}", u(rng), u(rng), u(rng), u(rng),
                     u(rng), u(rng));
  }
  s += "<path d=\"" + d +
       "\" fill=\"#4a90d9\" fill-opacity=\"0.6\" stroke=\"#123\" stroke-linejoin=\"round\"/>";
  s += R"~(<rect x="4" y="18" width="16" height="3" rx="1.5" fill="#e94"/></svg>)~";
  return s;
}

// Layers 150 translucent gradient circles and 60 curves over a gradient sky, then adds one blurred
// ellipse and 12 captions, so blending, filtering and text all have a share in the cost.
std::string illustration(std::mt19937& rng) {
  std::uniform_real_distribution<double> x(0, 1200), y(0, 800), r(10, 120), o(0.2, 0.9);
  std::string s =
      R"~(<svg xmlns="http://www.w3.org/2000/svg" width="1200" height="800"><defs>)~"
      R"~(<linearGradient id="sky" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#6ab"/><stop offset="1" stop-color="#fed"/></linearGradient>)~"
      R"~(<radialGradient id="sun"><stop offset="0" stop-color="#ff0"/><stop offset="1" stop-color="#f80" stop-opacity="0"/></radialGradient>)~"
      R"~(<filter id="soft"><feGaussianBlur stdDeviation="3"/></filter></defs>)~"
      R"~(<rect width="1200" height="800" fill="url(#sky)"/>)~";
  for (int i = 0; i < 150; ++i) {
    s += fmt::format(
        R"~(<circle cx="{:.1f}" cy="{:.1f}" r="{:.1f}" fill="url(#sun)" opacity="{:.2f}"/>)~",
        x(rng), y(rng), r(rng), o(rng));
  }
  for (int i = 0; i < 60; ++i) {
    s += fmt::format(
        R"~(<path d="M{:.1f} {:.1f} Q{:.1f} {:.1f} {:.1f} {:.1f} T{:.1f} {:.1f}" fill="none" stroke="#234" stroke-width="4" opacity="{:.2f}"/>)~",
        x(rng), y(rng), x(rng), y(rng), x(rng), y(rng), x(rng), y(rng), o(rng));
  }
  s += R"~(<g filter="url(#soft)"><ellipse cx="600" cy="700" rx="500" ry="80" fill="#353"/></g>)~";
  for (int i = 0; i < 12; ++i) {
    s += fmt::format(
        R"~(<text x="{:.0f}" y="{:.0f}" font-family="DejaVu Sans, sans-serif" font-size="{:.0f}" fill="#111">Caption number {}</text>)~",
        x(rng) * 0.7, y(rng), r(rng) / 3 + 12, i);
  }
  return s + "</svg>";
}

// Costs come from sheer element count: 600 roads of 61 points each, 3000 small rectangles and 150
// labels.
std::string map_drawing(std::mt19937& rng) {
  std::uniform_real_distribution<double> step(-12, 12), x(0, 4000), y(0, 3000);
  std::string s = R"~(<svg xmlns="http://www.w3.org/2000/svg" width="4000" height="3000">)~"
                  R"~(<rect width="4000" height="3000" fill="#f4f1e8"/>)~";
  for (int road = 0; road < 600; ++road) {
    double px = x(rng), py = y(rng);
    std::string pts = fmt::format("{:.1f},{:.1f}", px, py);
    for (int i = 0; i < 60; ++i) {
      // Each road is a random walk moving at most 12 units per axis and step. Nothing holds it
      // inside the canvas, so some points may lie outside.
      px += step(rng);
      py += step(rng);
      pts += fmt::format(" {:.1f},{:.1f}", px, py);
    }
    s += fmt::format(R"~(<polyline points="{}" fill="none" stroke="{}" stroke-width="{}"/>)~", pts,
                     road % 5 == 0 ? "#d84" : "#999", road % 5 == 0 ? 5 : 2);
  }
  for (int b = 0; b < 3000; ++b) {
    s += fmt::format(R"~(<rect x="{:.0f}" y="{:.0f}" width="14" height="10" fill="#cbb"/>)~",
                     x(rng), y(rng));
  }
  for (int t = 0; t < 150; ++t) {
    s += fmt::format(
        R"~(<text x="{:.0f}" y="{:.0f}" font-family="DejaVu Sans" font-size="18" fill="#333">Street {}</text>)~",
        x(rng), y(rng), t);
  }
  return s + "</svg>";
}

// Halves away from zero, at least 1, as the worker fits a tier.
std::pair<long, long> fitted(std::int64_t w, std::int64_t h, std::uint32_t tier) {
  // The longer side becomes the tier and the other follows, enlarging small drawings too. For 1200
  // by 800 at tier 640 the scale is 0.533, giving 640 by 427 (426.67 rounded). The minimum of 1
  // matters for extremely narrow shapes, whose short side would round to 0.
  float scale = static_cast<float>(tier) / static_cast<float>(std::max(w, h));
  return {std::max(1L, std::lround(static_cast<float>(w) * scale)),
          std::max(1L, std::lround(static_cast<float>(h) * scale))};
}

// Blocks until the child exits, so the caller's clock covers process start, rendering and writing
// the file. Returns false both when the program can't be started and when it ends unsuccessfully.
bool rsvg_convert(const fs::path& in, const fs::path& out, long w, long h) {
  nibbet::spawn::Options o;
  o.program = "/usr/bin/rsvg-convert";
  o.args = {"-w", std::to_string(w), "-h",       std::to_string(h), "-f", "png",
            "-o", out.native(),      in.native()};
  o.in = nibbet::spawn::Stdio::null();
  o.out = nibbet::spawn::Stdio::null();
  o.err = nibbet::spawn::Stdio::null();
  auto child = nibbet::spawn::start(o);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

}  // namespace

int main() {
  if (!fs::exists("/usr/bin/rsvg-convert")) {
    std::fprintf(stderr, "rsvg-convert is missing (librsvg2-bin)\n");
    return 1;
  }
  nibbet::svg_worker::configure_worker(NIBBET_SVG_BENCH_WORKER);
  char tmpl[] = "/tmp/nibbet-bench-svg-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path base = root / "temp";
  fs::create_directories(base);

  std::mt19937 rng(20240611);
  std::vector<Doc> docs;
  // 20 icons, 4 illustrations and 1 map, three repeats each, make 75 renders when nothing fails,
  // and 150 rsvg-convert runs.
  for (int i = 0; i < 20; ++i) docs.push_back({"icons", icon(rng), 3});
  for (int i = 0; i < 4; ++i) docs.push_back({"illustrations", illustration(rng), 3});
  docs.push_back({"map", map_drawing(rng), 3});

  const std::vector<std::uint32_t> tiers = {640, 1600};
  struct Totals {
    double ours = 0, baseline = 0;
    int renders = 0;
    int documents = 0;
    std::size_t bytes = 0;
  };
  std::vector<std::pair<std::string, Totals>> kinds;
  // Finds the totals by linear search, or appends new ones, so the table lists kinds in the order
  // they first appear. Appending may move the vector's storage, so a returned reference holds only
  // until the next new kind; the loop below asks again for each document.
  auto totals_for = [&](const std::string& kind) -> Totals& {
    for (auto& [k, t] : kinds) {
      if (k == kind) return t;
    }
    kinds.emplace_back(kind, Totals{});
    return kinds.back().second;
  };

  int failures = 0;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const auto& doc = docs[d];
    auto& t = totals_for(doc.kind);
    const fs::path in = root / fmt::format("doc-{}.svg", d);
    // The temporary stream closes at the end of this statement, so the document is completely
    // written before rsvg-convert opens it.
    std::ofstream(in, std::ios::binary) << doc.text;
    t.bytes += doc.text.size();
    ++t.documents;
    for (int rep = 0; rep < doc.repeats; ++rep) {
      auto start = Clock::now();
      // One call covers both tiers and takes the text from memory, while the baseline reads the
      // file and pays for a process start per tier.
      auto rendered = nibbet::svg_worker::render_svg(doc.text, tiers, base, nullptr);
      t.ours += std::chrono::duration<double>(Clock::now() - start).count();
      if (!rendered) {
        std::fprintf(stderr, "%s: %s\n", doc.kind.c_str(), rendered.error().message.c_str());
        ++failures;
        continue;
      }
      // The baseline's sizes derive from the dimensions the worker reported, so it can only run
      // after a successful render.
      const auto w = rendered->output.width, h = rendered->output.height;
      start = Clock::now();
      for (auto tier : tiers) {
        auto [tw, th] = fitted(w, h, tier);
        // The output name depends on the tier alone, so each run overwrites the previous reference
        // PNG.
        if (!rsvg_convert(in, root / fmt::format("ref-{}.png", tier), tw, th)) ++failures;
      }
      t.baseline += std::chrono::duration<double>(Clock::now() - start).count();
      ++t.renders;
    }
  }

  std::printf("SVG to PNG tiers 640 and 1600, per document, process start included\n");
  std::printf("%-14s %8s %9s %12s %15s %7s\n", "documents", "renders", "KiB each", "client ms",
              "rsvg-convert ms", "ratio");
  Totals all;
  for (const auto& [kind, t] : kinds) {
    // A kind whose renders all failed has nothing to average, and its means would divide by zero.
    if (t.renders == 0) continue;
    // Size is averaged over documents, times over renders, because repeats don't add bytes. A
    // ratio above 1 means the client took longer than rsvg-convert.
    std::printf("%-14s %8d %9.1f %12.2f %15.2f %6.2fx\n", kind.c_str(), t.renders,
                static_cast<double>(t.bytes) / 1024.0 / static_cast<double>(t.documents),
                1000 * t.ours / t.renders, 1000 * t.baseline / t.renders, t.ours / t.baseline);
    all.ours += t.ours;
    all.baseline += t.baseline;
    all.renders += t.renders;
  }
  // The overall ratio divides summed times, so slow kinds weigh more than they would in an average
  // of the per-kind ratios.
  std::printf("%-14s %8d %9s %12.2f %15.2f %6.2fx   (target: within 1.5x)\n", "all", all.renders,
              "", 1000 * all.ours / all.renders, 1000 * all.baseline / all.renders,
              all.ours / all.baseline);
  fs::remove_all(root);
  // Only failures decide the exit status; the target ratio is printed but not enforced.
  return failures == 0 ? 0 : 1;
}
