#pragma once
// What the opening checks before anything may write to a library. A refused
// library is left byte for byte as it was: a recovery needs nibbet.db and its
// WAL exactly as the damage left them.

#include "nibbet/base/errors.hpp"
#include "nibbet/store/app_paths.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet::opening {

struct Checked {
  // No database yet (or an empty file) and no media: a new library.
  bool new_library = false;
  // The content was checked here; false when another process holds the
  // library open, and the caller checks on its own connection instead.
  bool content = false;
};

// Checks the files of the library below `paths` without writing any of them:
// an empty or missing database beside media that hold files, a file that is
// no database, a damaged database (found by a check that costs little on a
// large library), and a schema version the migrations do not know.
Result<Checked> check_library_files(const AppPaths& paths);

// The content check on a connection that has written nothing yet.
Status check_database_content(db::Connection& conn);

}  // namespace nibbet::opening
