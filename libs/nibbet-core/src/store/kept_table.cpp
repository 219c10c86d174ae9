// A kept table made and filled in one transaction or in steps.
//
// In steps, the table and its triggers are made empty first, with a row in
// `<name>_fill` holding the last item rowid the fill has passed (none
// before the first step). Each step fills the next items in rowid order
// from their rows as they are then and moves the position past them, in one
// transaction, so that between two steps every writer (any connection, the
// triggers being SQLite's own) finds the table right for the items up to
// the position: the triggers keep those, and the rows of the others are
// made when the fill gets there. The step that reaches the last item makes
// the triggers of the whole table and drops the position, in the same
// transaction; until then the table answers nothing (`kept_whole`), and an
// opening after a stop finds the position and goes on from it.

#include "kept_table.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace nibbet::nibbets {

namespace {

std::string fill_table(const KeptTable& table) {
  return fmt::format("{}_fill", table.name);
}

Status drop_all(db::Connection& conn, const KeptTable& table) {
  for (std::string_view name : table.triggers) {
    NIBBET_TRY(conn.execute(fmt::format("DROP TRIGGER IF EXISTS main.{}", name)));
  }
  NIBBET_TRY(conn.execute(fmt::format("DROP TABLE IF EXISTS main.{}", fill_table(table))));
  return conn.execute(fmt::format("DROP TABLE IF EXISTS main.{}", table.name));
}

// Made empty, with the triggers of a fill and its position before every
// item.
Status start(db::Connection& conn, const KeptTable& table) {
  NIBBET_TRY(drop_all(conn, table));
  for (std::string_view sql : table.create) NIBBET_TRY(conn.execute(sql));
  const std::string fill = fill_table(table);
  NIBBET_TRY(conn.execute(fmt::format(
      "CREATE TABLE main.{0}(after INTEGER, filled INTEGER NOT NULL); INSERT INTO main.{0} "
      "VALUES (NULL, 0)",
      fill)));
  return conn.execute(table.make_triggers(fmt::format("(SELECT after FROM {})", fill)));
}

// Fills up to `batch` items past the position, inside the caller's
// transaction; the last items end the fill.
Result<KeptStep> fill_next(db::Connection& conn, const KeptTable& table, std::int64_t batch) {
  const std::string fill = fill_table(table);
  std::optional<std::int64_t> after;
  KeptStep step;
  {
    NIBBET_ASSIGN(db::Statement at,
                  conn.one_row(fmt::format("SELECT after, filled FROM main.{}", fill)));
    NIBBET_ASSIGN(after, at.optional_int64_at(0));
    NIBBET_ASSIGN(step.filled, at.int64_at(1));
  }
  // The first item past the position, and the last item.
  std::optional<std::int64_t> first, last;
  {
    NIBBET_ASSIGN(db::Statement ends,
                  conn.one_row("SELECT (SELECT min(rowid) FROM nibbets WHERE ?1 IS NULL OR rowid > "
                               "?1), (SELECT max(rowid) FROM nibbets)",
                               after));
    NIBBET_ASSIGN(first, ends.optional_int64_at(0));
    NIBBET_ASSIGN(last, ends.optional_int64_at(1));
  }
  if (first) {
    // Rowids past the last one belong to items added later, which the
    // triggers of the whole table keep.
    const std::int64_t end = last.value_or(*first);
    const std::int64_t to = batch - 1 >= end - *first ? end : *first + (batch - 1);
    NIBBET_TRY(conn.run(table.fill, *first, to));
    NIBBET_ASSIGN(
        auto items,
        conn.query_int64("SELECT count(*) FROM nibbets WHERE rowid BETWEEN ?1 AND ?2", *first, to));
    step.items = items.value_or(0);
    step.filled += step.items;
    if (to < end) {
      NIBBET_TRY(conn.run(fmt::format("UPDATE main.{} SET after = ?1, filled = ?2", fill), to,
                          step.filled));
      return step;
    }
  }
  for (std::string_view name : table.triggers) {
    NIBBET_TRY(conn.execute(fmt::format("DROP TRIGGER main.{}", name)));
  }
  NIBBET_TRY(conn.execute(table.make_triggers("")));
  NIBBET_TRY(conn.execute(fmt::format("DROP TABLE main.{}", fill)));
  step.whole = true;
  return step;
}

}  // namespace

Result<std::int64_t> kept_parts_present(db::Connection& conn, const KeptTable& table,
                                        std::span<const std::string_view> tables, bool whole_only) {
  std::string names = "''";
  for (std::string_view name : tables) names += fmt::format(", '{}'", name);
  for (std::string_view name : table.triggers) names += fmt::format(", '{}'", name);
  std::string sql =
      fmt::format("SELECT count(*) FROM main.sqlite_master WHERE name IN ({})", names);
  if (whole_only) {
    sql += fmt::format(" AND NOT EXISTS (SELECT 1 FROM main.sqlite_master WHERE name = '{}')",
                       fill_table(table));
  }
  NIBBET_ASSIGN(auto present, conn.query_int64(sql));
  return present.value_or(0);
}

Result<bool> kept_filling(db::Connection& conn, const KeptTable& table) {
  NIBBET_ASSIGN(auto n, conn.query_int64("SELECT count(*) FROM main.sqlite_master WHERE type = "
                                         "'table' AND name = ?1",
                                         fill_table(table)));
  return n.value_or(0) > 0;
}

Result<bool> kept_whole(db::Connection& conn, const KeptTable& table) {
  NIBBET_ASSIGN(bool made, table.made(conn));
  if (!made) return false;
  NIBBET_ASSIGN(bool filling, kept_filling(conn, table));
  return !filling;
}

Status ensure_kept(db::Connection& conn, const KeptTable& table) {
  NIBBET_ASSIGN(bool whole, kept_whole(conn, table));
  if (whole) return {};
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // Another process may have built it while this one waited.
  NIBBET_ASSIGN(bool made, table.made(conn));
  NIBBET_ASSIGN(bool filling, kept_filling(conn, table));
  if (made && !filling) return tx.commit();
  if (made) {
    NIBBET_TRY(fill_next(conn, table, std::numeric_limits<std::int64_t>::max()));
  } else {
    // Made whole at once: no position, and the triggers of the whole table.
    NIBBET_TRY(drop_all(conn, table));
    for (std::string_view sql : table.create) NIBBET_TRY(conn.execute(sql));
    NIBBET_TRY(conn.run(table.fill, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max()));
    NIBBET_TRY(conn.execute(table.make_triggers("")));
  }
  return tx.commit();
}

Result<std::optional<KeptStep>> fill_kept_step(db::Connection& conn, const KeptTable& table,
                                               std::int64_t batch) {
  NIBBET_ASSIGN(bool whole, kept_whole(conn, table));
  if (whole) return std::optional<KeptStep>{};
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  NIBBET_ASSIGN(bool made, table.made(conn));
  NIBBET_ASSIGN(bool filling, kept_filling(conn, table));
  if (made && !filling) {
    // Another connection finished it meanwhile.
    NIBBET_TRY(tx.commit());
    return std::optional<KeptStep>{KeptStep{.whole = true}};
  }
  if (!made || !filling) {
    NIBBET_TRY(start(conn, table));
    NIBBET_TRY(tx.commit());
    return std::optional<KeptStep>{KeptStep{}};
  }
  NIBBET_ASSIGN(KeptStep step, fill_next(conn, table, std::max<std::int64_t>(batch, 1)));
  NIBBET_TRY(tx.commit());
  return std::optional<KeptStep>{step};
}

std::string and_passed(std::string_view position, std::string_view rowid) {
  if (position.empty()) return {};
  return fmt::format(" AND {} <= {}", rowid, position);
}

}  // namespace nibbet::nibbets
