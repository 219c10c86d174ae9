#pragma once
// The tables, indexes and triggers of nibbet.db and the migrations that bring
// any older database to the current version.

#include <cstdint>
#include <string_view>

#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet::schema {

inline constexpr std::int64_t kCurrentVersion = 6;

// Brings the database to kCurrentVersion, one committed step at a time.
Status run_migrations(db::Connection& conn);
// The same, stopping after step `target` (for building fixtures of older versions).
Status run_migrations_up_to(db::Connection& conn, std::int64_t target);

// Used inside the migration steps, within the step's transaction.
Status ensure_column(db::Connection& conn, std::string_view table, std::string_view column,
                     std::string_view definition);
Status ensure_system_frame(db::Connection& conn);
Status canonicalize_duplicate_assets(db::Connection& conn);
Status canonicalize_duplicate_memberships(db::Connection& conn);

Result<std::int64_t> user_version(db::Connection& conn);

}  // namespace nibbet::schema
