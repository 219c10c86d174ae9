#include "nibbet/store/store.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include <sqlite3.h>

#include "nibbet/base/logging.hpp"
#include "nibbet/base/storage.hpp"
#include "nibbet/store/page_query.hpp"
#include "nibbet/store/schema.hpp"
#include "nibbet/store/write_gate.hpp"
#include "open_check.hpp"
#include "scope_memo.hpp"

namespace nibbet {

namespace {

static_assert(kOpenFlags == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                             SQLITE_OPEN_NOMUTEX),
              "kOpenFlags is not the SQLite open flags its comment names");

// Switching a new database to WAL takes the write lock while the pragma
// already reads the file, and SQLite refuses that upgrade at once, without
// waiting out the busy timeout, when another connection is doing the same
// (its deadlock rule). Two processes opening a new library together meet
// exactly that, so the switch is tried again for as long as the timeout
// would have waited.
Status enable_wal(db::Connection& conn) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + 5000ms;
  for (;;) {
    Status s = conn.execute("PRAGMA journal_mode = WAL");
    if (s || s.error().kind() != CoreError::Kind::Database ||
        (s.error().database().code & 0xFF) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline) {
      return s;
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

ConnGuard::ConnGuard(detail::SharedConnection* shared, std::unique_lock<std::mutex> lock)
    : shared_(shared), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

ConnGuard::~ConnGuard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
    shared_->poisoned = true;
  }
}

Result<Store> Store::open(AppPaths paths) {
  // Nothing may write before the files were checked; a refused library is
  // left exactly as it was.
  NIBBET_ASSIGN(opening::Checked checked, opening::check_library_files(paths));
  // SQLite gives the -wal and -shm files the mode of the database, so a
  // private database keeps them private; older libraries are repaired here.
  NIBBET_TRY(storage::create_private_file(paths.database()));
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    NIBBET_TRY(storage::make_private(std::filesystem::path(paths.database()).concat(suffix)));
  }
  NIBBET_ASSIGN(db::Connection conn, db::Connection::open(paths.database(), kOpenFlags));
  // Until the opening has succeeded, closing must not checkpoint the WAL into
  // a file it may have found damaged.
  NIBBET_TRY(conn.set_checkpoint_on_close(false));
  // The busy timeout comes first: two processes opening a new library at once
  // both switch it to WAL, and the second must wait for the first rather than
  // fail at once.
  NIBBET_TRY(conn.execute("PRAGMA busy_timeout = 5000"));
  NIBBET_TRY(conn.execute("PRAGMA foreign_keys = ON"));
  // Another process had the library open, so the private check could not
  // take it; its files are in use anyway, and this connection checks.
  if (!checked.content) NIBBET_TRY(opening::check_database_content(conn));
  // A library written by a newer version (or a version no migration knows)
  // is refused before the journal mode is touched: switching it to WAL would
  // already rewrite its header.
  NIBBET_ASSIGN(std::int64_t version, schema::user_version(conn));
  if (version < 0 || version > schema::kCurrentVersion) {
    return fail(CoreError::unsupported_schema_version(version, schema::kCurrentVersion));
  }
  NIBBET_TRY(enable_wal(conn));
  NIBBET_TRY(conn.execute("PRAGMA synchronous = NORMAL"));
  NIBBET_TRY(conn.execute("PRAGMA cache_size = -12000"));
  NIBBET_TRY(nibbets::register_sql_functions(conn));
  NIBBET_TRY(schema::run_migrations(conn));
  // Reads through a memory map skip a copy per page; writes are unchanged.
  // The whole file of a large library fits (SQLite caps the size at its own
  // limit, 2 GB in the builds we use).
  NIBBET_TRY(conn.execute("PRAGMA mmap_size = 17179869184"));
  if (auto indexed = nibbets::open_query_structures(conn); !indexed) {
    logging::warn("page query indexes could not be created",
                  {{"error", indexed.error().message()}});
  }

  auto shared = std::make_shared<detail::SharedConnection>();
  shared->conn = std::move(conn);
  shared->memo = std::make_shared<detail::ScopeMemo>();
  // From here on every write first asks whether this is still the library opened.
  shared->gate = std::make_shared<WriteGate>(paths);
  NIBBET_TRY(shared->gate->arm(shared->conn));
  return Store(std::move(paths), std::move(shared));
}

Status Store::close() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed) return {};
  shared_->closed = true;
  return shared_->conn.close();
}

Result<ConnGuard> Store::conn() const {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (shared_->poisoned) return fail(CoreError::invalid_input("database lock was poisoned"));
  if (shared_->closed) return fail(db::database_error("the library is closed: Nibbet is quitting"));
  return ConnGuard(shared_.get(), std::move(lock));
}

Result<std::uint64_t> Store::library_revision() const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Statement row,
                conn->one_row("SELECT revision FROM vault_metadata WHERE id = 1"));
  NIBBET_ASSIGN(std::int64_t revision, row.int64_at(0));
  if (revision < 0) return fail(CoreError::invalid_input("Vault revision cannot be negative"));
  return static_cast<std::uint64_t>(revision);
}

}  // namespace nibbet
