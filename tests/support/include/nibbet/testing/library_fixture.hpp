/*
 * Builds a throwaway library on disk for each test and fills it with rows and files without
 * running a real import. A Library opens its core on a randomly named folder. Its add() turns an
 * ItemSpec into files, an asset row, an optional palette, an item row and tags, in that order.
 * Items without a time of their own take it from a shared counter, so insertion order shows in
 * their timestamps. Tests then read back through count(), text() or the core itself, and
 * defined_ids() gives the expected ids for a page scope.
 */
#pragma once
// A library in a temporary folder, and a writer of items that stands in for
// the import: it writes the asset row, its files, the membership, tags and a
// palette directly.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "nibbet/base/clock.hpp"
#include "nibbet/base/hashing.hpp"
#include "nibbet/base/ids.hpp"
#include "nibbet/core.hpp"
#include "nibbet/media/palette.hpp"
#include "nibbet/store/nibbets.hpp"
#include "nibbet/store/page_query.hpp"
#include "nibbet/testing/files.hpp"

namespace nibbet::testing {

struct PaletteEntry {
  std::uint8_t r = 0, g = 0, b = 0;
  // Stored as given and not normalised: three entries left at the default add up to 1.5.
  double coverage = 0.5;
};

struct ItemSpec {
  std::string frame_id;  // empty: the default frame
  std::optional<std::string> title, description, note, source_url, page_url, site_name,
      creator_name;
  // Set to nullopt, this and the sizes below are stored as NULL.
  std::optional<std::string> mime_type = "image/png";
  std::optional<std::int64_t> width = 100, height = 100, file_size = 1000;
  std::optional<std::string> captured_at;  // default: one second after the previous item
  std::vector<std::string> tags;
  // When set, the media fields, `legacy` and the palette fields of this spec are ignored.
  std::optional<std::string> share_asset_of;  // reuse the asset of this item
  bool legacy = false;                        // no asset row: the membership names its files
  std::vector<PaletteEntry> palette;          // stored as a ready palette when not empty
  std::string palette_status = "ready";
  std::int64_t palette_version = 1;
  std::optional<std::string> palette_sha;  // default: the asset's hash
};

class Library {
 public:
  Library()
      : root_(std::filesystem::temp_directory_path() / ("nibbet-lib-" + ids::random_alnum(10))) {
    // The folders are created before reopen() opens the library on them.
    AppPaths paths(root_);
    EXPECT_TRUE(paths.create_all());
    reopen();
  }
  ~Library() {
    // The core goes first, so no handle is still open on the files being deleted. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    core_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // The destructor deletes the folder, so a copy would remove it from under the other object.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Opens a fresh handle on the same folder (as the next start would).
  void reopen() {
    // The old handle is closed before the new one opens. If opening fails, core_ stays empty and
    // nothing that dereferences it may be called.
    core_.reset();
    auto core = NibbetCore::from_paths(AppPaths(root_));
    if (!core) {
      ADD_FAILURE() << core.error().message();
      return;
    }
    core_.emplace(std::move(*core));
  }

  const NibbetCore& core() const { return *core_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path file(const std::string& relative) const { return root_ / relative; }

  std::string inbox() const { return core_->default_frame_id().value(); }

  std::string frame(const std::string& name, const std::optional<std::string>& parent = {}) const {
    auto f = core_->create_frame(parent, name);
    EXPECT_TRUE(f) << f.error().message();
    return f->id;
  }

  void exec(const std::string& sql) const {
    auto conn = core_->conn();
    // ASSERT works here because the function returns void; the helpers that return a value have to
    // use EXPECT and carry on.
    ASSERT_TRUE(conn);
    auto s = (*conn)->execute(sql);
    ASSERT_TRUE(s) << s.error().message() << " in " << sql;
  }

  std::int64_t count(const std::string& sql) const {
    auto conn = core_->conn();
    EXPECT_TRUE(conn);
    auto v = (*conn)->query_int64(sql);
    EXPECT_TRUE(v) << v.error().message() << " in " << sql;
    // -1 stands for a failed query as well as for one that gives no value, so it can't be mistaken
    // for a real count.
    return v && *v ? **v : -1;
  }

  // Binds `bound` to the first parameter and reads column 0 of the first row. No row, a failed
  // step and a NULL column all come back as nullopt.
  std::optional<std::string> text(const std::string& sql, const std::string& bound) const {
    auto conn = core_->conn();
    EXPECT_TRUE(conn);
    auto stmt = (*conn)->prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().message();
    EXPECT_TRUE(stmt->bind(1, bound));
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->optional_text_at(0).value_or(std::nullopt);
  }

  std::string next_time() {
    using namespace std::chrono;
    // The counter is raised before use: the first call gives one second past midnight on 1 January
    // 2025, the third gives three seconds past.
    clock::TimePoint t = sys_days{year{2025} / 1 / 1} + seconds{++tick_};
    return clock::rfc3339(t);
  }

  Nibbet add(ItemSpec spec) {
    if (spec.frame_id.empty()) spec.frame_id = inbox();
    // The argument of value_or is evaluated even when captured_at is set, so an item with its own
    // time still uses up a tick. If the second of three items has one, the third gets second 3.
    std::string now = spec.captured_at.value_or(next_time());
    Nibbet n;
    n.id = ids::new_uuid_v4();
    n.frame_id = spec.frame_id;
    n.title = spec.title;
    n.description = spec.description;
    n.note = spec.note;
    n.source_url = spec.source_url;
    n.page_url = spec.page_url;
    n.site_name = spec.site_name;
    n.creator_name = spec.creator_name;
    n.captured_from = "local_import";
    n.captured_at = now;
    n.created_at = now;
    n.updated_at = now;

    auto conn = core_->conn();
    EXPECT_TRUE(conn);
    if (spec.share_asset_of) {
      auto other = nibbets::nibbet_by_id_in_conn(**conn, *spec.share_asset_of, true);
      EXPECT_TRUE(other && *other);
      Nibbet o = **other;
      // Both items then point at the same asset and files; no new file or asset row is written.
      n.asset_id = o.asset_id;
      n.original_path = o.original_path;
      n.thumbnail_path = o.thumbnail_path;
      n.preview_path = o.preview_path;
      n.mime_type = o.mime_type;
      n.width = o.width;
      n.height = o.height;
      n.file_size = o.file_size;
      n.sha256 = o.sha256;
    } else {
      std::string asset_id = ids::new_uuid_v4();
      n.original_path = "originals/2025/01/" + asset_id + ".png";
      n.thumbnail_path = "thumbnails/" + asset_id + ".png";
      n.preview_path = "previews/" + asset_id + ".png";
      n.mime_type = spec.mime_type;
      n.width = spec.width;
      n.height = spec.height;
      n.file_size = spec.file_size;
      // The hash is taken from the id, not from the file's bytes, so each new asset gets its own
      // value and it won't match the content on disk.
      n.sha256 = hashing::sha256_hex(asset_id);
      for (const auto& p : {n.original_path, n.thumbnail_path, *n.preview_path}) {
        std::filesystem::create_directories(file(p).parent_path());
        // Each file holds its own relative path as text, not picture data.
        std::ofstream(file(p)) << p;
      }
      // A legacy item keeps its paths and sizes in its own row, leaves asset_id unset and gets no
      // palette.
      if (!spec.legacy) {
        n.asset_id = asset_id;
        auto s = (*conn)->run(
            "INSERT INTO assets (id, original_path, thumbnail_path, preview_path, mime_type, "
            "width, "
            "height, file_size, sha256, perceptual_hash, created_at, updated_at) VALUES (?1, ?2, "
            "?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL, ?10, ?10)",
            asset_id, n.original_path, n.thumbnail_path, n.preview_path, n.mime_type, n.width,
            n.height, n.file_size, n.sha256, now);
        EXPECT_TRUE(s) << s.error().message();
        if (!spec.palette.empty()) {
          s = (*conn)->run(
              "INSERT INTO asset_palettes (asset_id, algorithm_version, source_sha256, status, "
              "updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
              asset_id, spec.palette_version, spec.palette_sha.value_or(*n.sha256),
              spec.palette_status, now);
          EXPECT_TRUE(s) << s.error().message();
          // Rank is the position in spec.palette, from 0; the entries are not sorted by coverage.
          for (std::size_t rank = 0; rank < spec.palette.size(); ++rank) {
            const PaletteEntry& c = spec.palette[rank];
            auto lab = palette::rgb_lab(c.r, c.g, c.b);
            s = (*conn)->run(
                "INSERT INTO asset_palette_colors (asset_id, rank, r, g, b, l, a, lab_b, coverage) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                asset_id, static_cast<std::int64_t>(rank), std::int64_t{c.r}, std::int64_t{c.g},
                std::int64_t{c.b}, lab.l, lab.a, lab.b, c.coverage);
            EXPECT_TRUE(s) << s.error().message();
          }
        }
      }
    }
    auto inserted = nibbets::insert_nibbet_record(**conn, n);
    EXPECT_TRUE(inserted) << inserted.error().message();
    auto tagged = nibbets::insert_tags_in_conn(**conn, n.id, spec.tags);
    EXPECT_TRUE(tagged) << tagged.error().message();
    // This is the record as built here, not read back from the database.
    return n;
  }

  // Adds an item with only a title in the given frame.
  Nibbet add_titled(const std::string& frame_id, const std::string& title) {
    ItemSpec spec;
    spec.frame_id = frame_id;
    spec.title = title;
    return add(spec);
  }

 private:
  std::filesystem::path root_;
  std::optional<NibbetCore> core_;
  int tick_ = 0;
};

// The ids of a scope by the page query's defined statement: the scope and
// ordering as built, run with the frame row joined, exactly as the query
// describes it. What every faster form of the query is held to.
inline std::vector<std::string> defined_ids(const Library& lib, const PageScope& scope) {
  auto built = nibbets::build_filtered_scope(scope);
  auto order = nibbets::filtered_order(scope.sort_mode, scope.trashed);
  EXPECT_TRUE(built && order);
  if (!built || !order) return {};
  auto conn = lib.core().conn();
  // The LEFT JOIN keeps items without an asset row, such as legacy ones, while the INNER JOIN
  // drops items whose frame row is missing.
  auto stmt = (*conn)->prepare(
      "SELECT nibbets.id FROM nibbets LEFT JOIN assets ON assets.id = nibbets.asset_id INNER JOIN "
      "frames ON frames.id = nibbets.frame_id WHERE " +
      built->condition + " ORDER BY " + *order);
  EXPECT_TRUE(stmt) << stmt.error().message();
  if (!stmt) return {};
  EXPECT_TRUE(nibbets::bind_values(*stmt, built->values));
  std::vector<std::string> out;
  while (*stmt->step()) out.push_back(*stmt->text_at(0));
  return out;
}

}  // namespace nibbet::testing
