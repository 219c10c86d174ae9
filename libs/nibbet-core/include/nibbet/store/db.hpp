#pragma once
// A thin RAII layer over SQLite's C interface: connection, prepared statements
// with numbered binds, typed column reads by name, and a transaction guard.
// Every failure comes back as CoreError::Database with SQLite's own text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nibbet/base/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace nibbet::db {

class Connection;

// A NULL to bind.
struct Null {};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...).
  Status bind(int index, std::int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind(int index, Null);
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, Null{});
    return bind(index, *value);
  }

  // Binds each argument in turn from ?1.
  template <class... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status = status ? bind(++index, args) : status), ...);
    return status;
  }

  // True while a row is available, false when done.
  Result<bool> step();
  // Steps onto a row that must be there; none fails with Database.
  Status expect_row();
  // Runs a statement that returns no rows to completion.
  Status run();
  Status reset();

  int column_count() const;
  // Column index by result name, or -1.
  int column_index(std::string_view name) const;
  bool is_null(int column) const;

  // Typed reads by name; a missing column, an unexpected NULL or a value of
  // another storage type fails with Database.
  Result<std::string> text(std::string_view column) const;
  Result<std::optional<std::string>> optional_text(std::string_view column) const;
  Result<std::int64_t> int64(std::string_view column) const;
  Result<std::optional<std::int64_t>> optional_int64(std::string_view column) const;
  Result<double> real(std::string_view column) const;

  // Reads by position, with the same type checks.
  Result<std::string> text_at(int column) const;
  Result<std::optional<std::string>> optional_text_at(int column) const;
  Result<std::int64_t> int64_at(int column) const;
  Result<std::optional<std::int64_t>> optional_int64_at(int column) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt);
  Result<int> require_column(std::string_view name) const;
  CoreError last_error() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  mutable std::unordered_map<std::string, int> names_;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  static Result<Connection> open(const std::filesystem::path& path, int flags);

  // Runs one or more statements without results.
  Status execute(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  // Runs a statement with the given binds to completion.
  template <class... Args>
  Status run(std::string_view sql, const Args&... args) {
    NIBBET_ASSIGN(Statement stmt, prepare(sql));
    NIBBET_TRY(stmt.bind_all(args...));
    return stmt.run();
  }

  // The statement on its first row, which must be there; none fails with
  // Database.
  template <class... Args>
  Result<Statement> one_row(std::string_view sql, const Args&... args) {
    NIBBET_ASSIGN(Statement stmt, prepare(sql));
    NIBBET_TRY(stmt.bind_all(args...));
    NIBBET_TRY(stmt.expect_row());
    return stmt;
  }

  // The first column of the first row as an integer; absent when no row.
  template <class... Args>
  Result<std::optional<std::int64_t>> query_int64(std::string_view sql, const Args&... args) {
    NIBBET_ASSIGN(Statement stmt, prepare(sql));
    NIBBET_TRY(stmt.bind_all(args...));
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) return std::optional<std::int64_t>{};
    NIBBET_ASSIGN(std::int64_t v, stmt.int64_at(0));
    return std::optional<std::int64_t>{v};
  }

  std::int64_t changes() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }

  CoreError last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// BEGIN ... COMMIT; rolls back on destruction unless committed.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };

  static Result<Transaction> begin(Connection& conn, Mode mode = Mode::Immediate);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  // Rolls back now if still inside the transaction; a failing rollback is ignored.
  void rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

CoreError database_error(std::string message, int code = 0);

}  // namespace nibbet::db
