#pragma once
// BasicResult<T, E>: a std::expected that may not be dropped. Every result
// type of the tree (the core's Result, the JSON and SVG readers, the desktop's
// string answers) is one of these, so a call whose failure nobody looks at does
// not compile quietly. NIBBET_TRY and NIBBET_ASSIGN propagate a failure from any
// of them, and from a plain std::expected alike.

#include <expected>
#include <utility>

namespace nibbet {

template <class T, class E>
class [[nodiscard]] BasicResult : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  using Base::operator=;
  BasicResult() = default;
  // A plain std::expected converts by a move.
  BasicResult(Base other) : Base(std::move(other)) {}
};

}  // namespace nibbet

// Propagates the error of a result-returning expression, in the manner of `?`.
#define NIBBET_TRY(expr)                                             \
  do {                                                               \
    auto&& nibbet_try_result_ = (expr);                              \
    if (!nibbet_try_result_) {                                       \
      return std::unexpected(std::move(nibbet_try_result_).error()); \
    }                                                                \
  } while (0)

#define NIBBET_CONCAT_INNER(a, b) a##b
#define NIBBET_CONCAT(a, b) NIBBET_CONCAT_INNER(a, b)
// Declares `lhs` from the value of a result-returning expression, or returns its error.
#define NIBBET_ASSIGN(lhs, expr) \
  NIBBET_ASSIGN_IMPL(NIBBET_CONCAT(nibbet_assign_, __LINE__), lhs, expr)
#define NIBBET_ASSIGN_IMPL(tmp, lhs, expr)                  \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
