// The time texts and identifiers the library writes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "nibbet/base/clock.hpp"
#include "nibbet/base/ids.hpp"

namespace nibbet {
namespace {

using namespace std::chrono;

// The fraction takes the shortest of the three lengths that loses nothing: 500 ms needs three
// digits, 1 µs needs six and 1 ns all nine, with leading zeros kept.
TEST(ClockTest, FractionOnlyWhenNotZeroIn3Or6Or9Digits) {
  const clock::TimePoint base = sys_days{2024y / May / 1} + 10h + 5min + 7s;
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "2024-05-01T10:05:07+00:00"},
      {500ms, "2024-05-01T10:05:07.500+00:00"},
      {1ms, "2024-05-01T10:05:07.001+00:00"},
      {1us, "2024-05-01T10:05:07.000001+00:00"},
      {123456us, "2024-05-01T10:05:07.123456+00:00"},
      {1ns, "2024-05-01T10:05:07.000000001+00:00"},
      {999999999ns, "2024-05-01T10:05:07.999999999+00:00"},
  };
  for (const auto& [offset, text] : cases) {
    EXPECT_EQ(clock::rfc3339(base + offset), text);
  }
  EXPECT_EQ(clock::rfc3339(clock::TimePoint{}), "1970-01-01T00:00:00+00:00");
  // A century year has a 29 February only if 400 divides it, as it does 2000.
  EXPECT_EQ(clock::rfc3339(sys_days{2000y / February / 29} + 23h + 59min + 59s),
            "2000-02-29T23:59:59+00:00");
}

TEST(ClockTest, NowIsUtcTextAndUnixSecondsAgree) {
  std::string now = clock::now_rfc3339();
  EXPECT_THAT(now, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                           "(\\.[0-9]{3}|\\.[0-9]{6}|\\.[0-9]{9})?\\+00:00"));
  // Read before the reference clock, so the reference can be equal or, if a second ends between
  // the two reads, one greater.
  std::int64_t seconds = clock::unix_seconds_now();
  std::int64_t reference =
      duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(reference - seconds, 1);
  EXPECT_GE(reference, seconds);
}

TEST(IdsTest, UuidsAreVersion4InLowerCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = ids::new_uuid_v4();
    // The fixed 4 is the version digit, and the set [89ab] is what the two variant bits 10 allow
    // for the first digit of the fourth group.
    ASSERT_THAT(id, ::testing::MatchesRegex(
                        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(id);
  }
  // A set drops repeats, so 200 entries mean that no two identifiers were equal.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(IdsTest, RandomAlnumGivesTheCountFromTheSafeAlphabet) {
  for (std::size_t n : {0u, 1u, 6u, 64u}) {
    std::string s = ids::random_alnum(n);
    // The pattern below also accepts an empty text, so only this check ties the length to n,
    // including n = 0.
    EXPECT_EQ(s.size(), n);
    EXPECT_THAT(s, ::testing::MatchesRegex("[a-zA-Z0-9]*"));
  }
}

}  // namespace
}  // namespace nibbet
