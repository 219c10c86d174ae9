// Bulk operations on large libraries, each beside a baseline run in the same
// process on a copy of the same library:
// - emptying a trash of 60,000 items (half the library at most) against the
//   same set-based statements in one transaction on a copy without the
//   derived structures (the page query's counts, search index and colours,
//   and their triggers), and beside the same statements on that copy in
//   steps of the rows ours took a step, with our pause between them, which
//   tells what the short steps cost apart from the structures;
// - trashing and restoring 10,000 items against one set-based UPDATE each on
//   that copy, and beside the row-by-row form the library used before;
// - picking a palette batch, when nothing is due and when every palette is,
//   against an ordered pick of 25 rows, and beside the pick used before;
// - during each bulk operation, the longest wait of another request: a
//   caller of the same process waiting for the connection (the interface),
//   writers on connections of their own waiting for SQLite's write lock (a
//   second window), one as the library's transactions wait and one with
//   SQLite's own busy handler side by side, and a writer in another process
//   (a capture; this program started again with --writer).
//
// The libraries are generated from a seed with the shape of a library in
// use (a frame tree four deep with items spread Zipf-like over it, 2,000
// tags Zipf-like, titles and notes from a 6,000-word vocabulary, 60% web
// captures, ten years of dates, palettes on 92% of the items, a few images
// in two frames) and kept between runs.
//
// NIBBET_BENCH_ITEMS: the library sizes, comma-separated (100000,400000).
// NIBBET_BENCH_KEEP: the folder keeping the libraries (a folder below the
//   system's temporary folder when unset).
// NIBBET_BENCH_ROUNDS: rounds of the bulk operations (3); each round works
//   on fresh copies, and the last one measures the waits of other requests.
// NIBBET_BENCH_BEFORE: 1 to time also the row-by-row trash, restore and
//   emptying of before (minutes on the larger libraries).

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "bench_harness.hpp"
#include "nibbet/base/clock.hpp"
#include "nibbet/base/ids.hpp"
#include "nibbet/base/spawn.hpp"
#include "nibbet/core.hpp"
#include "nibbet/media/palette.hpp"
#include "nibbet/store/frame_trash.hpp"
#include "nibbet/store/page_query.hpp"
#include "nibbet/store/palette_jobs.hpp"
#include "nibbet/store/schema.hpp"
#include "nibbet/store/sql_functions.hpp"
#include "nibbet/store/trash.hpp"

namespace fs = std::filesystem;
using namespace nibbet;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kTrashTarget = 60'000;
constexpr std::size_t kMoved = 10'000;
constexpr double kEmptyTarget = 1.5;  // at most this many times the baseline
constexpr double kWaitTargetMs = 100;
constexpr double kPickTarget = 10;  // at most this many times an ordered pick of 25
constexpr int kPickRounds = 41;
// The WAL's length at which a bulk operation of ours waits for its copy
// (trash::Checkpointer::kMostFrames).
constexpr int kWalMostFrames = 65536;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "nibbet-bench-bulk-ops: %s\n", what.c_str());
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
  return sizes;
}

std::string size_label(int items) {
  return items % 1000 == 0 ? fmt::format("{}k", items / 1000) : std::to_string(items);
}

std::uint64_t trash_size(int items) {
  return std::min<std::uint64_t>(kTrashTarget, static_cast<std::uint64_t>(items) / 2);
}

// --- the library ----------------------------------------------------------------

std::uint64_t below(std::mt19937_64& rng, std::uint64_t n) {
  return rng() % n;
}

// Ranks 0..n-1, the first ones most often (Zipf, exponent about 1).
class Zipf {
 public:
  Zipf(std::size_t n, double s) {
    double sum = 0;
    for (std::size_t k = 1; k <= n; ++k) cumulative_.push_back(sum += 1.0 / std::pow(k, s));
    for (double& c : cumulative_) c /= sum;
  }
  std::size_t operator()(std::mt19937_64& rng) const {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), u);
    return std::min<std::size_t>(it - cumulative_.begin(), cumulative_.size() - 1);
  }

 private:
  std::vector<double> cumulative_;
};

std::vector<std::string> vocabulary() {
  std::mt19937_64 rng(6000);
  const char* syllables[] = {"ka",  "lo", "mi",  "ner", "sta", "vo", "ri",   "tan", "el", "ou",
                             "pra", "du", "sen", "fi",  "gal", "mo", "ther", "qui", "zo", "bel"};
  std::set<std::string> seen;
  std::vector<std::string> words;
  while (words.size() < 6000) {
    std::string w;
    for (std::uint64_t k = 0, n = 1 + below(rng, 3); k <= n; ++k) w += syllables[below(rng, 20)];
    if (seen.insert(w).second) words.push_back(w);
  }
  return words;
}

// The library's rows, written straight into its tables in one transaction.
void generate(db::Connection& conn, const std::string& inbox, int items) {
  std::mt19937_64 rng(20261216);
  const std::vector<std::string> words = vocabulary();
  const Zipf word_rank(words.size(), 1.0);
  auto phrase = [&](int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += (k ? " " : "") + words[word_rank(rng)];
    return out;
  };
  const std::string now = clock::now_rfc3339();
  must(conn.execute("PRAGMA cache_size = -400000"), "cache");
  must(conn.execute("BEGIN IMMEDIATE"), "begin");

  // Four levels: 12 at the top, then 4, 3 and 2 children each.
  std::vector<std::string> frames{inbox};
  {
    auto stmt = must(conn.prepare("INSERT INTO frames (id, parent_id, name, sort_order, "
                                  "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)"),
                     "frames");
    std::vector<std::optional<std::string>> level{std::nullopt};
    for (int children : {12, 4, 3, 2}) {
      std::vector<std::optional<std::string>> next;
      for (const auto& parent : level) {
        for (int c = 0; c < children; ++c) {
          std::string id = ids::new_uuid_v4();
          must(stmt.reset(), "reset");
          must(stmt.bind_all(id, parent, phrase(2), static_cast<std::int64_t>(frames.size()), now),
               "bind");
          must(stmt.run(), "frame");
          frames.push_back(id);
          next.emplace_back(id);
        }
      }
      level = std::move(next);
    }
  }
  std::shuffle(frames.begin() + 1, frames.end(), rng);
  const Zipf frame_rank(frames.size(), 1.1);

  std::vector<std::string> tags;
  {
    auto stmt =
        must(conn.prepare("INSERT INTO tags (id, name, created_at) VALUES (?1, ?2, ?3)"), "tags");
    for (int i = 0; i < 2000; ++i) {
      tags.push_back(ids::new_uuid_v4());
      must(stmt.reset(), "reset");
      must(stmt.bind_all(tags.back(), fmt::format("{} {}", words[i], i), now), "bind");
      must(stmt.run(), "tag");
    }
  }
  const Zipf tag_rank(tags.size(), 1.0);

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
                                "?17, ?18, ?19, ?20, ?20, ?20, ?21, ?22)"),
                   "nibbets");
  auto link = must(conn.prepare("INSERT OR IGNORE INTO nibbet_tags (nibbet_id, tag_id) VALUES "
                                "(?1, ?2)"),
                   "links");
  auto job = must(conn.prepare("INSERT INTO asset_palettes (asset_id, algorithm_version, "
                               "source_sha256, status, attempts, next_retry_at, updated_at) VALUES "
                               "(?1, 1, ?2, ?3, ?4, ?5, ?6)"),
                  "palettes");
  auto color = must(conn.prepare("INSERT INTO asset_palette_colors (asset_id, rank, r, g, b, l, a, "
                                 "lab_b, coverage) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"),
                    "colors");
  static const char* mimes[] = {"image/jpeg", "image/jpeg", "image/jpeg", "image/png",
                                "image/png",  "image/webp", "image/gif",  "image/svg+xml"};
  const auto start = std::chrono::sys_days{std::chrono::year{2016} / 1 / 1};
  const std::uint64_t trashed = trash_size(items);
  int written = 0;
  for (int a = 0; written < items; ++a) {
    std::string asset_id = ids::new_uuid_v4();
    std::string sha = fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
    std::string original = fmt::format("originals/{}.jpg", asset_id);
    std::string thumb = fmt::format("thumbnails/{}.png", asset_id);
    std::string preview = fmt::format("previews/{}.png", asset_id);
    std::string mime = mimes[below(rng, 8)];
    auto w = static_cast<std::int64_t>(200 + below(rng, 5800));
    auto h = static_cast<std::int64_t>(200 + below(rng, 5800));
    auto size = static_cast<std::int64_t>(10'000 + below(rng, 20'000'000));
    std::string captured =
        clock::rfc3339(start + std::chrono::seconds(below(rng, 10ull * 365 * 86'400)));
    must(asset.reset(), "reset");
    must(asset.bind_all(asset_id, original, thumb, preview, mime, w, h, size, sha, captured),
         "bind");
    must(asset.run(), "asset");

    // A few images sit in two frames.
    int memberships = below(rng, 100) < 5 ? 2 : 1;
    std::set<std::size_t> used;
    for (int m = 0; m < memberships && written < items; ++m) {
      std::size_t f = frame_rank(rng);
      if (!used.insert(f).second) continue;
      bool web = below(rng, 10) < 6;
      std::optional<std::string> description, note, source, page, site, creator;
      if (below(rng, 4) == 0) description = phrase(6);
      if (below(rng, 5) == 0) note = phrase(4);
      if (web) {
        auto host = below(rng, 3000);
        source = fmt::format("https://cdn.site{}.example/img/{}.jpg", host, written);
        page = fmt::format("https://site{}.example/p/{}", host, written);
        site = fmt::format("Site {}", host);
        if (below(rng, 2) == 0) creator = phrase(2);
      }
      // The trash: the first `trashed` items written, spread over the
      // library by the shuffle of the frames.
      std::optional<std::string> deleted, after;
      if (static_cast<std::uint64_t>(written) < trashed) {
        deleted = now;
        after = "2999-01-01T00:00:00+00:00";
      }
      const std::string id = ids::new_uuid_v4();
      must(item.reset(), "reset");
      must(item.bind_all(id, asset_id, frames[f], phrase(2), description, note, source, page, site,
                         creator, original, thumb, preview, mime, w, h, size, sha,
                         web ? "browser_extension" : "local_import", captured, deleted, after),
           "bind");
      must(item.run(), "item");
      for (std::uint64_t k = 0, n = below(rng, 5); k < n; ++k) {
        must(link.reset(), "reset");
        must(link.bind_all(id, tags[tag_rank(rng)]), "bind");
        must(link.run(), "link");
      }
      ++written;
    }

    // 92% ready; the rest empty, failed or waiting for a retry far away,
    // so that nothing is due in a library at rest.
    auto state = below(rng, 100);
    std::string status = state < 92   ? "ready"
                         : state < 94 ? "empty"
                         : state < 97 ? "failed"
                                      : "pending";
    must(job.reset(), "reset");
    must(job.bind_all(asset_id, sha, status, std::int64_t{status == "ready" ? 1 : 3},
                      status == "pending" ? std::optional<std::int64_t>(4'102'444'800)
                                          : std::optional<std::int64_t>(),
                      now),
         "bind");
    must(job.run(), "job");
    if (status != "ready") continue;
    int count = 1 + static_cast<int>(below(rng, 6));
    double left = 1.0;
    for (int k = 0; k < count; ++k) {
      double coverage = k + 1 == count ? left : left * (0.3 + 0.4 * (below(rng, 100) / 100.0));
      left -= coverage;
      auto r = static_cast<std::uint8_t>(below(rng, 256));
      auto g = static_cast<std::uint8_t>(below(rng, 256));
      auto b = static_cast<std::uint8_t>(below(rng, 256));
      auto lab = palette::rgb_lab(r, g, b);
      must(color.reset(), "reset");
      must(color.bind_all(asset_id, std::int64_t{k}, std::int64_t{r}, std::int64_t{g},
                          std::int64_t{b}, lab.l, lab.a, lab.b, std::max(coverage, 0.001)),
           "bind");
      must(color.run(), "color");
    }
  }
  must(conn.execute("COMMIT"), "commit");
  must(conn.execute("PRAGMA cache_size = -12000"), "cache");
}

// --- the copies ------------------------------------------------------------------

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

// What the opening of the library adds to what the migrations make: the
// derived structures with their triggers.
std::vector<SchemaObject> derived_structures(db::Connection& library) {
  auto fresh = must(db::Connection::open(":memory:", kOpenFlags), "fresh schema");
  must(nibbets::register_sql_functions(fresh), "sql functions");
  must(schema::run_migrations(fresh), "fresh schema");
  std::vector<SchemaObject> base = schema_objects(fresh), built = schema_objects(library), out;
  std::set_difference(built.begin(), built.end(), base.begin(), base.end(),
                      std::back_inserter(out));
  return out;
}

void strip(db::Connection& conn, const std::vector<SchemaObject>& derived) {
  auto drop = [&](const SchemaObject& o) {
    const char* kind = o.type == "trigger" ? "TRIGGER" : o.type == "index" ? "INDEX" : "TABLE";
    must(conn.execute(fmt::format("DROP {} IF EXISTS \"{}\"", kind, o.name)), "strip");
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

// A connection with the library's settings and its schema, and nothing the
// opening of the library adds.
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

void checkpoint(db::Connection& conn) {
  must(conn.execute("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

// The kept library of this size (built on first use), and beside it the same
// library without the derived structures.
struct Kept {
  fs::path full, plain;
};

Kept keep_library(const fs::path& root, int items) {
  Kept kept{root / "full", root / "plain"};
  if (fs::exists(root / "complete")) return kept;
  std::error_code ec;
  fs::remove_all(root, ec);
  AppPaths paths(kept.full);
  must(paths.create_all(), "folders");
  double ms = bench::elapsed_ms([&] {
    std::string inbox;
    {
      auto core = must(NibbetCore::from_paths(paths), "open");
      inbox = must(core.default_frame_id(), "inbox");
      auto conn = must(core.conn(), "lock");
      // The rows go in without the derived structures, which the next
      // opening builds in one pass each.
      strip(*conn, derived_structures(*conn));
      generate(*conn, inbox, items);
      checkpoint(*conn);
    }
    {
      // A large library's opening leaves the structures to be built in
      // steps afterwards; the kept one has them all.
      auto core = must(NibbetCore::from_paths(paths), "reopen");
      auto conn = must(core.conn(), "lock");
      nibbets::BuildCursor cursor;
      while (must(nibbets::build_query_structure_step(*conn, cursor), "build")) {
      }
      checkpoint(*conn);
    }
  });
  AppPaths plain(kept.plain);
  must(plain.create_all(), "folders");
  fs::copy_file(paths.database(), plain.database());
  {
    auto conn = open_plain(plain.database());
    auto lib = open_plain(paths.database());
    strip(conn, derived_structures(lib));
    checkpoint(conn);
  }
  std::ofstream(root / "complete") << "built\n";
  std::printf("built the library of %d items in %.1f s\n", items, ms / 1000);
  return kept;
}

// A fresh copy of a kept library folder's database.
AppPaths fresh_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  AppPaths paths(to);
  must(paths.create_all(), "folders");
  fs::copy_file(AppPaths(from).database(), paths.database());
  return paths;
}

// --- other requests during a bulk operation ----------------------------------

struct Tally {
  int waits = 0, over = 0;
  void add(const Tally& t) {
    waits += t.waits;
    over += t.over;
  }
};

// Counted by the waiting threads.
struct AtomicTally {
  std::atomic<int> waits{0}, over{0};
  Tally load() const { return {waits.load(), over.load()}; }
};

// The longest waits of other requests, in ms, and the writes refused.
struct Waits {
  double inside = 0;   // a caller of this process, for the connection
  double polled = 0;   // a writer on another connection, waiting as ours do
  double backoff = 0;  // the same with SQLite's own busy handler
  double process = 0;  // a writer in another process, waiting as ours do
  int refused = 0;
  // How many waits, and how many of them over the target, of the first,
  // second and fourth.
  Tally inside_n, polled_n, process_n;

  void add(const Waits& w) {
    inside = std::max(inside, w.inside);
    polled = std::max(polled, w.polled);
    backoff = std::max(backoff, w.backoff);
    process = std::max(process, w.process);
    refused += w.refused;
    inside_n.add(w.inside_n);
    polled_n.add(w.polled_n);
    process_n.add(w.process_n);
  }
};

void note_wait(std::atomic<double>& worst, AtomicTally& tally, Steady::time_point t0) {
  double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
  ++tally.waits;
  if (ms > kWaitTargetMs) ++tally.over;
  double seen = worst.load();
  while (ms > seen && !worst.compare_exchange_weak(seen, ms)) {
  }
}

db::Connection other_connection(const fs::path& database) {
  auto conn = must(db::Connection::open(database, kOpenFlags), "other connection");
  must(conn.execute("PRAGMA busy_timeout = 5000"), "busy");
  must(conn.execute("PRAGMA journal_mode = WAL"), "wal");
  return conn;
}

// One short write transaction after another until `stop`, noting the
// longest wait for the write lock: through the library's transaction
// guard, or with SQLite's own busy handler. A refused write counts.
void keep_writing(db::Connection& conn, bool polled, const std::atomic<bool>& stop,
                  std::atomic<double>& worst, AtomicTally& tally, std::atomic<int>& refused) {
  while (!stop) {
    auto t0 = Steady::now();
    bool begun = false;
    if (polled) {
      auto tx = db::Transaction::begin(conn);
      note_wait(worst, tally, t0);
      begun = tx && tx->commit();
    } else {
      begun = conn.execute("BEGIN IMMEDIATE").has_value();
      note_wait(worst, tally, t0);
      begun = begun && conn.execute("COMMIT");
    }
    if (!begun) ++refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}

// The other process: writes as keep_writing does until its standard input
// closes, then prints its longest wait and how many writes were refused.
int writer_process(const fs::path& database) {
  db::Connection conn = other_connection(database);
  std::atomic<bool> stop{false};
  std::atomic<double> worst{0};
  std::atomic<int> refused{0};
  AtomicTally tally;
  std::thread writer([&] { keep_writing(conn, true, stop, worst, tally, refused); });
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  stop = true;
  writer.join();
  std::printf("%.3f %d %d %d\n", worst.load(), refused.load(), tally.waits.load(),
              tally.over.load());
  return 0;
}

// Callers that keep asking while a bulk operation runs: one of this process
// waiting for the connection (the interface), writers on connections of
// their own waiting for SQLite's write lock (a second window), and a writer
// in another process (a capture).
class Observers {
 public:
  Observers(const NibbetCore& core, const AppPaths& paths, const fs::path& self)
      : polled_conn_(other_connection(paths.database())),
        backoff_conn_(other_connection(paths.database())) {
    spawn::Options options;
    options.program = self;
    options.args = {"--writer", paths.database().string()};
    options.in = spawn::Stdio::pipe();
    options.out = spawn::Stdio::pipe();
    child_ = must(spawn::start(options), "writer process");
    if (read_line() != "ready") die("the writer process did not start");
    inside_ = std::thread([this, core] {
      while (!stop_) {
        auto t0 = Steady::now();
        {
          auto guard = must(core.conn(), "lock");
          note_wait(inside_ms_, inside_n_, t0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
    polled_ = std::thread([this] {
      keep_writing(polled_conn_, true, stop_, polled_ms_, polled_n_, polled_refused_);
    });
    backoff_ = std::thread([this] {
      keep_writing(backoff_conn_, false, stop_, backoff_ms_, backoff_n_, backoff_refused_);
    });
  }
  ~Observers() { (void)finish(); }

  Waits finish() {
    if (!stop_) {
      stop_ = true;
      for (std::thread* t : {&inside_, &polled_, &backoff_}) t->join();
      child_.close_stdin();
      std::istringstream in(read_line());
      in >> process_ms_ >> process_refused_ >> process_n_.waits >> process_n_.over;
      (void)must(child_.wait(), "writer process");
    }
    // Only the writers that wait as ours do must never be refused.
    return {inside_ms_,
            polled_ms_,
            backoff_ms_,
            process_ms_,
            polled_refused_ + process_refused_,
            inside_n_.load(),
            polled_n_.load(),
            process_n_};
  }

 private:
  std::string read_line() {
    std::string line;
    char c;
    while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  db::Connection polled_conn_, backoff_conn_;
  spawn::Child child_;
  std::atomic<bool> stop_{false};
  std::atomic<double> inside_ms_{0}, polled_ms_{0}, backoff_ms_{0};
  std::atomic<int> polled_refused_{0}, backoff_refused_{0};
  AtomicTally inside_n_, polled_n_, backoff_n_;
  double process_ms_ = 0;
  int process_refused_ = 0;
  Tally process_n_;
  std::thread inside_, polled_, backoff_;
};

// --- the baselines ---------------------------------------------------------------

// The trash as emptying finds it, listed on the copy without the derived
// structures: the trashed frames at the top of their groups with the frames
// below them, and the trashed items and the items below trashed frames.
constexpr std::string_view kListGone = R"sql(
CREATE TEMP TABLE gone_frames AS
  WITH RECURSIVE t(id) AS (
    SELECT f.id FROM frames f WHERE f.deleted_at IS NOT NULL AND f.is_system = 0
      AND NOT EXISTS (SELECT 1 FROM frames p WHERE p.id = f.parent_id AND p.deleted_at IS NOT NULL)
    UNION SELECT frames.id FROM frames JOIN t ON frames.parent_id = t.id)
  SELECT id FROM t;
CREATE TEMP TABLE gone_items AS SELECT rowid AS r, asset_id FROM nibbets
  WHERE deleted_at IS NOT NULL OR frame_id IN (SELECT id FROM temp.gone_frames);
)sql";

// Deleting the items listed in temp.{0} (rowid `r`, `asset_id`) in
// set-based statements: their files queued for those without an asset, the
// rows (their tag links cascade), then the assets left without items,
// listed in temp.{1}, with their files queued.
std::string delete_listed(std::string_view items, std::string_view assets) {
  return fmt::format(R"sql(
INSERT OR IGNORE INTO pending_file_deletions (relative_path, created_at, updated_at, attempts)
  SELECT p, datetime(), datetime(), 0 FROM (
    SELECT original_path AS p FROM nibbets WHERE rowid IN (SELECT r FROM temp.{0}) AND asset_id IS NULL
    UNION ALL SELECT thumbnail_path FROM nibbets WHERE rowid IN (SELECT r FROM temp.{0}) AND asset_id IS NULL);
DELETE FROM nibbets WHERE rowid IN (SELECT r FROM temp.{0});
INSERT INTO temp.{1} SELECT DISTINCT asset_id FROM temp.{0} g
  WHERE asset_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM nibbets n WHERE n.asset_id = g.asset_id);
INSERT OR IGNORE INTO pending_file_deletions (relative_path, created_at, updated_at, attempts)
  SELECT p, datetime(), datetime(), 0 FROM (
    SELECT original_path AS p FROM assets WHERE id IN (SELECT id FROM temp.{1})
    UNION ALL SELECT thumbnail_path FROM assets WHERE id IN (SELECT id FROM temp.{1})
    UNION ALL SELECT preview_path FROM assets WHERE id IN (SELECT id FROM temp.{1})
    UNION ALL SELECT relative_path FROM asset_preview_cache WHERE asset_id IN (SELECT id FROM temp.{1}))
  WHERE p IS NOT NULL AND p <> '';
DELETE FROM assets WHERE id IN (SELECT id FROM temp.{1});
)sql",
                     items, assets);
}

// Emptying the trash in set-based statements, in one transaction, on the
// copy without the derived structures: the listed items and assets, then
// the frames.
void baseline_empty(db::Connection& conn) {
  must(conn.execute(fmt::format(
           "BEGIN IMMEDIATE; {} CREATE TEMP TABLE gone_assets (id TEXT PRIMARY KEY); {} DELETE "
           "FROM frames WHERE id IN (SELECT id FROM temp.gone_frames); COMMIT; DROP TABLE "
           "temp.gone_frames; DROP TABLE temp.gone_items; DROP TABLE temp.gone_assets;",
           kListGone, delete_listed("gone_items", "gone_assets"))),
       "baseline empty");
}

// The same statements on the copy without the derived structures, in
// transactions of `rows` items each (the rows a step of ours took, on
// average) with our pause between them: what taking the work in short
// steps costs by itself, apart from the structures. The WAL is copied here,
// at the length where ours waits for its checkpointer to catch up; ours
// copies it on a thread beside its steps, so the copies' time, answered
// here in ms, does not count.
double baseline_empty_stepped(db::Connection& conn, std::int64_t rows) {
  double copying = 0;
  must(conn.execute(fmt::format("{} CREATE TEMP TABLE step_items (r INTEGER PRIMARY KEY, asset_id "
                                "TEXT); CREATE TEMP TABLE step_assets (id TEXT PRIMARY KEY);",
                                kListGone)),
       "stepped baseline lists");
  conn.set_auto_checkpoint(false);
  for (std::int64_t after = -1;;) {
    must(conn.execute("BEGIN IMMEDIATE; DELETE FROM temp.step_items; DELETE FROM temp.step_assets"),
         "stepped begin");
    must(
        conn.run("INSERT INTO temp.step_items SELECT r, asset_id FROM temp.gone_items WHERE r > ?1 "
                 "ORDER BY r LIMIT ?2",
                 after, rows),
        "stepped chunk");
    const std::int64_t last =
        must(conn.query_int64("SELECT COALESCE(max(r), -1) FROM temp.step_items"), "stepped last")
            .value_or(-1);
    must(conn.execute(delete_listed("step_items", "step_assets")), "stepped delete");
    if (last < 0) {
      must(conn.execute("DELETE FROM frames WHERE id IN (SELECT id FROM temp.gone_frames); COMMIT"),
           "stepped frames");
      break;
    }
    must(conn.execute("COMMIT"), "stepped commit");
    after = last;
    if (conn.wal_frames() >= kWalMostFrames) {
      copying += bench::elapsed_ms([&] { checkpoint(conn); });
    }
    std::this_thread::sleep_for(trash::Pacer::kPause);
  }
  conn.set_auto_checkpoint(true);
  if (must(conn.query_int64("SELECT count(*) FROM nibbets WHERE deleted_at IS NOT NULL"),
           "stepped check")
          .value_or(0) != 0) {
    die("the stepped baseline left trashed items");
  }
  must(conn.execute("DROP TABLE temp.gone_frames; DROP TABLE temp.gone_items; DROP TABLE "
                    "temp.step_items; DROP TABLE temp.step_assets"),
       "stepped drop");
  return copying;
}

std::string json_ids(const std::vector<std::string>& ids) {
  json::ordered out = json::ordered::array();
  for (const auto& id : ids) out.push_back(id);
  return out.dump();
}

void baseline_trash(db::Connection& conn, const std::string& ids, bool restore) {
  must(conn.execute("BEGIN IMMEDIATE"), "begin");
  const std::string now = clock::now_rfc3339();
  if (restore) {
    must(conn.run("UPDATE nibbets SET deleted_at = NULL, delete_after = NULL, updated_at = ?2 "
                  "WHERE id IN (SELECT value FROM json_each(?1)) AND deleted_at IS NOT NULL",
                  ids, now),
         "restore");
  } else {
    must(conn.run("UPDATE nibbets SET deleted_at = ?2, delete_after = ?2, updated_at = ?2 WHERE "
                  "id IN (SELECT value FROM json_each(?1)) AND deleted_at IS NULL",
                  ids, now),
         "trash");
  }
  must(conn.execute("COMMIT"), "commit");
}

// The row-by-row forms the library used before, on its own connection.
void before_trash(const NibbetCore& core, const std::vector<std::string>& ids) {
  auto stamp = must(trash::retention_stamp(30), "stamp");
  auto conn = must(core.conn(), "lock");
  must(conn->execute("BEGIN IMMEDIATE"), "begin");
  auto stmt = must(conn->prepare("UPDATE nibbets SET deleted_at = ?1, delete_after = ?2, "
                                 "updated_at = ?1 WHERE id = ?3 AND deleted_at IS NULL"),
                   "trash");
  for (const auto& id : ids) {
    must(stmt.reset(), "reset");
    must(stmt.bind_all(stamp.now, stamp.delete_after, id), "bind");
    must(stmt.run(), "trash");
  }
  stmt = db::Statement();
  must(conn->execute("COMMIT"), "commit");
}

void before_restore(const NibbetCore& core, const std::vector<std::string>& ids) {
  auto conn = must(core.conn(), "lock");
  must(conn->execute("BEGIN IMMEDIATE"), "begin");
  const std::string now = clock::now_rfc3339();
  for (const auto& id : ids) must(nibbets::restore_nibbet_in_conn(*conn, id, now), "restore");
  must(conn->execute("COMMIT"), "commit");
}

// Emptying the trash as it was: one transaction, item by item.
void before_empty(const NibbetCore& core) {
  auto conn = must(core.conn(), "lock");
  must(conn->execute("BEGIN IMMEDIATE"), "begin");
  (void)must(nibbets::hard_delete_trashed_nibbets_in_conn(*conn), "items");
  (void)must(frames::hard_delete_trashed_frames_in_conn(*conn), "frames");
  must(conn->execute("COMMIT"), "commit");
}

// The pick of a palette batch as it was: every asset visited and sorted.
constexpr std::string_view kPickBefore =
    "SELECT a.id FROM assets a LEFT JOIN asset_palettes p ON p.asset_id = a.id WHERE (p.asset_id "
    "IS NULL OR p.algorithm_version <> ?1 OR p.source_sha256 <> COALESCE(a.sha256, '') OR "
    "(p.status = 'pending' AND (p.next_retry_at IS NULL OR p.next_retry_at <= ?2)) OR (p.status "
    "= 'processing' AND p.lease_expires_at <= ?2)) ORDER BY EXISTS(SELECT 1 FROM nibbets n WHERE "
    "n.id = ?3 AND n.asset_id = a.id) DESC, EXISTS(SELECT 1 FROM nibbets n WHERE n.asset_id = "
    "a.id AND n.frame_id = ?4 AND n.deleted_at IS NULL) DESC, EXISTS(SELECT 1 FROM nibbets n "
    "WHERE n.asset_id = a.id AND n.deleted_at IS NULL) DESC, a.id ASC LIMIT ?5";

std::vector<std::string> pick_before(db::Connection& conn, const std::string& item,
                                     const std::string& frame, std::int64_t now) {
  auto stmt = must(conn.prepare(kPickBefore), "pick");
  must(stmt.bind_all(palette_jobs::ALGORITHM_VERSION, now, item, frame, std::int64_t{25}), "bind");
  std::vector<std::string> out;
  while (must(stmt.step(), "pick")) out.push_back(must(stmt.text_at(0), "id"));
  return out;
}

std::vector<std::string> ordered_pick(db::Connection& conn) {
  auto stmt = must(conn.prepare("SELECT id FROM assets ORDER BY id LIMIT 25"), "pick");
  std::vector<std::string> out;
  while (must(stmt.step(), "pick")) out.push_back(must(stmt.text_at(0), "id"));
  return out;
}

// --- one library ----------------------------------------------------------------

struct Figures {
  double empty_ms = 0, empty_db_ms = 0, empty_baseline_ms = 0;
  double trash_ms = 0, restore_ms = 0, trash_baseline_ms = 0, restore_baseline_ms = 0;
  double trash_before_ms = 0, restore_before_ms = 0, empty_before_ms = 0;
  // The stepped baseline, and the rows a step of ours took on average.
  double empty_stepped_ms = 0;
  std::int64_t step_rows = 0;
  Waits waits;
  std::uint64_t emptied = 0;
  double pick_idle_us = 0, pick_idle_before_us = 0, pick_due_us = 0, pick_due_before_us = 0;
  double pick_baseline_us = 0;
  bool picks_same = true;
};

std::vector<std::string> sample_active(db::Connection& conn, std::size_t n) {
  auto stmt = must(conn.prepare("SELECT id FROM nibbets WHERE deleted_at IS NULL ORDER BY "
                                "random() LIMIT ?1"),
                   "sample");
  must(stmt.bind(1, static_cast<std::int64_t>(n)), "bind");
  std::vector<std::string> out;
  while (must(stmt.step(), "sample")) out.push_back(must(stmt.text_at(0), "id"));
  return out;
}

void measure_picks(const NibbetCore& core, Figures& f) {
  auto conn = must(core.conn(), "lock");
  // The priority frame and item: a frame of middling size, one of its items.
  auto row = must(conn->one_row("SELECT frame_id, id FROM nibbets WHERE deleted_at IS NULL AND "
                                "frame_id = (SELECT frame_id FROM nibbets GROUP BY frame_id ORDER "
                                "BY count(*) DESC LIMIT 1 OFFSET 10) LIMIT 1"),
                  "priority");
  const std::string frame = must(row.text_at(0), "frame"), item = must(row.text_at(1), "item");
  row = db::Statement();
  const std::int64_t now = clock::unix_seconds_now();
  auto time_picks = [&](double& ours_us, double& before_us) {
    std::vector<double> a, b, c;
    for (int r = 0; r < kPickRounds; ++r) {
      std::vector<std::string> mine, theirs;
      a.push_back(bench::elapsed_ms([&] {
                    mine = must(palette_jobs::pick_due_assets(*conn, item, frame, now, 25), "pick");
                  }) *
                  1000);
      c.push_back(bench::elapsed_ms([&] { (void)ordered_pick(*conn); }) * 1000);
      if (r < 3) {
        b.push_back(bench::elapsed_ms([&] { theirs = pick_before(*conn, item, frame, now); }) *
                    1000);
        f.picks_same = f.picks_same && mine == theirs;
      }
    }
    ours_us = bench::median(a);
    before_us = bench::median(b);
    f.pick_baseline_us = std::max(f.pick_baseline_us, bench::median(c));
  };
  time_picks(f.pick_idle_us, f.pick_idle_before_us);
  // Every palette due (as after a new palette algorithm), undone after.
  must(conn->execute("BEGIN IMMEDIATE"), "begin");
  must(conn->execute("UPDATE asset_palettes SET algorithm_version = 0"), "all due");
  time_picks(f.pick_due_us, f.pick_due_before_us);
  must(conn->execute("ROLLBACK"), "rollback");
}

Figures run_size(int items, const fs::path& keep, int rounds, bool before, const fs::path& self) {
  const fs::path root = keep / ("lib" + size_label(items));
  Kept kept = keep_library(root, items);
  // Its own folder, so that runs at once on the same kept libraries do not meet.
  const fs::path work = root / fmt::format("work-{}", ids::random_alnum(8));
  Figures f;
  std::vector<double> empty, empty_db, empty_base, empty_stepped, tr, rs, trb, rsb, trp, rsp;
  std::vector<double> step_rows;
  for (int round = 0; round < rounds; ++round) {
    AppPaths with = fresh_copy(kept.full, work / "with");
    AppPaths without = fresh_copy(kept.plain, work / "without");
    auto core = must(NibbetCore::from_paths(with), "open copy");
    auto plain = open_plain(without.database());
    std::vector<std::string> ids;
    {
      auto conn = must(core.conn(), "lock");
      ids = sample_active(*conn, kMoved);
    }
    if (round == 0) measure_picks(core, f);
    const std::string ids_json = json_ids(ids);

    // The other requests of the last round slow the operations down as they
    // would in use: its times count only when there is no other round.
    const bool watched = round == rounds - 1;
    const bool timed = !watched || rounds == 1;

    // Trash and restore: ours, the baseline, and before when asked.
    {
      std::optional<Observers> watch;
      if (watched) watch.emplace(core, with, self);
      double t =
          bench::elapsed_ms([&] { (void)must(core.delete_nibbets_with_policy(ids, 30), "trash"); });
      double r = bench::elapsed_ms([&] { (void)must(core.restore_nibbets(ids), "restore"); });
      if (watch) f.waits.add(watch->finish());
      if (timed) {
        tr.push_back(t);
        rs.push_back(r);
      }
    }
    {
      double t = bench::elapsed_ms([&] { baseline_trash(plain, ids_json, false); });
      double r = bench::elapsed_ms([&] { baseline_trash(plain, ids_json, true); });
      if (timed) {
        trb.push_back(t);
        rsb.push_back(r);
      }
    }
    if (before && round == 0) {
      trp.push_back(bench::elapsed_ms([&] { before_trash(core, ids); }));
      rsp.push_back(bench::elapsed_ms([&] { before_restore(core, ids); }));
    }

    // Emptying the trash, alternating which goes first.
    auto ours = [&] {
      std::optional<Observers> watch;
      if (watched) watch.emplace(core, with, self);
      Steady::time_point last;
      std::int64_t steps = 0;
      const Steady::time_point started = Steady::now();
      double ms = bench::elapsed_ms([&] {
        // Progress comes once a step.
        auto report = must(core.empty_trash([&](const BulkProgress&) {
          last = Steady::now();
          ++steps;
        }),
                           "empty");
        f.emptied = report.nibbets;
      });
      if (watch) f.waits.add(watch->finish());
      if (timed) {
        empty.push_back(ms);
        empty_db.push_back(std::chrono::duration<double, std::milli>(last - started).count());
        const std::int64_t rows = std::max<std::int64_t>(
            1, static_cast<std::int64_t>(f.emptied) / std::max<std::int64_t>(steps, 1));
        step_rows.push_back(static_cast<double>(rows));
        AppPaths copy = fresh_copy(kept.plain, work / "stepped");
        auto stepped = open_plain(copy.database());
        double copying = 0;
        const double stepped_ms =
            bench::elapsed_ms([&] { copying = baseline_empty_stepped(stepped, rows); });
        empty_stepped.push_back(stepped_ms - copying);
      }
    };
    auto base = [&] {
      double ms = bench::elapsed_ms([&] { baseline_empty(plain); });
      if (timed) empty_base.push_back(ms);
    };
    if (round % 2 == 0) {
      ours();
      base();
    } else {
      base();
      ours();
    }
  }
  if (before) {
    AppPaths copy = fresh_copy(kept.full, work / "before");
    auto core = must(NibbetCore::from_paths(copy), "open copy");
    f.empty_before_ms = bench::elapsed_ms([&] { before_empty(core); });
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  f.empty_ms = bench::median(empty);
  f.empty_db_ms = bench::median(empty_db);
  f.empty_baseline_ms = bench::median(empty_base);
  f.empty_stepped_ms = bench::median(empty_stepped);
  f.step_rows = static_cast<std::int64_t>(bench::median(step_rows));
  f.trash_ms = bench::median(tr);
  f.restore_ms = bench::median(rs);
  f.trash_baseline_ms = bench::median(trb);
  f.restore_baseline_ms = bench::median(rsb);
  f.trash_before_ms = bench::median(trp);
  f.restore_before_ms = bench::median(rsp);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--writer") return writer_process(argv[2]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path self = fs::canonical("/proc/self/exe");
  const std::vector<int> sizes = sizes_from_env();
  const char* keep_env = std::getenv("NIBBET_BENCH_KEEP");
  const fs::path keep =
      keep_env != nullptr ? fs::path(keep_env) : fs::temp_directory_path() / "nibbet-bench-bulk";
  const int rounds = env_int("NIBBET_BENCH_ROUNDS", 3);
  const bool before = env_int("NIBBET_BENCH_BEFORE", 0) == 1;
  bench::Summary summary;
  for (int items : sizes) {
    const std::string l = size_label(items);
    std::printf("\n== library of %d items, trash of %llu, %d rounds\n", items,
                static_cast<unsigned long long>(trash_size(items)), rounds);
    Figures f = run_size(items, keep, rounds, before, self);
    std::printf(
        "empty trash (%llu items): %.0f ms (%.0f ms to the last commit, the rest removes "
        "files); set-based delete without the structures %.0f ms; ratio %.2fx\n",
        static_cast<unsigned long long>(f.emptied), f.empty_ms, f.empty_db_ms, f.empty_baseline_ms,
        f.empty_db_ms / std::max(f.empty_baseline_ms, 1e-9));
    std::printf(
        "the same set-based statements without the structures in steps of %lld items (ours on "
        "average) with our pause, copying the WAL not counted: %.0f ms; ours to the last commit "
        "%.2fx that\n",
        static_cast<long long>(f.step_rows), f.empty_stepped_ms,
        f.empty_db_ms / std::max(f.empty_stepped_ms, 1e-9));
    if (before) {
      std::printf(
          "empty trash as before (one transaction, item by item, files not removed): "
          "%.0f ms, %.2fx the baseline\n",
          f.empty_before_ms, f.empty_before_ms / std::max(f.empty_baseline_ms, 1e-9));
    }
    std::printf(
        "trash %zu: %.0f ms, restore: %.0f ms; set-based without the structures %.0f / "
        "%.0f ms",
        kMoved, f.trash_ms, f.restore_ms, f.trash_baseline_ms, f.restore_baseline_ms);
    if (before) {
      std::printf("; row by row as before %.0f / %.0f ms", f.trash_before_ms, f.restore_before_ms);
    }
    const Waits& w = f.waits;
    std::printf(
        "\nlongest wait of another request: %.1f ms in this process; on another connection "
        "%.1f ms waiting as the library does, %.1f ms with SQLite's own busy handler; in "
        "another process %.1f ms (%d writes refused)\n",
        w.inside, w.polled, w.backoff, w.process, w.refused);
    std::printf(
        "waits over %.0f ms: %d of %d in this process, %d of %d on another connection, %d of "
        "%d in another process\n",
        kWaitTargetMs, w.inside_n.over, w.inside_n.waits, w.polled_n.over, w.polled_n.waits,
        w.process_n.over, w.process_n.waits);
    std::printf(
        "palette pick, nothing due: %.1f us (before %.1f us); every palette due: %.1f us "
        "(before %.1f us); ordered pick of 25 rows %.1f us; same picks as before: %s\n",
        f.pick_idle_us, f.pick_idle_before_us, f.pick_due_us, f.pick_due_before_us,
        f.pick_baseline_us, f.picks_same ? "yes" : "NO");
    const double empty_ratio = f.empty_db_ms / std::max(f.empty_baseline_ms, 1e-9);
    summary.add(l + " empty trash / set-based delete", fmt::format("{:.2f}x", empty_ratio),
                fmt::format("<= {:.1f}x", kEmptyTarget), empty_ratio <= kEmptyTarget);
    for (auto [what, ms] :
         {std::pair{"this process", w.inside}, std::pair{"other connection", w.polled},
          std::pair{"other process", w.process}}) {
      summary.add(fmt::format("{} longest wait, {}", l, what), fmt::format("{:.1f} ms", ms),
                  "<= 100 ms", ms <= kWaitTargetMs && w.refused == 0);
    }
    for (auto [what, us] : {std::pair{"pick, nothing due", f.pick_idle_us},
                            std::pair{"pick, every palette due", f.pick_due_us}}) {
      const double ratio = us / std::max(f.pick_baseline_us, 1e-9);
      summary.add(l + " " + what + " / ordered 25", fmt::format("{:.1f}x", ratio),
                  fmt::format("<= {:.0f}x", kPickTarget), ratio <= kPickTarget && f.picks_same);
    }
  }
  summary.print();
  return 0;
}
