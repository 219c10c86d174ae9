// Item lists and the reads of the filtered page query: one page with its
// revisions, and every id of a scope.

#include "nibbet/store/page_query.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "facet_counts.hpp"
#include "nibbet/core.hpp"
#include "nibbet/store/palette_index.hpp"
#include "page_scope.hpp"
#include "search_index.hpp"

namespace nibbet {

namespace nibbets {

namespace {

// Indexes of our own for the page query, beside the schema's: the active
// items of each frame with their assets (counts read the index alone), and
// the palette colours by OKLab coordinates (the colour filter starts from
// the colours near the wanted one).
constexpr std::string_view kQueryIndexes[][2] = {
    {"idx_nibbets_active_frame",
     "CREATE INDEX IF NOT EXISTS idx_nibbets_active_frame ON nibbets(deleted_at, frame_id, "
     "asset_id)"},
    {"idx_asset_palette_colors_lab",
     "CREATE INDEX IF NOT EXISTS idx_asset_palette_colors_lab ON asset_palette_colors(l, a, lab_b, "
     "coverage, asset_id)"},
};

}  // namespace

Status ensure_query_indexes(db::Connection& conn) {
  auto indexes = [&]() -> Status {
    for (const auto& [name, sql] : kQueryIndexes) {
      // Look first, so an opening that finds them writes nothing.
      NIBBET_ASSIGN(auto present,
                    conn.query_int64("SELECT count(*) FROM sqlite_master WHERE type = "
                                     "'index' AND name = ?1",
                                     name));
      if (present.value_or(0) == 0) NIBBET_TRY(conn.execute(sql));
    }
    return {};
  };
  // Each structure answers for itself when missing, so one that cannot be
  // made does not keep the others from being made.
  Status first = ensure_search_index(conn);
  for (Status next : {indexes(), ensure_facet_counts(conn), ensure_palette_index(conn)}) {
    if (first && !next) first = std::move(next);
  }
  return first;
}

Status bind_values(db::Statement& stmt, const std::vector<SqlValue>& values, int first) {
  int index = first;
  for (const SqlValue& value : values) {
    NIBBET_TRY(std::visit([&](const auto& v) { return stmt.bind(index, v); }, value));
    ++index;
  }
  return {};
}

}  // namespace nibbets

// --- records -------------------------------------------------------------------

json::ordered to_json(const NibbetPage& page) {
  json::ordered j = json::ordered::object();
  json::ordered items = json::ordered::array();
  for (const Nibbet& n : page.items) items.push_back(to_json(n));
  j["items"] = std::move(items);
  j["offset"] = page.offset;
  j["limit"] = page.limit;
  j["total"] = page.total;
  j["hasMore"] = page.has_more;
  j["revision"] = page.revision;
  j["paletteRevision"] =
      page.palette_revision ? json::ordered(*page.palette_revision) : json::ordered(nullptr);
  return j;
}

std::uint64_t effective_page_limit(std::optional<std::uint64_t> limit) {
  std::uint64_t value = limit.value_or(kDefaultPageLimit);
  if (value < 1) return 1;
  return value > kMaxPageLimit ? kMaxPageLimit : value;
}

NibbetPage make_nibbet_page(NibbetPageSnapshot snapshot, std::uint64_t offset,
                            std::uint64_t limit) {
  NibbetPage page;
  page.items = std::move(snapshot.items);
  page.offset = offset;
  page.limit = limit;
  page.total = snapshot.total;
  std::uint64_t end = offset > UINT64_MAX - limit ? UINT64_MAX : offset + limit;
  page.has_more = end < snapshot.total;
  page.revision = std::move(snapshot.revision);
  page.palette_revision = std::move(snapshot.palette_revision);
  return page;
}

namespace {

Result<std::vector<Nibbet>> collect_nibbets(db::Statement& stmt) {
  std::vector<Nibbet> out;
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(Nibbet n, map_nibbet(stmt));
    out.push_back(std::move(n));
  }
  return out;
}

constexpr std::string_view kFrameActive =
    "EXISTS (SELECT 1 FROM frames WHERE frames.id = nibbets.frame_id AND frames.deleted_at IS "
    "NULL)";

constexpr std::int64_t kSqlMax = std::numeric_limits<std::int64_t>::max();

// FROM clause of the counts, the page keys and the id lists. SQLite keeps a
// left join it does not need, so the asset row is joined only when a
// condition or the ordering reads it.
std::string from_clause(const nibbets::RunScope& scope, std::string_view order = {}) {
  bool assets = scope.condition.find("assets.") != std::string::npos ||
                order.find("assets.") != std::string_view::npos;
  std::string out = "FROM nibbets";
  if (assets) out += " LEFT JOIN assets ON assets.id = nibbets.asset_id";
  if (scope.join_frames) out += " INNER JOIN frames ON frames.id = nibbets.frame_id";
  return out;
}

// What both reads of a scope start from: the frame checked, the scope and
// its ordering built, then the connection held in one read transaction.
struct PreparedRead {
  nibbets::RunScope scope;
  std::string order;
  ConnGuard conn;
  db::Transaction tx;  // declared after the guard, so it ends while the lock is held
};

// `window` is checked only for the page read.
Result<PreparedRead> prepare_read(const NibbetCore& core, const PageScope& scope,
                                  const std::optional<PageWindow>& window) {
  if (scope.frame_id) NIBBET_TRY(core.get_frame(*scope.frame_id));
  NIBBET_ASSIGN(nibbets::ScopeParts parts, nibbets::build_scope_parts(scope));
  NIBBET_ASSIGN(std::string order, nibbets::filtered_order(scope.sort_mode, scope.trashed));
  if (window && window->limit > static_cast<std::uint64_t>(kSqlMax)) {
    return fail(CoreError::invalid_input("Nibbet page limit is too large"));
  }
  if (window && window->offset > static_cast<std::uint64_t>(kSqlMax)) {
    return fail(CoreError::invalid_input("Nibbet page offset is too large"));
  }
  nibbets::RunScope run = nibbets::run_form(parts);
  NIBBET_ASSIGN(ConnGuard conn, core.conn());
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn, db::Transaction::Mode::Deferred));
  return PreparedRead{std::move(run), std::move(order), std::move(conn), std::move(tx)};
}

}  // namespace

Result<std::vector<Nibbet>> NibbetCore::list_nibbets(const std::string& frame_id) const {
  NIBBET_TRY(get_frame(frame_id));
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Statement stmt,
                conn->prepare(fmt::format("{} WHERE nibbets.frame_id = ?1 AND nibbets.deleted_at "
                                          "IS NULL AND {} ORDER BY nibbets.captured_at DESC",
                                          kNibbetSelect, kFrameActive)));
  NIBBET_TRY(stmt.bind(1, frame_id));
  return collect_nibbets(stmt);
}

Result<std::vector<Nibbet>> NibbetCore::list_all_nibbets() const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Statement stmt,
                conn->prepare(fmt::format("{} WHERE nibbets.deleted_at IS NULL AND {} ORDER BY "
                                          "nibbets.captured_at DESC",
                                          kNibbetSelect, kFrameActive)));
  return collect_nibbets(stmt);
}

Result<std::vector<Nibbet>> NibbetCore::list_trashed_nibbets() const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Statement stmt,
                conn->prepare(fmt::format("{} WHERE nibbets.deleted_at IS NOT NULL AND {} ORDER BY "
                                          "nibbets.deleted_at DESC",
                                          kNibbetSelect, kFrameActive)));
  return collect_nibbets(stmt);
}

Result<NibbetPageSnapshot> NibbetCore::list_nibbet_page_snapshot(const PageScope& page_scope,
                                                                 PageWindow window) const {
  NIBBET_ASSIGN(PreparedRead read, prepare_read(*this, page_scope, window));
  const nibbets::RunScope& scope = read.scope;
  const std::string& order = read.order;
  db::Connection& conn = *read.conn;
  const std::uint64_t offset = window.offset;
  const std::uint64_t limit = window.limit;
  NibbetPageSnapshot snapshot;
  {
    NIBBET_ASSIGN(
        db::Statement stmt,
        conn.one_row("SELECT revision, palette_revision FROM vault_metadata WHERE id = 1"));
    NIBBET_ASSIGN(std::int64_t revision, stmt.int64_at(0));
    NIBBET_ASSIGN(std::int64_t palette_revision, stmt.int64_at(1));
    snapshot.revision = std::to_string(revision);
    snapshot.palette_revision = std::to_string(palette_revision);
  }
  if (scope.count_condition) {
    // Without the groups (their creation failed at opening) the count
    // visits the items.
    NIBBET_ASSIGN(bool counted, nibbets::facet_counts_present(conn));
    if (!counted) read.scope.count_condition.reset();
  }
  std::int64_t count = 0;
  std::vector<std::int64_t> rows;
  auto read_rows = [&](db::Statement& stmt) -> Status {
    for (;;) {
      NIBBET_ASSIGN(bool row, stmt.step());
      if (!row) return {};
      NIBBET_ASSIGN(std::int64_t rowid, stmt.int64_at(0));
      rows.push_back(rowid);
    }
  };
  // The page's rows are found and ordered on their sort keys alone; only
  // the rows of the page are then read whole.
  const std::string keys = fmt::format("SELECT nibbets.rowid {} WHERE {} ORDER BY {}",
                                       from_clause(scope, order), scope.condition, order);
  if (scope.driven) {
    // Few matches, found through a colour or tag set: one statement finds
    // them all in order, so the set is built once for count and page.
    NIBBET_ASSIGN(db::Statement stmt, conn.prepare(keys));
    NIBBET_TRY(nibbets::bind_values(stmt, scope.values));
    NIBBET_TRY(read_rows(stmt));
    count = static_cast<std::int64_t>(rows.size());
    std::size_t begin = std::min<std::uint64_t>(offset, rows.size());
    std::size_t end =
        std::min<std::uint64_t>(begin + std::min<std::uint64_t>(limit, rows.size()), rows.size());
    rows = std::vector<std::int64_t>(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                                     rows.begin() + static_cast<std::ptrdiff_t>(end));
  } else {
    if (scope.count_condition) {
      NIBBET_ASSIGN(db::Statement stmt,
                    conn.prepare(fmt::format("SELECT COALESCE(sum(items), 0) FROM {} WHERE {}",
                                             nibbets::kFacetCounts, *scope.count_condition)));
      NIBBET_TRY(nibbets::bind_values(stmt, scope.count_values));
      NIBBET_TRY(stmt.expect_row());
      NIBBET_ASSIGN(count, stmt.int64_at(0));
    } else {
      NIBBET_ASSIGN(db::Statement stmt,
                    conn.prepare(fmt::format("SELECT count(*) {} WHERE {}", from_clause(scope),
                                             scope.condition)));
      NIBBET_TRY(nibbets::bind_values(stmt, scope.values));
      NIBBET_TRY(stmt.expect_row());
      NIBBET_ASSIGN(count, stmt.int64_at(0));
    }
    NIBBET_ASSIGN(db::Statement stmt, conn.prepare(keys + " LIMIT ? OFFSET ?"));
    NIBBET_TRY(nibbets::bind_values(stmt, scope.values));
    auto next = static_cast<int>(scope.values.size()) + 1;
    NIBBET_TRY(stmt.bind(next, static_cast<std::int64_t>(limit)));
    NIBBET_TRY(stmt.bind(next + 1, static_cast<std::int64_t>(offset)));
    NIBBET_TRY(read_rows(stmt));
  }
  {
    NIBBET_ASSIGN(db::Statement stmt,
                  conn.prepare(fmt::format("{} WHERE nibbets.rowid = ?1", kNibbetSelect)));
    for (std::int64_t rowid : rows) {
      NIBBET_TRY(stmt.reset());
      NIBBET_TRY(stmt.bind(1, rowid));
      NIBBET_TRY(stmt.expect_row());
      NIBBET_ASSIGN(Nibbet n, map_nibbet(stmt));
      snapshot.items.push_back(std::move(n));
    }
  }
  if (count < 0) return fail(CoreError::invalid_input("Nibbet count cannot be negative"));
  NIBBET_TRY(read.tx.commit());
  snapshot.total = static_cast<std::uint64_t>(count);
  return snapshot;
}

Result<std::vector<std::string>> NibbetCore::list_nibbet_ids_at_revision(
    const PageScope& page_scope, std::optional<std::string> expected_palette_revision) const {
  NIBBET_ASSIGN(PreparedRead read, prepare_read(*this, page_scope, std::nullopt));
  db::Connection& conn = *read.conn;
  if (page_scope.filter.color && expected_palette_revision) {
    NIBBET_ASSIGN(db::Statement row,
                  conn.one_row("SELECT palette_revision FROM vault_metadata WHERE id = 1"));
    NIBBET_ASSIGN(std::int64_t revision, row.int64_at(0));
    if (std::to_string(revision) != *expected_palette_revision) {
      return fail(CoreError::invalid_input("Color results changed. Refresh before selecting all."));
    }
  }
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare(fmt::format("SELECT nibbets.id {} WHERE {} ORDER BY {}",
                                         from_clause(read.scope, read.order), read.scope.condition,
                                         read.order)));
  NIBBET_TRY(nibbets::bind_values(stmt, read.scope.values));
  std::vector<std::string> ids;
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(std::string id, stmt.text_at(0));
    ids.push_back(std::move(id));
  }
  NIBBET_TRY(read.tx.commit());
  return ids;
}

}  // namespace nibbet
