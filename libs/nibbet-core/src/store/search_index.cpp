// The free-text search's candidate index.
//
// The search tests whether the lower-cased query occurs in the lower-cased
// fields of an item joined by U+001F (then the frame's name). A trigram
// index of the lower-cased fields (no folding of its own) finds the items
// holding every trigram of the query at consecutive places: for a query of
// three or more code points without U+001F that is the same test, since the
// lower-casing of the joined fields stops its context at U+001F (final
// sigma looks only across letters and case-ignorable marks) and a trigram
// over U+001F is never one of the query's. Two limits of the tokenizer are
// kept out: it stops at U+0000 (such items stay stale and are tested one by
// one) and reads U+FFFE and U+FFFF as U+FFFD (a query holding any of the
// three takes its hits as candidates only).
//
// The stored triggers use SQLite's functions only, so any connection may
// write items: a new or edited item is listed stale and its old entry
// dropped. A connection of ours has a trigger of its own (TEMP, on this
// connection only) that indexes stale items with `nibbet_lower`, in
// batches; the opening indexes what is left.

#include "search_index.hpp"

#include <fmt/format.h>

#include "nibbet/base/text.hpp"

namespace nibbet::nibbets {

namespace {

// Each searched field through `pattern`, joined by `separator`.
std::string each_field(std::string_view pattern, std::string_view separator) {
  std::string out;
  for (std::string_view field : kSearchedFields) {
    if (!out.empty()) out += separator;
    out += fmt::format(fmt::runtime(pattern), field);
  }
  return out;
}

// The fields joined as the search joins them, NULL read as ''.
std::string joined_fields() {
  return each_field("COALESCE({}, '')", " || char(31) || ");
}

// What goes into the index for the items `where` selects: those without
// U+0000 (where the tokenizer would stop reading).
std::string index_rows(std::string_view where) {
  std::string fields = joined_fields();
  return fmt::format(
      "INSERT INTO nibbet_search(rowid, body) SELECT rowid, nibbet_lower({0}) FROM nibbets WHERE "
      "({1}) AND instr({0}, char(0)) = 0",
      fields, where);
}

std::string changed_fields() {
  return each_field("old.{0} IS NOT new.{0}", " OR ");
}

// The stored part: the index, the stale list and their triggers.
std::vector<std::string> stored_objects() {
  return {
      "CREATE VIRTUAL TABLE nibbet_search USING fts5(body, tokenize = 'trigram case_sensitive 1')",
      "CREATE TABLE nibbet_search_stale (id INTEGER PRIMARY KEY)",
      "CREATE TRIGGER nibbet_search_insert AFTER INSERT ON nibbets BEGIN INSERT OR REPLACE INTO "
      "nibbet_search_stale(id) VALUES (new.rowid); END",
      fmt::format("CREATE TRIGGER nibbet_search_update AFTER UPDATE OF {} ON nibbets WHEN {} BEGIN "
                  "DELETE FROM nibbet_search WHERE rowid = old.rowid; INSERT OR REPLACE INTO "
                  "nibbet_search_stale(id) VALUES (new.rowid); END",
                  each_field("{}", ", "), changed_fields()),
      "CREATE TRIGGER nibbet_search_delete AFTER DELETE ON nibbets BEGIN DELETE FROM nibbet_search "
      "WHERE rowid = old.rowid; DELETE FROM nibbet_search_stale WHERE id = old.rowid; END",
  };
}

constexpr std::string_view kStoredNames =
    "('nibbet_search', 'nibbet_search_stale', 'nibbet_search_insert', 'nibbet_search_update', "
    "'nibbet_search_delete')";
constexpr std::int64_t kStoredCount = 5;

Result<std::int64_t> count_of(db::Connection& conn, std::string_view sql) {
  NIBBET_ASSIGN(auto n, conn.query_int64(sql));
  return n.value_or(0);
}

Result<std::int64_t> stored_present(db::Connection& conn) {
  return count_of(
      conn, fmt::format("SELECT count(*) FROM main.sqlite_master WHERE name IN {}", kStoredNames));
}

// Indexes the stale items it can and clears them from the list.
Status index_stale(db::Connection& conn) {
  NIBBET_TRY(conn.execute(index_rows("rowid IN (SELECT id FROM nibbet_search_stale)")));
  return conn.execute(
      "DELETE FROM nibbet_search_stale WHERE id IN (SELECT rowid FROM nibbet_search) OR id NOT IN "
      "(SELECT rowid FROM nibbets)");
}

// Within a write transaction: makes the stored part with every item stale
// unless it is whole (another connection may have made it meanwhile). A
// part without the rest (never written by this code) is made again.
Status make_stored(db::Connection& conn) {
  NIBBET_ASSIGN(std::int64_t present, stored_present(conn));
  if (present == kStoredCount) return {};
  for (std::string_view trigger :
       {"nibbet_search_insert", "nibbet_search_update", "nibbet_search_delete"}) {
    NIBBET_TRY(conn.execute(fmt::format("DROP TRIGGER IF EXISTS {}", trigger)));
  }
  NIBBET_TRY(conn.execute("DROP TABLE IF EXISTS nibbet_search_stale"));
  NIBBET_TRY(conn.execute("DROP TABLE IF EXISTS nibbet_search"));
  for (const std::string& sql : stored_objects()) NIBBET_TRY(conn.execute(sql));
  return conn.execute("INSERT INTO nibbet_search_stale(id) SELECT rowid FROM nibbets");
}

// Builds the stored part, in one transaction, unless another connection
// did first; an opening that finds it whole and nothing stale writes nothing.
Status build_stored(db::Connection& conn) {
  NIBBET_ASSIGN(std::int64_t present, stored_present(conn));
  if (present == kStoredCount) {
    // Items holding U+0000 stay stale for good; they need no writing.
    NIBBET_ASSIGN(std::int64_t stale,
                  count_of(conn, fmt::format("SELECT EXISTS (SELECT 1 FROM nibbet_search_stale s "
                                             "LEFT JOIN nibbets ON nibbets.rowid = s.id WHERE "
                                             "nibbets.rowid IS NULL OR instr({}, char(0)) = 0)",
                                             joined_fields())));
    if (stale == 0) return {};
  }
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(conn, db::Transaction::Mode::Immediate));
  NIBBET_TRY(make_stored(conn));
  NIBBET_TRY(index_stale(conn));
  return tx.commit();
}

// This connection's own trigger: once enough items are stale, it indexes
// them in one go. FTS5 writes out its pending entries at every statement
// that writes it inside a transaction, so indexing each item as it is
// written would cost a small segment per item; until then the stale items
// are the few the search tests one by one.
// While the index is being filled (every item stale at first), each batch
// takes the newest stale items only, so a write never indexes the library.
constexpr int kStaleBatch = 64;
constexpr int kStaleBatchMost = 256;

std::string own_trigger() {
  const std::string batch =
      fmt::format("SELECT id FROM nibbet_search_stale ORDER BY id DESC LIMIT {}", kStaleBatchMost);
  return fmt::format(
      "CREATE TEMP TRIGGER IF NOT EXISTS nibbet_search_index AFTER INSERT ON "
      "main.nibbet_search_stale WHEN (SELECT count(*) FROM (SELECT 1 FROM nibbet_search_stale "
      "LIMIT {0})) >= {0} BEGIN DELETE FROM nibbet_search WHERE rowid IN ({1}); {2}; DELETE FROM "
      "nibbet_search_stale WHERE id IN ({1}) AND EXISTS (SELECT 1 FROM nibbet_search WHERE rowid "
      "= nibbet_search_stale.id); END",
      kStaleBatch, batch, index_rows(fmt::format("rowid IN ({})", batch)));
}

// Without the stored part the names resolve to these: an empty index and
// every item stale.
constexpr std::string_view kStandIns[] = {
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.nibbet_search USING fts5(body, tokenize = 'trigram "
    "case_sensitive 1')",
    "CREATE TEMP VIEW IF NOT EXISTS nibbet_search_stale(id) AS SELECT rowid FROM main.nibbets",
};

}  // namespace

Result<bool> search_index_whole(db::Connection& conn) {
  NIBBET_ASSIGN(std::int64_t present, stored_present(conn));
  return present == kStoredCount;
}

Status add_search_stand_ins(db::Connection& conn) {
  for (std::string_view sql : kStandIns) NIBBET_TRY(conn.execute(sql));
  return {};
}

Status start_search_index(db::Connection& conn) {
  NIBBET_TRY(conn.execute("DROP VIEW IF EXISTS temp.nibbet_search_stale"));
  NIBBET_TRY(conn.execute("DROP TABLE IF EXISTS temp.nibbet_search"));
  {
    NIBBET_ASSIGN(db::Transaction tx,
                  db::Transaction::begin(conn, db::Transaction::Mode::Immediate));
    NIBBET_TRY(make_stored(conn));
    NIBBET_TRY(tx.commit());
  }
  return conn.execute(own_trigger());
}

Result<bool> index_stale_batch(db::Connection& conn, std::int64_t& after, int batch) {
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(conn, db::Transaction::Mode::Immediate));
  NIBBET_ASSIGN(auto last,
                conn.query_int64(fmt::format("SELECT COALESCE(max(id), {0}) FROM (SELECT id FROM "
                                             "nibbet_search_stale WHERE id > {0} ORDER BY id LIMIT "
                                             "{1})",
                                             after, batch)));
  if (!last || *last <= after) {
    NIBBET_TRY(tx.commit());
    return false;
  }
  const std::string range = fmt::format("id > {} AND id <= {}", after, *last);
  NIBBET_TRY(conn.execute(fmt::format(
      "DELETE FROM nibbet_search WHERE rowid IN (SELECT id FROM nibbet_search_stale WHERE {})",
      range)));
  NIBBET_TRY(conn.execute(
      index_rows(fmt::format("rowid IN (SELECT id FROM nibbet_search_stale WHERE {})", range))));
  NIBBET_TRY(conn.execute(fmt::format(
      "DELETE FROM nibbet_search_stale WHERE {} AND (id IN (SELECT rowid FROM nibbet_search) OR id "
      "NOT IN (SELECT rowid FROM nibbets))",
      range)));
  NIBBET_TRY(tx.commit());
  after = *last;
  return true;
}

Status ensure_search_index(db::Connection& conn) {
  Status built = build_stored(conn);
  NIBBET_ASSIGN(std::int64_t present, stored_present(conn));
  if (present == kStoredCount) {
    NIBBET_TRY(conn.execute(own_trigger()));
  } else {
    for (std::string_view sql : kStandIns) NIBBET_TRY(conn.execute(sql));
  }
  return built;
}

std::optional<SearchMatch> search_match(std::string_view query) {
  if (query.find('\0') != std::string_view::npos) return std::nullopt;
  if (query.find('\x1f') != std::string_view::npos) return std::nullopt;
  if (text::scalar_count(query) < 3) return std::nullopt;
  SearchMatch out;
  // One phrase, every character in it literal: only '"' is special there.
  out.phrase = "\"";
  for (char c : query) {
    out.phrase += c;
    if (c == '"') out.phrase += '"';
  }
  out.phrase += '"';
  // U+FFFD, U+FFFE and U+FFFF all read as U+FFFD.
  out.exact = query.find("\xef\xbf\xbd") == std::string_view::npos &&
              query.find("\xef\xbf\xbe") == std::string_view::npos &&
              query.find("\xef\xbf\xbf") == std::string_view::npos;
  return out;
}

}  // namespace nibbet::nibbets
