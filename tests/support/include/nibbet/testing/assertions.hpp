#pragma once
// Assertions on Result values: a failure shows the error's own text.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/json.hpp"

namespace nibbet::testing {

inline std::string error_text(const CoreError& e) {
  return e.message();
}
inline std::string error_text(const json::Error& e) {
  return e.message;
}

}  // namespace nibbet::testing

#define NIBBET_TEST_CONCAT_INNER(a, b) a##b
#define NIBBET_TEST_CONCAT(a, b) NIBBET_TEST_CONCAT_INNER(a, b)

// Fails the test (with the error's text) unless `expr` holds a value.
#define ASSERT_OK(expr)                                                                       \
  do {                                                                                        \
    auto&& nibbet_ok_ = (expr);                                                               \
    ASSERT_TRUE(nibbet_ok_.has_value()) << ::nibbet::testing::error_text(nibbet_ok_.error()); \
  } while (0)

#define EXPECT_OK(expr)                                                                       \
  do {                                                                                        \
    auto&& nibbet_ok_ = (expr);                                                               \
    EXPECT_TRUE(nibbet_ok_.has_value()) << ::nibbet::testing::error_text(nibbet_ok_.error()); \
  } while (0)

// Declares `lhs` from the value of `expr`, failing the test on an error.
#define ASSERT_OK_AND_ASSIGN(lhs, expr) \
  ASSERT_OK_AND_ASSIGN_IMPL(NIBBET_TEST_CONCAT(nibbet_value_, __LINE__), lhs, expr)
#define ASSERT_OK_AND_ASSIGN_IMPL(tmp, lhs, expr)                             \
  auto tmp = (expr);                                                          \
  ASSERT_TRUE(tmp.has_value()) << ::nibbet::testing::error_text(tmp.error()); \
  lhs = std::move(*tmp)
