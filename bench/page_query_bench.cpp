// The gallery's page query on large libraries, as a matrix: every sort of
// each view (all items, a frame without its subframes, a frame with them,
// the trash) under each filter users set, in four windows (the first page
// of 60, the page at offset 10,000, select-all ids, and the page after the
// first, read once the first was, as the gallery appends it; the others are
// each read as a scope's first read, with nothing kept from the rounds
// before). Each cell runs beside the statements the query defines
// (build_filtered_scope and filtered_order, the frame row joined, no limit
// on the ids) on a library without the page query's derived structures, in
// the same process in alternating rounds, and every window must give the
// same ids in the same order and the same total. The figures are medians.
//
// The libraries are generated (seeded) with realistic shapes: a frame tree
// four deep, items spread over frames, tags and title words Zipf-like (200
// frames, 2,000 tags, 6,000 words), 60% web captures, ten years of dates,
// palettes on 92% of items, 3% in the trash. The generated library is kept
// between runs (it holds no derived structure); each run copies it (with
// the space reserve a library in use holds beside it) and opens the copy,
// which builds the structures as an upgrade's first opening does, and
// times that opening (the median of three copies, beside the median of
// three openings that find the structures, both after a first opening of
// an empty library, so that neither pays for what a process sets up once).
//
// On the smallest library also two costs of the derived structures:
// opening beside a plain opening, and item writes beside the same writes on
// the library without them.
//
// NIBBET_BENCH_ITEMS: the library sizes, comma-separated (100000,400000;
//   add 1000000 for the largest).
// NIBBET_BENCH_KEEP: the folder keeping generated libraries (default
//   build/bench/page-query-libraries, beside this executable's folder).
// NIBBET_BENCH_DEEP: the deep window's offset (10000); smaller for a small
//   library, whose frames hold fewer items than that.
// NIBBET_BENCH_ROUNDS: timed rounds per window (3), the first of them also
//   the check; a window whose side has spent NIBBET_BENCH_BUDGET_MS (1500)
//   stops early.
// NIBBET_BENCH_TSV: a file to write every cell's figures to, to set two
//   builds' runs side by side (bench/page-query-side-by-side.mjs runs two
//   builds at once and prints their table).
// NIBBET_BENCH_ONLY: only cells whose name contains this text (or one of
//   several, separated by '|'); empty, every cell.
// NIBBET_BENCH_FULL: every filter under every order of every view.
// NIBBET_BENCH_STEPS: the building's steps per structure (count, total,
//   longest).
// NIBBET_BENCH_PLANS: for each cell, every statement of our side's three
//   windows with its time and query plan, to see where a cell's time goes.
// NIBBET_BENCH_OPEN_BEFORE, NIBBET_BENCH_WRITES_BEFORE: the opening ratio
//   (from_paths / plain opening) and the item rows' ratio (with / without
//   the structures) of an earlier build's run, to judge this build's against.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_harness.hpp"
#include "bench_photos.hpp"
#include "nibbet/base/clock.hpp"
#include "nibbet/base/ids.hpp"
#include "nibbet/core.hpp"
#include "nibbet/media/palette.hpp"
#include "nibbet/media/thumbnails.hpp"
#include "nibbet/store/schema.hpp"
#include "nibbet/store/sql_functions.hpp"
#include "nibbet/store/write_gate.hpp"

namespace fs = std::filesystem;
using namespace nibbet;

namespace {

constexpr int kFrames = 200;
constexpr int kTags = 2000;
constexpr int kVocabulary = 6000;
constexpr std::uint64_t kPage = 60;
// The pages read on from the deep page, one after another.
constexpr std::uint64_t kPagingOn = 8;
// Targets of the matrix: a first page at most this many times the default
// view's; a deep page at most this many times its first; a first page
// growing at most this much from the smallest library to the largest.
constexpr double kFirstTarget = 10.0;
constexpr double kDeepTarget = 10.0;
constexpr double kGrowthTarget = 2.0;
// Opening and writing beside the same without the page query's structures.
constexpr double kOpenTarget = 1.2;
constexpr double kWriteTarget = 1.1;
// Item writes: rounds of this many items, each item in its own transaction
// as an import commits it.
constexpr int kWriteRounds = 10;
constexpr int kWriteBatch = 200;
// Whole imports: rounds of this many new 800 x 600 photographs.
constexpr int kImportRounds = 7;
constexpr int kImportBatch = 3;
constexpr int kOpenRounds = 7;
// First openings (each of a fresh copy) and next openings, of which the
// medians are compared.
constexpr int kOpenings = 3;
// Bumped whenever the generator changes, so kept libraries of another shape
// are not reused.
constexpr int kShapeVersion = 2;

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

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// The deep window's offset.
std::uint64_t deep_offset() {
  static const std::uint64_t offset =
      static_cast<std::uint64_t>(env_int("NIBBET_BENCH_DEEP", 10'000));
  return offset;
}

std::vector<int> sizes_from_env() {
  const char* v = std::getenv("NIBBET_BENCH_ITEMS");
  std::vector<int> sizes;
  std::stringstream in(v != nullptr ? v : "100000,400000");
  for (std::string part; std::getline(in, part, ',');) {
    if (int n = std::atoi(part.c_str()); n > 0) sizes.push_back(n);
  }
  if (sizes.empty()) die("NIBBET_BENCH_ITEMS names no size");
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

std::string size_label(int items) {
  return items % 1000 == 0 ? fmt::format("{}k", items / 1000) : std::to_string(items);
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
  for (int i = 0; w.size() < kVocabulary; ++i) w.push_back(fmt::format("word{}", i));
  return w;
}();

// Draws ranks 0..n-1 with weights 1 / (rank + 1), as word and tag use goes.
class Zipf {
 public:
  explicit Zipf(std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) cdf_.push_back(sum += 1.0 / static_cast<double>(i + 1));
    for (double& x : cdf_) x /= sum;
  }
  std::size_t operator()(std::mt19937_64& rng) const {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    auto at = std::lower_bound(cdf_.begin(), cdf_.end(), u);
    return std::min<std::size_t>(static_cast<std::size_t>(at - cdf_.begin()), cdf_.size() - 1);
  }

 private:
  std::vector<double> cdf_;
};

std::uint64_t below(std::mt19937_64& rng, std::uint64_t n) {
  return rng() % n;
}
double uniform(std::mt19937_64& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// Frames and tags the items are filed under, in the order of their draws.
struct Refs {
  std::vector<std::string> frames;
  std::vector<std::string> tags;
};

const Zipf& word_draw() {
  static const Zipf z(kVocabulary);
  return z;
}
const Zipf& tag_draw() {
  static const Zipf z(kTags);
  return z;
}
const Zipf& frame_draw() {
  static const Zipf z(kFrames + 1);
  return z;
}

// One item with its asset, tags, palette job and palette colours, through
// the statements the library builder uses; the item writes use them too.
class ItemWriter {
 public:
  explicit ItemWriter(db::Connection& conn)
      : asset_(must(conn.prepare("INSERT INTO assets (id, original_path, thumbnail_path, "
                                 "preview_path, mime_type, width, height, file_size, sha256, "
                                 "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                                 "?9, ?10, ?10)"),
                    "assets")),
        item_(must(conn.prepare("INSERT INTO nibbets (id, asset_id, frame_id, title, description, "
                                "note, source_url, page_url, site_name, creator_name, "
                                "original_path, thumbnail_path, preview_path, mime_type, width, "
                                "height, file_size, sha256, captured_from, captured_at, "
                                "created_at, updated_at, deleted_at, delete_after) VALUES (?1, ?2, "
                                "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
                                "?17, ?18, 'local_import', ?19, ?19, ?19, ?20, ?21)"),
                   "nibbets")),
        link_(must(conn.prepare("INSERT OR IGNORE INTO nibbet_tags (nibbet_id, tag_id) VALUES (?1, "
                                "?2)"),
                   "links")),
        job_(must(conn.prepare("INSERT INTO asset_palettes (asset_id, algorithm_version, "
                               "source_sha256, status, updated_at) VALUES (?1, 1, ?2, ?3, ?4)"),
                  "palettes")),
        color_(must(conn.prepare("INSERT INTO asset_palette_colors (asset_id, rank, r, g, b, l, a, "
                                 "lab_b, coverage) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"),
                    "colors")) {}

  void insert(std::mt19937_64& rng, const Refs& refs, int index, const std::string& now);

 private:
  db::Statement asset_, item_, link_, job_, color_;
};

void ItemWriter::insert(std::mt19937_64& rng, const Refs& refs, int index, const std::string& now) {
  static const char* mimes[] = {"image/jpeg", "image/jpeg", "image/jpeg", "image/png",
                                "image/png",  "image/gif",  "image/webp", "image/svg+xml"};
  static const auto start = std::chrono::sys_days{std::chrono::year{2016} / 1 / 1};
  const std::string& frame = refs.frames[frame_draw()(rng)];
  std::string asset_id = ids::new_uuid_v4();
  std::string id = ids::new_uuid_v4();
  std::string sha = fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
  std::string original = fmt::format("originals/2024/05/{}.jpg", asset_id);
  std::string thumb = fmt::format("thumbnails/{}.png", asset_id);
  std::string preview = fmt::format("previews/{}.png", asset_id);
  std::string mime = mimes[below(rng, 8)];
  // The first frame holds no GIF: the case of a frame and a format it lacks.
  if (frame == refs.frames[1] && mime == "image/gif") mime = "image/png";
  std::int64_t w = 200 + static_cast<std::int64_t>(below(rng, 5800));
  std::int64_t h = 200 + static_cast<std::int64_t>(below(rng, 5800));
  std::int64_t size = 10'000 + static_cast<std::int64_t>(below(rng, 20'000'000));
  clock::TimePoint t = start + std::chrono::seconds(below(rng, 10LL * 365 * 86'400));
  std::string captured = clock::rfc3339(t);
  must(asset_.reset(), "reset");
  must(asset_.bind_all(asset_id, original, thumb, preview, mime, w, h, size, sha, captured),
       "bind");
  must(asset_.run(), "asset");

  auto word = [&] { return kWords[word_draw()(rng)]; };
  std::string title = word() + " " + word();
  // A few titles as people type them: capitals and letters beyond ASCII.
  if (below(rng, 50) == 0) title = "\xc3\x89t\xc3\xa9 " + title;
  if (below(rng, 20) == 0) title[0] = static_cast<char>(std::toupper(title[0]));
  std::optional<std::string> description, note, source, page, site, creator;
  if (below(rng, 4) == 0) description = "A picture of " + word() + " " + word();
  if (below(rng, 5) == 0) note = "Note " + word();
  if (below(rng, 10) < 6) {
    int host = static_cast<int>(below(rng, 400));
    source = fmt::format("https://cdn{}.example{}.com/images/{}.jpg", host % 7, host, index);
    page = fmt::format("https://www.example{}.com/posts/{}", host, index);
    site = fmt::format("Example {}", host);
    if (below(rng, 2) == 0) creator = fmt::format("Creator {}", below(rng, 2000));
  }
  std::optional<std::string> deleted, after;
  if (below(rng, 100) < 3) {
    deleted = now;
    after = "2999-01-01T00:00:00+00:00";
  }
  must(item_.reset(), "reset");
  must(item_.bind_all(id, asset_id, frame, title, description, note, source, page, site, creator,
                      original, thumb, preview, mime, w, h, size, sha, captured, deleted, after),
       "bind");
  must(item_.run(), "item");

  for (int k = 0, n = static_cast<int>(below(rng, 6)); k < n; ++k) {
    must(link_.reset(), "reset");
    must(link_.bind_all(id, refs.tags[tag_draw()(rng)]), "bind");
    must(link_.run(), "link");
  }

  std::uint64_t state = below(rng, 100);
  std::string status = state < 92   ? "ready"
                       : state < 95 ? "pending"
                       : state < 98 ? "failed"
                                    : "empty";
  must(job_.reset(), "reset");
  must(job_.bind_all(asset_id, state == 99 ? std::string("other") : sha, status, now), "bind");
  must(job_.run(), "job");
  if (status != "ready") return;
  // Colours of one picture lie around a few hues, like a photograph's.
  int count = 1 + static_cast<int>(below(rng, 6));
  double hue = uniform(rng, 0, 360);
  std::vector<double> weights;
  for (int k = 0; k < count; ++k) weights.push_back(uniform(rng, 0.05, 1.0));
  std::sort(weights.rbegin(), weights.rend());
  double sum = 0;
  for (double x : weights) sum += x;
  for (int k = 0; k < count; ++k) {
    double hk = std::fmod(hue + uniform(rng, -40, 40) + (k % 2) * 180 + 360, 360);
    double s = uniform(rng, 0.1, 0.9), v = uniform(rng, 0.15, 0.95);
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
    must(color_.reset(), "reset");
    must(color_.bind_all(asset_id, std::int64_t{k}, R, G, B, lab.l, lab.a, lab.b, coverage),
         "bind");
    must(color_.run(), "color");
  }
}

// The benchmark library, through a connection without the derived
// structures: frames in a tree four deep (the first frame with subframes),
// items with assets, tags and palettes, a few trashed items and one trashed
// frame group.
void build(db::Connection& conn, const std::string& inbox, int items) {
  std::mt19937_64 rng(20260301);
  Refs refs;
  // A large cache while the rows go in; the library's own size after.
  must(conn.execute("PRAGMA cache_size = -400000"), "cache");
  must(conn.execute("BEGIN IMMEDIATE"), "begin");

  std::string now = clock::now_rfc3339();
  refs.frames.push_back(inbox);
  {
    auto stmt = must(conn.prepare("INSERT INTO frames (id, parent_id, name, sort_order, "
                                  "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)"),
                     "frames");
    std::vector<int> depth{0};
    for (int i = 1; i <= kFrames; ++i) {
      std::string id = ids::new_uuid_v4();
      std::optional<std::string> parent;
      int d = 1;
      if (i > 20 && i <= 28) {
        parent = refs.frames[1], d = 2;
      } else if (i > 28) {
        for (;;) {
          auto at = 1 + below(rng, refs.frames.size() - 1);
          if (depth[at] < 4) {
            parent = refs.frames[at], d = depth[at] + 1;
            break;
          }
        }
      }
      must(stmt.reset(), "reset");
      must(stmt.bind_all(id, parent, fmt::format("Frame {}", i), std::int64_t{i}, now), "bind");
      must(stmt.run(), "frame");
      refs.frames.push_back(id);
      depth.push_back(d);
    }
  }
  {
    auto stmt =
        must(conn.prepare("INSERT INTO tags (id, name, created_at) VALUES (?1, ?2, ?3)"), "tags");
    for (int i = 0; i < kTags; ++i) {
      std::string id = ids::new_uuid_v4();
      must(stmt.reset(), "reset");
      must(stmt.bind_all(id, i < 40 ? kWords[i] : fmt::format("Tag{}", i), now), "bind");
      must(stmt.run(), "tag");
      refs.tags.push_back(id);
    }
  }
  {
    ItemWriter writer(conn);
    for (int i = 0; i < items; ++i) writer.insert(rng, refs, i, now);
  }
  // One frame group in the trash.
  must(conn.run("UPDATE frames SET deleted_at = ?1, delete_after = '2999-01-01T00:00:00+00:00', "
                "trash_group_id = id WHERE id = ?2",
                now, refs.frames[35]),
       "trash frame");
  must(conn.execute("UPDATE vault_metadata SET palette_revision = 4242"), "palette revision");
  must(conn.execute("COMMIT"), "commit");
  must(conn.execute("PRAGMA cache_size = -12000"), "cache");
}

std::string frame_named(db::Connection& conn, const std::string& name) {
  auto stmt = must(conn.prepare("SELECT id FROM frames WHERE name = ?1"), "frame");
  must(stmt.bind(1, name), "frame");
  if (!must(stmt.step(), "frame")) die("the library has no benchmark shape");
  return must(stmt.text_at(0), "frame");
}

// A connection with the library's settings and the schema checked, as the
// library opens one, without anything the page query adds.
db::Connection open_plain(const fs::path& database) {
  auto conn = must(db::Connection::open(database, kOpenFlags), "plain connection");
  for (const char* pragma :
       {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL",
        "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = -12000"}) {
    must(conn.execute(pragma), pragma);
  }
  must(nibbets::register_sql_functions(conn), "sql functions");
  must(schema::run_migrations(conn), "schema");
  must(conn.execute("PRAGMA mmap_size = 17179869184"), "mmap");
  return conn;
}

// --- the defined form ------------------------------------------------------------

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
    "nibbets LEFT JOIN assets ON assets.id = nibbets.asset_id INNER JOIN frames ON frames.id = "
    "nibbets.frame_id";
constexpr std::string_view kJoined =
    " FROM nibbets LEFT JOIN assets ON assets.id = nibbets.asset_id INNER JOIN frames ON "
    "frames.id = nibbets.frame_id";

// A page with its total.
struct Outcome {
  std::uint64_t total = 0;
  std::vector<std::string> ids;
};

// The scope's statements as the query defines them.
struct Defined {
  std::string condition, order;
  std::vector<nibbets::SqlValue> values;
};

Defined defined_form(const PageScope& scope) {
  auto f = must(nibbets::build_filtered_scope(scope), "defined scope");
  auto order = must(nibbets::filtered_order(scope.sort_mode, scope.trashed), "defined order");
  return {std::move(f.condition), std::move(order), std::move(f.values)};
}

// Count and one page in a read transaction, as the query reads them.
Outcome defined_page(db::Connection& conn, const Defined& d, std::uint64_t offset) {
  Outcome out;
  must(conn.execute("BEGIN"), "begin");
  {
    auto stmt =
        must(conn.prepare("SELECT revision, palette_revision FROM vault_metadata WHERE id = 1"),
             "revisions");
    must(stmt.step(), "revisions");
  }
  {
    auto stmt = must(
        conn.prepare("SELECT count(*)" + std::string(kJoined) + " WHERE " + d.condition), "count");
    must(nibbets::bind_values(stmt, d.values), "bind");
    must(stmt.step(), "count");
    out.total = static_cast<std::uint64_t>(must(stmt.int64_at(0), "count"));
  }
  {
    auto stmt = must(conn.prepare(std::string(kItemSelect) + " WHERE " + d.condition +
                                  " ORDER BY " + d.order + " LIMIT ? OFFSET ?"),
                     "page");
    must(nibbets::bind_values(stmt, d.values), "bind");
    auto next = static_cast<int>(d.values.size()) + 1;
    must(stmt.bind(next, static_cast<std::int64_t>(kPage)), "bind");
    must(stmt.bind(next + 1, static_cast<std::int64_t>(offset)), "bind");
    while (must(stmt.step(), "page")) {
      Nibbet n = must(map_nibbet(stmt), "map");
      out.ids.push_back(n.id);
    }
  }
  must(conn.execute("COMMIT"), "commit");
  return out;
}

// Every matching id in order: the select-all's answer.
std::vector<std::string> defined_ids(db::Connection& conn, const Defined& d) {
  auto stmt = must(conn.prepare("SELECT nibbets.id" + std::string(kJoined) + " WHERE " +
                                d.condition + " ORDER BY " + d.order),
                   "select all");
  must(nibbets::bind_values(stmt, d.values), "bind");
  std::vector<std::string> ids;
  while (must(stmt.step(), "select all")) ids.push_back(must(stmt.text_at(0), "id"));
  return ids;
}

// --- the matrix --------------------------------------------------------------------

// The frames the views name, found by name in each library.
struct Shape {
  std::string frame;  // the first frame: the most items of its own, with subframes
};

struct Cell {
  std::string name;
  PageScope scope;
};

struct Filter {
  std::string name;
  NibbetFilter filter;
};

std::vector<Filter> filters() {
  std::vector<Filter> out;
  auto add = [&](std::string name, auto set) {
    NibbetFilter f;
    set(f);
    out.push_back({std::move(name), std::move(f)});
  };
  add("none", [](NibbetFilter&) {});
  add("tag common", [](NibbetFilter& f) { f.tags = {"sun"}; });
  add("tag rare", [](NibbetFilter& f) { f.tags = {"Tag1500"}; });
  add("two tags", [](NibbetFilter& f) { f.tags = {"Sun", "sea"}; });
  add("text rare", [](NibbetFilter& f) { f.query = "word5000"; });
  add("text common", [](NibbetFilter& f) { f.query = "word1"; });
  add("text 2 chars", [](NibbetFilter& f) { f.query = "or"; });
  add("format common", [](NibbetFilter& f) { f.mime_types = {"image/jpeg"}; });
  add("format none has", [](NibbetFilter& f) { f.mime_types = {"image/avif"}; });
  add("orientation", [](NibbetFilter& f) { f.orientation = "portrait"; });
  add("colour rare", [](NibbetFilter& f) { f.color = ColorFilter{"#3366CC", 80}; });
  add("colour common", [](NibbetFilter& f) { f.color = ColorFilter{"#AA6650", 80}; });
  add("date range", [](NibbetFilter& f) {
    f.captured_after = "2020-03-01T00:00:00Z";
    f.captured_before = "2020-09-01T00:00:00Z";
  });
  // Most of the library: a range that does not narrow the view.
  add("date range wide", [](NibbetFilter& f) { f.captured_after = "2016-06-01T00:00:00Z"; });
  add("size range", [](NibbetFilter& f) {
    f.min_file_size = 2'000'000;
    f.max_file_size = 3'000'000;
  });
  add("source kind", [](NibbetFilter& f) { f.source_kind = "local"; });
  add("text common+year", [](NibbetFilter& f) {
    f.query = "word1";
    f.captured_after = "2019-01-01T00:00:00Z";
    f.captured_before = "2019-12-31T23:59:59Z";
  });
  // A rare text beside a range of years: its own few matches lead.
  add("text rare+years", [](NibbetFilter& f) {
    f.query = "word5000";
    f.captured_after = "2017-01-01T00:00:00Z";
    f.captured_before = "2024-12-31T23:59:59Z";
  });
  add("colour common+orient", [](NibbetFilter& f) {
    f.color = ColorFilter{"#AA6650", 80};
    f.orientation = "landscape";
  });
  add("format it lacks", [](NibbetFilter& f) { f.mime_types = {"image/gif"}; });
  add("format+orient+local", [](NibbetFilter& f) {
    f.mime_types = {"image/jpeg"};
    f.orientation = "portrait";
    f.source_kind = "local";
  });
  return out;
}

// Every sort of each view under every filter (NIBBET_BENCH_FULL=1) is some
// hundreds of cells, many of them alike; by default: every filter in the
// default order of all items, the other orders under the filters that change
// their plans, every order of each frame view with the filters that change
// theirs in date order, and every order of the trash.
std::vector<Cell> make_cells(const Shape& shape) {
  std::vector<Cell> cells;
  const bool full = std::getenv("NIBBET_BENCH_FULL") != nullptr;
  const std::vector<std::string> sorts = {"newest", "oldest", "name", "largest"};
  const std::vector<std::string> trash_sorts = {"deleted", "deleted-oldest", "newest",
                                                "oldest",  "name",           "largest"};
  auto add = [&](std::string view, std::optional<std::string> frame, bool descendants, bool trashed,
                 const std::string& sort, const Filter& f) {
    if (f.name == "format it lacks" && !frame) return;
    cells.push_back({fmt::format("{} / {} / {}", view, sort, f.name),
                     PageScope{.frame_id = std::move(frame),
                               .include_descendants = descendants,
                               .trashed = trashed,
                               .filter = f.filter,
                               .sort_mode = sort}});
  };
  const std::vector<Filter> all = filters();
  auto pick = [&](std::initializer_list<std::string_view> names) {
    std::vector<Filter> out;
    for (const Filter& f : all) {
      if (full || std::find(names.begin(), names.end(), f.name) != names.end()) out.push_back(f);
    }
    return out;
  };
  for (const Filter& f : all) add("all", {}, false, false, "newest", f);
  for (const char* sort : {"oldest", "name", "largest"}) {
    for (const Filter& f :
         pick({"none", "tag common", "text common", "format common", "format none has",
               "orientation", "colour common", "size range", "text common+year"})) {
      add("all", {}, false, false, sort, f);
    }
  }
  for (const std::string& sort : sorts) {
    const auto frame_filters =
        sort == "newest" ? pick({"none", "tag common", "text common", "format common",
                                 "format it lacks", "orientation", "colour common", "date range",
                                 "colour common+orient", "source kind", "format+orient+local"})
        : sort == "oldest"
            ? pick({"none", "format it lacks", "format common", "orientation", "source kind"})
            : pick({"none", "format it lacks"});
    for (const Filter& f : frame_filters) {
      add("frame", shape.frame, false, false, sort, f);
      add("frame+sub", shape.frame, true, false, sort, f);
    }
  }
  for (const std::string& sort : trash_sorts) {
    for (const Filter& f : sort == "deleted"
                               ? pick({"none", "tag common", "text common", "format common"})
                               : pick({"none"})) {
      add("trash", {}, false, true, sort, f);
    }
  }
  if (const char* only = std::getenv("NIBBET_BENCH_ONLY"); only != nullptr && *only != '\0') {
    std::vector<std::string> wanted;
    std::stringstream in(only);
    for (std::string part; std::getline(in, part, '|');) wanted.push_back(part);
    std::erase_if(cells, [&](const Cell& c) {
      return std::none_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
        return c.name.find(w) != std::string::npos;
      });
    });
  }
  return cells;
}

// Every statement `run` makes on `conn` with its time, then its plan.
void print_plans(db::Connection& conn, const std::string& what, const std::function<void()>& run) {
  struct Seen {
    std::string sql;
    double ms = 0;
  };
  std::vector<Seen> seen;
  sqlite3_trace_v2(
      conn.raw(), SQLITE_TRACE_PROFILE,
      [](unsigned, void* ctx, void* p, void* x) {
        char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
        static_cast<std::vector<Seen>*>(ctx)->push_back(
            {sql != nullptr ? sql : "", *static_cast<sqlite3_int64*>(x) / 1e6});
        sqlite3_free(sql);
        return 0;
      },
      &seen);
  run();
  sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
  std::printf("  -- %s\n", what.c_str());
  for (const Seen& s : seen) {
    if (s.ms < 0.5) continue;
    std::printf("  %9.2f ms  %s\n", s.ms, s.sql.c_str());
    if (!s.sql.starts_with("SELECT")) continue;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn.raw(), ("EXPLAIN QUERY PLAN " + s.sql).c_str(), -1, &stmt,
                           nullptr) != SQLITE_OK) {
      continue;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::printf("               %s\n",
                  reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
    }
    sqlite3_finalize(stmt);
  }
}

// One window's figures: ours and the defined form's, in ms.
struct Timing {
  double ours = 0, defined = 0;
};

struct CellFigures {
  Timing first, deep, all;
  // The page after the first, read once the first was: the page an append
  // asks for.
  Timing next;
  // The pages after the deep page, each read once the one before was, as a
  // reader paging on from there asks for them: ours per page.
  Timing on;
  std::uint64_t total = 0;
  bool same = true;
};

// One window timed on both sides in alternating rounds: the first round is
// also the check of the results (each side's answer kept), the others run
// until `rounds`; a side that has spent the budget stops (ours goes on alone
// once the defined form's has, so that its figure is a median too). Before
// each of ours, untimed, `prepare` runs.
template <class A, class B, class P>
Timing alternate(const A& ours, const B& defined, int rounds, double budget_ms, const P& prepare) {
  std::vector<double> a, b;
  double spent_a = 0, spent_b = 0;
  auto timed = [&](bool keep) {
    prepare();
    a.push_back(bench::elapsed_ms([&] { ours(keep); }));
  };
  for (int r = 0; r < rounds; ++r) {
    if (spent_b > budget_ms) {
      timed(false);
    } else if (r % 2 == 0) {
      timed(r == 0);
      b.push_back(bench::elapsed_ms([&] { defined(r == 0); }));
      spent_b += b.back();
    } else {
      b.push_back(bench::elapsed_ms([&] { defined(false); }));
      timed(false);
      spent_b += b.back();
    }
    spent_a += a.back();
    if (spent_a > budget_ms) break;
  }
  return {bench::median(a), bench::median(b)};
}

CellFigures measure(const NibbetCore& core, db::Connection& plain, const Cell& c, int rounds,
                    double budget_ms) {
  const Defined d = defined_form(c.scope);
  std::optional<std::string> palette_revision;
  auto ours_page = [&](std::uint64_t offset) {
    auto page = must(core.list_nibbet_page_snapshot(c.scope, {.offset = offset, .limit = kPage}),
                     c.name.c_str());
    palette_revision = page.palette_revision;
    Outcome out{page.total, {}};
    for (const auto& n : page.items) out.ids.push_back(n.id);
    return out;
  };
  CellFigures f;
  std::string differs;
  auto compare = [&](const Outcome& mine, const Outcome& theirs, std::uint64_t offset) {
    if (mine.ids != theirs.ids) {
      differs +=
          fmt::format(" page {} ids ({} against {})", offset, mine.ids.size(), theirs.ids.size());
    }
    if (mine.total != theirs.total) {
      differs += fmt::format(" total ({} against {})", mine.total, theirs.total);
    }
    f.total = theirs.total;
  };
  // Each window is read as the first of its scope (nothing kept from the
  // rounds before), but the next page, read after the first, and the pages
  // paging on from the deep one, each read after the one before: ours is
  // timed over `pages` pages from `from` on, and gives the time of one. The
  // defined form reads every page alike, whatever came before: its figure
  // is one page's, the last, which is also the page checked.
  struct Window {
    Timing* into;
    std::optional<std::uint64_t> after;  // read, untimed, first
    std::uint64_t from;
    std::uint64_t pages = 1;
  };
  auto afresh = [&] { core.forget_kept_pages(); };
  const Window windows[] = {
      {&f.first, std::nullopt, 0},
      {&f.deep, std::nullopt, deep_offset()},
      {&f.next, 0, kPage},
      {&f.on, deep_offset(), deep_offset() + kPage, kPagingOn},
  };
  for (const Window& w : windows) {
    const std::uint64_t last = w.from + (w.pages - 1) * kPage;
    Outcome mine, theirs;
    *w.into = alternate(
        [&](bool keep) {
          for (std::uint64_t offset = w.from; offset < last; offset += kPage) {
            (void)ours_page(offset);
          }
          Outcome o = ours_page(last);
          if (keep) mine = std::move(o);
        },
        [&](bool keep) {
          Outcome o = defined_page(plain, d, last);
          if (keep) theirs = std::move(o);
        },
        rounds, budget_ms,
        [&] {
          afresh();
          if (w.after) (void)ours_page(*w.after);
        });
    w.into->ours /= static_cast<double>(w.pages);
    compare(mine, theirs, last);
  }
  std::vector<std::string> all, all_theirs;
  f.all = alternate(
      [&](bool keep) {
        auto ids = must(core.list_nibbet_ids_at_revision(c.scope, palette_revision), "select all");
        if (keep) all = std::move(ids);
      },
      [&](bool keep) {
        auto ids = defined_ids(plain, d);
        if (keep) all_theirs = std::move(ids);
      },
      rounds, budget_ms, afresh);
  if (all != all_theirs) {
    differs += fmt::format(" select-all ids ({} against {})", all.size(), all_theirs.size());
  }
  if (!differs.empty()) std::printf("  %s differs:%s\n", c.name.c_str(), differs.c_str());
  f.same = differs.empty();
  if (std::getenv("NIBBET_BENCH_PLANS") != nullptr) {
    // The connection outlives the guard; this thread alone uses it.
    db::Connection* conn = nullptr;
    {
      auto guard = must(core.conn(), "lock");
      conn = &*guard;
    }
    print_plans(*conn, c.name + ": first page", [&] { ours_page(0); });
    print_plans(*conn, c.name + ": deep page", [&] { ours_page(deep_offset()); });
    print_plans(*conn, c.name + ": all ids", [&] {
      (void)must(core.list_nibbet_ids_at_revision(c.scope, palette_revision), "select all");
    });
    print_plans(plain, c.name + ": defined, first page", [&] { defined_page(plain, d, 0); });
    print_plans(plain, c.name + ": defined, all ids", [&] { defined_ids(plain, d); });
  }
  return f;
}

// --- what the page query's structures cost -------------------------------------

struct SchemaObject {
  std::string type, name, sql;
  auto operator<=>(const SchemaObject& o) const {
    return std::tie(type, name) <=> std::tie(o.type, o.name);
  }
  bool operator==(const SchemaObject& o) const { return type == o.type && name == o.name; }
};

std::vector<SchemaObject> schema_objects(db::Connection& conn) {
  auto stmt = must(conn.prepare("SELECT type, name, COALESCE(sql, '') FROM sqlite_master WHERE "
                                "type IN ('index', 'table', 'trigger') AND name NOT LIKE "
                                "'sqlite\\_%' ESCAPE '\\' ORDER BY type, name"),
                   "schema");
  std::vector<SchemaObject> out;
  while (must(stmt.step(), "schema")) {
    out.push_back({must(stmt.text_at(0), "type"), must(stmt.text_at(1), "name"),
                   must(stmt.text_at(2), "sql")});
  }
  return out;
}

// Every index, table and trigger of the library that a new library made by
// the migrations alone does not have.
std::vector<SchemaObject> derived_structures(db::Connection& library) {
  auto fresh = must(db::Connection::open(":memory:", kOpenFlags), "fresh schema");
  must(nibbets::register_sql_functions(fresh), "sql functions");
  must(schema::run_migrations(fresh), "fresh schema");
  std::vector<SchemaObject> base = schema_objects(fresh), built = schema_objects(library), out;
  std::set_difference(built.begin(), built.end(), base.begin(), base.end(),
                      std::back_inserter(out));
  return out;
}

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Triggers first, then virtual tables (which take their own tables along),
// then the rest; what an earlier drop took along is skipped.
void strip(db::Connection& conn, const std::vector<SchemaObject>& derived) {
  auto drop = [&](const SchemaObject& o) {
    const char* kind = o.type == "trigger" ? "TRIGGER" : o.type == "index" ? "INDEX" : "TABLE";
    must(conn.execute(fmt::format("DROP {} IF EXISTS {}", kind, quoted(o.name))), "strip");
  };
  auto is_virtual = [](const SchemaObject& o) {
    return o.type == "table" && o.sql.rfind("CREATE VIRTUAL TABLE", 0) == 0;
  };
  for (const auto& o : derived) {
    if (o.type == "trigger") drop(o);
  }
  for (const auto& o : derived) {
    if (is_virtual(o)) drop(o);
  }
  for (const auto& o : derived) {
    if (o.type == "table" && !is_virtual(o)) drop(o);
  }
  for (const auto& o : derived) {
    if (o.type == "index") drop(o);
  }
}

Refs refs_of(db::Connection& conn) {
  Refs refs;
  auto frames = must(conn.prepare("SELECT id FROM frames ORDER BY id"), "frames");
  while (must(frames.step(), "frames")) refs.frames.push_back(must(frames.text_at(0), "frame"));
  auto tags = must(conn.prepare("SELECT id FROM tags ORDER BY name, id"), "tags");
  while (must(tags.step(), "tags")) refs.tags.push_back(must(tags.text_at(0), "tag"));
  if (refs.frames.empty() || refs.tags.size() < 300) die("the library has no benchmark shape");
  return refs;
}

struct WriteFigures {
  double rows_with_us = 0, rows_without_us = 0;      // per item
  double import_with_ms = 0, import_without_ms = 0;  // per picture
  std::vector<SchemaObject> derived;
};

// Two copies of the closed library (its log folded in), the second stripped
// of the page query's structures through its own connection once open; the
// same writes go into both in alternating rounds: item rows through the
// builder's statements, then whole imports of the same pictures.
WriteFigures measure_writes(const fs::path& database, const fs::path& work, int items) {
  std::error_code ec;
  fs::remove_all(work, ec);
  std::vector<std::vector<fs::path>> pictures(kImportRounds);
  for (int r = 0; r < kImportRounds; ++r) {
    for (int k = 0; k < kImportBatch; ++k) {
      pictures[r].push_back(work / "in" / fmt::format("photo{}-{}.jpg", r, k));
      fs::create_directories(pictures[r].back().parent_path());
      bench::write_photo(pictures[r].back(), 800, 600, r * kImportBatch + k, true);
    }
  }
  auto open_copy = [&](const char* name) {
    AppPaths paths(work / name);
    must(paths.create_all(), "folders");
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path from = database.string() + suffix;
      if (fs::exists(from)) fs::copy_file(from, paths.database().string() + suffix);
    }
    return must(NibbetCore::from_paths(paths), "open copy");
  };
  WriteFigures f;
  NibbetCore with = open_copy("with"), without = open_copy("without");
  Refs refs;
  {
    auto conn = must(with.conn(), "lock");
    f.derived = derived_structures(*conn);
    refs = refs_of(*conn);
  }
  {
    auto conn = must(without.conn(), "lock");
    strip(*conn, f.derived);
  }
  const std::string now = clock::now_rfc3339();
  auto write_rows = [&](const NibbetCore& core, int round) {
    auto guard = must(core.conn(), "lock");
    db::Connection& conn = *guard;
    ItemWriter writer(conn);
    std::mt19937_64 rng(7000 + round);
    return bench::elapsed_ms([&] {
      for (int k = 0; k < kWriteBatch; ++k) {
        must(conn.execute("BEGIN IMMEDIATE"), "begin");
        writer.insert(rng, refs, items + round * kWriteBatch + k, now);
        must(conn.execute("COMMIT"), "commit");
      }
    });
  };
  auto import = [&](const NibbetCore& core, int round) {
    return bench::elapsed_ms([&] {
      for (const fs::path& picture : pictures[round]) {
        (void)must(core.import_image({}, picture, {}), "import");
      }
    });
  };
  std::vector<double> ra, rb, ia, ib;
  for (int round = 0; round < kWriteRounds; ++round) {
    ra.push_back(write_rows(with, round) * 1000 / kWriteBatch);
    rb.push_back(write_rows(without, round) * 1000 / kWriteBatch);
  }
  for (int round = 0; round < kImportRounds; ++round) {
    ia.push_back(import(with, round) / kImportBatch);
    ib.push_back(import(without, round) / kImportBatch);
  }
  f.rows_with_us = bench::median(ra);
  f.rows_without_us = bench::median(rb);
  f.import_with_ms = bench::median(ia);
  f.import_without_ms = bench::median(ib);
  return f;
}

struct OpenFigures {
  double core_ms = 0;
  double plain_ms = 0;
};

// Opening the closed library as the application does, beside a plain
// connection with its settings and the schema check.
OpenFigures measure_open(const AppPaths& paths) {
  auto c = bench::compare([&] { (void)must(NibbetCore::from_paths(paths), "open"); },
                          [&] { (void)open_plain(paths.database()); }, kOpenRounds);
  return {c.ours_us / 1000, c.baseline_us / 1000};
}

// --- one library ----------------------------------------------------------------

// Opens and closes a new library in `folder`, so that what a process does
// only at its first opening is done.
void warm_process(const fs::path& folder) {
  AppPaths paths(folder);
  must(paths.create_all(), "folders");
  (void)must(NibbetCore::from_paths(paths), "warm-up opening");
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Building after the opening, where the build has it (an earlier build does
// it all within the opening): total time, steps, and the longest step, the
// longest any other request waits for the library.
struct BuildFigures {
  double total_ms = 0, longest_ms = 0;
  int steps = 0;
  std::string longest;
  // Per structure (NIBBET_BENCH_STEPS): steps, their total, the longest.
  struct Of {
    int steps = 0;
    double total_ms = 0, longest_ms = 0;
  };
  std::map<std::string, Of> per;
};

template <class Core>
BuildFigures build_after_opening(const Core& core) {
  BuildFigures f;
  if constexpr (requires { core.build_query_structures(); }) {
    auto last = std::chrono::steady_clock::now();
    f.total_ms = bench::elapsed_ms([&] {
      must(core.build_query_structures([&](const auto& step) {
        auto now = std::chrono::steady_clock::now();
        double ms = std::chrono::duration<double, std::milli>(now - last).count();
        last = now;
        ++f.steps;
        if (ms > f.longest_ms) f.longest_ms = ms, f.longest = step.structure;
        BuildFigures::Of& of = f.per[step.structure];
        ++of.steps;
        of.total_ms += ms;
        of.longest_ms = std::max(of.longest_ms, ms);
      }),
           "build");
    });
  }
  return f;
}

struct SizeRun {
  int items = 0;
  std::vector<Cell> cells;
  std::vector<CellFigures> figures;  // one per cell
  double upgrade_open_ms = 0;        // the first opening of a library without the structures
  BuildFigures build;                // building them after it
  double open_ms = 0;                // the next one
  std::optional<OpenFigures> open;
  std::optional<WriteFigures> writes;
};

// The generated library of `items`, made once and kept: written through a
// plain connection, so it holds none of the derived structures.
fs::path generated(const fs::path& keep, int items) {
  const fs::path folder = keep / fmt::format("v{}-lib{}", kShapeVersion, size_label(items));
  const fs::path database = folder / "nibbet.db";
  if (fs::exists(database)) return database;
  const fs::path making = keep / fmt::format("making-{}", ids::random_alnum(8));
  fs::create_directories(making);
  double ms = bench::elapsed_ms([&] {
    db::Connection conn = open_plain(making / "nibbet.db");
    std::string inbox;
    {
      auto stmt = must(conn.prepare("SELECT id FROM frames WHERE is_system = 1"), "inbox");
      if (!must(stmt.step(), "inbox")) die("no inbox");
      inbox = must(stmt.text_at(0), "inbox");
    }
    build(conn, inbox, items);
    must(conn.execute("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  });
  std::printf("generated a library of %d items in %.1f s (kept in %s)\n", items, ms / 1000,
              folder.c_str());
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::rename(making, folder);
  return database;
}

// A copy of the kept library as a library in use is: its database, and the
// space reserve that every opening since the reserve came in has left
// beside it. Without the reserve the first opening of each copy would time
// making it (16 MB allocated and synced, once in a library's life), which
// an upgraded library has long done.
void copy_library(const fs::path& pristine, const AppPaths& to) {
  fs::copy_file(pristine, to.database());
  const fs::path reserve = to.root() / WriteGate::kReserveName;
  std::FILE* out = std::fopen(reserve.c_str(), "wb");
  if (out == nullptr) die("cannot make the space reserve");
  const std::string zeros(1 << 16, '\0');
  for (std::uint64_t n = 0; n < WriteGate::kReserveBytes; n += zeros.size()) {
    if (std::fwrite(zeros.data(), 1, zeros.size(), out) != zeros.size()) die("reserve");
  }
  if (std::fclose(out) != 0) die("reserve");
}

SizeRun run_size(int items, const fs::path& keep, bool costs, int rounds, double budget_ms) {
  const fs::path pristine = generated(keep, items);
  const fs::path root = keep / fmt::format("run-{}", ids::random_alnum(8));
  AppPaths paths(root);
  must(paths.create_all(), "folders");
  copy_library(pristine, paths);
  SizeRun run{.items = items};
  {
    // What a process does once, at its first opening of any library (the
    // HTTP client, ICU, SQLite's own set-up), is left out of both figures:
    // every start of the application pays it, upgraded or not.
    warm_process(root / "warm");
    // The first opening of a copy builds what it lacks, as an upgrade's;
    // the median of a few copies, each opened once.
    std::vector<double> firsts;
    for (int k = 1; k < kOpenings; ++k) {
      AppPaths other(root / fmt::format("first-{}", k));
      must(other.create_all(), "folders");
      copy_library(pristine, other);
      firsts.push_back(
          bench::elapsed_ms([&] { (void)must(NibbetCore::from_paths(other), "open"); }));
      std::error_code ec;
      fs::remove_all(other.root(), ec);
    }
    std::optional<NibbetCore> core;
    firsts.push_back(
        bench::elapsed_ms([&] { core.emplace(must(NibbetCore::from_paths(paths), "open")); }));
    run.upgrade_open_ms = bench::median(firsts);
    run.build = build_after_opening(*core);
    // New openings, as at the next starts of the application.
    std::vector<double> nexts;
    for (int k = 0; k < kOpenings; ++k) {
      core.reset();
      nexts.push_back(
          bench::elapsed_ms([&] { core.emplace(must(NibbetCore::from_paths(paths), "reopen")); }));
    }
    run.open_ms = bench::median(nexts);
    std::printf(
        "\n== library of %d items, %d frames: first opening %.1f ms, the next %.1f ms (medians "
        "of %d)\n",
        items, kFrames, run.upgrade_open_ms, run.open_ms, kOpenings);
    if (run.build.steps > 0) {
      std::printf("built after the opening in %.0f ms, %d steps, the longest %.0f ms (%s)\n",
                  run.build.total_ms, run.build.steps, run.build.longest_ms,
                  run.build.longest.c_str());
      if (std::getenv("NIBBET_BENCH_STEPS") != nullptr) {
        for (const auto& [structure, of] : run.build.per) {
          std::printf("  %-32s %6d steps %9.0f ms, the longest %7.1f ms\n", structure.c_str(),
                      of.steps, of.total_ms, of.longest_ms);
        }
      }
    }
    db::Connection plain = open_plain(pristine);
    Shape shape{frame_named(plain, "Frame 1")};
    run.cells = make_cells(shape);
    // Both sides read every item once before the first cell, so that no
    // cell pays for the other side's warm caches, and the first cell (the
    // default view, the bound of every first page) is measured once unseen:
    // its first rounds would otherwise pay for the statements and pages every
    // later cell finds ready, as the view the application opens with never
    // does twice.
    (void)must(core->list_nibbet_ids_at_revision({}, std::nullopt), "warm up");
    (void)defined_ids(plain, defined_form({}));
    (void)measure(*core, plain, run.cells.front(), rounds, budget_ms);
    std::printf("%-44s %8s | %9s %9s | %9s %9s | %9s %9s | %9s %9s | %9s %9s | %s\n",
                "cell (view / sort / filter)", "matches", "first", "defined", "deep", "defined",
                "all ids", "defined", "next", "defined", "on", "defined", "same");
    for (const Cell& c : run.cells) {
      CellFigures f = measure(*core, plain, c, rounds, budget_ms);
      std::printf(
          "%-44s %8llu | %9.2f %9.2f | %9.2f %9.2f | %9.2f %9.2f | %9.2f %9.2f | %9.2f %9.2f | "
          "%s\n",
          c.name.c_str(), static_cast<unsigned long long>(f.total), f.first.ours, f.first.defined,
          f.deep.ours, f.deep.defined, f.all.ours, f.all.defined, f.next.ours, f.next.defined,
          f.on.ours, f.on.defined, f.same ? "yes" : "NO");
      run.figures.push_back(f);
    }
    // Fold the log into the database, so the copies below are whole.
    auto guard = must(core->conn(), "lock");
    must(guard->execute("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }
  if (costs) {
    run.open = measure_open(paths);
    std::printf(
        "opening: from_paths %.2f ms, plain connection with the schema check %.2f ms "
        "(median of %d)\n",
        run.open->core_ms, run.open->plain_ms, kOpenRounds);
    run.writes = measure_writes(paths.database(), root / "temp" / "writes", items);
    std::printf(
        "item rows (%d items, each in its own transaction, in rounds of %d): %.1f us per "
        "item; %.1f us on a copy without the page query's structures\n",
        kWriteRounds * kWriteBatch, kWriteBatch, run.writes->rows_with_us,
        run.writes->rows_without_us);
    std::printf(
        "imports (%d photographs of 800x600, in rounds of %d): %.1f ms per picture; "
        "%.1f ms on the copy without them\n",
        kImportRounds * kImportBatch, kImportBatch, run.writes->import_with_ms,
        run.writes->import_without_ms);
    std::string names;
    for (const auto& o : run.writes->derived) names += " " + o.type + " " + o.name + ";";
    std::printf("  the page query's structures:%s\n", names.empty() ? " none" : names.c_str());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return run;
}

std::string times(double v) {
  return fmt::format("{:.2f}x", v);
}

// How far a cell is from its targets: the largest of its figures over their
// bounds (over 1 is a miss), with the worst named.
struct Verdict {
  double worst = 0;
  std::string what;
};

Verdict judge(const CellFigures& f, double default_first, const CellFigures* smaller) {
  Verdict v;
  auto check = [&](double figure, double bound, std::string what) {
    double r = figure / std::max(bound, 1e-9);
    if (r > v.worst) v.worst = r, v.what = std::move(what);
  };
  check(f.first.ours, kFirstTarget * default_first, "first / default first");
  check(f.first.ours, f.first.defined, "first / defined");
  check(f.deep.ours, f.deep.defined, "deep / defined");
  check(f.all.ours, f.all.defined, "all ids / defined");
  check(f.next.ours, f.next.defined, "next / defined");
  check(f.on.ours, f.on.defined, "paging on / defined");
  check(f.deep.ours, kDeepTarget * f.first.ours, "deep / first");
  if (smaller) check(f.first.ours, kGrowthTarget * smaller->first.ours, "growth of first");
  return v;
}

}  // namespace

int main(int, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<int> sizes = sizes_from_env();
  const char* keep_env = std::getenv("NIBBET_BENCH_KEEP");
  const fs::path keep =
      keep_env != nullptr
          ? fs::path(keep_env)
          : fs::weakly_canonical(fs::absolute(argv[0])).parent_path().parent_path() /
                "page-query-libraries";
  fs::create_directories(keep);
  const int rounds = env_int("NIBBET_BENCH_ROUNDS", 3);
  const double budget_ms = env_int("NIBBET_BENCH_BUDGET_MS", 1500);
  if (!thumbnails::ensure_vips()) die("libvips does not start");

  std::vector<SizeRun> runs;
  for (int items : sizes) runs.push_back(run_size(items, keep, runs.empty(), rounds, budget_ms));

  const SizeRun& small = runs.front();
  const SizeRun& large = runs.back();
  const std::string s = size_label(small.items), l = size_label(large.items);
  const std::size_t n = large.cells.size();
  if (runs.size() > 1) {
    std::printf("\n== growth of the first page from %s to %s items (target at most %.0fx)\n",
                s.c_str(), l.c_str(), kGrowthTarget);
    for (std::size_t i = 0; i < n; ++i) {
      const double a = small.figures[i].first.ours, b = large.figures[i].first.ours;
      std::printf("%-44s %9.2f %9.2f %7.2fx\n", large.cells[i].name.c_str(), a, b,
                  b / std::max(a, 1e-9));
    }
  }
  if (const char* tsv = std::getenv("NIBBET_BENCH_TSV")) {
    std::FILE* out = std::fopen(tsv, "w");
    if (out == nullptr) die("cannot write the TSV file");
    std::fprintf(out,
                 "items\tcell\tmatches\tfirst\tfirst_defined\tdeep\tdeep_defined\tall\tall_"
                 "defined\tsame\tnext\tnext_defined\ton\ton_defined\n");
    for (const SizeRun& run : runs) {
      for (std::size_t i = 0; i < run.cells.size(); ++i) {
        const CellFigures& f = run.figures[i];
        std::fprintf(
            out, "%d\t%s\t%llu\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%d\t%.3f\t%.3f\t%.3f\t%.3f\n",
            run.items, run.cells[i].name.c_str(), static_cast<unsigned long long>(f.total),
            f.first.ours, f.first.defined, f.deep.ours, f.deep.defined, f.all.ours, f.all.defined,
            f.same ? 1 : 0, f.next.ours, f.next.defined, f.on.ours, f.on.defined);
      }
      std::fprintf(out, "%d\topening: first\t0\t%.3f\t0\t0\t0\t0\t0\t1\t0\t0\t0\t0\n", run.items,
                   run.upgrade_open_ms);
      std::fprintf(out, "%d\topening: next\t0\t%.3f\t0\t0\t0\t0\t0\t1\t0\t0\t0\t0\n", run.items,
                   run.open_ms);
      std::fprintf(out, "%d\tbuilding after: total\t%d\t%.3f\t0\t0\t0\t0\t0\t1\t0\t0\t0\t0\n",
                   run.items, run.build.steps, run.build.total_ms);
      std::fprintf(out, "%d\tbuilding after: longest step\t0\t%.3f\t0\t0\t0\t0\t0\t1\t0\t0\t0\t0\n",
                   run.items, run.build.longest_ms);
    }
    std::fclose(out);
  }

  // The worst cells of the largest library first.
  double default_first = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (large.cells[i].name == "all / newest / none") default_first = large.figures[i].first.ours;
  }
  std::vector<std::pair<Verdict, std::size_t>> verdicts;
  for (std::size_t i = 0; i < n; ++i) {
    const CellFigures* smaller = runs.size() > 1 ? &small.figures[i] : nullptr;
    verdicts.emplace_back(judge(large.figures[i], default_first, smaller), i);
  }
  std::sort(verdicts.begin(), verdicts.end(),
            [](const auto& a, const auto& b) { return a.first.worst > b.first.worst; });
  std::printf("\n== worst cells at %s items (figure over its bound; over 1 misses)\n", l.c_str());
  int missed = 0;
  for (std::size_t k = 0; k < verdicts.size(); ++k) {
    const auto& [v, i] = verdicts[k];
    // Every miss, else the ten closest to their bounds.
    if (v.worst <= 1 && (missed > 0 || k >= 10)) break;
    missed += v.worst > 1;
    std::printf("%-44s %7.2fx  %s\n", large.cells[i].name.c_str(), v.worst, v.what.c_str());
  }

  bench::Summary summary;
  bool all_same = true;
  for (const SizeRun& run : runs) {
    for (const CellFigures& f : run.figures) all_same = all_same && f.same;
  }
  summary.add(fmt::format("cells at {} within every target", l),
              fmt::format("{} of {}", n - static_cast<std::size_t>(missed), n), "all", missed == 0);
  if (!verdicts.empty()) {
    const auto& [v, i] = verdicts.front();
    summary.add(fmt::format("worst cell at {}: {}", l, large.cells[i].name),
                fmt::format("{:.2f}x", v.worst), v.what, v.worst <= 1);
  }
  summary.add(fmt::format("first opening {} / next", l),
              times(large.upgrade_open_ms / std::max(large.open_ms, 1e-9)), "<= 2x",
              large.upgrade_open_ms <= 2 * large.open_ms);
  if (small.open) {
    // The plain opening is the same code before and after, so the ratio
    // of two runs' ratios compares the two builds' openings.
    const double ratio = small.open->core_ms / std::max(small.open->plain_ms, 1e-9);
    const char* before = std::getenv("NIBBET_BENCH_OPEN_BEFORE");
    const std::string what = fmt::format("opening {}, from_paths / plain", s);
    if (before != nullptr && std::atof(before) > 0) {
      const double against = ratio / std::atof(before);
      summary.add(what, fmt::format("{:.2f}x ({:.2f}x before)", ratio, std::atof(before)),
                  fmt::format("< {:.1f}x before's", kOpenTarget), against < kOpenTarget);
    } else {
      summary.add(what, times(ratio), fmt::format("< {:.1f}x before's", kOpenTarget),
                  bench::Summary::Verdict::unjudged);
    }
  }
  if (small.writes) {
    const char* before = std::getenv("NIBBET_BENCH_WRITES_BEFORE");
    const double rows = small.writes->rows_with_us / std::max(small.writes->rows_without_us, 1e-9);
    summary.add(fmt::format("item rows {}, with / without", s), times(rows),
                fmt::format("<= {:.1f}x", kWriteTarget), rows <= kWriteTarget);
    if (before != nullptr && std::atof(before) > 0) {
      summary.add(fmt::format("item rows {}, against before", s),
                  fmt::format("{:.2f}x ({:.2f}x before)", rows, std::atof(before)),
                  fmt::format("<= {:.1f}x before's", kWriteTarget),
                  rows / std::atof(before) <= kWriteTarget);
    }
    const double import =
        small.writes->import_with_ms / std::max(small.writes->import_without_ms, 1e-9);
    summary.add(fmt::format("import {}, with / without", s), times(import),
                fmt::format("<= {:.1f}x", kWriteTarget), import <= kWriteTarget);
  }
  summary.print();
  std::printf("%s\n", all_same ? "results: the same as the defined form's in every cell"
                               : "results: SOME DIFFER from the defined form's");
  return all_same ? 0 : 1;
}
