/*
 * Formats points in time as RFC 3339 text in UTC and reads the system clock, either as such text
 * or as whole Unix seconds.
 */
#include "nibbet/base/clock.hpp"

#include <ctime>

#include <fmt/format.h>

namespace nibbet::clock {

std::string rfc3339(TimePoint t) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the remainder is never negative: half a
  // second before the epoch is second -1 plus 500,000,000 ns.
  auto secs = floor<seconds>(t);
  return rfc3339(secs.time_since_epoch().count(), (t - secs).count());
}

std::string rfc3339(std::int64_t unix_seconds, std::int64_t nanos) {
  std::time_t tt = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Takes the shortest of 3, 6 or 9 digits that loses nothing: 120,000,000 gives ".120", 5,000
  // gives ".000005", and zero gives no fraction.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() {
  return rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace nibbet::clock
