// The scope of the page query, one function per filter clause.
//
// `build_filtered_scope` gives the condition as the page query defines it.
// The statements actually run use an equivalent form of some conditions that
// SQLite can answer without visiting every row the plain form would (see
// `ScopePart::fast_sql`); the page query tests and the benchmark hold the two
// to the same ids in the same order.

#include "page_scope.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "facet_counts.hpp"
#include "nibbet/base/text.hpp"
#include "nibbet/store/palette_index.hpp"
#include "search_index.hpp"
#include "sort_keys.hpp"
#include "tag_counts.hpp"

namespace nibbet::nibbets {

namespace {

std::string trimmed_lower(const std::string& s) {
  return text::to_lower(text::trim(s));
}

std::string lower_sql(std::string_view expr) {
  return fmt::format("{}({})", kSqlLower, expr);
}

// The asset's value of a measure, else the membership's.
constexpr std::string_view kWidth = "COALESCE(assets.width, nibbets.width)";
constexpr std::string_view kHeight = "COALESCE(assets.height, nibbets.height)";
constexpr std::string_view kFileSize = "COALESCE(assets.file_size, nibbets.file_size)";
// The same, with no value counted as 0, for the orientation.
constexpr std::string_view kWidthOrZero = "COALESCE(assets.width, nibbets.width, 0)";
constexpr std::string_view kHeightOrZero = "COALESCE(assets.height, nibbets.height, 0)";

std::string strip_domain(std::string s) {
  auto strip_all = [&](std::string_view prefix) {
    while (s.starts_with(prefix)) s.erase(0, prefix.size());
  };
  strip_all("https://");
  strip_all("http://");
  strip_all("www.");
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// --- one function per clause -------------------------------------------------

Result<ScopePart> color_part(const ColorFilter& color) {
  NIBBET_ASSIGN(ColorFilter::Lab lab, color.lab());
  double tolerance = static_cast<double>(color.tolerance) / 1000.0;
  double d = tolerance * tolerance;
  ScopePart part;
  part.sql = fmt::format(
      "EXISTS (SELECT 1 FROM asset_palette_colors JOIN asset_palettes ON "
      "asset_palettes.asset_id = asset_palette_colors.asset_id WHERE "
      "asset_palette_colors.asset_id = assets.id AND asset_palettes.status = 'ready' AND "
      "asset_palettes.algorithm_version = ? AND asset_palettes.source_sha256 = "
      "COALESCE(assets.sha256, '') AND asset_palette_colors.coverage >= {} AND "
      "(asset_palette_colors.l - ?) * (asset_palette_colors.l - ?) + (asset_palette_colors.a - "
      "?) * (asset_palette_colors.a - ?) + (asset_palette_colors.lab_b - ?) * "
      "(asset_palette_colors.lab_b - ?) <= ?)",
      kMinColorCoverage);
  part.values = {kPaletteAlgorithmVersion, lab.l, lab.l, lab.a, lab.a, lab.b, lab.b, d};
  // The run form reads the colours that can match (kept apart, so that
  // neither the palette nor the asset is visited per colour) in the cells
  // near the wanted one, then tests a box around the sphere and the
  // distance. A colour within the distance lies within the box: each
  // squared difference is at most the sum, so each difference is at most
  // the square root of the bound; the margin covers rounding.
  double r = std::sqrt(d) + 1e-9;
  std::vector<std::int64_t> cells = palette_search_cells(lab.l, lab.a, r);
  std::string cell_list;
  for (std::int64_t cell : cells) {
    cell_list += cell_list.empty() ? "?" : ", ?";
    part.fast_values.emplace_back(cell);
  }
  part.fast_sql = fmt::format(
      "nibbets.asset_id IN (SELECT s.asset_id FROM {} s WHERE s.cell IN ({}) AND s.lab_b BETWEEN ? "
      "AND ? AND s.l BETWEEN ? AND ? AND s.a BETWEEN ? AND ? AND (s.l - ?) * (s.l - ?) + (s.a - ?) "
      "* (s.a - ?) + (s.lab_b - ?) * (s.lab_b - ?) <= ?)",
      kPaletteSearchColors, cell_list);
  part.driver = true;
  part.leads_alone = true;
  for (double v : {lab.b - r, lab.b + r, lab.l - r, lab.l + r, lab.a - r, lab.a + r, lab.l, lab.l,
                   lab.a, lab.a, lab.b, lab.b, d}) {
    part.fast_values.emplace_back(v);
  }
  return part;
}

ScopePart frame_part(const std::string& frame_id, bool include_descendants) {
  ScopePart part;
  part.only_scope = true;
  part.frame_scope = true;
  std::string frames;
  if (include_descendants) {
    // UNION stops the walk on a loop of parent links.
    frames =
        " IN (WITH RECURSIVE frame_tree(id) AS (SELECT id FROM frames WHERE id = ? UNION SELECT "
        "frames.id FROM frames JOIN frame_tree ON frames.parent_id = frame_tree.id WHERE "
        "frames.deleted_at IS NULL) SELECT id FROM frame_tree)";
  } else {
    frames = " = ?";
  }
  part.sql = "nibbets.frame_id" + frames;
  part.dated = true;
  part.count_sql = fmt::format("{}.frame_id{}", kFacetCounts, frames);
  part.tag_count_sql = fmt::format("{}.frame_id{}", kTagCounts, frames);
  part.values = {frame_id};
  return part;
}

ScopePart trash_part(bool trashed) {
  ScopePart part;
  part.only_scope = true;
  part.sql = trashed ? "nibbets.deleted_at IS NOT NULL" : "nibbets.deleted_at IS NULL";
  part.trashed = trashed;
  part.driven_sql = "+" + part.sql;
  // Read in date order, the trash state picks the date index of its side.
  part.walk_sql = part.sql;
  part.dated = true;
  part.count_sql = fmt::format("{}.trashed = {}", kFacetCounts, trashed ? 1 : 0);
  part.tag_count_sql = fmt::format("{}.trashed = {}", kTagCounts, trashed ? 1 : 0);
  return part;
}

ScopePart frame_state_part() {
  ScopePart part;
  part.only_scope = true;
  part.sql = "frames.deleted_at IS NULL";
  part.fast_sql = "nibbets.frame_id IN (SELECT id FROM frames WHERE deleted_at IS NULL)";
  part.driven_sql = "+" + *part.fast_sql;
  // Read in date order, the active items of every frame come from the date
  // index, not the frames' own.
  part.walk_sql = part.driven_sql;
  part.dated = true;
  for (auto [sql, table] :
       {std::pair{&part.count_sql, kFacetCounts}, std::pair{&part.tag_count_sql, kTagCounts}}) {
    *sql = fmt::format("{}.frame_id IN (SELECT id FROM frames WHERE deleted_at IS NULL)", table);
  }
  part.one_frame_sql = "? IN (SELECT id FROM frames WHERE deleted_at IS NULL)";
  return part;
}

// `kind` is not "all".
Result<ScopePart> source_kind_part(const std::string& kind) {
  constexpr std::string_view kHasSource =
      "(NULLIF(trim(nibbets.source_url), '') IS NOT NULL OR NULLIF(trim(nibbets.page_url), '') "
      "IS NOT NULL)";
  constexpr std::string_view kLocal =
      "(NULLIF(trim(nibbets.source_url), '') IS NULL AND NULLIF(trim(nibbets.page_url), '') IS "
      "NULL)";
  ScopePart part;
  if (kind == "source") {
    part.sql = kHasSource;
  } else if (kind == "local") {
    part.sql = kLocal;
  } else {
    return fail(CoreError::invalid_input(fmt::format("Unknown Nibbet source kind: {}", kind)));
  }
  part.count_sql = fmt::format("{}.sourced = {}", kFacetCounts, kind == "source" ? 1 : 0);
  return part;
}

std::optional<ScopePart> query_part(const std::string& text) {
  std::string query = trimmed_lower(text);
  if (query.empty()) return std::nullopt;
  std::string haystack;
  std::string columns;
  for (std::string_view field : kSearchedFields) {
    haystack += fmt::format("COALESCE(nibbets.{}, '') || char(31) || ", field);
    columns += fmt::format(", nibbets.{}", field);
  }
  haystack += "COALESCE(frames.name, '')";
  ScopePart part;
  part.sql = fmt::format("instr({}, ?) > 0", lower_sql(haystack));
  part.values = {query};
  // Without the separator in it (as in every text the index answers), a
  // match lies inside one field: the frame's name can be tested once per
  // frame instead of once per item.
  const std::string per_field = fmt::format(
      "(nibbet_has(?{}) OR nibbets.frame_id IN (SELECT id FROM frames WHERE nibbet_has(?, "
      "frames.name)))",
      columns);
  if (std::optional<SearchMatch> match = search_match(query)) {
    // The matching items are found first, as a set of rows: the index's
    // hits, the items it does not hold yet tested one by one, and the items
    // of frames whose name matches (tested once per frame).
    std::string own_columns;
    for (std::string_view field : kSearchedFields) own_columns += fmt::format(", n.{}", field);
    const std::string hits = fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?", kSearchTable);
    const std::string in_frames =
        "SELECT rowid FROM nibbets WHERE frame_id IN (SELECT id FROM frames WHERE nibbet_has(?, "
        "frames.name))";
    std::string matches;
    if (match->exact) {
      matches = fmt::format(
          "{} UNION ALL SELECT n.rowid FROM {} s CROSS JOIN nibbets n ON n.rowid = s.id WHERE "
          "nibbet_has(?{}) UNION ALL {}",
          hits, kSearchStale, own_columns, in_frames);
    } else {
      matches = fmt::format(
          "SELECT n.rowid FROM nibbets n WHERE n.rowid IN ({} UNION ALL SELECT id FROM {}) AND "
          "nibbet_has(?{}) UNION ALL {}",
          hits, kSearchStale, own_columns, in_frames);
    }
    part.fast_sql = fmt::format("nibbets.rowid IN ({})", matches);
    // The exact set reads its hits, in rowid order, as cheaply as the
    // candidates; the other tests each.
    if (match->exact) part.matches = std::move(matches);
    part.fast_values = {match->phrase, query, query};
    part.driver = true;
    part.row_sql = per_field;
    part.row_values = {query, query};
    part.candidates = fmt::format("{} UNION ALL SELECT id FROM {}", hits, kSearchStale);
    part.candidate_values = {match->phrase};
    if (match->exact) {
      // Every item is either in the index or stale, and an indexed one is a
      // hit exactly when its fields hold the text: the matches by their
      // fields are the hits and the stale items that match, less those
      // trashed or in a frame that is not active (few, each tested; the
      // facet groups list every frame holding items); the items of active
      // frames whose name matches are added when their fields do not.
      const std::string fields = fmt::format("nibbet_has(?{})", own_columns);
      part.active_count = fmt::format(
          "SELECT (SELECT count(*) FROM {0} WHERE {0} MATCH ?) + (SELECT count(*) FROM {1} s "
          "CROSS JOIN nibbets n ON n.rowid = s.id WHERE {2}) - (SELECT count(*) FROM nibbets n "
          "WHERE n.deleted_at IS NOT NULL AND {2}) - (SELECT count(*) FROM nibbets n WHERE "
          "n.deleted_at IS NULL AND n.frame_id IN (SELECT frame_id FROM {3} WHERE trashed = 0 AND "
          "items <> 0 AND frame_id NOT IN (SELECT id FROM frames WHERE deleted_at IS NULL)) AND "
          "{2}) + (SELECT count(*) FROM nibbets n WHERE n.deleted_at IS NULL AND n.frame_id IN "
          "(SELECT id FROM frames WHERE deleted_at IS NULL AND nibbet_has(?, frames.name)) AND NOT "
          "{2})",
          kSearchTable, kSearchStale, fields, kFacetCounts);
      part.active_count_values = {match->phrase, query, query, query, query, query};
    }
  } else if (query.find('\x1f') == std::string::npos) {
    part.fast_sql = per_field;
    part.fast_values = {query, query};
  } else {
    part.fast_sql = fmt::format("nibbet_has(?{}, frames.name)", columns);
    part.fast_values = {query};
    part.needs_frames = true;
  }
  return part;
}

std::optional<ScopePart> mime_part(const std::vector<std::string>& mime_types) {
  std::vector<SqlValue> mimes;
  for (const std::string& mime : mime_types) {
    std::string value = trimmed_lower(mime);
    if (!value.empty()) mimes.emplace_back(std::move(value));
  }
  if (mimes.empty()) return std::nullopt;
  std::string placeholders;
  for (std::size_t i = 0; i < mimes.size(); ++i) placeholders += i == 0 ? "?" : ", ?";
  ScopePart part;
  part.sql = fmt::format(
      "{} IN ({})", lower_sql("COALESCE(assets.mime_type, nibbets.mime_type, '')"), placeholders);
  part.count_sql =
      fmt::format("{} IN ({})", lower_sql(fmt::format("{}.mime", kFacetCounts)), placeholders);
  part.values = std::move(mimes);
  return part;
}

// The spellings that lower-case to `value` when it is ASCII: each letter in
// either case, and a k also as the Kelvin sign, the one character beyond
// ASCII whose lower case is ASCII. Spelled out while they are at most
// `most`; past that, the spellings of the longest prefix that stays within
// it (`whole` false).
struct Spellings {
  std::vector<std::string> texts;
  bool whole = true;
};

std::optional<Spellings> ascii_spellings(std::string_view value, std::size_t most) {
  Spellings out;
  out.texts = {""};
  for (char c : value) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  for (char c : value) {
    std::vector<std::string> options = {std::string(1, c)};
    if (c >= 'a' && c <= 'z') options.emplace_back(1, static_cast<char>(c - 'a' + 'A'));
    if (c == 'k') options.emplace_back("\xe2\x84\xaa");
    if (out.texts.size() * options.size() > most) {
      out.whole = false;
      break;
    }
    std::vector<std::string> next;
    for (const std::string& text : out.texts) {
      for (const std::string& option : options) next.push_back(text + option);
    }
    out.texts = std::move(next);
  }
  return out;
}

constexpr std::size_t kMostSpellings = 64;

// The condition on `tags` of the tags a filter value names (their
// lower-cased name is `value`), with its values. For ASCII values the names
// that can be one of them are found on the names' index first (each
// spelling, or each spelled prefix as a range), so that the lower-casing
// runs on those alone rather than on every tag.
std::pair<std::string, std::vector<SqlValue>> named_tags(const std::string& value) {
  std::vector<SqlValue> values;
  std::string candidates;
  if (std::optional<Spellings> spelled = ascii_spellings(value, kMostSpellings)) {
    for (std::string& text : spelled->texts) {
      if (spelled->whole) {
        candidates += candidates.empty() ? "tags.name IN (?" : ", ?";
        values.emplace_back(std::move(text));
      } else {
        // The names that start with the prefix: from it to the text after
        // every such name (its last byte, ASCII or the Kelvin sign's last,
        // one up).
        std::string end = text;
        end.back() = static_cast<char>(end.back() + 1);
        candidates +=
            fmt::format("{}tags.name >= ? AND tags.name < ?", candidates.empty() ? "(" : " OR ");
        values.emplace_back(std::move(text));
        values.emplace_back(std::move(end));
      }
    }
    candidates += ") AND ";
  }
  values.emplace_back(value);
  return {fmt::format("{}{} = ?", candidates, lower_sql("tags.name")), std::move(values)};
}

// Every tag of the filter, in one part: the run form intersects the items
// of each tag on the tag index before it visits any item row.
std::optional<ScopePart> tag_part(const std::vector<std::string>& tags) {
  ScopePart part;
  std::string intersection;
  std::string walk;
  for (const std::string& tag : tags) {
    std::string value = trimmed_lower(tag);
    if (value.empty()) continue;
    if (!part.sql.empty()) {
      part.sql += " AND ";
      intersection += " INTERSECT ";
      walk += " AND ";
    }
    part.sql += fmt::format(
        "EXISTS (SELECT 1 FROM nibbet_tags JOIN tags ON tags.id = nibbet_tags.tag_id WHERE "
        "nibbet_tags.nibbet_id = nibbets.id AND {} = ?)",
        lower_sql("tags.name"));
    part.values.push_back(value);
    // Tags are few: find the matching ones once, then their items by index.
    auto [named, named_values] = named_tags(value);
    intersection += fmt::format(
        "SELECT nibbet_tags.nibbet_id FROM nibbet_tags WHERE nibbet_tags.tag_id IN (SELECT "
        "tags.id FROM tags WHERE {})",
        named);
    // Walking the rows in an index's order, each row's own tags are probed,
    // so a page of a common tag reads no more of the tag's items than it
    // walks.
    walk += fmt::format(
        "EXISTS (SELECT 1 FROM nibbet_tags WHERE nibbet_tags.nibbet_id = nibbets.id AND "
        "nibbet_tags.tag_id IN (SELECT tags.id FROM tags WHERE {}))",
        named);
    part.fast_values.insert(part.fast_values.end(), named_values.begin(), named_values.end());
  }
  if (part.sql.empty()) return std::nullopt;
  part.fast_sql = fmt::format("nibbets.id IN ({})", intersection);
  part.driver = true;
  part.walk_sql = std::move(walk);
  for (const SqlValue& value : part.values) part.tag_names.push_back(std::get<std::string>(value));
  if (part.values.size() == 1) part.counted_tag = part.tag_names.front();
  return part;
}

std::optional<ScopePart> source_domain_part(const std::string& text) {
  std::string domain = text::trim(text);
  if (domain.empty()) return std::nullopt;
  ScopePart part;
  part.sql = fmt::format(
      "{} LIKE ?",
      lower_sql("COALESCE(nibbets.source_url, '') || char(31) || COALESCE(nibbets.page_url, '')"));
  part.values = {"%" + strip_domain(text::to_lower(domain)) + "%"};
  return part;
}

// The capture time compared by `op` with the bound `text`.
std::optional<ScopePart> captured_part(std::string_view op, const std::string& text) {
  std::string bound = text::trim(text);
  if (bound.empty()) return std::nullopt;
  ScopePart part{fmt::format("nibbets.captured_at {} ?", op), {std::move(bound)}};
  part.dated = true;
  part.date_keys_sql = fmt::format("k.captured_at {} ?", op);
  return part;
}

// `sql` compares a measure with its one `?`.
Result<ScopePart> measure_part(std::string sql, std::int64_t bound) {
  if (bound < 0) return fail(CoreError::invalid_input("Nibbet numeric filters cannot be negative"));
  return ScopePart{std::move(sql), {bound}};
}

// Both bounds of the file size in one part, so that the kept size keys can
// find the items within them as one range.
Result<std::optional<ScopePart>> file_size_part(std::optional<std::int64_t> min,
                                                std::optional<std::int64_t> max, bool trashed) {
  ScopePart part;
  std::string range;
  std::vector<std::string_view> ops;
  for (const auto& [bound, op] : {std::pair{min, ">="}, std::pair{max, "<="}}) {
    if (!bound) continue;
    NIBBET_ASSIGN(ScopePart one, measure_part(fmt::format("{} {} ?", kFileSize, op), *bound));
    part.sql += part.sql.empty() ? one.sql : " AND " + one.sql;
    part.values.insert(part.values.end(), one.values.begin(), one.values.end());
    range += fmt::format(" AND size {} ?", op);
    ops.push_back(op);
  }
  if (part.sql.empty()) return std::nullopt;
  // The bounds on the size key of `keys`.
  auto on_keys = [&](std::string_view keys) {
    std::string out;
    for (std::string_view op : ops) {
      out += fmt::format("{}{}.size {} ?", out.empty() ? "" : " AND ", keys, op);
    }
    return out;
  };
  ScopePart::Keyed keyed;
  const std::string in_range =
      fmt::format("FROM {} WHERE trashed = {}{}", kSortKeys, trashed ? 1 : 0, range);
  // A key is the effective size, 0 for none: within the bounds exactly when
  // the size is, but for items without one, which the condition itself
  // leaves out. A lower bound of at least 1 leaves their keys out too, and
  // the keys alone tell a match.
  if (min && *min >= 1) {
    part.keys_sql = on_keys("k");
    keyed.sql = fmt::format("nibbets.rowid IN (SELECT item {})", in_range);
    // Walking the items, each one's keys are looked up by its row.
    keyed.walk = fmt::format("EXISTS (SELECT 1 FROM {} s WHERE s.item = nibbets.rowid AND {})",
                             kSortKeys, on_keys("s"));
    keyed.probe = on_keys("+k");
    keyed.values = part.values;
  } else {
    keyed.sql = fmt::format("(nibbets.rowid IN (SELECT item {}) AND {})", in_range, part.sql);
    // Walking, the set is tested apart, before the asset is joined.
    keyed.walk = fmt::format("+nibbets.rowid IN (SELECT item {}) AND {}", in_range, part.sql);
    keyed.values = part.values;
    keyed.values.insert(keyed.values.end(), part.values.begin(), part.values.end());
  }
  keyed.range = "SELECT count(*) " + in_range;
  keyed.range_values = part.values;
  part.keyed = std::move(keyed);
  return part;
}

// `orientation` is not "all".
Result<ScopePart> orientation_part(const std::string& orientation) {
  const std::string_view w = kWidthOrZero;
  const std::string_view h = kHeightOrZero;
  ScopePart part;
  Orientation code;
  if (orientation == "square") {
    part.sql = fmt::format("{0} = {1} AND {0} > 0", w, h);
    code = Orientation::square;
  } else if (orientation == "portrait") {
    part.sql = fmt::format("{1} > {0}", w, h);
    code = Orientation::portrait;
  } else if (orientation == "landscape") {
    part.sql = fmt::format("{0} > {1}", w, h);
    code = Orientation::landscape;
  } else {
    return fail(
        CoreError::invalid_input(fmt::format("Unknown Nibbet orientation: {}", orientation)));
  }
  part.count_sql = fmt::format("{}.orientation = {}", kFacetCounts, static_cast<int>(code));
  return part;
}

ScopePart notes_part(bool has_notes) {
  return ScopePart{has_notes ? "NULLIF(trim(nibbets.note), '') IS NOT NULL"
                             : "NULLIF(trim(nibbets.note), '') IS NULL"};
}

std::optional<ScopePart> contains_part(std::string_view column,
                                       const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value = trimmed_lower(*text);
  if (value.empty()) return std::nullopt;
  return ScopePart{
      fmt::format("instr({}, ?) > 0", lower_sql(fmt::format("COALESCE({}, '')", column))),
      {std::move(value)}};
}

// The count of one tag in the scope from the tag groups, when every other
// part has a form on them: the groups of the one tag of that name, and no
// row when several tags have it. The same conditions select each tag's
// entries of the scope in the tag orders.
void tag_count(const ScopeParts& scope, RunScope& out) {
  const ScopePart* tag = nullptr;
  std::string condition;
  std::string entries;
  std::vector<SqlValue> values;
  int side = -1;
  for (const ScopePart& part : scope.parts) {
    if (!part.tag_names.empty() && tag == nullptr) {
      tag = &part;
      continue;
    }
    if (!part.tag_count_sql) return;
    condition += fmt::format(" AND {}", *part.tag_count_sql);
    std::string on_entries = *part.tag_count_sql;
    const std::string table = fmt::format("{}.", kTagCounts);
    for (std::size_t at = 0; (at = on_entries.find(table, at)) != std::string::npos;) {
      on_entries.replace(at, table.size(), "o.");
    }
    entries += fmt::format(" AND {}", on_entries);
    values.insert(values.end(), part.values.begin(), part.values.end());
    if (part.trashed) side = *part.trashed ? 1 : 0;
  }
  if (tag == nullptr || side < 0) return;
  for (const std::string& name : tag->tag_names) {
    auto [named, named_values] = named_tags(name);
    std::vector<SqlValue> lookup_values = values;
    lookup_values.insert(lookup_values.end(), named_values.begin(), named_values.end());
    // One pass over each tag's groups gives all three.
    out.tag_lookups.emplace_back(
        fmt::format("SELECT tags.id, COALESCE(sum({0}.items) FILTER (WHERE {0}.trashed = {1}), 0), "
                    "COALESCE(sum({0}.items) FILTER (WHERE 1{2}), 0), COALESCE(sum({0}.items), 0) "
                    "FROM tags LEFT JOIN {0} ON {0}.tag_id = tags.id WHERE {3} GROUP BY tags.id",
                    kTagCounts, side, condition, named),
        std::move(lookup_values));
  }
  out.tag_entries = entries;
  out.tag_entries_values = values;
  if (!tag->counted_tag) return;
  auto [named, named_values] = named_tags(*tag->counted_tag);
  out.tag_count = fmt::format(
      "SELECT (SELECT COALESCE(sum(items), 0) FROM {0} WHERE {0}.tag_id = one.id{1}), (SELECT "
      "COALESCE(sum(items), 0) FROM {0} WHERE {0}.tag_id = one.id), one.id, (SELECT "
      "COALESCE(sum(items), 0) FROM {0} WHERE {0}.tag_id = one.id AND {0}.trashed = {3}) FROM "
      "(SELECT min(tags.id) AS id, count(*) AS named FROM tags WHERE {2}) one WHERE one.named <= 1",
      kTagCounts, condition, named, side);
  values.insert(values.end(), named_values.begin(), named_values.end());
  out.tag_count_values = std::move(values);
}

// The scope on the kept keys alone, when a part has a form on them (a size
// range) and every other part's groups are carried by the keys.
void scope_on_keys(const ScopeParts& scope, RunScope& out) {
  std::string condition;
  std::string walk;
  std::vector<SqlValue> values;
  bool own = false;
  for (const ScopePart& part : scope.parts) {
    std::optional<std::string> on_keys = part.keys_sql;
    std::optional<std::string> walked = on_keys;
    if (on_keys) {
      own = true;
      if (part.keyed && part.keyed->probe) walked = part.keyed->probe;
    } else if (part.count_sql) {
      walked = on_keys = on_sort_keys(*part.count_sql, "k");
    }
    if (!on_keys) return;
    const std::string_view join = condition.empty() ? "" : " AND ";
    condition += fmt::format("{}{}", join, *on_keys);
    walk += fmt::format("{}{}", join, *walked);
    values.insert(values.end(), part.values.begin(), part.values.end());
  }
  if (!own) return;
  out.keys_condition = std::move(condition);
  out.keys_walk_condition = std::move(walk);
  out.keys_values = std::move(values);
}

// The count of a size range from the kept size keys, when the scope is
// otherwise the trash state and the frames' state alone. The keys in the
// range hold every item of that trash state; the items among them in
// frames that are not active (few, in frames the groups list) are taken
// off, counted on the keys' frame and size index: a seek per such frame
// to its range, where reading those frames' items would visit each.
void size_count(const ScopeParts& scope, RunScope& out) {
  std::optional<bool> trashed;
  const ScopePart* sized = nullptr;
  for (const ScopePart& part : scope.parts) {
    if (part.trashed) {
      trashed = part.trashed;
    } else if (part.keys_sql && sized == nullptr) {
      sized = &part;
    } else if (!part.only_scope || !part.count_sql || part.values.size() != 0) {
      return;  // a frame, or another filter
    }
  }
  if (!trashed || sized == nullptr) return;
  const int side = *trashed ? 1 : 0;
  out.size_count_off = fmt::format(
      "SELECT count(*) FROM {0} k INDEXED BY {0}_by_frame_size WHERE k.frame_id IN (SELECT "
      "frame_id FROM {3} WHERE trashed = {1} AND items <> 0 AND frame_id NOT IN (SELECT id FROM "
      "frames WHERE deleted_at IS NULL)) AND k.trashed = {1} AND {2}",
      kSortKeys, side, *sized->keys_sql, kFacetCounts);
  out.size_count =
      fmt::format("SELECT (SELECT count(*) FROM {} k WHERE k.trashed = {} AND {}) - ({})",
                  kSortKeys, side, *sized->keys_sql, *out.size_count_off);
  out.size_count_values = sized->values;
  out.size_count_values.insert(out.size_count_values.end(), sized->values.begin(),
                               sized->values.end());
  out.size_count_off_values = sized->values;
}

// The count of a text the index answers exactly, when the scope is
// otherwise the active items of active frames.
void text_count(const ScopeParts& scope, RunScope& out) {
  const ScopePart* text = nullptr;
  for (const ScopePart& part : scope.parts) {
    if (part.active_count && text == nullptr) {
      text = &part;
    } else if (!part.only_scope || part.frame_scope || part.trashed.value_or(false) ||
               !part.values.empty()) {
      return;  // a frame, the trash, or another filter
    }
  }
  if (text == nullptr) return;
  out.text_count = text->active_count;
  out.text_count_values = text->active_count_values;
  out.text_candidates = *text->candidates;
  out.text_candidate_values = text->candidate_values;
}

FilteredScope flatten(const ScopeParts& scope) {
  FilteredScope out;
  for (const ScopePart& part : scope.parts) {
    if (!out.condition.empty()) out.condition += " AND ";
    out.condition += part.sql;
    out.values.insert(out.values.end(), part.values.begin(), part.values.end());
  }
  return out;
}

}  // namespace

Result<ScopeParts> build_scope_parts(const PageScope& scope) {
  const NibbetFilter& filter = scope.filter;
  if (filter.tags.size() > kMaxFilterTags || filter.mime_types.size() > kMaxFilterMimeTypes) {
    return fail(CoreError::invalid_input("Nibbet filter contains too many tag or format values"));
  }
  ScopeParts out;
  auto add = [&](std::optional<ScopePart> part) {
    if (part) out.parts.push_back(std::move(*part));
  };

  if (filter.color) {
    NIBBET_ASSIGN(ScopePart part, color_part(*filter.color));
    add(std::move(part));
  }
  if (scope.frame_id) add(frame_part(*scope.frame_id, scope.include_descendants));
  add(trash_part(scope.trashed));
  add(frame_state_part());
  if (filter.source_kind && *filter.source_kind != "all") {
    NIBBET_ASSIGN(ScopePart part, source_kind_part(*filter.source_kind));
    add(std::move(part));
  }
  if (filter.query) add(query_part(*filter.query));
  add(mime_part(filter.mime_types));
  add(tag_part(filter.tags));
  if (filter.source_domain) add(source_domain_part(*filter.source_domain));
  if (filter.captured_after) add(captured_part(">=", *filter.captured_after));
  if (filter.captured_before) add(captured_part("<=", *filter.captured_before));

  const std::pair<const std::optional<std::int64_t>*, std::string> measures[] = {
      {&filter.min_width, fmt::format("{} >= ?", kWidth)},
      {&filter.max_width, fmt::format("{} <= ?", kWidth)},
      {&filter.min_height, fmt::format("{} >= ?", kHeight)},
      {&filter.max_height, fmt::format("{} <= ?", kHeight)},
  };
  for (const auto& [bound, sql] : measures) {
    if (!*bound) continue;
    NIBBET_ASSIGN(ScopePart part, measure_part(sql, **bound));
    add(std::move(part));
  }
  {
    NIBBET_ASSIGN(std::optional<ScopePart> part,
                  file_size_part(filter.min_file_size, filter.max_file_size, scope.trashed));
    add(std::move(part));
  }

  if (filter.orientation && *filter.orientation != "all") {
    NIBBET_ASSIGN(ScopePart part, orientation_part(*filter.orientation));
    add(std::move(part));
  }
  if (filter.has_notes) add(notes_part(*filter.has_notes));
  add(contains_part("nibbets.note", filter.note_contains));
  add(contains_part("nibbets.title", filter.title_contains));
  add(contains_part("nibbets.site_name", filter.site_contains));
  add(contains_part("nibbets.creator_name", filter.creator_contains));
  return out;
}

RunScope run_form(const ScopeParts& scope) {
  RunScope out;
  for (const ScopePart& part : scope.parts) {
    out.join_frames = out.join_frames || part.needs_frames;
    out.only_scope = out.only_scope && part.only_scope;
    out.driven = out.driven || part.driver;
    out.dated = out.dated && part.dated;
    if (part.driver && part.keyed && part.keyed->within) out.keyed_within = part.keyed->within;
  }
  const bool driven = out.driven;
  const bool alone = std::any_of(scope.parts.begin(), scope.parts.end(),
                                 [](const ScopePart& part) { return part.leads_alone; });
  bool counted = true;
  std::string count_condition;
  for (const ScopePart& part : scope.parts) {
    if (!part.count_sql) {
      counted = false;
      break;
    }
    if (!count_condition.empty()) count_condition += " AND ";
    count_condition += *part.count_sql;
    out.count_values.insert(out.count_values.end(), part.values.begin(), part.values.end());
  }
  if (counted) {
    out.count_condition = std::move(count_condition);
  } else {
    out.count_values.clear();
  }
  if (!counted) tag_count(scope, out);
  if (!counted) scope_on_keys(scope, out);
  if (!counted) size_count(scope, out);
  if (!counted) text_count(scope, out);
  for (const ScopePart& part : scope.parts) {
    if (!out.condition.empty()) out.condition += " AND ";
    if (out.join_frames && part.only_scope) {
      // With the frame row joined anyway, its state is read from it.
      out.condition += part.sql;
      out.values.insert(out.values.end(), part.values.begin(), part.values.end());
    } else if (alone && part.frame_scope) {
      // Paired with the set's assets, the frames would be probed for each.
      out.condition += "+" + part.sql;
      out.values.insert(out.values.end(), part.values.begin(), part.values.end());
    } else if (driven && part.driven_sql) {
      out.condition += *part.driven_sql;
      out.values.insert(out.values.end(), part.values.begin(), part.values.end());
    } else if (part.fast_sql) {
      out.condition += *part.fast_sql;
      out.values.insert(out.values.end(), part.fast_values.begin(), part.fast_values.end());
    } else {
      out.condition += part.sql;
      out.values.insert(out.values.end(), part.values.begin(), part.values.end());
    }
  }
  // The walk form: the same, with the leading sets kept from steering the
  // plan, so the rows are read in the order of an index and tested against
  // the sets (each built once).
  for (const ScopePart& part : scope.parts) {
    if (!out.walk_condition.empty()) out.walk_condition += " AND ";
    if (driven && part.driver) {
      out.walk_condition += part.walk_sql ? *part.walk_sql : "+" + *part.fast_sql;
    } else if (out.join_frames && part.only_scope) {
      out.walk_condition += part.sql;
    } else if (part.walk_sql) {
      out.walk_condition += *part.walk_sql;
    } else if (driven && part.driven_sql) {
      out.walk_condition += *part.driven_sql;
    } else {
      out.walk_condition += part.fast_sql ? *part.fast_sql : part.sql;
    }
  }
  for (const ScopePart& part : scope.parts) {
    if (!out.scan_condition.empty()) out.scan_condition += " AND ";
    if (out.join_frames && part.only_scope) {
      out.scan_condition += part.sql;
    } else if (part.driven_sql) {
      out.scan_condition += *part.driven_sql;
    } else {
      out.scan_condition += part.fast_sql ? *part.fast_sql : part.sql;
    }
  }
  return out;
}

Result<FilteredScope> build_filtered_scope(const PageScope& scope) {
  NIBBET_ASSIGN(ScopeParts parts, build_scope_parts(scope));
  return flatten(parts);
}

Result<std::string> filtered_order(const std::optional<std::string>& sort_mode, bool trashed) {
  std::string mode = sort_mode.value_or(trashed ? "deleted" : "newest");
  if (mode == "newest") return std::string("nibbets.captured_at DESC, nibbets.id DESC");
  if (mode == "oldest") return std::string("nibbets.captured_at ASC, nibbets.id ASC");
  if (mode == "name") {
    return fmt::format("{} ASC, nibbets.id ASC", lower_sql("COALESCE(nibbets.title, '')"));
  }
  if (mode == "largest") {
    return std::string("COALESCE(assets.file_size, nibbets.file_size, 0) DESC, nibbets.id DESC");
  }
  if (trashed && mode == "deleted") return std::string("nibbets.deleted_at DESC, nibbets.id DESC");
  if (trashed && mode == "deleted-oldest") {
    return std::string("nibbets.deleted_at ASC, nibbets.id ASC");
  }
  return fail(CoreError::invalid_input(fmt::format("Unknown Nibbet sort mode: {}", mode)));
}

void push_contains_filter(std::vector<std::string>& conditions, std::vector<SqlValue>& values,
                          std::string_view column, const std::optional<std::string>& text) {
  std::optional<ScopePart> part = contains_part(column, text);
  if (!part) return;
  conditions.push_back(std::move(part->sql));
  values.push_back(std::move(part->values.front()));
}

}  // namespace nibbet::nibbets
