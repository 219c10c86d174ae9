#pragma once
// The records the library store hands out, their JSON forms and their row
// readers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/json.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet {

// One item: a membership of an asset in a frame, joined with the asset.
struct Nibbet {
  std::string id;
  std::optional<std::string> asset_id;
  std::string frame_id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> note;
  std::optional<std::string> source_url;
  std::optional<std::string> page_url;
  std::optional<std::string> site_name;
  std::optional<std::string> creator_name;
  std::string original_path;
  std::string thumbnail_path;
  std::optional<std::string> preview_path;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> sha256;
  std::optional<std::string> perceptual_hash;
  std::optional<std::string> captured_from;
  std::string captured_at;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::optional<std::string> delete_after;

  bool operator==(const Nibbet&) const = default;
};

struct Frame {
  std::string id;
  std::optional<std::string> parent_id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Frame&) const = default;
};

struct ColorFilter {
  std::string hex;
  std::uint16_t tolerance = 0;

  struct Lab {
    double l, a, b;
  };
  // Checks the colour ("#RRGGBB", upper case) and tolerance (0..200) and
  // returns its OKLab coordinates.
  Result<Lab> lab() const;

  bool operator==(const ColorFilter&) const = default;
};

struct NibbetFilter {
  std::optional<ColorFilter> color;
  std::optional<std::string> query;
  std::vector<std::string> tags;
  std::vector<std::string> mime_types;
  std::optional<std::string> source_domain;
  std::optional<std::string> source_kind;
  std::optional<std::string> captured_after;
  std::optional<std::string> captured_before;
  std::optional<std::int64_t> min_width;
  std::optional<std::int64_t> max_width;
  std::optional<std::int64_t> min_height;
  std::optional<std::int64_t> max_height;
  std::optional<std::string> orientation;
  std::optional<std::int64_t> min_file_size;
  std::optional<std::int64_t> max_file_size;
  std::optional<bool> has_notes;
  std::optional<std::string> note_contains;
  std::optional<std::string> title_contains;
  std::optional<std::string> site_contains;
  std::optional<std::string> creator_contains;

  bool operator==(const NibbetFilter&) const = default;
};

struct SmartFrame {
  std::string id;
  std::string name;
  NibbetFilter filter;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  bool operator==(const SmartFrame&) const = default;
};

struct FileCleanupReport {
  std::uint64_t removed = 0;
  std::uint64_t deferred = 0;
};

struct PurgeReport {
  std::uint64_t nibbets = 0;
  std::uint64_t frames = 0;
  std::uint64_t assets = 0;
  FileCleanupReport cleanup;
};

// JSON writers: keys in declaration order, every key present.
json::ordered to_json(const Nibbet& n);
json::ordered to_json(const Frame& f);
json::ordered to_json(const ColorFilter& c);
json::ordered to_json(const NibbetFilter& f);
json::ordered to_json(const SmartFrame& s);
json::ordered to_json(const FileCleanupReport& r);
json::ordered to_json(const PurgeReport& r);

// JSON readers (strict: a known key twice is refused, unknown keys skipped).
json::Expected<ColorFilter> read_color_filter(const json::Value& v);
json::Expected<NibbetFilter> read_nibbet_filter(const json::Value& v);
json::Expected<NibbetFilter> parse_nibbet_filter(std::string_view text);

// "SELECT <the 25 item columns> FROM nibbets LEFT JOIN assets ON ...": the
// caller appends WHERE, ORDER BY and LIMIT.
extern const std::string_view kNibbetSelect;

Result<Nibbet> map_nibbet(const db::Statement& row);
Result<Frame> map_frame(const db::Statement& row);

}  // namespace nibbet
