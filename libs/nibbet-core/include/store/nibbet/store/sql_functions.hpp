#pragma once
// SQL functions of our own, registered on every connection the library opens.

#include <string_view>

#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet::nibbets {

// Full Unicode lower-casing as an SQL function of the connection. SQLite's
// own `lower` folds ASCII letters only, so text matching uses this one on
// both sides. It lives on the connection only: nothing stored refers to it.
inline constexpr std::string_view kSqlLower = "nibbet_lower";
// Registers `nibbet_lower` and `nibbet_has`, the free-text search's test.
Status register_sql_functions(db::Connection& conn);

}  // namespace nibbet::nibbets
