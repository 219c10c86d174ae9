// The SQL functions of the page query: full Unicode lower-casing and the
// free-text search's haystack test.

#include "nibbet/store/sql_functions.hpp"

#include <sqlite3.h>

#include <string>

#include "nibbet/base/text.hpp"

namespace nibbet::nibbets {

namespace {

bool is_ascii(const unsigned char* p, int n) {
  for (int i = 0; i < n; ++i) {
    if (p[i] >= 0x80) return false;
  }
  return true;
}

// Appends the lower-cased text; ASCII (the common case) without ICU.
void append_lower(std::string& out, const unsigned char* p, int n) {
  if (is_ascii(p, n)) {
    std::size_t at = out.size();
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    for (std::size_t i = at; i < out.size(); ++i) out[i] = text::ascii_lower(out[i]);
    return;
  }
  out += text::to_lower(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)));
}

void sql_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const unsigned char* p = sqlite3_value_text(argv[0]);
  int n = sqlite3_value_bytes(argv[0]);
  if (p == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  std::string out;
  append_lower(out, p, n);
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// nibbet_has(needle, v1, ..., vn): whether the needle occurs in
// nibbet_lower(COALESCE(v1, '') || char(31) || ... || COALESCE(vn, '')), the
// haystack of the free-text search, without building it as an SQL value.
void sql_has(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  thread_local std::string haystack;
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* needle = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  auto needle_size = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  haystack.clear();
  bool ascii = true;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) haystack += '\x1f';
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
    const unsigned char* p = sqlite3_value_text(argv[i]);
    int n = sqlite3_value_bytes(argv[i]);
    if (p == nullptr) continue;
    if (ascii && !is_ascii(p, n)) ascii = false;
    haystack.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  }
  // One lower-casing of the whole text, as nibbet_lower of the concatenation.
  std::string lowered;
  std::string_view text;
  if (ascii) {
    for (char& c : haystack) c = text::ascii_lower(c);
    text = haystack;
  } else {
    lowered = text::to_lower(haystack);
    text = lowered;
  }
  bool found =
      std::string_view(text).find(std::string_view(needle, needle_size)) != std::string_view::npos;
  sqlite3_result_int(ctx, found ? 1 : 0);
}

}  // namespace

Status register_sql_functions(db::Connection& conn) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  if (sqlite3_create_function_v2(conn.raw(), std::string(kSqlLower).c_str(), 1, kFlags, nullptr,
                                 sql_lower, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(conn.last_error());
  }
  if (sqlite3_create_function_v2(conn.raw(), "nibbet_has", -1, kFlags, nullptr, sql_has, nullptr,
                                 nullptr, nullptr) != SQLITE_OK) {
    return fail(conn.last_error());
  }
  return {};
}

}  // namespace nibbet::nibbets
