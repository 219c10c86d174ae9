// The gallery's page query on a large library: list_nibbet_page_snapshot
// (count and the first page of 60) against the statements written straight
// from the query's definition (SQLite's own lower, the frame row joined, the
// colour and tag tests per row), run on the same database in the same run on
// a connection opened with the library's settings. Both must give the same
// ids in the same order; the figures are medians, the ratio baseline / ours.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_harness.hpp"
#include "nibbet/base/clock.hpp"
#include "nibbet/base/ids.hpp"
#include "nibbet/core.hpp"
#include "nibbet/media/palette.hpp"

namespace fs = std::filesystem;
using namespace nibbet;

namespace {

// NIBBET_BENCH_ITEMS sets the library's size.
const int kItems =
    std::getenv("NIBBET_BENCH_ITEMS") ? std::atoi(std::getenv("NIBBET_BENCH_ITEMS")) : 100'000;
constexpr int kFrames = 200;
constexpr std::uint64_t kPage = 60;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "nibbet-bench-page-query: %s\n", what.c_str());
  std::exit(2);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message()));
  return std::move(*r);
}
void must(Status s, const char* what) {
  if (!s) die(fmt::format("{}: {}", what, s.error().message()));
}

const std::vector<std::string> kWords = [] {
  std::vector<std::string> w;
  const char* base[] = {"sun",    "sea",      "city",   "night",  "forest", "river",  "mountain",
                        "street", "portrait", "market", "bridge", "garden", "desert", "winter",
                        "summer", "autumn",   "spring", "coffee", "train",  "harbor", "cloud",
                        "storm",  "field",    "tower",  "window", "door",   "light",  "shadow",
                        "blue",   "red",      "green",  "gold",   "silver", "old",    "new",
                        "quiet",  "busy",     "wild",   "calm",   "bright"};
  for (const char* b : base) w.emplace_back(b);
  for (int i = 0; i < 460; ++i) w.push_back(fmt::format("word{}", i));
  return w;
}();

// The benchmark library: frames in a tree, items with assets, tags and
// palettes, a few trashed items and one trashed frame group.
struct BuiltLibrary {
  std::vector<std::string> frames;
  std::string big_frame;  // a top-level frame with descendants
};

BuiltLibrary build(const NibbetCore& core) {
  std::mt19937_64 rng(20260301);
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  auto below = [&](std::uint64_t n) { return rng() % n; };
  BuiltLibrary out;
  std::string inbox = must(core.default_frame_id(), "inbox");
  auto guard = must(core.conn(), "lock");
  db::Connection& conn = *guard;
  // A large cache while the rows go in; the library's own size after.
  must(conn.execute("PRAGMA cache_size = -400000"), "cache");
  must(conn.execute("BEGIN IMMEDIATE"), "begin");

  std::string now = clock::now_rfc3339();
  std::vector<std::string> parents;
  {
    auto stmt = must(conn.prepare("INSERT INTO frames (id, parent_id, name, sort_order, "
                                  "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)"),
                     "frames");
    for (int i = 0; i < kFrames; ++i) {
      std::string id = ids::new_uuid_v4();
      std::optional<std::string> parent;
      if (i >= 20) parent = out.frames[below(out.frames.size())];
      must(stmt.reset(), "reset");
      must(stmt.bind_all(id, parent, fmt::format("Frame {} {}", i, kWords[below(40)]),
                         std::int64_t{i}, now),
           "bind");
      must(stmt.run(), "frame");
      out.frames.push_back(id);
    }
  }
  out.frames.insert(out.frames.begin(), inbox);
  // The top-level frame with the largest subtree.
  {
    auto stmt =
        must(conn.prepare("WITH RECURSIVE t(id) AS (SELECT ?1 UNION SELECT frames.id FROM "
                          "frames JOIN t ON frames.parent_id = t.id) SELECT count(*) FROM t"),
             "subtree");
    std::int64_t best = 0;
    for (int i = 1; i <= 20; ++i) {
      must(stmt.reset(), "reset");
      must(stmt.bind(1, out.frames[i]), "bind");
      must(stmt.step(), "step");
      std::int64_t n = must(stmt.int64_at(0), "count");
      if (n > best) best = n, out.big_frame = out.frames[i];
    }
  }
  std::vector<std::string> tag_ids;
  {
    auto stmt =
        must(conn.prepare("INSERT INTO tags (id, name, created_at) VALUES (?1, ?2, ?3)"), "tags");
    for (int i = 0; i < 300; ++i) {
      std::string id = ids::new_uuid_v4();
      must(stmt.reset(), "reset");
      must(stmt.bind_all(id, i < 40 ? kWords[i] : fmt::format("Tag{}", i), now), "bind");
      must(stmt.run(), "tag");
      tag_ids.push_back(id);
    }
  }
  auto asset = must(conn.prepare("INSERT INTO assets (id, original_path, thumbnail_path, "
                                 "preview_path, mime_type, width, height, file_size, sha256, "
                                 "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                                 "?9, ?10, ?10)"),
                    "assets");
  auto item = must(conn.prepare("INSERT INTO nibbets (id, asset_id, frame_id, title, description, "
                                "note, source_url, page_url, site_name, creator_name, "
                                "original_path, thumbnail_path, preview_path, mime_type, width, "
                                "height, file_size, sha256, captured_from, captured_at, "
                                "created_at, updated_at, deleted_at, delete_after) VALUES (?1, ?2, "
                                "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
                                "?17, ?18, 'local_import', ?19, ?19, ?19, ?20, ?21)"),
                   "nibbets");
  auto link =
      must(conn.prepare("INSERT OR IGNORE INTO nibbet_tags (nibbet_id, tag_id) VALUES (?1, ?2)"),
           "links");
  auto job = must(conn.prepare("INSERT INTO asset_palettes (asset_id, algorithm_version, "
                               "source_sha256, status, updated_at) VALUES (?1, 1, ?2, ?3, ?4)"),
                  "palettes");
  auto color = must(conn.prepare("INSERT INTO asset_palette_colors (asset_id, rank, r, g, b, l, a, "
                                 "lab_b, coverage) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"),
                    "colors");
  const char* mimes[] = {"image/jpeg", "image/jpeg", "image/jpeg", "image/png",
                         "image/png",  "image/gif",  "image/webp", "image/svg+xml"};
  auto start = std::chrono::sys_days{std::chrono::year{2022} / 1 / 1};
  for (int i = 0; i < kItems; ++i) {
    std::string asset_id = ids::new_uuid_v4();
    std::string id = ids::new_uuid_v4();
    std::string sha = fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
    std::string original = fmt::format("originals/2024/05/{}.jpg", asset_id);
    std::string thumb = fmt::format("thumbnails/{}.png", asset_id);
    std::string preview = fmt::format("previews/{}.png", asset_id);
    std::string mime = mimes[below(8)];
    std::int64_t w = 200 + static_cast<std::int64_t>(below(5800));
    std::int64_t h = 200 + static_cast<std::int64_t>(below(5800));
    std::int64_t size = 10'000 + static_cast<std::int64_t>(below(20'000'000));
    clock::TimePoint t = start + std::chrono::seconds(below(3LL * 365 * 86'400));
    std::string captured = clock::rfc3339(t);
    must(asset.reset(), "reset");
    must(asset.bind_all(asset_id, original, thumb, preview, mime, w, h, size, sha, captured),
         "bind");
    must(asset.run(), "asset");

    std::string title = kWords[below(kWords.size())] + " " + kWords[below(kWords.size())];
    std::optional<std::string> description, note, source, page, site, creator;
    if (below(4) == 0) description = "A picture of " + kWords[below(kWords.size())];
    if (below(5) == 0) note = "Note " + kWords[below(kWords.size())];
    if (below(10) < 6) {
      int host = static_cast<int>(below(400));
      source = fmt::format("https://cdn{}.example{}.com/images/{}.jpg", host % 7, host, i);
      page = fmt::format("https://www.example{}.com/posts/{}", host, i);
      site = fmt::format("Example {}", host);
      if (below(2) == 0) creator = fmt::format("Creator {}", below(2000));
    }
    std::optional<std::string> deleted, after;
    if (below(100) < 3) {
      deleted = now;
      after = "2999-01-01T00:00:00+00:00";
    }
    const std::string& frame = out.frames[below(out.frames.size())];
    must(item.reset(), "reset");
    must(item.bind_all(id, asset_id, frame, title, description, note, source, page, site, creator,
                       original, thumb, preview, mime, w, h, size, sha, captured, deleted, after),
         "bind");
    must(item.run(), "item");

    for (int k = 0, n = static_cast<int>(below(6)); k < n; ++k) {
      // A few tags are common, most are rare.
      std::uint64_t r = below(1000);
      std::uint64_t tag = r < 500 ? r % 20 : 20 + r % 280;
      must(link.reset(), "reset");
      must(link.bind_all(id, tag_ids[tag]), "bind");
      must(link.run(), "link");
    }

    std::uint64_t state = below(100);
    std::string status = state < 90   ? "ready"
                         : state < 95 ? "pending"
                         : state < 98 ? "failed"
                                      : "empty";
    must(job.reset(), "reset");
    must(job.bind_all(asset_id, state == 99 ? std::string("other") : sha, status, now), "bind");
    must(job.run(), "job");
    if (status == "ready") {
      // Colours of one picture lie around a few hues, like a photograph's.
      int count = 1 + static_cast<int>(below(6));
      double hue = uniform(0, 360);
      std::vector<double> weights;
      for (int k = 0; k < count; ++k) weights.push_back(uniform(0.05, 1.0));
      std::sort(weights.rbegin(), weights.rend());
      double sum = 0;
      for (double x : weights) sum += x;
      for (int k = 0; k < count; ++k) {
        double hk = std::fmod(hue + uniform(-40, 40) + (k % 2) * 180 + 360, 360);
        double s = uniform(0.1, 0.9), v = uniform(0.15, 0.95);
        double c = v * s, x = c * (1 - std::fabs(std::fmod(hk / 60, 2) - 1)), m = v - c;
        double r = 0, g = 0, b = 0;
        int sector = static_cast<int>(hk / 60) % 6;
        switch (sector) {
          case 0:
            r = c, g = x;
            break;
          case 1:
            r = x, g = c;
            break;
          case 2:
            g = c, b = x;
            break;
          case 3:
            g = x, b = c;
            break;
          case 4:
            r = x, b = c;
            break;
          default:
            r = c, b = x;
            break;
        }
        auto byte = [](double u) { return std::clamp<std::int64_t>(std::lround(u * 255), 0, 255); };
        std::int64_t R = byte(r + m), G = byte(g + m), B = byte(b + m);
        auto lab = palette::rgb_lab(static_cast<std::uint8_t>(R), static_cast<std::uint8_t>(G),
                                    static_cast<std::uint8_t>(B));
        double coverage = std::max(0.001, weights[k] / sum);
        must(color.reset(), "reset");
        must(color.bind_all(asset_id, std::int64_t{k}, R, G, B, lab.l, lab.a, lab.b, coverage),
             "bind");
        must(color.run(), "color");
      }
    }
  }
  // One frame group in the trash.
  must(conn.run("UPDATE frames SET deleted_at = ?1, delete_after = '2999-01-01T00:00:00+00:00', "
                "trash_group_id = id WHERE id = ?2",
                now, out.frames[25]),
       "trash frame");
  must(conn.execute("UPDATE vault_metadata SET palette_revision = 4242"), "palette revision");
  must(conn.execute("COMMIT"), "commit");
  must(conn.execute("PRAGMA cache_size = -12000"), "cache");
  return out;
}

// --- the statements straight from the definition --------------------------------

struct Baseline {
  std::string condition;
  std::vector<nibbets::SqlValue> values;
};

constexpr std::string_view kItemSelect =
    "SELECT nibbets.id AS id, nibbets.asset_id AS asset_id, nibbets.frame_id AS frame_id, "
    "nibbets.title AS title, nibbets.description AS description, nibbets.note AS note, "
    "nibbets.source_url AS source_url, nibbets.page_url AS page_url, nibbets.site_name AS "
    "site_name, nibbets.creator_name AS creator_name, COALESCE(assets.original_path, "
    "nibbets.original_path) AS original_path, COALESCE(assets.thumbnail_path, "
    "nibbets.thumbnail_path) AS thumbnail_path, COALESCE(assets.preview_path, "
    "nibbets.preview_path) AS preview_path, COALESCE(assets.mime_type, nibbets.mime_type) AS "
    "mime_type, COALESCE(assets.width, nibbets.width) AS width, COALESCE(assets.height, "
    "nibbets.height) AS height, COALESCE(assets.file_size, nibbets.file_size) AS file_size, "
    "COALESCE(assets.sha256, nibbets.sha256) AS sha256, COALESCE(assets.perceptual_hash, "
    "nibbets.perceptual_hash) AS perceptual_hash, nibbets.captured_from AS captured_from, "
    "nibbets.captured_at AS captured_at, nibbets.created_at AS created_at, nibbets.updated_at AS "
    "updated_at, nibbets.deleted_at AS deleted_at, nibbets.delete_after AS delete_after FROM "
    "nibbets LEFT JOIN assets ON assets.id = nibbets.asset_id";

constexpr std::string_view kActive = "nibbets.deleted_at IS NULL AND frames.deleted_at IS NULL";

struct Outcome {
  std::uint64_t total = 0;
  std::vector<std::string> ids;
  bool operator==(const Outcome&) const = default;
};

Outcome run_baseline(db::Connection& conn, const Baseline& b) {
  Outcome out;
  must(conn.execute("BEGIN"), "begin");
  {
    auto stmt =
        must(conn.prepare("SELECT revision, palette_revision FROM vault_metadata WHERE id = 1"),
             "revisions");
    must(stmt.step(), "revisions");
  }
  {
    auto stmt = must(conn.prepare("SELECT count(*) FROM nibbets LEFT JOIN assets ON assets.id = "
                                  "nibbets.asset_id INNER JOIN frames ON frames.id = "
                                  "nibbets.frame_id WHERE " +
                                  b.condition),
                     "count");
    must(nibbets::bind_values(stmt, b.values), "bind");
    must(stmt.step(), "count");
    out.total = static_cast<std::uint64_t>(must(stmt.int64_at(0), "count"));
  }
  {
    auto stmt = must(
        conn.prepare(std::string(kItemSelect) +
                     " INNER JOIN frames ON frames.id = nibbets.frame_id WHERE " + b.condition +
                     " ORDER BY nibbets.captured_at DESC, nibbets.id DESC LIMIT ? "
                     "OFFSET ?"),
        "page");
    must(nibbets::bind_values(stmt, b.values), "bind");
    auto next = static_cast<int>(b.values.size()) + 1;
    must(stmt.bind(next, static_cast<std::int64_t>(kPage)), "bind");
    must(stmt.bind(next + 1, std::int64_t{0}), "bind");
    while (must(stmt.step(), "page")) {
      Nibbet n = must(map_nibbet(stmt), "map");
      out.ids.push_back(n.id);
    }
  }
  must(conn.execute("COMMIT"), "commit");
  must(conn.execute("PRAGMA cache_size = -12000"), "cache");
  return out;
}

struct Case {
  std::string name;
  std::optional<std::string> frame;
  bool descendants = false;
  NibbetFilter filter;
  Baseline baseline;
  double target = 1.0;  // ours must be at least this many times faster
};

double time_ms(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // NIBBET_BENCH_KEEP names a folder that keeps the library between runs.
  const char* keep = std::getenv("NIBBET_BENCH_KEEP");
  fs::path root = keep != nullptr
                      ? fs::path(keep)
                      : fs::temp_directory_path() / ("nibbet-bench-" + ids::random_alnum(8));
  bool reuse = keep != nullptr && fs::exists(root / "nibbet.db");
  AppPaths paths(root);
  must(paths.create_all(), "folders");
  auto core = must(NibbetCore::from_paths(paths), "open");

  BuiltLibrary lib;
  double build_ms = 0;
  if (reuse) {
    auto conn = must(core.conn(), "lock");
    auto stmt =
        must(conn->prepare("SELECT id FROM frames WHERE parent_id IS NULL AND is_system = 0 "
                           "ORDER BY (WITH RECURSIVE t(id) AS (SELECT frames.id UNION "
                           "SELECT f.id FROM frames f JOIN t ON f.parent_id = t.id) SELECT "
                           "count(*) FROM t) DESC LIMIT 1"),
             "big frame");
    must(stmt.step(), "big frame");
    lib.big_frame = must(stmt.text_at(0), "big frame");
  } else {
    build_ms = time_ms([&] { lib = build(core); });
  }
  // A new opening, as at the next start of the application.
  core = must(NibbetCore::from_paths(paths), "reopen");
  std::printf("library: %d items, %d frames, built in %.1f s\n", kItems, kFrames, build_ms / 1000);

  // The baseline's connection, opened with the library's settings.
  auto plain = must(db::Connection::open(paths.database(), kOpenFlags), "baseline connection");
  for (const char* pragma :
       {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL",
        "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = -12000"}) {
    must(plain.execute(pragma), pragma);
  }

  auto lab = must(ColorFilter{"#3366CC", 80}.lab(), "lab");
  std::vector<Case> cases;
  cases.push_back({"default view", {}, false, {}, {std::string(kActive), {}}, 5.0});
  cases.push_back({"frame with descendants",
                   lib.big_frame,
                   true,
                   {},
                   {"nibbets.frame_id IN (WITH RECURSIVE frame_tree(id) AS (SELECT id FROM frames "
                    "WHERE id = ? UNION ALL SELECT frames.id FROM frames JOIN frame_tree ON "
                    "frames.parent_id = frame_tree.id WHERE frames.deleted_at IS NULL) SELECT id "
                    "FROM frame_tree) AND " +
                        std::string(kActive),
                    {lib.big_frame}}});
  {
    NibbetFilter f;
    f.query = "Harbor";
    cases.push_back(
        {"text query",
         {},
         false,
         f,
         {std::string(kActive) +
              " AND instr(lower(COALESCE(nibbets.title, '') || char(31) || "
              "COALESCE(nibbets.description, '') || char(31) || COALESCE(nibbets.note, '') || "
              "char(31) || COALESCE(nibbets.source_url, '') || char(31) || "
              "COALESCE(nibbets.page_url, '') || char(31) || COALESCE(nibbets.site_name, '') || "
              "char(31) || COALESCE(nibbets.creator_name, '') || char(31) || COALESCE(frames.name, "
              "'')), ?) > 0",
          {std::string("harbor")}}});
  }
  {
    NibbetFilter f;
    f.tags = {"Sun", "sea"};
    std::string tag =
        "EXISTS (SELECT 1 FROM nibbet_tags JOIN tags ON tags.id = nibbet_tags.tag_id WHERE "
        "nibbet_tags.nibbet_id = nibbets.id AND lower(tags.name) = ?)";
    cases.push_back({"two tags",
                     {},
                     false,
                     f,
                     {std::string(kActive) + " AND " + tag + " AND " + tag,
                      {std::string("sun"), std::string("sea")}}});
  }
  {
    NibbetFilter f;
    f.mime_types = {"image/jpeg"};
    f.orientation = "landscape";
    cases.push_back(
        {"format plus orientation",
         {},
         false,
         f,
         {std::string(kActive) +
              " AND lower(COALESCE(assets.mime_type, nibbets.mime_type, '')) IN (?) AND "
              "COALESCE(assets.width, nibbets.width, 0) > COALESCE(assets.height, nibbets.height, "
              "0)",
          {std::string("image/jpeg")}}});
  }
  {
    NibbetFilter f;
    f.color = ColorFilter{"#3366CC", 80};
    double d = 0.08 * 0.08;
    cases.push_back(
        {"colour, tolerance 80",
         {},
         false,
         f,
         {"EXISTS (SELECT 1 FROM asset_palette_colors JOIN asset_palettes ON "
          "asset_palettes.asset_id = asset_palette_colors.asset_id WHERE "
          "asset_palette_colors.asset_id = assets.id AND asset_palettes.status = 'ready' AND "
          "asset_palettes.algorithm_version = ? AND asset_palettes.source_sha256 = "
          "COALESCE(assets.sha256, '') AND asset_palette_colors.coverage >= 0.01 AND "
          "(asset_palette_colors.l - ?) * (asset_palette_colors.l - ?) + (asset_palette_colors.a - "
          "?) * (asset_palette_colors.a - ?) + (asset_palette_colors.lab_b - ?) * "
          "(asset_palette_colors.lab_b - ?) <= ?) AND " +
              std::string(kActive),
          {std::int64_t{1}, lab.l, lab.l, lab.a, lab.a, lab.b, lab.b, d}},
         20.0});
  }

  int rounds =
      std::getenv("NIBBET_BENCH_ROUNDS") ? std::atoi(std::getenv("NIBBET_BENCH_ROUNDS")) : 9;
  bool all_same = true;
  bool all_met = true;
  std::printf("%-26s %12s %12s %8s %8s %8s\n", "case", "ours ms", "baseline ms", "ratio", "target",
              "matches");
  for (const Case& c : cases) {
    Outcome ours, base;
    std::vector<double> ours_ms, base_ms;
    for (int r = 0; r < rounds; ++r) {
      ours_ms.push_back(time_ms([&] {
        auto page = must(
            core.list_nibbet_page_snapshot(
                {.frame_id = c.frame, .include_descendants = c.descendants, .filter = c.filter},
                {.limit = kPage}),
            c.name.c_str());
        ours = Outcome{page.total, {}};
        for (const auto& n : page.items) ours.ids.push_back(n.id);
      }));
      base_ms.push_back(time_ms([&] { base = run_baseline(plain, c.baseline); }));
    }
    bool same = ours == base;
    double ratio = bench::median(base_ms) / bench::median(ours_ms);
    bool met = ratio >= c.target;
    all_same = all_same && same;
    all_met = all_met && met;
    std::printf("%-26s %12.2f %12.2f %7.1fx %7.0fx %8s   (total %llu)\n", c.name.c_str(),
                bench::median(ours_ms), bench::median(base_ms), ratio, c.target,
                same ? "yes" : "NO", static_cast<unsigned long long>(ours.total));
    if (!same) {
      std::printf("  ours: total %llu, %zu ids; baseline: total %llu, %zu ids\n",
                  static_cast<unsigned long long>(ours.total), ours.ids.size(),
                  static_cast<unsigned long long>(base.total), base.ids.size());
    }
  }
  std::printf("%s\n", all_met ? "all targets met" : "some targets missed");

  std::error_code ec;
  if (keep == nullptr) fs::remove_all(root, ec);
  return all_same ? 0 : 1;
}
