#pragma once
// A thin RAII layer over SQLite's C interface: connection, prepared statements
// with numbered binds, typed column reads by name, and a transaction guard.
// Every failure comes back as CoreError::Database with SQLite's own text.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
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

// What this process learnt about its database file. Once any statement meets
// a damaged file (SQLITE_CORRUPT, SQLITE_NOTADB) the library stays damaged
// for the rest of the process: every write is refused and closing never
// checkpoints, so the files a recovery needs stay as they are.
class Health {
 public:
  bool damaged() const { return damaged_.load(std::memory_order_acquire); }
  // Nothing while the library may be written; the library-damaged error once
  // it is damaged. Cheap and safe from any thread, lock held or not.
  Status check() const;

  // The error of a failed SQLite call on `db`: damage marks the library
  // damaged, and a write that the damage refused says so.
  CoreError failure(sqlite3* db, int code, std::string message);

 private:
  friend class Connection;
  // Records the damage (the first reason is kept) and returns its error.
  CoreError mark(sqlite3* db, int code, std::string_view reason);
  CoreError error() const;

  std::atomic<bool> damaged_{false};
  mutable std::mutex mutex_;
  int code_ = 0;
  std::string reason_;
  std::string database_;
};

// The error that says the library is damaged: the database file, what was
// found, and SQLite's code (SQLITE_CORRUPT when the finding is our own).
CoreError damaged_library_error(std::string_view database, std::string_view reason, int code);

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
  // Steps to the end and answers the first column of every row, each a
  // text (a NULL or another type fails as text_at does).
  Result<std::vector<std::string>> texts();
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
  Statement(sqlite3* db, sqlite3_stmt* stmt, Health* health);
  Result<int> require_column(std::string_view name) const;
  CoreError last_error() const;

  sqlite3* db_ = nullptr;
  Health* health_ = nullptr;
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

  // The first column of every row, each a text.
  template <class... Args>
  Result<std::vector<std::string>> query_texts(std::string_view sql, const Args&... args) {
    NIBBET_ASSIGN(Statement stmt, prepare(sql));
    NIBBET_TRY(stmt.bind_all(args...));
    return stmt.texts();
  }

  std::int64_t changes() const;
  // A number that moves whenever the main database changes, by a commit of
  // this connection or of any other (as seen from the transaction open on
  // this one).
  Result<std::uint32_t> data_version() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }

  CoreError last_error() const;

  // See Health::check. The health outlives the connection.
  Status check() const { return health_->check(); }
  std::shared_ptr<const Health> health() const { return health_; }
  // Marks the database damaged, as a statement that met the damage would.
  CoreError mark_damaged(std::string_view reason, int code);

  // Whether a commit checkpoints the WAL once it holds 1,000 frames
  // (SQLite's automatic checkpoint, on by default). Off, the commits only
  // note how long the WAL has grown (`wal_frames`), for a caller that
  // checkpoints at moments of its own choosing.
  void set_auto_checkpoint(bool on);
  // The frames in the WAL after this connection's last commit while the
  // automatic checkpoint was off.
  int wal_frames() const { return wal_frames_->load(std::memory_order_relaxed); }
  // Copies into the database file what no reader still needs, without
  // waiting for any lock (a passive checkpoint). Never for a damaged
  // library.
  Status checkpoint();

  // Whether closing may checkpoint the WAL into the database file (SQLite's
  // default). An opening keeps it off until it has succeeded, so a failed
  // one leaves nibbet.db and its WAL as they were.
  Status set_checkpoint_on_close(bool enabled);
  // Checkpoints what it can (never for a damaged library) and closes; the
  // last connection of the library leaves no WAL behind. Later use fails.
  Status close();

 private:
  explicit Connection(sqlite3* db);

  sqlite3* db_ = nullptr;
  std::shared_ptr<Health> health_ = std::make_shared<Health>();
  // Where the commits note the WAL's length; it keeps its place when the
  // connection moves.
  std::unique_ptr<std::atomic<int>> wal_frames_ = std::make_unique<std::atomic<int>>(0);
};

// BEGIN ... COMMIT; rolls back on destruction unless committed.
//
// An immediate transaction waits for the write lock by trying again every
// millisecond, for as long as the connection's busy timeout. SQLite's own
// handler sleeps ever longer between its tries (100 ms at last), and would
// miss the short gaps a bulk operation of another connection leaves between
// its steps again and again.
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
