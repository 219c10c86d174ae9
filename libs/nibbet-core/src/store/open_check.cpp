#include "open_check.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "nibbet/base/unique_fd.hpp"
#include "nibbet/store/schema.hpp"

namespace nibbet::opening {

namespace fs = std::filesystem;

namespace {

// The whole quick check reads every page (some 50 ms for 24 MB on a busy
// machine here), which a large library would pay at every start of the
// desktop and of every host the browser starts. Above this size the opening
// probes the edges of every table instead; what it misses, the first
// statement that meets it reports, and the damage stops every write all the
// same.
constexpr std::int64_t kFullCheckBytes = std::int64_t{32} << 20;

constexpr std::string_view kHeaderMagic{"SQLite format 3\0", 16};

std::optional<std::int64_t> size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

fs::path wal_of(const fs::path& database) {
  return fs::path(database.native() + "-wal");
}

// The first file below the media folders, if there is one.
std::optional<fs::path> first_media_file(const AppPaths& paths) {
  for (const fs::path& folder : {paths.originals(), paths.thumbnails(), paths.previews()}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_directory(type_ec)) return it->path();
    }
  }
  return std::nullopt;
}

CoreError refused(std::string text) {
  return db::database_error(std::move(text));
}

// The first bytes of the file must be an SQLite header: a file of another
// kind (or one cut short) never reaches SQLite, which would pair its pages
// with whatever the WAL holds.
Status check_header(const fs::path& database, std::int64_t size) {
  std::string name = display_path(database);
  if (size < 100) {
    return fail(db::damaged_library_error(name, "it is too short to be a database", SQLITE_NOTADB));
  }
  UniqueFd fd(::open(database.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(IoError::from_errno(errno, database));
  char header[16];
  ssize_t n = ::pread(fd.get(), header, sizeof header, 0);
  int err = errno;
  fd.reset();
  if (n < 0) return fail(IoError::from_errno(err, database));
  if (n != static_cast<ssize_t>(sizeof header) ||
      std::string_view(header, sizeof header) != kHeaderMagic) {
    return fail(db::damaged_library_error(name, "it is not a database file", SQLITE_NOTADB));
  }
  return {};
}

bool busy(const CoreError& e) {
  if (e.kind() != CoreError::Kind::Database) return false;
  int primary = e.database().code & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// The content check on a private connection that holds the library
// exclusively: SQLite then keeps the WAL's index in this process's memory and
// never opens the shared -shm file, no other process changes the files while
// they are checked, and closing never checkpoints. Another process that has
// the library open makes the lock fail at once (no busy wait).
Result<Checked> check_privately(const fs::path& database) {
  const fs::path wal = wal_of(database);
  const bool had_wal = size_of(wal).has_value();
  NIBBET_ASSIGN(db::Connection conn,
                db::Connection::open(database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  NIBBET_TRY(conn.set_checkpoint_on_close(false));
  NIBBET_TRY(conn.execute("PRAGMA locking_mode = EXCLUSIVE"));
  NIBBET_TRY(conn.execute("PRAGMA query_only = 1"));
  // The first read takes the lock; failing to get it at once means another
  // process has the library open.
  Status checked = check_database_content(conn);
  if (!checked && busy(checked.error())) return Checked{.content = false};
  // Reading a WAL database opens its WAL, creating an empty one where there
  // was none (even when the read then fails); the lock still keeps every
  // other process out, so it can go.
  if (!had_wal && size_of(wal) == std::int64_t{0}) ::unlink(wal.c_str());
  if (!checked) return fail(std::move(checked).error());
  return Checked{.content = true};
}

// The first and the last row of every table: the root and the two outer
// paths of each tree, a few pages apiece whatever the size of the library.
Status probe_tables(db::Connection& conn) {
  std::vector<std::string> tables;
  {
    NIBBET_ASSIGN(db::Statement stmt,
                  conn.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND "
                               "rootpage > 0 ORDER BY name"));
    for (;;) {
      NIBBET_ASSIGN(bool row, stmt.step());
      if (!row) break;
      NIBBET_ASSIGN(std::string name, stmt.text_at(0));
      tables.push_back(std::move(name));
    }
  }
  for (const std::string& table : tables) {
    std::string quoted = "\"";
    for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += '"';
    NIBBET_TRY(conn.query_int64(fmt::format("SELECT 1 FROM (SELECT * FROM {} LIMIT 1)", quoted)));
    // Tables without rowid have no "last by rowid"; their first row is enough.
    auto last = conn.query_int64(
        fmt::format("SELECT 1 FROM (SELECT * FROM {} ORDER BY rowid DESC LIMIT 1)", quoted));
    if (!last && conn.check()) {
      if ((last.error().database().code & 0xFF) != SQLITE_ERROR) return fail(last.error());
    }
    NIBBET_TRY(conn.check());
  }
  return {};
}

}  // namespace

Status check_database_content(db::Connection& conn) {
  NIBBET_ASSIGN(std::int64_t version, schema::user_version(conn));
  if (version < 0 || version > schema::kCurrentVersion) {
    return fail(CoreError::unsupported_schema_version(version, schema::kCurrentVersion));
  }
  NIBBET_ASSIGN(auto pages, conn.query_int64("PRAGMA page_count"));
  NIBBET_ASSIGN(auto page_size, conn.query_int64("PRAGMA page_size"));
  if (pages.value_or(0) * page_size.value_or(0) > kFullCheckBytes) return probe_tables(conn);
  // The first problem is enough to refuse.
  NIBBET_ASSIGN(db::Statement stmt, conn.prepare("PRAGMA quick_check(1)"));
  NIBBET_ASSIGN(bool row, stmt.step());
  std::string verdict = "the quick check gave no verdict";
  if (row) {
    NIBBET_ASSIGN(verdict, stmt.text_at(0));
  }
  if (verdict != "ok") return fail(conn.mark_damaged(verdict, SQLITE_CORRUPT));
  return {};
}

Result<Checked> check_library_files(const AppPaths& paths) {
  const fs::path database = paths.database();
  struct stat st {};
  const bool present = ::stat(database.c_str(), &st) == 0;
  if (!present && errno != ENOENT) return fail(IoError::from_errno(errno, database));
  if (!present || (S_ISREG(st.st_mode) && st.st_size == 0)) {
    // SQLite would take it for a new database, and it deletes a WAL beside
    // an empty database file.
    std::string_view state = present ? "empty" : "missing";
    if (size_of(wal_of(database)).value_or(0) > 0) {
      return fail(refused(fmt::format(
          "{} is {} but its write-ahead log {} holds data; Nibbet does not start a new library "
          "over it: restore nibbet.db from a backup",
          display_path(database), state, display_path(wal_of(database)))));
    }
    if (auto media = first_media_file(paths)) {
      return fail(refused(fmt::format(
          "{} is {} but the library folder already holds pictures (for example {}); Nibbet "
          "does not start a new, empty library over them: restore nibbet.db from a backup, or "
          "move the library folder away to start a new one",
          display_path(database), state, display_path(*media))));
    }
    return Checked{.new_library = true, .content = true};
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(refused(fmt::format("{} is not a file", display_path(database))));
  }
  NIBBET_TRY(check_header(database, static_cast<std::int64_t>(st.st_size)));
  return check_privately(database);
}

}  // namespace nibbet::opening
