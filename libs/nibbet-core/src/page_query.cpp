// Item lists and the filtered page query.
//
// `build_filtered_scope` gives the condition as the page query defines it.
// The statements actually run use an equivalent form of some conditions that
// SQLite can answer without visiting every row the plain form would (see
// `ScopePart::fast_sql`); the page query tests and the benchmark hold the two
// to the same ids in the same order.

#include "nibbet/page_query.hpp"

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "nibbet/core.hpp"
#include "nibbet/text.hpp"

namespace nibbet {

namespace nibbets {

namespace {

// --- SQL functions ---------------------------------------------------------

bool is_ascii(const unsigned char* p, int n) {
  // An empty text counts as ASCII. In UTF-8 every character outside ASCII is made of bytes from
  // 0x80 up, so one such byte settles it.
  for (int i = 0; i < n; ++i) {
    if (p[i] >= 0x80) return false;
  }
  return true;
}

// Appends the lower-cased text; ASCII (the common case) without ICU.
void append_lower(std::string& out, const unsigned char* p, int n) {
  if (is_ascii(p, n)) {
    // Only the part appended here is lowered; what `out` held before stays as it was.
    std::size_t at = out.size();
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    for (std::size_t i = at; i < out.size(); ++i) {
      char c = out[i];
      if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
    }
    return;
  }
  out += text::to_lower(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)));
}

// The SQL function behind lower_sql. It uses the same text::to_lower as trimmed_lower does on the
// filter's texts, so a column and a wanted value that differ only in case compare equal. NULL
// stays NULL, which is why conditions on nullable columns wrap them in COALESCE first.
void sql_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The text is asked for before its length: the first call may convert the value to UTF-8, and
  // the byte count must be that of the converted text.
  const unsigned char* p = sqlite3_value_text(argv[0]);
  int n = sqlite3_value_bytes(argv[0]);
  // The value is not NULL at this point, so a null pointer is taken as a conversion that ran out
  // of memory.
  if (p == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  std::string out;
  append_lower(out, p, n);
  // SQLITE_TRANSIENT makes SQLite copy the bytes before this returns; `out` is gone right after.
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// nibbet_has(needle, v1, ..., vn): whether the needle occurs in
// nibbet_lower(COALESCE(v1, '') || char(31) || ... || COALESCE(vn, '')), the
// haystack of the free-text search, without building it as an SQL value.
void sql_has(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // Kept between calls so that a scan over many rows reuses the buffer instead of allocating one
  // per row. It still holds the previous row's text here, hence the clear below; being per thread,
  // it needs no lock.
  thread_local std::string haystack;
  // A NULL needle gives NULL, which a WHERE clause treats as no match.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The needle is searched for as given. Only the haystack is lowered, so the caller must pass
  // lower-cased text, as build_scope_parts does.
  const auto* needle = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  auto needle_size = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  haystack.clear();
  bool ascii = true;
  for (int i = 1; i < argc; ++i) {
    // The separator goes in before the NULL test, so a NULL field still takes its place: NULL and
    // "Cat" give the separator followed by "Cat", just as COALESCE does in the plain form.
    if (i > 1) haystack += '\x1f';
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
    const unsigned char* p = sqlite3_value_text(argv[i]);
    int n = sqlite3_value_bytes(argv[i]);
    if (p == nullptr) continue;
    // Once a field with other characters is seen, the later ones need no scan.
    if (ascii && !is_ascii(p, n)) ascii = false;
    haystack.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  }
  // One lower-casing of the whole text, as nibbet_lower of the concatenation.
  std::string lowered;
  // Views either `haystack` or `lowered`. That is why `lowered` is declared outside the branch: it
  // has to live until the search below is done.
  std::string_view text;
  if (ascii) {
    // Lowering in place is fine, as the next call rebuilds the buffer from its own arguments.
    for (char& c : haystack) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    text = haystack;
  } else {
    lowered = text::to_lower(haystack);
    text = lowered;
  }
  bool found =
      std::string_view(text).find(std::string_view(needle, needle_size)) != std::string_view::npos;
  sqlite3_result_int(ctx, found ? 1 : 0);
}

// --- scope ---------------------------------------------------------------------

// One condition of the scope: the form the page query defines (`sql`) and
// the form the statements run (`fast_sql`, with its own values; the same as
// `sql` unless given). `needs_frames` says whether the run form reads columns
// of the item's `frames` row, which otherwise is not joined.
struct ScopePart {
  // Conditions use bare `?` placeholders, so `values` must follow their order in the text. The
  // parts are joined into one statement, and their values into one list, in the same order.
  std::string sql;
  std::vector<SqlValue> values;
  std::optional<std::string> fast_sql;
  // Read only together with `fast_sql`. A run form without placeholders leaves it empty, and
  // nothing is then bound for that part.
  std::vector<SqlValue> fast_values;
  bool needs_frames = false;
  bool only_scope = false;  // trash, frame or frame-state condition
  // A condition whose few matches are best found first (colour, tags); the
  // item-state conditions then take `driven_sql`, written so that SQLite
  // tests them on those matches instead of starting from them.
  bool driver = false;
  // Bound with `values`, not `fast_values`, so it must hold the same placeholders as `sql`.
  std::optional<std::string> driven_sql;
};

// The order of the parts is the order of the AND terms and of the bound values. It does not matter
// for the result, but text and values must be walked alike.
struct ScopeParts {
  std::vector<ScopePart> parts;
};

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

// Both forms of the free-text search loop over this list and put the frame's name after it. The
// order decides which fields are neighbours, which matters for a query that contains the
// separator.
constexpr std::string_view kHaystackColumns[] = {
    "nibbets.title",    "nibbets.description", "nibbets.note",         "nibbets.source_url",
    "nibbets.page_url", "nibbets.site_name",   "nibbets.creator_name",
};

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

// Turns the filter into a list of conditions with their values, without touching the database. A
// filter that is absent or blank adds nothing, but the trash and live-frame conditions are added
// in any case, so the WHERE clause built from the list is never empty. An unknown word or a
// negative number fails the whole call. flatten then joins the defined forms, run_form the ones to
// run.
Result<ScopeParts> build_scope_parts(const std::optional<std::string>& frame_id,
                                     bool include_descendants, bool trashed,
                                     const NibbetFilter& filter) {
  // Counted before blank entries are dropped below, so those use up the limit too. The limits
  // bound the length of the SQL, as a tag adds a condition and a format a placeholder.
  if (filter.tags.size() > kMaxFilterTags || filter.mime_types.size() > kMaxFilterMimeTypes) {
    return fail(CoreError::invalid_input("Nibbet filter contains too many tag or format values"));
  }
  ScopeParts out;
  auto add = [&](ScopePart part) { out.parts.push_back(std::move(part)); };

  if (filter.color) {
    NIBBET_ASSIGN(ColorFilter::Lab lab, filter.color->lab());
    // The tolerance arrives in thousandths: 50 becomes 0.05. Its square, 0.0025, is compared with
    // the sum of the squared differences, which spares the SQL a square root.
    double tolerance = static_cast<double>(filter.color->tolerance) / 1000.0;
    double d = tolerance * tolerance;
    ScopePart part;
    // A palette takes part only when it is ready, comes from the current algorithm version and was
    // made from the bytes the asset has now. One near colour with enough coverage is sufficient.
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
    // Each coordinate appears twice because the square is written as a product and a bare `?`
    // cannot be used again.
    part.values = {kPaletteAlgorithmVersion, lab.l, lab.l, lab.a, lab.a, lab.b, lab.b, d};
    // The run form starts from the palette colours near the wanted one (a box
    // around the sphere, on an index of the colours) instead of testing the
    // palette of every item. A colour within the distance lies within the
    // box: each squared difference is at most the sum, so each difference is
    // at most the square root of the bound; the margin covers rounding.
    double r = std::sqrt(d) + 1e-9;
    // CROSS JOIN keeps the colours as the outer loop.
    part.fast_sql = fmt::format(
        "nibbets.asset_id IN (SELECT c.asset_id FROM asset_palette_colors c CROSS JOIN "
        "asset_palettes p CROSS JOIN assets pa WHERE p.asset_id = c.asset_id AND pa.id = "
        "c.asset_id AND c.l BETWEEN ? AND ? AND c.a BETWEEN ? AND ? AND c.lab_b BETWEEN ? AND ? "
        "AND c.coverage >= {} AND (c.l - ?) * (c.l - ?) + (c.a - ?) * (c.a - ?) + (c.lab_b - ?) * "
        "(c.lab_b - ?) <= ? AND +p.status = 'ready' AND p.algorithm_version = ? AND "
        "p.source_sha256 = COALESCE(pa.sha256, ''))",
        kMinColorCoverage);
    part.driver = true;
    // The order differs from `values`: first the six sides of the box, then the coordinate pairs
    // and the bound, and the algorithm version last, where its placeholder stands in this form.
    // With a tolerance of 50 and an l of 0.6, the box runs from about 0.55 to 0.65 on that axis.
    part.fast_values = {
        lab.l - r, lab.l + r, lab.a - r, lab.a + r, lab.b - r, lab.b + r, lab.l,
        lab.l,     lab.a,     lab.a,     lab.b,     lab.b,     d,         kPaletteAlgorithmVersion};
    add(std::move(part));
  }

  if (frame_id) {
    ScopePart part;
    part.only_scope = true;
    // The walk takes the starting frame without looking at its deleted_at, but goes down only
    // through frames that are not deleted. A deleted frame thus cuts off everything below it, even
    // children that are not marked as deleted themselves.
    if (include_descendants) {
      // UNION stops the walk on a loop of parent links.
      part.sql =
          "nibbets.frame_id IN (WITH RECURSIVE frame_tree(id) AS (SELECT id FROM frames WHERE id "
          "= ? UNION SELECT frames.id FROM frames JOIN frame_tree ON frames.parent_id = "
          "frame_tree.id WHERE frames.deleted_at IS NULL) SELECT id FROM frame_tree)";
    } else {
      part.sql = "nibbets.frame_id = ?";
    }
    part.values = {*frame_id};
    add(std::move(part));
  }

  {
    ScopePart part;
    part.only_scope = true;
    part.sql = trashed ? "nibbets.deleted_at IS NOT NULL" : "nibbets.deleted_at IS NULL";
    // The unary plus makes the column an expression, which SQLite does not look up in an index.
    // The planner is left to start from the colour or tag matches and test this on each.
    part.driven_sql = "+" + part.sql;
    add(std::move(part));
  }
  {
    ScopePart part;
    part.only_scope = true;
    // This form reads a column of the joined frames row, so it can only run in a statement that
    // has that join.
    part.sql = "frames.deleted_at IS NULL";
    // Asks the same without a join, which is why needs_frames stays false. An item whose frame row
    // does not exist fails both forms: the inner join finds no row, and IN finds no id.
    part.fast_sql = "nibbets.frame_id IN (SELECT id FROM frames WHERE deleted_at IS NULL)";
    // The plus lands on nibbets.frame_id and keeps its index out of use, as for the trash
    // condition above.
    part.driven_sql = "+" + *part.fast_sql;
    add(std::move(part));
  }

  if (filter.source_kind && *filter.source_kind != "all") {
    // trim and NULLIF turn an address of spaces into NULL, so it counts as none. The two
    // conditions are exact opposites: an item is in one or the other, never in both.
    constexpr std::string_view kHasSource =
        "(NULLIF(trim(nibbets.source_url), '') IS NOT NULL OR NULLIF(trim(nibbets.page_url), '') "
        "IS NOT NULL)";
    constexpr std::string_view kLocal =
        "(NULLIF(trim(nibbets.source_url), '') IS NULL AND NULLIF(trim(nibbets.page_url), '') IS "
        "NULL)";
    if (*filter.source_kind == "source") {
      add(ScopePart{std::string(kHasSource)});
    } else if (*filter.source_kind == "local") {
      add(ScopePart{std::string(kLocal)});
    } else {
      return fail(CoreError::invalid_input(
          fmt::format("Unknown Nibbet source kind: {}", *filter.source_kind)));
    }
  }

  if (filter.query) {
    std::string query = trimmed_lower(*filter.query);
    // A query of nothing but white space sets no condition, the same as an absent one.
    if (!query.empty()) {
      std::string haystack;
      for (std::string_view column : kHaystackColumns) {
        haystack += fmt::format("COALESCE({}, '') || char(31) || ", column);
      }
      haystack += "COALESCE(frames.name, '')";
      ScopePart part;
      // The query was lowered above and the haystack is lowered by the function, so a plain instr
      // ignores case.
      part.sql = fmt::format("instr({}, ?) > 0", lower_sql(haystack));
      part.values = {query};
      if (query.find('\x1f') == std::string::npos) {
        // Without the separator in it, a match lies inside one field: the
        // frame's name can be tested once per frame instead of once per item.
        std::string columns;
        for (std::string_view column : kHaystackColumns) columns += fmt::format(", {}", column);
        part.fast_sql = fmt::format(
            "(nibbet_has(?{}) OR nibbets.frame_id IN (SELECT id FROM frames WHERE nibbet_has(?, "
            "frames.name)))",
            columns);
        // The query is bound twice here, once for the item's own fields and once for the frame
        // names, while the plain form needs it only once.
        part.fast_values = {query, query};
      } else {
        // With the separator in the query, a match can run from the end of the creator's name into
        // the frame's name. All fields must then sit in one haystack, in the order of the plain
        // form.
        part.fast_sql = fmt::format("nibbet_has(?{}, frames.name)", [] {
          std::string columns;
          for (std::string_view column : kHaystackColumns) columns += fmt::format(", {}", column);
          return columns;
        }());
        part.fast_values = {query};
        // Makes run_form join the frame row, and with it switches the trash and frame conditions
        // to their plain forms.
        part.needs_frames = true;
      }
      add(std::move(part));
    }
  }

  {
    std::vector<SqlValue> mimes;
    // Formats are alternatives: an item matches when its type is any one of them. Tags, further
    // down, each have to match.
    for (const std::string& mime : filter.mime_types) {
      std::string value = trimmed_lower(mime);
      if (!value.empty()) mimes.emplace_back(std::move(value));
    }
    // If only blank entries were given, the condition is left out; an IN over an empty list would
    // match no item at all.
    if (!mimes.empty()) {
      std::string placeholders;
      for (std::size_t i = 0; i < mimes.size(); ++i) placeholders += i == 0 ? "?" : ", ?";
      ScopePart part;
      part.sql =
          fmt::format("{} IN ({})", lower_sql("COALESCE(assets.mime_type, nibbets.mime_type, '')"),
                      placeholders);
      part.values = std::move(mimes);
      add(std::move(part));
    }
  }

  // A tag becomes a condition of its own, and the conditions are joined with AND, so an item must
  // carry all the wanted tags. The name has to be equal apart from case; a part of it is not
  // enough.
  for (const std::string& tag : filter.tags) {
    std::string value = trimmed_lower(tag);
    if (value.empty()) continue;
    ScopePart part;
    part.sql = fmt::format(
        "EXISTS (SELECT 1 FROM nibbet_tags JOIN tags ON tags.id = nibbet_tags.tag_id WHERE "
        "nibbet_tags.nibbet_id = nibbets.id AND {} = ?)",
        lower_sql("tags.name"));
    part.values = {value};
    // Tags are few: find the matching ones once, then their items by index.
    part.fast_sql = fmt::format(
        "nibbets.id IN (SELECT nibbet_tags.nibbet_id FROM nibbet_tags WHERE nibbet_tags.tag_id IN "
        "(SELECT tags.id FROM tags WHERE {} = ?))",
        lower_sql("tags.name"));
    part.fast_values = {value};
    // Marks the whole scope as driven: run_form then picks the forms with the plus, and the page
    // query fetches all matching keys in one go.
    part.driver = true;
    add(std::move(part));
  }

  if (filter.source_domain) {
    std::string domain = text::trim(*filter.source_domain);
    if (!domain.empty()) {
      ScopePart part;
      part.sql = fmt::format(
          "{} LIKE ?",
          lower_sql(
              "COALESCE(nibbets.source_url, '') || char(31) || COALESCE(nibbets.page_url, '')"));
      // The scheme is stripped from the wanted text only, so an item saved under either scheme is
      // found. The pattern may match anywhere in the two addresses, the path included.
      part.values = {"%" + strip_domain(text::to_lower(domain)) + "%"};
      add(std::move(part));
    }
  }

  // Both limits are inclusive. They are bound as text and not parsed here, so the caller has to
  // give them in the form in which captured_at is stored.
  if (filter.captured_after) {
    std::string after = text::trim(*filter.captured_after);
    if (!after.empty()) add(ScopePart{"nibbets.captured_at >= ?", {after}});
  }
  if (filter.captured_before) {
    std::string before = text::trim(*filter.captured_before);
    if (!before.empty()) add(ScopePart{"nibbets.captured_at <= ?", {before}});
  }

  // Pointers into the filter, which outlives this loop, paired with their conditions. A measure
  // missing from both the asset and the item is NULL and fails either comparison, so even a
  // maximum drops items of unknown size.
  const std::pair<const std::optional<std::int64_t>*, std::string> bounds[] = {
      {&filter.min_width, fmt::format("{} >= ?", kWidth)},
      {&filter.max_width, fmt::format("{} <= ?", kWidth)},
      {&filter.min_height, fmt::format("{} >= ?", kHeight)},
      {&filter.max_height, fmt::format("{} <= ?", kHeight)},
      {&filter.min_file_size, fmt::format("{} >= ?", kFileSize)},
      {&filter.max_file_size, fmt::format("{} <= ?", kFileSize)},
  };
  for (const auto& [value, sql] : bounds) {
    // The first star reaches the optional, the second the number in it. Zero is a valid bound: a
    // minimum of 0 still leaves out items without the measure.
    if (!*value) continue;
    if (**value < 0) {
      return fail(CoreError::invalid_input("Nibbet numeric filters cannot be negative"));
    }
    add(ScopePart{sql, {**value}});
  }

  if (filter.orientation && *filter.orientation != "all") {
    // Unlike in the bounds above, a missing measure counts as 0 here. An item without both would
    // be 0 by 0, which the square test shuts out with its check for more than 0, so it has no
    // orientation. An item of 300 by 200 is landscape.
    const std::string w = fmt::format("COALESCE(assets.width, nibbets.width, 0)");
    const std::string h = fmt::format("COALESCE(assets.height, nibbets.height, 0)");
    if (*filter.orientation == "square") {
      add(ScopePart{fmt::format("{0} = {1} AND {0} > 0", w, h)});
    } else if (*filter.orientation == "portrait") {
      add(ScopePart{fmt::format("{1} > {0}", w, h)});
    } else if (*filter.orientation == "landscape") {
      add(ScopePart{fmt::format("{0} > {1}", w, h)});
    } else {
      return fail(CoreError::invalid_input(
          fmt::format("Unknown Nibbet orientation: {}", *filter.orientation)));
    }
  }

  // Three states: absent sets no condition, true asks for a note and false for none. A note of
  // spaces counts as none.
  if (filter.has_notes) {
    add(ScopePart{*filter.has_notes ? "NULLIF(trim(nibbets.note), '') IS NOT NULL"
                                    : "NULLIF(trim(nibbets.note), '') IS NULL"});
  }

  {
    std::vector<std::string> conditions;
    std::vector<SqlValue> values;
    // Each call appends one condition and one value, or neither when the text is absent or blank.
    // That keeps the two lists in step, and the loop below can pair them by index.
    push_contains_filter(conditions, values, "nibbets.note", filter.note_contains);
    push_contains_filter(conditions, values, "nibbets.title", filter.title_contains);
    push_contains_filter(conditions, values, "nibbets.site_name", filter.site_contains);
    push_contains_filter(conditions, values, "nibbets.creator_name", filter.creator_contains);
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      add(ScopePart{std::move(conditions[i]), {std::move(values[i])}});
    }
  }
  return out;
}

// Joins the defined forms only. The condition reads the frames row, and for some filters the
// assets row, so a statement that uses it has to join those tables.
FilteredScope flatten(const ScopeParts& scope) {
  FilteredScope out;
  for (const ScopePart& part : scope.parts) {
    if (!out.condition.empty()) out.condition += " AND ";
    out.condition += part.sql;
    out.values.insert(out.values.end(), part.values.begin(), part.values.end());
  }
  return out;
}

// The statements' form: run forms of the parts, and whether the item's
// frame row must be joined.
struct RunScope {
  // Holds one bare `?` for each entry of `values`, in order. A caller may add its own placeholders
  // behind it and bind them from values.size() + 1 on.
  std::string condition;
  std::vector<SqlValue> values;
  bool join_frames = false;
  bool only_scope = true;
  bool driven = false;  // a colour or tag condition leads
};

// Works in two passes. Which form a part takes depends on all the others: a tag condition comes
// after the trash condition in the list, yet decides how that one is written. So the flags are
// gathered first and the text is built after.
RunScope run_form(const ScopeParts& scope) {
  RunScope out;
  for (const ScopePart& part : scope.parts) {
    out.join_frames = out.join_frames || part.needs_frames;
    out.only_scope = out.only_scope && part.only_scope;
    out.driven = out.driven || part.driver;
  }
  const bool driven = out.driven;
  for (const ScopePart& part : scope.parts) {
    if (!out.condition.empty()) out.condition += " AND ";
    // Tested before the driven form, so with the frame row joined the item-state conditions stay
    // plain even when a tag or colour leads.
    if (out.join_frames && part.only_scope) {
      // With the frame row joined anyway, its state is read from it.
      out.condition += part.sql;
      out.values.insert(out.values.end(), part.values.begin(), part.values.end());
    } else if (driven && part.driven_sql) {
      // In each branch the values must belong to the form chosen. The driven form shares its
      // placeholders with `sql`, so it takes `values`.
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
  return out;
}

// Indexes of our own for the page query, beside the schema's: the active
// items of each frame with their assets (counts read the index alone), and
// the palette colours by OKLab coordinates (the colour filter starts from
// the colours near the wanted one).
constexpr std::string_view kQueryIndexes[][2] = {
    {"idx_nibbets_active_frame",
     "CREATE INDEX IF NOT EXISTS idx_nibbets_active_frame ON nibbets(deleted_at, frame_id, "
     "asset_id)"},
    {"idx_asset_palette_colors_lab",
     "CREATE INDEX IF NOT EXISTS idx_asset_palette_colors_lab ON asset_palette_colors(l, a, lab_b, "
     "coverage, asset_id)"},
};

}  // namespace

// Goes by the name alone. An index already there under that name is kept as it is, so a changed
// definition needs a new name to reach existing databases.
Status ensure_query_indexes(db::Connection& conn) {
  for (const auto& [name, sql] : kQueryIndexes) {
    // Look first, so an opening that finds them writes nothing.
    NIBBET_ASSIGN(auto present, conn.query_int64("SELECT count(*) FROM sqlite_master WHERE type = "
                                                 "'index' AND name = ?1",
                                                 name));
    // IF NOT EXISTS in the statement covers another connection that creates the index between the
    // look and this call.
    if (present.value_or(0) == 0) NIBBET_TRY(conn.execute(sql));
  }
  return {};
}

// SQLite keeps functions per connection, so this has to run on each one before it prepares a
// statement that names them.
Status register_sql_functions(db::Connection& conn) {
  // Deterministic lets SQLite reuse a result for equal arguments. Both functions keep to that, as
  // their results depend on nothing but what is passed in.
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  if (sqlite3_create_function_v2(conn.raw(), std::string(kSqlLower).c_str(), 1, kFlags, nullptr,
                                 sql_lower, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(conn.last_error());
  }
  // The -1 allows any number of arguments. The free-text search passes two, eight or nine,
  // depending on the form and on whether the frame's name is among them.
  if (sqlite3_create_function_v2(conn.raw(), "nibbet_has", -1, kFlags, nullptr, sql_has, nullptr,
                                 nullptr, nullptr) != SQLITE_OK) {
    return fail(conn.last_error());
  }
  return {};
}

// `first` is the number of the first placeholder, and SQLite counts from 1. The visit picks the
// bind overload for the type each value holds; the first failure ends the binding.
Status bind_values(db::Statement& stmt, const std::vector<SqlValue>& values, int first) {
  int index = first;
  for (const SqlValue& value : values) {
    NIBBET_TRY(std::visit([&](const auto& v) { return stmt.bind(index, v); }, value));
    ++index;
  }
  return {};
}

Result<FilteredScope> build_filtered_scope(const std::optional<std::string>& frame_id,
                                           bool include_descendants, bool trashed,
                                           const NibbetFilter& filter) {
  NIBBET_ASSIGN(ScopeParts parts,
                build_scope_parts(frame_id, include_descendants, trashed, filter));
  return flatten(parts);
}

// Each order ends in the item's id, so items that tie on the main key still have a fixed place.
// Without it, an item could show up on two pages or on none.
Result<std::string> filtered_order(const std::optional<std::string>& sort_mode, bool trashed) {
  std::string mode = sort_mode.value_or(trashed ? "deleted" : "newest");
  if (mode == "newest") return std::string("nibbets.captured_at DESC, nibbets.id DESC");
  if (mode == "oldest") return std::string("nibbets.captured_at ASC, nibbets.id ASC");
  if (mode == "name") {
    return fmt::format("{} ASC, nibbets.id ASC", lower_sql("COALESCE(nibbets.title, '')"));
  }
  if (mode == "largest") {
    // An item of unknown size counts as 0 and lands at the end.
    return fmt::format("COALESCE(assets.file_size, nibbets.file_size, 0) DESC, nibbets.id DESC");
  }
  // The two orders by deletion time exist only for the trash; elsewhere they fall through to the
  // error below.
  if (trashed && mode == "deleted") return std::string("nibbets.deleted_at DESC, nibbets.id DESC");
  if (trashed && mode == "deleted-oldest") {
    return std::string("nibbets.deleted_at ASC, nibbets.id ASC");
  }
  return fail(CoreError::invalid_input(fmt::format("Unknown Nibbet sort mode: {}", mode)));
}

// Appends to both lists or to neither, which build_scope_parts relies on. `column` goes into the
// SQL as it stands and must be a column name from the code; the wanted text is only ever bound.
void push_contains_filter(std::vector<std::string>& conditions, std::vector<SqlValue>& values,
                          std::string_view column, const std::optional<std::string>& text) {
  if (!text) return;
  std::string value = trimmed_lower(*text);
  if (value.empty()) return;
  conditions.push_back(
      fmt::format("instr({}, ?) > 0", lower_sql(fmt::format("COALESCE({}, '')", column))));
  values.emplace_back(std::move(value));
}

}  // namespace nibbets

// --- records -------------------------------------------------------------------

json::ordered to_json(const NibbetPage& page) {
  json::ordered j = json::ordered::object();
  json::ordered items = json::ordered::array();
  for (const Nibbet& n : page.items) items.push_back(to_json(n));
  j["items"] = std::move(items);
  j["offset"] = page.offset;
  j["limit"] = page.limit;
  j["total"] = page.total;
  j["hasMore"] = page.has_more;
  j["revision"] = page.revision;
  j["paletteRevision"] =
      page.palette_revision ? json::ordered(*page.palette_revision) : json::ordered(nullptr);
  return j;
}

// An absent limit takes the default, 0 becomes 1, and anything above the maximum is cut to it.
std::uint64_t effective_page_limit(std::optional<std::uint64_t> limit) {
  std::uint64_t value = limit.value_or(kDefaultPageLimit);
  if (value < 1) return 1;
  return value > kMaxPageLimit ? kMaxPageLimit : value;
}

// `offset` and `limit` must be the ones the snapshot was read with, since has_more is worked out
// from them and not from the number of items.
NibbetPage make_nibbet_page(NibbetPageSnapshot snapshot, std::uint64_t offset,
                            std::uint64_t limit) {
  NibbetPage page;
  page.items = std::move(snapshot.items);
  page.offset = offset;
  page.limit = limit;
  page.total = snapshot.total;
  // Stops at the largest value instead of wrapping round to a small one, which would report more
  // pages. With offset 40 and limit 20 the end is 60: a total of 60 has no more, a total of 61
  // has.
  std::uint64_t end = offset > UINT64_MAX - limit ? UINT64_MAX : offset + limit;
  page.has_more = end < snapshot.total;
  page.revision = std::move(snapshot.revision);
  page.palette_revision = std::move(snapshot.palette_revision);
  return page;
}

// --- lists -----------------------------------------------------------------------

namespace {

// Expects a statement already bound, with the columns of kNibbetSelect that map_nibbet reads. An
// error at any row drops the rows read so far.
Result<std::vector<Nibbet>> collect_nibbets(db::Statement& stmt) {
  std::vector<Nibbet> out;
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(Nibbet n, map_nibbet(stmt));
    out.push_back(std::move(n));
  }
  return out;
}

// For the plain lists, whose FROM clause is fixed by kNibbetSelect: the frame's state is tested in
// a subquery and needs no frames join of its own.
constexpr std::string_view kFrameActive =
    "EXISTS (SELECT 1 FROM frames WHERE frames.id = nibbets.frame_id AND frames.deleted_at IS "
    "NULL)";

// SQLite's integers are signed. A limit or offset above this would turn negative in the cast
// before binding.
constexpr std::int64_t kSqlMax = std::numeric_limits<std::int64_t>::max();

// FROM clause of the counts, the page keys and the id lists. SQLite keeps a
// left join it does not need, so the asset row is joined only when a
// condition or the ordering reads it.
std::string from_clause(const nibbets::RunScope& scope, std::string_view order = {}) {
  // A plain search of the text, so a condition or order must write the table's name in full for
  // the join to be made. The colour filter's run form calls the table `pa` inside its subquery and
  // rightly does not trigger it. The join is a left one, so items without an asset row stay in.
  bool assets = scope.condition.find("assets.") != std::string::npos ||
                order.find("assets.") != std::string_view::npos;
  std::string out = "FROM nibbets";
  if (assets) out += " LEFT JOIN assets ON assets.id = nibbets.asset_id";
  if (scope.join_frames) out += " INNER JOIN frames ON frames.id = nibbets.frame_id";
  return out;
}

}  // namespace

Result<std::vector<Nibbet>> NibbetCore::list_nibbets(const std::string& frame_id) const {
  // Lets a failed lookup of the frame end the call with its error instead of an empty list.
  NIBBET_TRY(get_frame(frame_id));
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Statement stmt,
                conn->prepare(fmt::format("{} WHERE nibbets.frame_id = ?1 AND nibbets.deleted_at "
                                          "IS NULL AND {} ORDER BY nibbets.captured_at DESC",
                                          kNibbetSelect, kFrameActive)));
  NIBBET_TRY(stmt.bind(1, frame_id));
  return collect_nibbets(stmt);
}

Result<std::vector<Nibbet>> NibbetCore::list_all_nibbets() const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Statement stmt,
                conn->prepare(fmt::format("{} WHERE nibbets.deleted_at IS NULL AND {} ORDER BY "
                                          "nibbets.captured_at DESC",
                                          kNibbetSelect, kFrameActive)));
  return collect_nibbets(stmt);
}

// The frame must be active here too: a trashed item inside a deleted frame is not listed.
Result<std::vector<Nibbet>> NibbetCore::list_trashed_nibbets() const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Statement stmt,
                conn->prepare(fmt::format("{} WHERE nibbets.deleted_at IS NOT NULL AND {} ORDER BY "
                                          "nibbets.deleted_at DESC",
                                          kNibbetSelect, kFrameActive)));
  return collect_nibbets(stmt);
}

Result<NibbetPageItems> NibbetCore::list_nibbet_page(const std::optional<std::string>& frame_id,
                                                     bool trashed, std::uint64_t offset,
                                                     std::uint64_t limit) const {
  // No descendants, an empty filter and the default order: newest first, or last deleted first in
  // the trash.
  return list_nibbet_page_filtered(frame_id, false, trashed, NibbetFilter{}, std::nullopt, offset,
                                   limit);
}

Result<NibbetPageItems> NibbetCore::list_nibbet_page_filtered(std::optional<std::string> frame_id,
                                                              bool include_descendants,
                                                              bool trashed, NibbetFilter filter,
                                                              std::optional<std::string> sort_mode,
                                                              std::uint64_t offset,
                                                              std::uint64_t limit) const {
  NIBBET_ASSIGN(NibbetPageSnapshot snapshot,
                list_nibbet_page_snapshot(std::move(frame_id), include_descendants, trashed,
                                          std::move(filter), std::move(sort_mode), offset, limit));
  return NibbetPageItems{std::move(snapshot.items), snapshot.total};
}

// Checks all arguments first, then reads the revisions, the total and the page in one transaction.
// The page is read in two steps: the scope and the order yield row ids only, and those few rows
// are then loaded whole. A driven scope counts and cuts the page here in memory, any other leaves
// both to SQLite.
Result<NibbetPageSnapshot> NibbetCore::list_nibbet_page_snapshot(
    std::optional<std::string> frame_id, bool include_descendants, bool trashed,
    NibbetFilter filter, std::optional<std::string> sort_mode, std::uint64_t offset,
    std::uint64_t limit) const {
  if (frame_id) NIBBET_TRY(get_frame(*frame_id));
  NIBBET_ASSIGN(nibbets::ScopeParts parts,
                nibbets::build_scope_parts(frame_id, include_descendants, trashed, filter));
  NIBBET_ASSIGN(std::string order, nibbets::filtered_order(sort_mode, trashed));
  // The limit is not clamped here. A limit of 0 is allowed and gives no items, but still the full
  // total.
  if (limit > static_cast<std::uint64_t>(kSqlMax)) {
    return fail(CoreError::invalid_input("Nibbet page limit is too large"));
  }
  if (offset > static_cast<std::uint64_t>(kSqlMax)) {
    return fail(CoreError::invalid_input("Nibbet page offset is too large"));
  }
  nibbets::RunScope scope = nibbets::run_form(parts);

  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  // All reads see the database in one state, so the revisions, the total and the items belong
  // together even if another connection writes meanwhile.
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn, db::Transaction::Mode::Deferred));
  NibbetPageSnapshot snapshot;
  {
    NIBBET_ASSIGN(
        db::Statement stmt,
        conn->prepare("SELECT revision, palette_revision FROM vault_metadata WHERE id = 1"));
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) return fail(db::database_error("Query returned no rows"));
    NIBBET_ASSIGN(std::int64_t revision, stmt.int64_at(0));
    NIBBET_ASSIGN(std::int64_t palette_revision, stmt.int64_at(1));
    // Revisions leave as text, and list_nibbet_ids_at_revision compares them as text.
    snapshot.revision = std::to_string(revision);
    snapshot.palette_revision = std::to_string(palette_revision);
  }
  std::int64_t count = 0;
  std::vector<std::int64_t> rows;
  auto read_rows = [&](db::Statement& stmt) -> Status {
    for (;;) {
      NIBBET_ASSIGN(bool row, stmt.step());
      if (!row) return {};
      NIBBET_ASSIGN(std::int64_t rowid, stmt.int64_at(0));
      rows.push_back(rowid);
    }
  };
  // The page's rows are found and ordered on their sort keys alone; only
  // the rows of the page are then read whole.
  const std::string keys = fmt::format("SELECT nibbets.rowid {} WHERE {} ORDER BY {}",
                                       from_clause(scope, order), scope.condition, order);
  if (scope.driven) {
    // Few matches, found through a colour or tag set: one statement finds
    // them all in order, so the set is built once for count and page.
    NIBBET_ASSIGN(db::Statement stmt, conn->prepare(keys));
    NIBBET_TRY(nibbets::bind_values(stmt, scope.values));
    NIBBET_TRY(read_rows(stmt));
    count = static_cast<std::int64_t>(rows.size());
    // An offset past the last match stops at the end and gives an empty page.
    std::size_t begin = std::min<std::uint64_t>(offset, rows.size());
    // The limit is cut to the number of matches before it is added, so a huge one cannot overflow
    // the sum. With 45 matches, offset 40 and limit 20, begin is 40 and end is 45: five rows.
    std::size_t end =
        std::min<std::uint64_t>(begin + std::min<std::uint64_t>(limit, rows.size()), rows.size());
    rows = std::vector<std::int64_t>(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                                     rows.begin() + static_cast<std::ptrdiff_t>(end));
  } else {
    {
      // The order is not passed to from_clause here, so a sort by file size does not add the
      // assets join to the count.
      NIBBET_ASSIGN(db::Statement stmt,
                    conn->prepare(fmt::format("SELECT count(*) {} WHERE {}", from_clause(scope),
                                              scope.condition)));
      NIBBET_TRY(nibbets::bind_values(stmt, scope.values));
      NIBBET_ASSIGN(bool row, stmt.step());
      if (!row) return fail(db::database_error("Query returned no rows"));
      NIBBET_ASSIGN(count, stmt.int64_at(0));
    }
    NIBBET_ASSIGN(db::Statement stmt, conn->prepare(keys + " LIMIT ? OFFSET ?"));
    NIBBET_TRY(nibbets::bind_values(stmt, scope.values));
    // Bare placeholders are numbered in the order they appear, so the two behind the scope's
    // follow its values: after three values, the limit is 4 and the offset 5.
    auto next = static_cast<int>(scope.values.size()) + 1;
    NIBBET_TRY(stmt.bind(next, static_cast<std::int64_t>(limit)));
    NIBBET_TRY(stmt.bind(next + 1, static_cast<std::int64_t>(offset)));
    NIBBET_TRY(read_rows(stmt));
  }
  {
    NIBBET_ASSIGN(db::Statement stmt,
                  conn->prepare(fmt::format("{} WHERE nibbets.rowid = ?1", kNibbetSelect)));
    // One statement is reset and bound anew for each row. Going through `rows` in turn keeps the
    // sorted order, which this statement knows nothing about.
    for (std::int64_t rowid : rows) {
      NIBBET_TRY(stmt.reset());
      NIBBET_TRY(stmt.bind(1, rowid));
      NIBBET_ASSIGN(bool row, stmt.step());
      // The id was read in this same transaction, so a row that is gone now is an error and not
      // something to skip.
      if (!row) return fail(db::database_error("Query returned no rows"));
      NIBBET_ASSIGN(Nibbet n, map_nibbet(stmt));
      snapshot.items.push_back(std::move(n));
    }
  }
  // Guards the cast to an unsigned total below.
  if (count < 0) return fail(CoreError::invalid_input("Nibbet count cannot be negative"));
  NIBBET_TRY(tx.commit());
  snapshot.total = static_cast<std::uint64_t>(count);
  return snapshot;
}

// Builds the same scope and order as the page query but without a limit, so for equal arguments
// and unchanged data the ids are those of all pages in a row.
Result<std::vector<std::string>> NibbetCore::list_nibbet_ids_at_revision(
    std::optional<std::string> frame_id, bool include_descendants, bool trashed,
    NibbetFilter filter, std::optional<std::string> sort_mode,
    std::optional<std::string> expected_palette_revision) const {
  if (frame_id) NIBBET_TRY(get_frame(*frame_id));
  NIBBET_ASSIGN(nibbets::ScopeParts parts,
                nibbets::build_scope_parts(frame_id, include_descendants, trashed, filter));
  NIBBET_ASSIGN(std::string order, nibbets::filtered_order(sort_mode, trashed));
  nibbets::RunScope scope = nibbets::run_form(parts);

  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn, db::Transaction::Mode::Deferred));
  // Of the filters only the colour reads palettes, so the palette revision matters for it alone.
  // The check shares the transaction with the query below, so the palettes cannot change between
  // the two. Without an expected revision nothing is compared.
  if (filter.color && expected_palette_revision) {
    NIBBET_ASSIGN(auto revision,
                  conn->query_int64("SELECT palette_revision FROM vault_metadata WHERE id = 1"));
    if (!revision) return fail(db::database_error("Query returned no rows"));
    if (std::to_string(*revision) != *expected_palette_revision) {
      return fail(CoreError::invalid_input("Color results changed. Refresh before selecting all."));
    }
  }
  // The order goes into from_clause as well: a sort by file size reads the assets row even when no
  // condition does.
  NIBBET_ASSIGN(db::Statement stmt,
                conn->prepare(fmt::format("SELECT nibbets.id {} WHERE {} ORDER BY {}",
                                          from_clause(scope, order), scope.condition, order)));
  NIBBET_TRY(nibbets::bind_values(stmt, scope.values));
  std::vector<std::string> ids;
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(std::string id, stmt.text_at(0));
    ids.push_back(std::move(id));
  }
  NIBBET_TRY(tx.commit());
  return ids;
}

}  // namespace nibbet
