/*
 * Carries nibbets, frames, smart frames, filters and cleanup reports between C++ structs, JSON and
 * SQLite rows. The to_json overloads write the structs out, nesting one another where a struct
 * holds another. Going the other way, JSON text passes through json::parse into a table of Field
 * readers that fill a NibbetFilter, and the first error found is handed back in place of a value.
 * Rows selected with kNibbetSelect pass through map_nibbet, which looks columns up by their alias,
 * so query and mapper must change together. A ColorFilter is read without checking its format, and
 * that check happens when lab() is called.
 */
#include "nibbet/store/models.hpp"

#include "nibbet/media/palette.hpp"

namespace nibbet {

namespace {
// Turns an empty optional into JSON null, so the objects built below keep the same set of keys
// whether or not a value is there.
template <class T>
json::ordered opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json::ordered(*v);
}

// Starts from an explicit array, so an empty vector comes out as [] and not as null.
json::ordered list(const std::vector<std::string>& v) {
  json::ordered out = json::ordered::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}
}  // namespace

// The fields written without opt() are the ones map_nibbet reads with text() and not
// optional_text(): the id, the frame, the original and thumbnail paths and the captured, created
// and updated times. A field that becomes optional has to change in both places.
json::ordered to_json(const Nibbet& n) {
  json::ordered j = json::ordered::object();
  j["id"] = n.id;
  j["assetId"] = opt(n.asset_id);
  j["frameId"] = n.frame_id;
  j["title"] = opt(n.title);
  j["description"] = opt(n.description);
  j["note"] = opt(n.note);
  j["sourceUrl"] = opt(n.source_url);
  j["pageUrl"] = opt(n.page_url);
  j["siteName"] = opt(n.site_name);
  j["creatorName"] = opt(n.creator_name);
  j["originalPath"] = n.original_path;
  j["thumbnailPath"] = n.thumbnail_path;
  j["previewPath"] = opt(n.preview_path);
  j["mimeType"] = opt(n.mime_type);
  j["width"] = opt(n.width);
  j["height"] = opt(n.height);
  j["fileSize"] = opt(n.file_size);
  j["sha256"] = opt(n.sha256);
  j["perceptualHash"] = opt(n.perceptual_hash);
  j["capturedFrom"] = opt(n.captured_from);
  j["capturedAt"] = n.captured_at;
  j["createdAt"] = n.created_at;
  j["updatedAt"] = n.updated_at;
  j["deletedAt"] = opt(n.deleted_at);
  j["deleteAfter"] = opt(n.delete_after);
  return j;
}

json::ordered to_json(const Frame& f) {
  json::ordered j = json::ordered::object();
  j["id"] = f.id;
  j["parentId"] = opt(f.parent_id);
  j["name"] = f.name;
  j["description"] = opt(f.description);
  j["icon"] = opt(f.icon);
  j["sortOrder"] = f.sort_order;
  j["createdAt"] = f.created_at;
  j["updatedAt"] = f.updated_at;
  return j;
}

json::ordered to_json(const ColorFilter& c) {
  json::ordered j = json::ordered::object();
  j["hex"] = c.hex;
  j["tolerance"] = c.tolerance;
  return j;
}

// The keys here match those in read_nibbet_filter one for one, so a filter written out can be read
// back. A condition added to one has to be added to the other. Unset conditions are written as
// null, while the two lists are written as [] when empty.
json::ordered to_json(const NibbetFilter& f) {
  json::ordered j = json::ordered::object();
  j["color"] = f.color ? to_json(*f.color) : json::ordered(nullptr);
  j["query"] = opt(f.query);
  j["tags"] = list(f.tags);
  j["mimeTypes"] = list(f.mime_types);
  j["sourceDomain"] = opt(f.source_domain);
  j["sourceKind"] = opt(f.source_kind);
  j["capturedAfter"] = opt(f.captured_after);
  j["capturedBefore"] = opt(f.captured_before);
  j["minWidth"] = opt(f.min_width);
  j["maxWidth"] = opt(f.max_width);
  j["minHeight"] = opt(f.min_height);
  j["maxHeight"] = opt(f.max_height);
  j["orientation"] = opt(f.orientation);
  j["minFileSize"] = opt(f.min_file_size);
  j["maxFileSize"] = opt(f.max_file_size);
  j["hasNotes"] = opt(f.has_notes);
  j["noteContains"] = opt(f.note_contains);
  j["titleContains"] = opt(f.title_contains);
  j["siteContains"] = opt(f.site_contains);
  j["creatorContains"] = opt(f.creator_contains);
  return j;
}

json::ordered to_json(const SmartFrame& s) {
  json::ordered j = json::ordered::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["filter"] = to_json(s.filter);
  j["sortOrder"] = s.sort_order;
  j["createdAt"] = s.created_at;
  j["updatedAt"] = s.updated_at;
  return j;
}

json::ordered to_json(const FileCleanupReport& r) {
  json::ordered j = json::ordered::object();
  j["removed"] = r.removed;
  j["deferred"] = r.deferred;
  return j;
}

json::ordered to_json(const PurgeReport& r) {
  json::ordered j = json::ordered::object();
  j["nibbets"] = r.nibbets;
  j["frames"] = r.frames;
  j["assets"] = r.assets;
  j["cleanup"] = to_json(r.cleanup);
  return j;
}

// --- readers ---------------------------------------------------------------

namespace {
using json::Expected;
using json::Field;
using json::Value;

// Builds a reader that stores into `out` by reference, so the struct holding `out` must outlive
// the Field. `read` is captured by copy because the parameter is gone once this function returns.
// The error of a failed read is passed on to whoever runs the Field.
template <class T, class R>
Field optional_field(std::string_view key, std::optional<T>& out, R read) {
  return Field{key, false, [&out, read](const Value& v) -> Expected<void> {
                 NIBBET_ASSIGN(out, json::read_optional<T>(v, read));
                 return {};
               }};
}

// Keeps a reference to `out` just as optional_field does, but the target is a plain vector, so an
// unset list and an empty one look the same afterwards.
Field string_list_field(std::string_view key, std::vector<std::string>& out) {
  return Field{key, false, [&out](const Value& v) -> Expected<void> {
                 NIBBET_ASSIGN(out, json::read_string_list(v));
                 return {};
               }};
}
}  // namespace

// Checks types and not meaning: "red" with a tolerance of 500 is a string and a 16-bit number, so
// it is read here and refused later by ColorFilter::lab(). Both fields carry the flag true, where
// the fields of the enclosing filter carry false.
Expected<ColorFilter> read_color_filter(const Value& v) {
  ColorFilter c;
  const Field fields[] = {
      {"hex", true,
       [&](const Value& x) -> Expected<void> {
         auto s = json::read_string(x);
         if (!s) return std::unexpected(s.error());
         c.hex = std::move(*s);
         return {};
       }},
      {"tolerance", true,
       [&](const Value& x) -> Expected<void> {
         auto t = json::read_u16(x);
         if (!t) return std::unexpected(t.error());
         c.tolerance = *t;
         return {};
       }},
  };
  // The fields write straight into `c` while the record is read, so a failure partway leaves it
  // half filled; it is then dropped and the error returned instead.
  if (auto r = json::read_record(v, "ColorFilter", fields); !r) return std::unexpected(r.error());
  return c;
}

// Each entry ties a JSON key to a member of `f`, and the work happens when read_record runs them.
// No condition is checked against another, so a minWidth above maxWidth is accepted here as given.
Expected<NibbetFilter> read_nibbet_filter(const Value& v) {
  NibbetFilter f;
  // These wrappers give optional_field a plain callable for each basic type; the color entry
  // passes read_color_filter itself in the same place.
  auto str = [](const Value& x) { return json::read_string(x); };
  auto i64 = [](const Value& x) { return json::read_i64(x); };
  auto boolean = [](const Value& x) { return json::read_bool(x); };
  const Field fields[] = {
      optional_field<ColorFilter>("color", f.color, read_color_filter),
      optional_field<std::string>("query", f.query, str),
      string_list_field("tags", f.tags),
      string_list_field("mimeTypes", f.mime_types),
      optional_field<std::string>("sourceDomain", f.source_domain, str),
      optional_field<std::string>("sourceKind", f.source_kind, str),
      optional_field<std::string>("capturedAfter", f.captured_after, str),
      optional_field<std::string>("capturedBefore", f.captured_before, str),
      optional_field<std::int64_t>("minWidth", f.min_width, i64),
      optional_field<std::int64_t>("maxWidth", f.max_width, i64),
      optional_field<std::int64_t>("minHeight", f.min_height, i64),
      optional_field<std::int64_t>("maxHeight", f.max_height, i64),
      optional_field<std::string>("orientation", f.orientation, str),
      optional_field<std::int64_t>("minFileSize", f.min_file_size, i64),
      optional_field<std::int64_t>("maxFileSize", f.max_file_size, i64),
      optional_field<bool>("hasNotes", f.has_notes, boolean),
      optional_field<std::string>("noteContains", f.note_contains, str),
      optional_field<std::string>("titleContains", f.title_contains, str),
      optional_field<std::string>("siteContains", f.site_contains, str),
      optional_field<std::string>("creatorContains", f.creator_contains, str),
  };
  if (auto r = json::read_record(v, "NibbetFilter", fields); !r) return std::unexpected(r.error());
  return f;
}

// A text that does not parse returns its error before any field is looked at, so callers handle
// bad syntax and a bad record through the same Expected.
Expected<NibbetFilter> parse_nibbet_filter(std::string_view text) {
  NIBBET_ASSIGN(json::Value v, json::parse(text));
  return read_nibbet_filter(v);
}

// Checks and converts in one pass, so a caller holding a Lab knows the hex text and tolerance were
// in range. The tolerance is not part of the result and has to be taken from the filter itself.
Result<ColorFilter::Lab> ColorFilter::lab() const {
  auto bad = [] {
    return fail(CoreError::invalid_input(
        "Color requires uppercase #RRGGBB and an integer tolerance from 0 to 200"));
  };
  // The length test comes first because it makes the indexing that follows valid: the loops reach
  // hex[6] at most.
  if (hex.size() != 7 || hex[0] != '#' || tolerance > 200) return bad();
  std::uint8_t bytes[3];
  for (int i = 0; i < 3; ++i) {
    int value = 0;
    for (int k = 0; k < 2; ++k) {
      // Channel i uses the characters at 1 + 2i and 2 + 2i. For "#1A2B3C" the first channel reads
      // '1' and 'A', giving 1 and then 1 * 16 + 10 = 26.
      char c = hex[1 + i * 2 + k];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        // Lowercase letters end up here too, so "#ff0000" is refused while "#FF0000" passes.
        return bad();
      }
      value = value * 16 + digit;
    }
    // Two hex digits reach 15 * 16 + 15 = 255 at most, so the cast loses nothing.
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  auto lab = palette::rgb_lab(bytes[0], bytes[1], bytes[2]);
  return Lab{lab.l, lab.a, lab.b};
}

// --- rows ----------------------------------------------------------------------

const std::string_view kNibbetSelect =
    "SELECT nibbets.id AS id, nibbets.asset_id AS asset_id, nibbets.frame_id AS frame_id, "
    "nibbets.title AS title, nibbets.description AS description, nibbets.note AS note, "
    "nibbets.source_url AS source_url, nibbets.page_url AS page_url, "
    "nibbets.site_name AS site_name, nibbets.creator_name AS creator_name, "
    "COALESCE(assets.original_path, nibbets.original_path) AS original_path, "
    "COALESCE(assets.thumbnail_path, nibbets.thumbnail_path) AS thumbnail_path, "
    "COALESCE(assets.preview_path, nibbets.preview_path) AS preview_path, "
    "COALESCE(assets.mime_type, nibbets.mime_type) AS mime_type, "
    "COALESCE(assets.width, nibbets.width) AS width, "
    "COALESCE(assets.height, nibbets.height) AS height, "
    "COALESCE(assets.file_size, nibbets.file_size) AS file_size, "
    "COALESCE(assets.sha256, nibbets.sha256) AS sha256, "
    "COALESCE(assets.perceptual_hash, nibbets.perceptual_hash) AS perceptual_hash, "
    "nibbets.captured_from AS captured_from, nibbets.captured_at AS captured_at, "
    "nibbets.created_at AS created_at, nibbets.updated_at AS updated_at, "
    "nibbets.deleted_at AS deleted_at, nibbets.delete_after AS delete_after "
    "FROM nibbets LEFT JOIN assets ON assets.id = nibbets.asset_id";

// Needs a statement whose step() has just returned a row. The file values come from
// kNibbetSelect's COALESCE, column by column: an item whose asset has a NULL width shows its own
// nibbets.width while still taking the asset's path. An item without an asset survives the LEFT
// JOIN and shows its own columns. The first column that cannot be read ends the mapping with that
// error.
Result<Nibbet> map_nibbet(const db::Statement& row) {
  Nibbet n;
  NIBBET_ASSIGN(n.id, row.text("id"));
  NIBBET_ASSIGN(n.asset_id, row.optional_text("asset_id"));
  NIBBET_ASSIGN(n.frame_id, row.text("frame_id"));
  NIBBET_ASSIGN(n.title, row.optional_text("title"));
  NIBBET_ASSIGN(n.description, row.optional_text("description"));
  NIBBET_ASSIGN(n.note, row.optional_text("note"));
  NIBBET_ASSIGN(n.source_url, row.optional_text("source_url"));
  NIBBET_ASSIGN(n.page_url, row.optional_text("page_url"));
  NIBBET_ASSIGN(n.site_name, row.optional_text("site_name"));
  NIBBET_ASSIGN(n.creator_name, row.optional_text("creator_name"));
  NIBBET_ASSIGN(n.original_path, row.text("original_path"));
  NIBBET_ASSIGN(n.thumbnail_path, row.text("thumbnail_path"));
  NIBBET_ASSIGN(n.preview_path, row.optional_text("preview_path"));
  NIBBET_ASSIGN(n.mime_type, row.optional_text("mime_type"));
  NIBBET_ASSIGN(n.width, row.optional_int64("width"));
  NIBBET_ASSIGN(n.height, row.optional_int64("height"));
  NIBBET_ASSIGN(n.file_size, row.optional_int64("file_size"));
  NIBBET_ASSIGN(n.sha256, row.optional_text("sha256"));
  NIBBET_ASSIGN(n.perceptual_hash, row.optional_text("perceptual_hash"));
  NIBBET_ASSIGN(n.captured_from, row.optional_text("captured_from"));
  NIBBET_ASSIGN(n.captured_at, row.text("captured_at"));
  NIBBET_ASSIGN(n.created_at, row.text("created_at"));
  NIBBET_ASSIGN(n.updated_at, row.text("updated_at"));
  NIBBET_ASSIGN(n.deleted_at, row.optional_text("deleted_at"));
  NIBBET_ASSIGN(n.delete_after, row.optional_text("delete_after"));
  return n;
}

// Looks columns up by name, so a query for frames may list them in any order but has to return all
// eight under these names.
Result<Frame> map_frame(const db::Statement& row) {
  Frame f;
  NIBBET_ASSIGN(f.id, row.text("id"));
  NIBBET_ASSIGN(f.parent_id, row.optional_text("parent_id"));
  NIBBET_ASSIGN(f.name, row.text("name"));
  NIBBET_ASSIGN(f.description, row.optional_text("description"));
  NIBBET_ASSIGN(f.icon, row.optional_text("icon"));
  NIBBET_ASSIGN(f.sort_order, row.int64("sort_order"));
  NIBBET_ASSIGN(f.created_at, row.text("created_at"));
  NIBBET_ASSIGN(f.updated_at, row.text("updated_at"));
  return f;
}

}  // namespace nibbet
