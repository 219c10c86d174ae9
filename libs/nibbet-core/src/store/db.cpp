#include "nibbet/store/db.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace nibbet::db {

CoreError database_error(std::string message, int code) {
  return CoreError(DatabaseError{code, std::move(message)});
}

namespace {
CoreError error_of(sqlite3* db, int rc) {
  if (db != nullptr) return database_error(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
  return database_error(sqlite3_errstr(rc), rc);
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}
}  // namespace

// --- Statement ------------------------------------------------------------

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), names_(std::move(other.names_)) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    names_ = std::move(other.names_);
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

CoreError Statement::last_error() const {
  return error_of(db_, SQLITE_ERROR);
}

Status Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  return {};
}

Status Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  return {};
}

Status Statement::bind(int index, std::string_view value) {
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  return {};
}

Status Statement::bind(int index, Null) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  CoreError e = error_of(db_, rc);
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

Status Statement::expect_row() {
  NIBBET_ASSIGN(bool row, step());
  if (!row) return fail(database_error("Query returned no rows"));
  return {};
}

Status Statement::run() {
  for (;;) {
    NIBBET_ASSIGN(bool row, step());
    if (!row) return {};
  }
}

Status Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return {};
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

int Statement::column_index(std::string_view name) const {
  if (names_.empty()) {
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
      const char* column = sqlite3_column_name(stmt_, i);
      if (column != nullptr) names_.emplace(column, i);
    }
  }
  auto it = names_.find(std::string(name));
  return it == names_.end() ? -1 : it->second;
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Result<int> Statement::require_column(std::string_view name) const {
  int index = column_index(name);
  if (index < 0) return fail(database_error(fmt::format("Invalid column name: {}", name)));
  return index;
}

Result<std::optional<std::string>> Statement::optional_text_at(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::string>{};
  if (type != SQLITE_TEXT) {
    return fail(
        database_error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type),
                                   column, sqlite3_column_name(stmt_, column))));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  return std::optional<std::string>(std::string(p, static_cast<std::size_t>(n)));
}

Result<std::string> Statement::text_at(int column) const {
  NIBBET_ASSIGN(std::optional<std::string> v, optional_text_at(column));
  if (!v) {
    return fail(database_error(fmt::format("Invalid column type Null at index: {}, name: {}",
                                           column, sqlite3_column_name(stmt_, column))));
  }
  return std::move(*v);
}

Result<std::optional<std::int64_t>> Statement::optional_int64_at(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (type != SQLITE_INTEGER) {
    return fail(
        database_error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type),
                                   column, sqlite3_column_name(stmt_, column))));
  }
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::int64_t> Statement::int64_at(int column) const {
  NIBBET_ASSIGN(std::optional<std::int64_t> v, optional_int64_at(column));
  if (!v) {
    return fail(database_error(fmt::format("Invalid column type Null at index: {}, name: {}",
                                           column, sqlite3_column_name(stmt_, column))));
  }
  return *v;
}

Result<std::string> Statement::text(std::string_view column) const {
  NIBBET_ASSIGN(int index, require_column(column));
  return text_at(index);
}

Result<std::optional<std::string>> Statement::optional_text(std::string_view column) const {
  NIBBET_ASSIGN(int index, require_column(column));
  return optional_text_at(index);
}

Result<std::int64_t> Statement::int64(std::string_view column) const {
  NIBBET_ASSIGN(int index, require_column(column));
  return int64_at(index);
}

Result<std::optional<std::int64_t>> Statement::optional_int64(std::string_view column) const {
  NIBBET_ASSIGN(int index, require_column(column));
  return optional_int64_at(index);
}

Result<double> Statement::real(std::string_view column) const {
  NIBBET_ASSIGN(int index, require_column(column));
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    return fail(database_error(fmt::format("Invalid column type {} at index: {}, name: {}",
                                           type_name(type), index, column)));
  }
  return sqlite3_column_double(stmt_, index);
}

// --- Connection -----------------------------------------------------------

Connection::Connection(Connection&& other) noexcept : db_(other.db_) {
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    CoreError e = error_of(db, rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

CoreError Connection::last_error() const {
  return error_of(db_, SQLITE_ERROR);
}

Status Connection::execute(std::string_view sql) {
  // sqlite3_exec needs a terminated string.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string m = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(database_error(std::move(m), sqlite3_extended_errcode(db_)));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return fail(error_of(db_, rc));
  }
  return Statement(db_, stmt);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

// --- Transaction ------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  NIBBET_TRY(conn.execute(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(conn);
}

Transaction::~Transaction() {
  rollback();
}

Status Transaction::commit() {
  if (conn_ == nullptr) return {};
  Status status = conn_->execute("COMMIT");
  if (!status) {
    rollback();
    return status;
  }
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->execute("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace nibbet::db
