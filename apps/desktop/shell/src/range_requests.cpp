/*
 * Turns a Range header and a file size into a plan of byte slices, and lays out several slices as
 * the pieces of a multipart body. plan_ranges splits the header at commas, reads each bound with
 * trim and number, clamps it to the file, then sorts and merges what is left. A header it can't
 * read gives the whole file, while a readable one that selects no byte is unsatisfiable.
 * multipart_pieces takes its ranges as they stand, in order and with inclusive ends, so it relies
 * on bounds like those plan_ranges produces. Nothing is kept between calls.
 */
#include "range_requests.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "admission.hpp"

namespace nibbet::shell::detail {

namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Digits only; a number too large for 64 bits reads as the largest, which
// lies past the end of every file.
std::optional<std::uint64_t> number(std::string_view s) {
  // all_of holds for an empty string, so emptiness needs its own check.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

RangePlan plan_ranges(std::optional<std::string_view> range_header, std::uint64_t size) {
  RangePlan whole;
  if (!range_header) return whole;
  std::string_view spec = trim(*range_header);
  const auto eq = spec.find('=');
  if (eq == std::string_view::npos || ascii_lower(trim(spec.substr(0, eq))) != "bytes") {
    return whole;
  }
  spec.remove_prefix(eq + 1);

  std::vector<ByteRange> wanted;
  // Counts each non-empty item, even one that selects nothing, while wanted holds only those that
  // touch the file. The difference separates a header with no items (whole file) from one that
  // misses the file (unsatisfiable).
  std::size_t specs = 0;
  while (true) {
    const auto comma = spec.find(',');
    std::string_view one = trim(spec.substr(0, comma));
    // Empty list elements are allowed, as everywhere in HTTP lists.
    if (!one.empty()) {
      if (++specs > kMaxRanges) return whole;
      const auto dash = one.find('-');
      if (dash == std::string_view::npos) return whole;
      const std::string_view a = one.substr(0, dash);
      const std::string_view b = one.substr(dash + 1);
      if (a.empty()) {
        // The last N bytes.
        auto n = number(b);
        if (!n) return whole;
        // With size 1000, "-300" gives 700 to 999 and "-5000" is cut to 0 to 999. "-0", or any
        // suffix of an empty file, adds nothing but still counts as an item.
        if (*n > 0 && size > 0) wanted.push_back({size - std::min(*n, size), size - 1});
      } else {
        auto first = number(a);
        if (!first) return whole;
        std::optional<std::uint64_t> last;
        if (!b.empty()) {
          last = number(b);
          if (!last || *last < *first) return whole;
        }
        // first < size implies size is at least 1, so size - 1 can't wrap. With size 1000, "900-"
        // and "900-5000" both give 900 to 999.
        if (*first < size) wanted.push_back({*first, std::min(last.value_or(size - 1), size - 1)});
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  if (specs == 0) return whole;
  if (wanted.empty()) return {RangePlan::Kind::Unsatisfiable, {}};

  std::sort(wanted.begin(), wanted.end(),
            [](const ByteRange& x, const ByteRange& y) { return x.first < y.first; });
  RangePlan plan{RangePlan::Kind::Partial, {}};
  for (const ByteRange& r : wanted) {
    // The + 1 joins neighbours: 0-99 and 100-199 become 0-199. It can't overflow, as each last is
    // below size. The max below keeps the longer end when one range lies inside another.
    if (!plan.ranges.empty() && r.first <= plan.ranges.back().last + 1) {
      plan.ranges.back().last = std::max(plan.ranges.back().last, r.last);
    } else {
      plan.ranges.push_back(r);
    }
  }
  return plan;
}

std::vector<BodyPiece> multipart_pieces(const std::vector<ByteRange>& ranges, std::uint64_t size,
                                        std::string_view content_type, std::string_view boundary) {
  std::vector<BodyPiece> pieces;
  bool first = true;
  for (const ByteRange& r : ranges) {
    // The line break before a boundary belongs to the delimiter, not to the slice before it, so
    // the first part goes without one.
    pieces.push_back(
        {.text = fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: bytes "
                             "{}-{}/{}\r\n\r\n",
                             first ? "" : "\r\n", boundary, content_type, r.first, r.last, size)});
    pieces.push_back(
        {.file_offset = r.first, .file_length = r.last - r.first + 1, .from_file = true});
    first = false;
  }
  pieces.push_back({.text = fmt::format("\r\n--{}--\r\n", boundary)});
  return pieces;
}

}  // namespace nibbet::shell::detail
