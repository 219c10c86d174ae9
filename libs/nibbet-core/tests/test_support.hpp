#pragma once
// Helpers of the core tests: raw database access and fixtures, beside the
// shared temporary folders, files and assertions on Result values.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/json.hpp"
#include "nibbet/core.hpp"
#include "nibbet/store/db.hpp"
#include "nibbet/testing/assertions.hpp"
#include "nibbet/testing/files.hpp"
#include "nibbet/testing/scoped_env.hpp"
#include "nibbet/testing/temp_dir.hpp"

namespace nibbet::testing {

namespace fs = std::filesystem;

inline std::string fixture_text(std::string_view name) {
  fs::path p = fs::path(NIBBET_FIXTURES_DIR) / name;
  if (!fs::exists(p)) ADD_FAILURE() << "missing fixture " << p;
  return read_file(p);
}

// A plain connection, without the library's pragmas or migrations.
inline db::Connection open_raw(const fs::path& p) {
  auto conn = db::Connection::open(p, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    return {};
  }
  return std::move(*conn);
}

// Every row of a query, each as its values joined by '|', NULL written NULL.
inline std::vector<std::string> rows(db::Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << sql << ": " << stmt.error().message();
    return out;
  }
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      ADD_FAILURE() << sql << ": " << more.error().message();
      break;
    }
    if (!*more) break;
    std::string line;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i > 0) line += '|';
      sqlite3_stmt* raw = stmt->raw();
      if (sqlite3_column_type(raw, i) == SQLITE_NULL) {
        line += "NULL";
      } else {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
        line.append(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

// The first column of the first row as an integer (fails the test when absent).
inline std::int64_t scalar(db::Connection& conn, std::string_view sql) {
  auto v = conn.query_int64(sql);
  if (!v) {
    ADD_FAILURE() << sql << ": " << v.error().message();
    return -1;
  }
  if (!*v) {
    ADD_FAILURE() << sql << ": no row";
    return -1;
  }
  return **v;
}

// The version, every schema entry and every row of every table, in a stable
// order: two equal dumps mean no table, index, trigger or row changed.
inline std::string dump(db::Connection& conn) {
  std::string out = "user_version=" + std::to_string(scalar(conn, "PRAGMA user_version")) + "\n";
  for (const auto& line :
       rows(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")) {
    out += line + "\n";
  }
  for (const auto& table :
       rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    std::vector<std::string> lines = rows(conn, "SELECT * FROM \"" + table + "\"");
    std::sort(lines.begin(), lines.end());
    out += "[" + table + "]\n";
    for (const auto& line : lines) out += line + "\n";
  }
  return out;
}

// What a database's schema holds, in forms a test can write down: the columns
// of every table in order (PRAGMA table_info: name|type|notnull|default|pk),
// its foreign keys (column->table(column) ON-DELETE-action), every index as
// "table(columns)|unique|origin|WHERE clause" and every trigger as its SQL
// with white space collapsed and IF NOT EXISTS left out.
struct SchemaDescription {
  std::map<std::string, std::vector<std::string>> columns;
  std::map<std::string, std::vector<std::string>> foreign_keys;
  std::map<std::string, std::string> indexes;
  std::map<std::string, std::string> triggers;
  bool operator==(const SchemaDescription&) const = default;
};

inline std::string collapse_space(std::string_view sql) {
  std::string out;
  bool space = false;
  for (char c : sql) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

inline SchemaDescription describe_schema(db::Connection& conn) {
  SchemaDescription out;
  for (const auto& table : rows(conn,
                                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                                "LIKE 'sqlite_%' ORDER BY name")) {
    out.columns[table] = rows(conn,
                              "SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk "
                              "FROM pragma_table_info('" +
                                  table + "')");
    auto fks = rows(conn,
                    "SELECT \"from\" || '->' || \"table\" || '(' || \"to\" || ') ' || "
                    "on_delete FROM pragma_foreign_key_list('" +
                        table + "')");
    std::sort(fks.begin(), fks.end());
    if (!fks.empty()) out.foreign_keys[table] = fks;
    for (const auto& line : rows(conn,
                                 "SELECT name || '|' || \"unique\" || '|' || origin FROM "
                                 "pragma_index_list('" +
                                     table + "')")) {
      std::string name = line.substr(0, line.find('|'));
      std::string rest = line.substr(line.find('|') + 1);
      std::string cols;
      for (const auto& col :
           rows(conn, "SELECT name FROM pragma_index_info('" + name + "') ORDER BY seqno")) {
        cols += (cols.empty() ? "" : ",") + col;
      }
      std::string where;
      for (const auto& sql :
           rows(conn, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = '" + name +
                          "' AND sql IS NOT NULL")) {
        std::string flat = collapse_space(sql);
        if (auto at = flat.find(" WHERE "); at != std::string::npos) where = flat.substr(at + 7);
      }
      out.indexes[name] = table + "(" + cols + ")|" + rest + "|" + where;
    }
  }
  for (const auto& line :
       rows(conn, "SELECT name || char(9) || sql FROM sqlite_master WHERE type = 'trigger'")) {
    std::string name = line.substr(0, line.find('\t'));
    std::string sql = collapse_space(line.substr(line.find('\t') + 1));
    if (auto at = sql.find("IF NOT EXISTS "); at != std::string::npos) sql.erase(at, 14);
    out.triggers[name] = sql;
  }
  return out;
}

// A library folder with its sub-folders, not yet opened.
inline AppPaths make_paths(const fs::path& root) {
  AppPaths paths(root);
  auto made = paths.create_all();
  if (!made) ADD_FAILURE() << made.error().message();
  return paths;
}

// The SQL of a fixture loaded into a new nibbet.db below `root`.
inline void load_fixture(const fs::path& root, std::string_view name) {
  db::Connection conn = open_raw(root / "nibbet.db");
  auto loaded = conn.execute(fixture_text(name));
  if (!loaded) ADD_FAILURE() << name << ": " << loaded.error().message();
}

}  // namespace nibbet::testing
