#pragma once
// Times as the library writes them: RFC 3339 text in UTC with the offset
// written "+00:00", the fraction only when it is not zero (3, 6 or 9 digits).

#include <chrono>
#include <cstdint>
#include <string>

namespace nibbet::clock {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string rfc3339(TimePoint t);
// The same from whole Unix seconds and a fraction in nanoseconds; it reaches
// further than a nanosecond time point (to year 9999).
std::string rfc3339(std::int64_t unix_seconds, std::int64_t nanos);
// The current UTC time in that form.
std::string now_rfc3339();
// Whole Unix seconds.
std::int64_t unix_seconds_now();

}  // namespace nibbet::clock
