/*
 * Wraps SQLite so that failures come back as CoreError values and a database found damaged takes
 * no more changes. A Connection prepares Statements, and both report errors through the
 * connection's Health, which keeps the first corruption it is told of; from then on prepare and
 * execute refuse statements that write. Transaction sends BEGIN, COMMIT and ROLLBACK through its
 * Connection. Statements and transactions hold plain pointers to what the connection owns or is,
 * so the connection has to outlive them.
 */
#include "nibbet/store/db.hpp"

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "nibbet/base/logging.hpp"

namespace nibbet::db {

CoreError database_error(std::string message, int code) {
  return CoreError(DatabaseError{code, std::move(message)});
}

CoreError damaged_library_error(std::string_view database, std::string_view reason, int code) {
  return database_error(fmt::format("the library database {} is damaged ({}); Nibbet changes "
                                    "nothing in this library until it is restored from a backup",
                                    database, reason),
                        code);
}

// --- Health ---------------------------------------------------------------

Status Health::check() const {
  if (!damaged()) return {};
  return fail(error());
}

// Takes the mutex itself, so mark calls it only after its own locked block has ended.
CoreError Health::error() const {
  std::lock_guard lock(mutex_);
  return damaged_library_error(database_, reason_, code_);
}

// The low byte of an extended code is its primary code: SQLITE_CORRUPT_INDEX is 779, and 779 &
// 0xFF is 11, SQLITE_CORRUPT. Corruption in any extended form therefore marks the library as
// damaged, while other errors pass through with their full code.
CoreError Health::failure(sqlite3* db, int code, std::string message) {
  int primary = code & 0xFF;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return mark(db, code, message);
  // query_only refuses the writes of a damaged library with SQLite's
  // read-only text, which would not say why.
  if (primary == SQLITE_READONLY && damaged()) return error();
  return database_error(std::move(message), code);
}

// The first call fixes the reason, code and file name. Later calls keep those, but still make
// their own connection read-only, and return the error of the first damage.
CoreError Health::mark(sqlite3* db, int code, std::string_view reason) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (!damaged_.load(std::memory_order_relaxed)) {
      first = true;
      code_ = code;
      reason_ = std::string(reason);
      const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
      // SQLite gives an empty file name for an in-memory or temporary database, hence the
      // fallback.
      database_ = file != nullptr && *file != '\0' ? file : "nibbet.db";
      // Set last, once the fields that describe the damage are filled in.
      damaged_.store(true, std::memory_order_release);
    }
  }
  if (db != nullptr) {
    // SQLite's own guard behind ours: no statement of this connection writes
    // any more, and closing leaves the WAL where it is.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
  }
  CoreError e = error();
  if (first)
    logging::error("the library is damaged; every change is refused", {{"error", e.message()}});
  return e;
}

namespace {
// Prefers the connection's own extended code and message to rc, so it has to run before another
// SQLite call on that connection replaces them. Without a handle, rc is all there is to describe.
// Without a Health, the error is reported but marks nothing as damaged.
CoreError error_of(sqlite3* db, int rc, Health* health) {
  if (db == nullptr) return database_error(sqlite3_errstr(rc), rc);
  int code = sqlite3_extended_errcode(db);
  if (health == nullptr) return database_error(sqlite3_errmsg(db), code);
  return health->failure(db, code, sqlite3_errmsg(db));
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

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, Health* health)
    : db_(db), health_(health), stmt_(stmt) {}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), health_(other.health_), stmt_(other.stmt_), names_(std::move(other.names_)) {
  // Leaves one owner, so that the statement is finalized once.
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized before its pointer is overwritten, or it would leak
    // and keep its connection from closing.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    health_ = other.health_;
    names_ = std::move(other.names_);
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

CoreError Statement::last_error() const {
  return error_of(db_, SQLITE_ERROR, health_);
}

Status Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc, health_));
  return {};
}

Status Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc, health_));
  return {};
}

// SQLITE_TRANSIENT has SQLite copy the text during the call, so the view need not outlive it.
Status Statement::bind(int index, std::string_view value) {
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc, health_));
  return {};
}

Status Statement::bind(int index, Null) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc, health_));
  return {};
}

// True means a row is ready to be read, false that the statement has finished.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken before the reset, while the connection still describes this failure. The
  // reset then ends the failed run, so that it holds no locks and the statement can be used again.
  CoreError e = error_of(db_, rc, health_);
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

// Leaves the statement on the row it found, ready for the column readers.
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

// Reads the first column of each remaining row. No rows give an empty vector; a NULL or a value
// that is not text fails the whole call.
Result<std::vector<std::string>> Statement::texts() {
  std::vector<std::string> out;
  for (;;) {
    NIBBET_ASSIGN(bool row, step());
    if (!row) return out;
    NIBBET_ASSIGN(std::string value, text_at(0));
    out.push_back(std::move(value));
  }
}

Status Statement::reset() {
  // sqlite3_reset repeats the error of the last step, which step has already reported, so its
  // result is dropped. Bindings survive a reset and are cleared separately; a parameter not bound
  // again is then NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return {};
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

// Builds the name table on the first lookup and reuses it afterwards. emplace leaves an existing
// entry alone, so of two columns named id the leftmost is found. An unknown name gives -1.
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
  // The type is read before the value, because sqlite3_column_text may convert the value and make
  // a later type query meaningless.
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::string>{};
  if (type != SQLITE_TEXT) {
    return fail(
        database_error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type),
                                   column, sqlite3_column_name(stmt_, column))));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after sqlite3_column_text, so that it counts the bytes of the UTF-8 form. The explicit
  // length also keeps text with embedded zero bytes whole.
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

// Refuses what SQLite would quietly convert: the text '12' is an error here, not the number 12.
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

// The readers by name look up the index first, so an unknown name becomes an error instead of
// handing -1 to SQLite.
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
  // Whole numbers are accepted too, so a stored 3 reads as 3.0; NULL and text are errors.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    return fail(database_error(fmt::format("Invalid column type {} at index: {}, name: {}",
                                           type_name(type), index, column)));
  }
  return sqlite3_column_double(stmt_, index);
}

// --- Connection -----------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db) {
  // Result codes now carry their extended form, which is why comparisons elsewhere mask with 0xFF.
  sqlite3_extended_result_codes(db, 1);
}

// The health moves along with the handle; the moved-from connection keeps
// one of its own.
Connection::Connection(Connection&& other) noexcept
    : db_(other.db_),
      health_(std::exchange(other.health_, std::make_shared<Health>())),
      wal_frames_(std::exchange(other.wal_frames_, std::make_unique<std::atomic<int>>(0))) {
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    health_ = std::exchange(other.health_, std::make_shared<Health>());
    wal_frames_ = std::exchange(other.wal_frames_, std::make_unique<std::atomic<int>>(0));
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  // sqlite3_close_v2 puts off the real close while statements are still open, where sqlite3_close
  // would refuse.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle that holds the message and has to be closed, so
    // the error is read first. The handle is null when SQLite could not allocate it.
    CoreError e = error_of(db, rc, nullptr);
    if (db != nullptr) sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  return Connection(db);
}

CoreError Connection::last_error() const {
  return error_of(db_, SQLITE_ERROR, health_.get());
}

CoreError Connection::mark_damaged(std::string_view reason, int code) {
  return health_->mark(db_, code, reason);
}

Status Connection::set_checkpoint_on_close(bool enabled) {
  // The SQLite option is the negative of the parameter: enabled gives 0, disabled gives 1. A
  // damaged library gets 1 either way, so closing does not copy its WAL.
  int off = enabled && !health_->damaged() ? 0 : 1;
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, off, nullptr) != SQLITE_OK) {
    return fail(last_error());
  }
  return {};
}

namespace {
// SQLite's own default.
constexpr int kAutoCheckpointFrames = 1000;

// SQLite calls this after a commit in WAL mode with the WAL's length in frames. It records the
// number and copies nothing.
int note_wal_frames(void* frames, sqlite3*, const char*, int n) {
  static_cast<std::atomic<int>*>(frames)->store(n, std::memory_order_relaxed);
  return SQLITE_OK;
}
}  // namespace

// SQLite's automatic checkpoint is itself a WAL hook, and a connection has one hook at a time, so
// each branch replaces the other. While it is on, the recorded length no longer changes. The
// counter lives on the heap, so the address given to SQLite stays good when the Connection is
// moved.
void Connection::set_auto_checkpoint(bool on) {
  if (on) {
    sqlite3_wal_autocheckpoint(db_, kAutoCheckpointFrames);
  } else {
    sqlite3_wal_hook(db_, note_wal_frames, wal_frames_.get());
  }
}

Status Connection::checkpoint() {
  NIBBET_TRY(health_->check());
  // A connection that has not read the database yet does not know it is in
  // WAL mode, and its checkpoint would do nothing.
  NIBBET_TRY(query_int64("PRAGMA schema_version"));
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // A passive checkpoint does not wait for others. SQLITE_BUSY counts as success, since frames
  // left in the WAL can be copied by a later checkpoint.
  if (rc != SQLITE_OK && (rc & 0xFF) != SQLITE_BUSY) return fail(error_of(db_, rc, health_.get()));
  return {};
}

Status Connection::close() {
  // A second close, or one on a moved-from connection, does nothing and succeeds.
  if (db_ == nullptr) return {};
  Status result;
  if (!health_->damaged()) {
    // Another process reading an older snapshot keeps part of the WAL
    // (SQLITE_BUSY); that process checkpoints it when it closes.
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && (rc & 0xFF) != SQLITE_BUSY)
      result = fail(error_of(db_, rc, health_.get()));
  }
  // The last connection of the library checkpoints again and removes the WAL
  // (unless the library is damaged). A statement still open would keep the
  // connection alive; it is then closed once that statement ends.
  if (int rc = sqlite3_close(db_); rc != SQLITE_OK) {
    // An earlier checkpoint error takes precedence over the close error. The message is read
    // before sqlite3_close_v2 gives up the handle.
    if (result) result = fail(database_error(sqlite3_errmsg(db_), rc));
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
  return result;
}

Status Connection::execute(std::string_view sql) {
  // One statement after another through prepare, so that a damaged library
  // refuses a write here as everywhere else.
  while (!sql.empty()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // The length is passed because a string_view need not end in a zero byte.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
      if (stmt != nullptr) sqlite3_finalize(stmt);
      return fail(error_of(db_, rc, health_.get()));
    }
    // SQLite compiles one statement and points tail past it: "BEGIN; COMMIT" leaves " COMMIT" for
    // the next round. If a later statement fails, those before it have already run.
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (stmt == nullptr) continue;  // only blanks or a comment
    // Preparing runs nothing, so a write is caught before it starts. SQLite counts BEGIN IMMEDIATE
    // as a write, but ROLLBACK as read-only, so an open transaction can still be ended on a
    // damaged library.
    if (health_->damaged() && !sqlite3_stmt_readonly(stmt)) {
      sqlite3_finalize(stmt);
      return fail(health_->error());
    }
    // Takes over the handle and finalizes it at the end of each round, also when run fails.
    Statement statement(db_, stmt, health_.get());
    NIBBET_TRY(statement.run());
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // With no tail requested, SQL after the first statement is ignored. Blank SQL succeeds and gives
  // a Statement without a handle, hence the null check below.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return fail(error_of(db_, rc, health_.get()));
  }
  if (stmt != nullptr && health_->damaged() && !sqlite3_stmt_readonly(stmt)) {
    sqlite3_finalize(stmt);
    return fail(health_->error());
  }
  return Statement(db_, stmt, health_.get());
}

// Counts the rows of the latest INSERT, UPDATE or DELETE; a SELECT in between leaves the number as
// it was.
std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

Result<std::uint32_t> Connection::data_version() const {
  unsigned int version = 0;
  int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version);
  if (rc != SQLITE_OK) return fail(database_error("the data version could not be read", rc));
  return std::uint32_t{version};
}

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, including a
// rollback it makes by itself after some errors.
bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

// --- Transaction ------------------------------------------------------------

namespace {

// A fixed short wait: SQLite's own handler sleeps longer after each try and can miss a brief gap
// between two writers.
constexpr auto kBusyPoll = std::chrono::milliseconds(1);

// Lives on the stack of Transaction::begin, so SQLite may hold its address only until begin
// returns.
struct BusyPoll {
  std::chrono::milliseconds timeout;
  std::chrono::steady_clock::time_point since;
};

// tries is 0 on the first call of a wait, which starts the clock. Returning 1 makes SQLite try the
// lock again, and 0 makes it give up with SQLITE_BUSY. With a timeout of 50 ms it retries about
// every millisecond until 50 ms have passed; with 0 it gives up at once.
int poll_busy(void* arg, int tries) {
  auto* poll = static_cast<BusyPoll*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) poll->since = now;
  if (now - poll->since >= poll->timeout) return 0;
  std::this_thread::sleep_for(kBusyPoll);
  return 1;
}

}  // namespace

Result<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  // A plain BEGIN takes no lock yet, so there is nothing to wait for here.
  if (mode == Mode::Deferred) {
    NIBBET_TRY(conn.execute("BEGIN"));
    return Transaction(conn);
  }
  // Read before the handler is installed, because sqlite3_busy_handler clears the connection's
  // timeout.
  NIBBET_ASSIGN(auto timeout, conn.query_int64("PRAGMA busy_timeout"));
  const int ms = static_cast<int>(timeout.value_or(0));
  BusyPoll poll{std::chrono::milliseconds(ms), {}};
  sqlite3_busy_handler(conn.raw(), poll_busy, &poll);
  // The result is kept and checked only after the handler is replaced. Returning early would leave
  // SQLite with a pointer to poll after this frame is gone.
  Status begun = conn.execute("BEGIN IMMEDIATE");
  // SQLite's handler again, with the same timeout, for every other wait.
  sqlite3_busy_timeout(conn.raw(), ms);
  NIBBET_TRY(begun);
  return Transaction(conn);
}

// Undoes whatever was not committed, so an early return on an error leaves no transaction open.
// After a successful commit this does nothing.
Transaction::~Transaction() {
  rollback();
}

Status Transaction::commit() {
  if (conn_ == nullptr) return {};
  Status status = conn_->execute("COMMIT");
  if (!status) {
    // A failed COMMIT, for instance with SQLITE_BUSY, can leave the transaction open, so it is
    // rolled back and the caller gets the COMMIT's error.
    rollback();
    return status;
  }
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  // After some errors SQLite has already rolled back, and another ROLLBACK would fail, hence the
  // check. The result is dropped because the destructor has no way to report it.
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->execute("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace nibbet::db
