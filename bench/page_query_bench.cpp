// The gallery's page query on large libraries: list_nibbet_page_snapshot
// (count and the first page of 60) against the statements written straight
// from the query's definition (SQLite's own lower, the frame row joined, the
// colour and tag tests per row), run on the same database in the same run on
// a connection opened with the library's settings. Every case must give the
// same page ids in the same order, the same total and, through
// list_nibbet_ids_at_revision, the same select-all ids as those statements
// without a limit; the figures are medians, the ratio baseline / ours.
//
// Two libraries of the same shape show how each case grows. On the smaller
// one, two costs of the page query's own structures (its indexes, tables and
// triggers beyond what the schema's migrations make): opening the library
// beside a plain opening, and item writes beside the same writes on a copy
// stripped of those structures.
//
// NIBBET_BENCH_ITEMS: the library sizes, comma-separated (100000,400000).
// NIBBET_BENCH_KEEP: a folder keeping the libraries between runs, one folder
//   per size (lib100k, lib400k).
// NIBBET_BENCH_ROUNDS: timed rounds per case (9); the larger libraries time
//   the slow baseline in fewer.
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

namespace fs = std::filesystem;
using namespace nibbet;

namespace {

constexpr int kFrames = 200;
constexpr std::uint64_t kPage = 60;
// How a case may grow from the smallest library to the largest, and the most
// it may take on the largest.
constexpr double kGrowthTarget = 3.0;
constexpr double kBoundMs = 60.0;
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
  for (int i = 0; i < 460; ++i) w.push_back(fmt::format("word{}", i));
  return w;
}();

std::uint64_t below(std::mt19937_64& rng, std::uint64_t n) {
  return rng() % n;
}
double uniform(std::mt19937_64& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// Frames and tags the items are filed under.
struct Refs {
  std::vector<std::string> frames;
  std::vector<std::string> tags;
};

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
  static const auto start = std::chrono::sys_days{std::chrono::year{2022} / 1 / 1};
  std::string asset_id = ids::new_uuid_v4();
  std::string id = ids::new_uuid_v4();
  std::string sha = fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
  std::string original = fmt::format("originals/2024/05/{}.jpg", asset_id);
  std::string thumb = fmt::format("thumbnails/{}.png", asset_id);
  std::string preview = fmt::format("previews/{}.png", asset_id);
  std::string mime = mimes[below(rng, 8)];
  std::int64_t w = 200 + static_cast<std::int64_t>(below(rng, 5800));
  std::int64_t h = 200 + static_cast<std::int64_t>(below(rng, 5800));
  std::int64_t size = 10'000 + static_cast<std::int64_t>(below(rng, 20'000'000));
  clock::TimePoint t = start + std::chrono::seconds(below(rng, 3LL * 365 * 86'400));
  std::string captured = clock::rfc3339(t);
  must(asset_.reset(), "reset");
  must(asset_.bind_all(asset_id, original, thumb, preview, mime, w, h, size, sha, captured),
       "bind");
  must(asset_.run(), "asset");

  std::string title = kWords[below(rng, kWords.size())] + " " + kWords[below(rng, kWords.size())];
  std::optional<std::string> description, note, source, page, site, creator;
  if (below(rng, 4) == 0) description = "A picture of " + kWords[below(rng, kWords.size())];
  if (below(rng, 5) == 0) note = "Note " + kWords[below(rng, kWords.size())];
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
  const std::string& frame = refs.frames[below(rng, refs.frames.size())];
  must(item_.reset(), "reset");
  must(item_.bind_all(id, asset_id, frame, title, description, note, source, page, site, creator,
                      original, thumb, preview, mime, w, h, size, sha, captured, deleted, after),
       "bind");
  must(item_.run(), "item");

  for (int k = 0, n = static_cast<int>(below(rng, 6)); k < n; ++k) {
    // A few tags are common, most are rare.
    std::uint64_t r = below(rng, 1000);
    std::uint64_t tag = r < 500 ? r % 20 : 20 + r % 280;
    must(link_.reset(), "reset");
    must(link_.bind_all(id, refs.tags[tag]), "bind");
    must(link_.run(), "link");
  }

  std::uint64_t state = below(rng, 100);
  std::string status = state < 90   ? "ready"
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

// The benchmark library: frames in a tree, items with assets, tags and
// palettes, a few trashed items and one trashed frame group.
std::string build(const NibbetCore& core, int items) {
  std::mt19937_64 rng(20260301);
  Refs refs;
  std::string big_frame;  // the top-level frame with the largest subtree
  std::string inbox = must(core.default_frame_id(), "inbox");
  auto guard = must(core.conn(), "lock");
  db::Connection& conn = *guard;
  // A large cache while the rows go in; the library's own size after.
  must(conn.execute("PRAGMA cache_size = -400000"), "cache");
  must(conn.execute("BEGIN IMMEDIATE"), "begin");

  std::string now = clock::now_rfc3339();
  {
    auto stmt = must(conn.prepare("INSERT INTO frames (id, parent_id, name, sort_order, "
                                  "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)"),
                     "frames");
    for (int i = 0; i < kFrames; ++i) {
      std::string id = ids::new_uuid_v4();
      std::optional<std::string> parent;
      if (i >= 20) parent = refs.frames[below(rng, refs.frames.size())];
      must(stmt.reset(), "reset");
      must(stmt.bind_all(id, parent, fmt::format("Frame {} {}", i, kWords[below(rng, 40)]),
                         std::int64_t{i}, now),
           "bind");
      must(stmt.run(), "frame");
      refs.frames.push_back(id);
    }
  }
  refs.frames.insert(refs.frames.begin(), inbox);
  {
    auto stmt =
        must(conn.prepare("WITH RECURSIVE t(id) AS (SELECT ?1 UNION SELECT frames.id FROM "
                          "frames JOIN t ON frames.parent_id = t.id) SELECT count(*) FROM t"),
             "subtree");
    std::int64_t best = 0;
    for (int i = 1; i <= 20; ++i) {
      must(stmt.reset(), "reset");
      must(stmt.bind(1, refs.frames[i]), "bind");
      must(stmt.step(), "step");
      std::int64_t n = must(stmt.int64_at(0), "count");
      if (n > best) best = n, big_frame = refs.frames[i];
    }
  }
  {
    auto stmt =
        must(conn.prepare("INSERT INTO tags (id, name, created_at) VALUES (?1, ?2, ?3)"), "tags");
    for (int i = 0; i < 300; ++i) {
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
                now, refs.frames[25]),
       "trash frame");
  must(conn.execute("UPDATE vault_metadata SET palette_revision = 4242"), "palette revision");
  must(conn.execute("COMMIT"), "commit");
  must(conn.execute("PRAGMA cache_size = -12000"), "cache");
  return big_frame;
}

std::string find_big_frame(const NibbetCore& core) {
  auto conn = must(core.conn(), "lock");
  auto stmt = must(conn->prepare("SELECT id FROM frames WHERE parent_id IS NULL AND is_system = 0 "
                                 "ORDER BY (WITH RECURSIVE t(id) AS (SELECT frames.id UNION "
                                 "SELECT f.id FROM frames f JOIN t ON f.parent_id = t.id) SELECT "
                                 "count(*) FROM t) DESC LIMIT 1"),
                   "big frame");
  must(stmt.step(), "big frame");
  return must(stmt.text_at(0), "big frame");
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

constexpr std::string_view kJoined =
    " FROM nibbets LEFT JOIN assets ON assets.id = nibbets.asset_id INNER JOIN frames ON "
    "frames.id = nibbets.frame_id WHERE ";
constexpr std::string_view kOrder = " ORDER BY nibbets.captured_at DESC, nibbets.id DESC";
constexpr std::string_view kActive = "nibbets.deleted_at IS NULL AND frames.deleted_at IS NULL";

// A page with its total.
struct Outcome {
  std::uint64_t total = 0;
  std::vector<std::string> ids;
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
    auto stmt = must(conn.prepare("SELECT count(*)" + std::string(kJoined) + b.condition), "count");
    must(nibbets::bind_values(stmt, b.values), "bind");
    must(stmt.step(), "count");
    out.total = static_cast<std::uint64_t>(must(stmt.int64_at(0), "count"));
  }
  {
    auto stmt = must(conn.prepare(std::string(kItemSelect) +
                                  " INNER JOIN frames ON frames.id = nibbets.frame_id WHERE " +
                                  b.condition + std::string(kOrder) + " LIMIT ? OFFSET ?"),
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

// Every matching id in order: the select-all's answer.
std::vector<std::string> baseline_ids(db::Connection& conn, const Baseline& b) {
  auto stmt = must(
      conn.prepare("SELECT nibbets.id" + std::string(kJoined) + b.condition + std::string(kOrder)),
      "select all");
  must(nibbets::bind_values(stmt, b.values), "bind");
  std::vector<std::string> ids;
  while (must(stmt.step(), "select all")) ids.push_back(must(stmt.text_at(0), "id"));
  return ids;
}

struct Case {
  std::string name;
  std::optional<std::string> frame;
  bool descendants = false;
  NibbetFilter filter;
  Baseline baseline;
  double target = 1.0;  // ours must be at least this many times faster
};

// The cases, each with its straightforward statement; `big_frame` differs
// from library to library.
std::vector<Case> make_cases(const std::string& big_frame) {
  std::vector<Case> cases;
  cases.push_back({"default view", {}, false, {}, {std::string(kActive), {}}, 15.0});
  cases.push_back({"frame with descendants",
                   big_frame,
                   true,
                   {},
                   {"nibbets.frame_id IN (WITH RECURSIVE frame_tree(id) AS (SELECT id FROM frames "
                    "WHERE id = ? UNION ALL SELECT frames.id FROM frames JOIN frame_tree ON "
                    "frames.parent_id = frame_tree.id WHERE frames.deleted_at IS NULL) SELECT id "
                    "FROM frame_tree) AND " +
                        std::string(kActive),
                    {big_frame}},
                   3.0});
  auto text = [&](std::string name, std::string query) {
    NibbetFilter f;
    f.query = query;
    std::string lowered = query;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    cases.push_back(
        {std::move(name),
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
          {lowered}},
         30.0});
  };
  // "word1" is in the titles of about two items in five (word1, word10 to
  // word19, word100 to word199).
  text("text, few (Harbor)", "Harbor");
  text("text, many (word1)", "word1");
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
                      {std::string("sun"), std::string("sea")}},
                     70.0});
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
          {std::string("image/jpeg")}},
         30.0});
  }
  auto colour = [&](std::string name, std::string hex) {
    NibbetFilter f;
    f.color = ColorFilter{hex, 80};
    auto lab = must(f.color->lab(), "lab");
    double d = 0.08 * 0.08;
    cases.push_back(
        {std::move(name),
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
         60.0});
  };
  // #E66B54 matches about one item in ten among real photographs; the
  // generated palettes here are darker and greyer, so the same hue toned
  // down matches about as many.
  colour("colour 80, few (#3366CC)", "#3366CC");
  colour("colour 80, many (#AA6650)", "#AA6650");
  return cases;
}

// One case on one library.
struct Figures {
  double ours_ms = 0;
  double baseline_ms = 0;
  std::uint64_t total = 0;
  bool same = false;
};

Figures measure(const NibbetCore& core, db::Connection& plain, const Case& c, int rounds,
                int baseline_rounds) {
  const PageScope scope{
      .frame_id = c.frame, .include_descendants = c.descendants, .filter = c.filter};
  auto ours = [&] {
    auto page = must(core.list_nibbet_page_snapshot(scope, {.limit = kPage}), c.name.c_str());
    Outcome out{page.total, {}};
    for (const auto& n : page.items) out.ids.push_back(n.id);
    return std::pair{out, page.palette_revision};
  };
  // The results first (this warms both sides too).
  Figures f;
  auto [mine, palette_revision] = ours();
  Outcome theirs = run_baseline(plain, c.baseline);
  std::vector<std::string> all =
      must(core.list_nibbet_ids_at_revision(scope, palette_revision), "select all");
  std::vector<std::string> all_theirs = baseline_ids(plain, c.baseline);
  std::string differs;
  if (mine.ids != theirs.ids) {
    differs += fmt::format(" page ids ({} against {})", mine.ids.size(), theirs.ids.size());
  }
  if (mine.total != theirs.total) {
    differs += fmt::format(" total ({} against {})", mine.total, theirs.total);
  }
  if (all != all_theirs) {
    differs += fmt::format(" select-all ids ({} against {})", all.size(), all_theirs.size());
  }
  if (!differs.empty()) std::printf("  %s differs:%s\n", c.name.c_str(), differs.c_str());
  f.same = differs.empty();
  f.total = mine.total;
  std::vector<double> ours_ms, base_ms;
  for (int r = 0; r < rounds; ++r) {
    ours_ms.push_back(bench::elapsed_ms([&] { (void)ours(); }));
    if (r < baseline_rounds) {
      base_ms.push_back(bench::elapsed_ms([&] { (void)run_baseline(plain, c.baseline); }));
    }
  }
  f.ours_ms = bench::median(ours_ms);
  f.baseline_ms = bench::median(base_ms);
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

struct SizeRun {
  int items = 0;
  std::vector<Figures> figures;  // one per case
  std::optional<OpenFigures> open;
  std::optional<WriteFigures> writes;
};

SizeRun run_size(int items, const char* keep, bool costs, int rounds) {
  const fs::path root = keep != nullptr
                            ? fs::path(keep) / ("lib" + size_label(items))
                            : fs::temp_directory_path() / ("nibbet-bench-" + ids::random_alnum(8));
  const bool reuse = keep != nullptr && fs::exists(root / "nibbet.db");
  AppPaths paths(root);
  must(paths.create_all(), "folders");
  SizeRun run{.items = items};
  // The first library times the baseline in every round; the larger ones,
  // where it takes seconds, in a few.
  const int baseline_rounds = costs ? rounds : std::min(rounds, 3);
  {
    auto core = must(NibbetCore::from_paths(paths), "open");
    std::string big_frame;
    double build_ms = 0;
    if (reuse) {
      big_frame = find_big_frame(core);
    } else {
      build_ms = bench::elapsed_ms([&] { big_frame = build(core, items); });
    }
    // A new opening, as at the next start of the application.
    core = must(NibbetCore::from_paths(paths), "reopen");
    if (reuse) {
      std::printf("\n== library of %d items, %d frames, kept in %s\n", items, kFrames,
                  root.c_str());
    } else {
      std::printf("\n== library of %d items, %d frames, built in %.1f s\n", items, kFrames,
                  build_ms / 1000);
    }
    db::Connection plain = open_plain(paths.database());
    std::printf("%-28s %10s %12s %8s %8s %6s %9s\n", "case", "ours ms", "baseline ms", "ratio",
                "target", "same", "matches");
    for (const Case& c : make_cases(big_frame)) {
      Figures f = measure(core, plain, c, rounds, baseline_rounds);
      std::printf("%-28s %10.2f %12.2f %7.1fx %7.0fx %6s %9llu\n", c.name.c_str(), f.ours_ms,
                  f.baseline_ms, f.baseline_ms / std::max(f.ours_ms, 1e-9), c.target,
                  f.same ? "yes" : "NO", static_cast<unsigned long long>(f.total));
      run.figures.push_back(f);
    }
    // Fold the log into the database, so the copies below are whole.
    auto guard = must(core.conn(), "lock");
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
    std::error_code ec;
    fs::remove_all(root / "temp" / "writes", ec);
  }
  if (keep == nullptr) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return run;
}

std::string ms(double v) {
  return fmt::format("{:.2f} ms", v);
}
std::string times(double v) {
  return fmt::format("{:.2f}x", v);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<int> sizes = sizes_from_env();
  const char* keep = std::getenv("NIBBET_BENCH_KEEP");
  const int rounds = env_int("NIBBET_BENCH_ROUNDS", 9);
  if (!thumbnails::ensure_vips()) die("libvips does not start");

  std::vector<SizeRun> runs;
  for (int items : sizes) runs.push_back(run_size(items, keep, runs.empty(), rounds));

  const std::vector<Case> cases = make_cases("");
  const SizeRun& small = runs.front();
  const SizeRun& large = runs.back();
  const std::string s = size_label(small.items), l = size_label(large.items);
  if (runs.size() > 1) {
    std::printf("\n== growth from %s to %s items\n", s.c_str(), l.c_str());
    std::printf("%-28s %10s %10s %8s %8s %10s\n", "case", (s + " ms").c_str(), (l + " ms").c_str(),
                "growth", "target", "bound");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const double a = small.figures[i].ours_ms, b = large.figures[i].ours_ms;
      std::printf("%-28s %10.2f %10.2f %7.2fx %7.0fx %7.0f ms\n", cases[i].name.c_str(), a, b,
                  b / std::max(a, 1e-9), kGrowthTarget, kBoundMs);
    }
  }

  bench::Summary summary;
  bool all_same = true;
  for (const SizeRun& run : runs) {
    for (const Figures& f : run.figures) all_same = all_same && f.same;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Figures& a = small.figures[i];
    const double ratio = a.baseline_ms / std::max(a.ours_ms, 1e-9);
    summary.add(fmt::format("{}, {}", cases[i].name, s), times(ratio),
                fmt::format(">= {:.0f}x baseline", cases[i].target), ratio >= cases[i].target);
    if (runs.size() > 1) {
      const Figures& b = large.figures[i];
      const double growth = b.ours_ms / std::max(a.ours_ms, 1e-9);
      summary.add(fmt::format("{}, {}/{}", cases[i].name, l, s), times(growth),
                  fmt::format("<= {:.0f}x", kGrowthTarget), growth <= kGrowthTarget);
      summary.add(fmt::format("{}, {}", cases[i].name, l), ms(b.ours_ms),
                  fmt::format("<= {:.0f} ms", kBoundMs), b.ours_ms <= kBoundMs);
    }
  }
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
  std::printf("%s\n", all_same ? "results: the same as the baseline's in every case"
                               : "results: SOME DIFFER from the baseline's");
  return all_same ? 0 : 1;
}
