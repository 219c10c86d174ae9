// The colours a colour search can match, kept by triggers (see
// palette_index.hpp).

#include "nibbet/store/palette_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "nibbet/store/page_query.hpp"

namespace nibbet::nibbets {

namespace {

// The cell of a coordinate already scaled to cells; SQLite's CAST truncates
// towards zero, which the clamp makes a floor on the cells that exist.
std::int64_t cell_of(double scaled) {
  if (!(scaled > 0)) return 0;
  if (scaled >= kPaletteCellsPerUnit) return kPaletteCellsPerUnit;
  return static_cast<std::int64_t>(scaled);
}
double scaled_l(double l) {
  return l * kPaletteCellsPerUnit;
}
double scaled_a(double a) {
  return (a + 0.5) * kPaletteCellsPerUnit;
}

// The same in SQL, on the columns `l` and `a` of `table`; the operations are
// those of the functions above, so both give the same cell for a value.
std::string cell_sql(std::string_view table) {
  return fmt::format(
      "max(0, min({0}, CAST({1}.l * {0} AS INTEGER))) * {2} + max(0, min({0}, CAST(({1}.a + 0.5) "
      "* {0} AS INTEGER)))",
      kPaletteCellsPerUnit, table, kPaletteCellStride);
}

// The colours that can match, with their cells: those of a ready palette of
// the current algorithm made from the asset's current bytes, covering
// enough of the picture. The same condition as the colour filter's own.
// `join` "CROSS JOIN" reads the colours first, for a range of their assets
// (SQLite would otherwise start from every ready palette).
std::string matchable_colors_select(std::string_view join = "JOIN") {
  return fmt::format(
      "SELECT {0}, c.lab_b, c.l, c.a, c.asset_id, c.rank FROM asset_palette_colors c {3} "
      "asset_palettes p ON p.asset_id = c.asset_id {3} assets s ON s.id = c.asset_id WHERE "
      "c.coverage >= {1} AND p.status = 'ready' AND p.algorithm_version = {2} AND "
      "p.source_sha256 = COALESCE(s.sha256, '')",
      cell_sql("c"), kMinColorCoverage, kPaletteAlgorithmVersion, join);
}

constexpr std::string_view kColumns = "(cell, lab_b, l, a, asset_id, rank)";

// Statements that put back the matchable colours of the asset `id` (an
// expression of the trigger's row), after those it had are gone.
std::string refill(std::string_view gone, std::string_view id) {
  return fmt::format(
      "DELETE FROM {0} WHERE asset_id IN ({1}); INSERT OR REPLACE INTO {0} {2} {3} AND "
      "c.asset_id = {4};",
      kPaletteSearchColors, gone, kColumns, matchable_colors_select(), id);
}

std::vector<SchemaObject> make_objects() {
  const std::string_view t = kPaletteSearchColors;
  std::vector<SchemaObject> out;
  // `l` and `a` come from columns that are never NULL; NOT NULL on them
  // would make this SQLite's integrity check report every row.
  out.push_back(
      {"table", std::string(t),
       fmt::format("CREATE TABLE {}(cell INTEGER NOT NULL, lab_b REAL NOT NULL, l REAL, a "
                   "REAL, asset_id TEXT NOT NULL, rank INTEGER NOT NULL, PRIMARY KEY(cell, "
                   "lab_b, asset_id, rank)) WITHOUT ROWID",
                   t)});
  out.push_back({"index", fmt::format("{}_asset", t),
                 fmt::format("CREATE INDEX {0}_asset ON {0}(asset_id, rank)", t)});
  auto trigger = [&](std::string name, std::string_view when, std::string body) {
    std::string full = fmt::format("{}_{}", t, name);
    out.push_back(
        {"trigger", full, fmt::format("CREATE TRIGGER {} {} BEGIN {} END", full, when, body)});
  };
  const std::string one_color = fmt::format(
      "INSERT OR REPLACE INTO {} {} {} AND c.asset_id = "
      "NEW.asset_id AND c.rank = NEW.rank;",
      t, kColumns, matchable_colors_select());
  const std::string drop_color =
      fmt::format("DELETE FROM {} WHERE asset_id = OLD.asset_id AND rank = OLD.rank;", t);
  trigger("color_insert", "AFTER INSERT ON asset_palette_colors", one_color);
  trigger("color_delete", "AFTER DELETE ON asset_palette_colors", drop_color);
  trigger("color_update", "AFTER UPDATE ON asset_palette_colors", drop_color + " " + one_color);
  trigger("palette_insert", "AFTER INSERT ON asset_palettes",
          refill("NEW.asset_id", "NEW.asset_id"));
  trigger("palette_update",
          "AFTER UPDATE OF asset_id, algorithm_version, source_sha256, status ON asset_palettes "
          "WHEN OLD.asset_id IS NOT NEW.asset_id OR OLD.algorithm_version IS NOT "
          "NEW.algorithm_version OR OLD.source_sha256 IS NOT NEW.source_sha256 OR OLD.status IS "
          "NOT NEW.status",
          refill("OLD.asset_id, NEW.asset_id", "NEW.asset_id"));
  trigger("palette_delete", "AFTER DELETE ON asset_palettes",
          fmt::format("DELETE FROM {} WHERE asset_id = OLD.asset_id;", t));
  // The asset's bytes decide whether its palette still holds.
  trigger("asset_insert", "AFTER INSERT ON assets", refill("NEW.id", "NEW.id"));
  trigger("asset_update",
          "AFTER UPDATE OF id, sha256 ON assets WHEN OLD.id IS NOT NEW.id OR OLD.sha256 IS NOT "
          "NEW.sha256",
          refill("OLD.id, NEW.id", "NEW.id"));
  trigger("asset_delete", "AFTER DELETE ON assets",
          fmt::format("DELETE FROM {} WHERE asset_id = OLD.id;", t));
  return out;
}

// The items of an asset with what a colour search tests and orders them by,
// so that its matches are counted and ordered from the index alone.
constexpr std::string_view kItemsByAssetIndexName = "idx_nibbets_asset_scope";
constexpr std::string_view kItemsByAssetIndex =
    "CREATE INDEX IF NOT EXISTS idx_nibbets_asset_scope ON nibbets(asset_id, deleted_at, "
    "frame_id, captured_at, id)";

// Whether every object is there exactly as made here.
Result<bool> present(db::Connection& conn) {
  const auto& objects = palette_search_objects();
  std::string names;
  for (std::size_t i = 0; i < objects.size(); ++i) names += i == 0 ? "?" : ", ?";
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare(fmt::format(
                    "SELECT name, type, sql FROM sqlite_master WHERE name IN ({})", names)));
  int index = 1;
  for (const SchemaObject& object : objects) NIBBET_TRY(stmt.bind(index++, object.name));
  std::map<std::string, std::pair<std::string, std::string>> found;
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(std::string name, stmt.text_at(0));
    NIBBET_ASSIGN(std::string type, stmt.text_at(1));
    NIBBET_ASSIGN(std::optional<std::string> sql, stmt.optional_text_at(2));
    found[name] = {type, sql.value_or("")};
  }
  for (const SchemaObject& object : objects) {
    auto it = found.find(object.name);
    if (it == found.end() || it->second.first != object.type || it->second.second != object.sql) {
      return false;
    }
  }
  return true;
}

// While the table is filled in steps, this table holds how far: the last
// asset id filled and how many assets so far ('' and 0 before the first).
// Kept in the library, so that every connection sees the fill unfinished
// and the next building goes on from there.
constexpr std::string_view kFill = "palette_search_colors_fill";
// Assets whose colours are filled per transaction, unless the caller
// sizes the steps.
constexpr int kFillBatch = 100;

Result<bool> filling(db::Connection& conn) {
  NIBBET_ASSIGN(auto n, conn.query_int64("SELECT count(*) FROM main.sqlite_master WHERE type = "
                                         "'table' AND name = ?1",
                                         kFill));
  return n.value_or(0) > 0;
}

// Whole: every object as made here, and no fill under way.
Result<bool> whole(db::Connection& conn) {
  NIBBET_ASSIGN(bool made, present(conn));
  if (!made) return false;
  NIBBET_ASSIGN(bool unfinished, filling(conn));
  return !unfinished;
}

// The object made in the library itself: unqualified, its table would be
// this connection's stand-in. SQLite keeps the text without the `main.`.
Status make_in_main(db::Connection& conn, const SchemaObject& object) {
  std::string sql = object.sql;
  sql.insert(sql.find(object.name), "main.");
  return conn.execute(sql);
}

// Everything of ours gone, triggers first; the stand-in, a temp view, is
// left alone (the names say main).
Status drop_all(db::Connection& conn) {
  const auto& objects = palette_search_objects();
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
    if (it->type == "trigger") {
      NIBBET_TRY(conn.execute(fmt::format("DROP TRIGGER IF EXISTS main.{}", it->name)));
    }
  }
  NIBBET_TRY(conn.execute(fmt::format("DROP TABLE IF EXISTS main.{}", kFill)));
  return conn.execute(fmt::format("DROP TABLE IF EXISTS main.{}", kPaletteSearchColors));
}

Status create(db::Connection& conn) {
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // Another process may have made them meanwhile.
  NIBBET_ASSIGN(bool done, whole(conn));
  if (done) return tx.commit();
  const auto& objects = palette_search_objects();
  NIBBET_TRY(drop_all(conn));
  // The table filled in the order of its key, before its index and
  // triggers: appends instead of inserts all over the tree.
  NIBBET_TRY(make_in_main(conn, objects.front()));
  NIBBET_TRY(conn.execute(fmt::format("INSERT INTO main.{} {} {} ORDER BY 1, 2, 5, 6",
                                      kPaletteSearchColors, kColumns, matchable_colors_select())));
  for (auto it = objects.begin() + 1; it != objects.end(); ++it) {
    NIBBET_TRY(make_in_main(conn, *it));
  }
  return tx.commit();
}

}  // namespace

const std::vector<SchemaObject>& palette_search_objects() {
  static const std::vector<SchemaObject> objects = make_objects();
  return objects;
}

std::vector<std::int64_t> palette_search_cells(double l, double a, double radius) {
  // The margin covers rounding where a colour lies on a cell's edge.
  constexpr double kMargin = 1e-9;
  const double n = kPaletteCellsPerUnit;
  auto lower = [&](std::int64_t cell, double offset) {
    return cell == 0 ? -std::numeric_limits<double>::infinity()
                     : static_cast<double>(cell) / n - offset;
  };
  auto upper = [&](std::int64_t cell, double offset) {
    return cell == kPaletteCellsPerUnit ? std::numeric_limits<double>::infinity()
                                        : static_cast<double>(cell + 1) / n - offset;
  };
  // How far `x` lies from the cell's span, less the margin.
  auto gap = [&](double x, std::int64_t cell, double offset) {
    double d = std::max({0.0, lower(cell, offset) - x, x - upper(cell, offset)});
    return std::max(0.0, d - kMargin);
  };
  std::vector<std::int64_t> out;
  for (std::int64_t lc = cell_of(scaled_l(l - radius)); lc <= cell_of(scaled_l(l + radius)); ++lc) {
    double dl = gap(l, lc, 0.0);
    for (std::int64_t ac = cell_of(scaled_a(a - radius)); ac <= cell_of(scaled_a(a + radius));
         ++ac) {
      double da = gap(a, ac, 0.5);
      if (dl * dl + da * da <= radius * radius) out.push_back(lc * kPaletteCellStride + ac);
    }
  }
  return out;
}

Result<bool> palette_index_whole(db::Connection& conn) {
  return whole(conn);
}

Result<std::optional<std::int64_t>> fill_palette_index_step(db::Connection& conn) {
  NIBBET_ASSIGN(std::optional<PaletteFillStep> step, fill_palette_index_step(conn, kFillBatch));
  if (!step) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{step->filled};
}

Result<std::optional<PaletteFillStep>> fill_palette_index_step(db::Connection& conn,
                                                               std::int64_t batch) {
  NIBBET_ASSIGN(bool done, whole(conn));
  if (done) {
    // Filled, here or by another connection: this one reads it from now on.
    NIBBET_ASSIGN(auto stand_in, conn.query_int64("SELECT count(*) FROM temp.sqlite_master WHERE "
                                                  "type = 'view' AND name = ?1",
                                                  kPaletteSearchColors));
    if (stand_in.value_or(0) > 0) NIBBET_TRY(drop_palette_stand_in(conn));
    return std::optional<PaletteFillStep>{};
  }
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(conn, db::Transaction::Mode::Immediate));
  NIBBET_ASSIGN(bool made, present(conn));
  NIBBET_ASSIGN(bool unfinished, filling(conn));
  if (made && !unfinished) {
    // Another connection finished it meanwhile; the next call sees it whole.
    NIBBET_TRY(tx.commit());
    return std::optional<PaletteFillStep>{PaletteFillStep{}};
  }
  if (!made) {
    // Made empty with its triggers, which from here on keep the colours of
    // every asset they touch right; the steps fill the rest.
    NIBBET_TRY(drop_all(conn));
    for (const SchemaObject& object : palette_search_objects()) {
      NIBBET_TRY(make_in_main(conn, object));
    }
    NIBBET_TRY(conn.execute(
        fmt::format("CREATE TABLE main.{0}(after TEXT NOT NULL, filled INTEGER NOT NULL); INSERT "
                    "INTO main.{0} VALUES ('', 0)",
                    kFill)));
    NIBBET_TRY(tx.commit());
    return std::optional<PaletteFillStep>{PaletteFillStep{}};
  }
  // Statements done with here: no table is dropped while one reads.
  std::string after;
  std::int64_t filled = 0;
  {
    NIBBET_ASSIGN(db::Statement at,
                  conn.one_row(fmt::format("SELECT after, filled FROM main.{}", kFill)));
    NIBBET_ASSIGN(after, at.text_at(0));
    NIBBET_ASSIGN(filled, at.int64_at(1));
  }
  // The next assets in id order; ids are text, so from '' on takes them all.
  const std::string_view from = filled == 0 ? ">=" : ">";
  std::optional<std::string> last;
  std::int64_t count = 0;
  {
    NIBBET_ASSIGN(db::Statement next,
                  conn.one_row(fmt::format("SELECT max(id), count(*) FROM (SELECT id FROM assets "
                                           "WHERE id {} ?1 ORDER BY id LIMIT {})",
                                           from, std::max<std::int64_t>(batch, 1)),
                               after));
    NIBBET_ASSIGN(last, next.optional_text_at(0));
    NIBBET_ASSIGN(count, next.int64_at(1));
  }
  if (!last) {
    NIBBET_TRY(conn.execute(fmt::format("DROP TABLE main.{}", kFill)));
    NIBBET_TRY(tx.commit());
    NIBBET_TRY(drop_palette_stand_in(conn));
    NIBBET_TRY(ensure_palette_index(conn));
    return std::optional<PaletteFillStep>{PaletteFillStep{.filled = filled}};
  }
  // From the current state: whatever the triggers put there for these
  // assets is replaced.
  auto in_range = [&](std::string_view column) {
    return fmt::format("{0} {1} ?1 AND {0} <= ?2", column, from);
  };
  NIBBET_TRY(conn.run(
      fmt::format("DELETE FROM main.{} WHERE {}", kPaletteSearchColors, in_range("asset_id")),
      after, *last));
  // In the order of the key, to walk the tree once.
  NIBBET_TRY(conn.run(fmt::format("INSERT OR REPLACE INTO main.{} {} {} AND {} ORDER BY 1, 2, 5, 6",
                                  kPaletteSearchColors, kColumns,
                                  matchable_colors_select("CROSS JOIN"), in_range("c.asset_id")),
                      after, *last));
  NIBBET_TRY(conn.run(fmt::format("UPDATE main.{} SET after = ?1, filled = ?2", kFill), *last,
                      filled + count));
  NIBBET_TRY(tx.commit());
  return std::optional<PaletteFillStep>{PaletteFillStep{.assets = count, .filled = filled + count}};
}

Status add_palette_stand_in(db::Connection& conn) {
  return conn.execute(fmt::format("CREATE TEMP VIEW IF NOT EXISTS {} {} AS {}",
                                  kPaletteSearchColors, kColumns, matchable_colors_select()));
}

Status drop_palette_stand_in(db::Connection& conn) {
  return conn.execute(fmt::format("DROP VIEW IF EXISTS temp.{}", kPaletteSearchColors));
}

Status ensure_palette_index(db::Connection& conn) {
  Result<bool> done = whole(conn);
  Status made = done && *done ? Status{} : create(conn);
  if (!made) {
    // The run form then reads the same rows straight from the palettes.
    NIBBET_TRY(add_palette_stand_in(conn));
    return made;
  }
  // Look first, so an opening that finds it writes nothing.
  NIBBET_ASSIGN(auto indexed, conn.query_int64("SELECT count(*) FROM sqlite_master WHERE type = "
                                               "'index' AND name = ?1",
                                               kItemsByAssetIndexName));
  if (indexed.value_or(0) == 0) NIBBET_TRY(conn.execute(kItemsByAssetIndex));
  return {};
}

}  // namespace nibbet::nibbets
