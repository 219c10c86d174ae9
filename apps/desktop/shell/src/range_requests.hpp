#pragma once
// Byte ranges of the asset route. Only files are worth a slice, so only that
// route reads Range; every other reply is sent whole. A header we do not
// understand, or one asking for too many pieces, is ignored (the whole file),
// as the HTTP rules allow; one that names no byte of the file is 416.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nibbet::shell::detail {

// More pieces than this and the header is ignored: each one costs a part
// header, and a page never asks for many.
inline constexpr std::size_t kMaxRanges = 16;

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};

struct RangePlan {
  enum class Kind : std::uint8_t { Whole, Partial, Unsatisfiable };
  Kind kind = Kind::Whole;
  // Partial: sorted, overlapping and touching ranges merged, each inside the file.
  std::vector<ByteRange> ranges;
};

RangePlan plan_ranges(std::optional<std::string_view> range_header, std::uint64_t size);

// One piece of a reply body: literal text, or a slice of the file.
struct BodyPiece {
  std::string text;
  std::uint64_t file_offset = 0;
  std::uint64_t file_length = 0;
  bool from_file = false;
  std::uint64_t size() const { return from_file ? file_length : text.size(); }
};

// The multipart/byteranges body of several ranges, between `boundary` lines.
std::vector<BodyPiece> multipart_pieces(const std::vector<ByteRange>& ranges, std::uint64_t size,
                                        std::string_view content_type, std::string_view boundary);

}  // namespace nibbet::shell::detail
