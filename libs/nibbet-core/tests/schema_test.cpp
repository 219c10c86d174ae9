// The schema of a new library and the rules its indexes and triggers carry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nibbet/store/schema.hpp"
#include "test_support.hpp"

namespace nibbet {
namespace {

using testing::describe_schema;
using ::testing::HasSubstr;
using testing::rows;
using testing::scalar;
using testing::SchemaDescription;
using testing::TempDir;

// The whole message of a refused change to the Inbox: the text raised by the protecting triggers
// behind the prefix of database errors. The part after the prefix must stay equal to the text in
// expected_schema.
const std::string kProtected = "database error: Inbox is a protected Frame";

// The page query's derived structures: their triggers are compared by name.
constexpr std::string_view kDerivedPrefixes[] = {
    "nibbet_facet_counts_", "nibbet_tag_counts_", "nibbet_search_",   "palette_search_colors_",
    "nibbet_sort_keys_",    "palette_due_",       "nibbet_tag_order_"};
// Stands in for the SQL on both sides of the comparison: it is put into the actual schema by
// named_derived_triggers and into the expected one by expected_schema.
const std::string kDerivedTrigger = "(a trigger of a derived structure)";

// `schema` with the text of every derived structure's trigger left out.
SchemaDescription named_derived_triggers(SchemaDescription schema) {
  // The parameter is a copy, and the loop binds to it by reference, so the caller's schema stays
  // as it was. Names are left alone, which means a missing or additional trigger still makes the
  // maps differ.
  for (auto& [name, sql] : schema.triggers) {
    for (std::string_view prefix : kDerivedPrefixes) {
      if (name.starts_with(prefix)) sql = kDerivedTrigger;
    }
  }
  return schema;
}

// Builds by hand the description that describe_schema should return for a new library. It has four
// maps: columns and foreign keys by table, indexes and triggers by name. Any change to the schema
// has to be repeated here.
SchemaDescription expected_schema() {
  SchemaDescription s;
  // Each entry reads name, type, not-null flag, default, and place in the primary key, with 0 for
  // a column outside the key. So "sort_order|INTEGER|1|0|0" is a required integer that defaults to
  // 0. An id shows 0 for not-null because SQLite does not imply it for a text primary key.
  s.columns["frames"] = {
      "id|TEXT|0|NULL|1",          "parent_id|TEXT|0|NULL|0",    "name|TEXT|1|NULL|0",
      "description|TEXT|0|NULL|0", "icon|TEXT|0|NULL|0",         "sort_order|INTEGER|1|0|0",
      "created_at|TEXT|1|NULL|0",  "updated_at|TEXT|1|NULL|0",   "is_system|INTEGER|1|0|0",
      "deleted_at|TEXT|0|NULL|0",  "delete_after|TEXT|0|NULL|0", "trash_group_id|TEXT|0|NULL|0",
  };
  s.columns["assets"] = {
      "id|TEXT|0|NULL|1",
      "original_path|TEXT|1|NULL|0",
      "thumbnail_path|TEXT|1|NULL|0",
      "preview_path|TEXT|0|NULL|0",
      "mime_type|TEXT|0|NULL|0",
      "width|INTEGER|0|NULL|0",
      "height|INTEGER|0|NULL|0",
      "file_size|INTEGER|0|NULL|0",
      "sha256|TEXT|0|NULL|0",
      "perceptual_hash|TEXT|0|NULL|0",
      "created_at|TEXT|1|NULL|0",
      "updated_at|TEXT|1|NULL|0",
      "render_warnings_json|TEXT|0|NULL|0",
  };
  // Paths, type, sizes and hashes appear here as well as in assets. An item without an asset has
  // only these copies, which is why the paths are required in both tables while asset_id may be
  // NULL.
  s.columns["nibbets"] = {
      "id|TEXT|0|NULL|1",
      "asset_id|TEXT|0|NULL|0",
      "frame_id|TEXT|1|NULL|0",
      "title|TEXT|0|NULL|0",
      "description|TEXT|0|NULL|0",
      "note|TEXT|0|NULL|0",
      "source_url|TEXT|0|NULL|0",
      "page_url|TEXT|0|NULL|0",
      "site_name|TEXT|0|NULL|0",
      "creator_name|TEXT|0|NULL|0",
      "original_path|TEXT|1|NULL|0",
      "thumbnail_path|TEXT|1|NULL|0",
      "preview_path|TEXT|0|NULL|0",
      "mime_type|TEXT|0|NULL|0",
      "width|INTEGER|0|NULL|0",
      "height|INTEGER|0|NULL|0",
      "file_size|INTEGER|0|NULL|0",
      "sha256|TEXT|0|NULL|0",
      "perceptual_hash|TEXT|0|NULL|0",
      "captured_from|TEXT|0|NULL|0",
      "captured_at|TEXT|1|NULL|0",
      "created_at|TEXT|1|NULL|0",
      "updated_at|TEXT|1|NULL|0",
      "deleted_at|TEXT|0|NULL|0",
      "delete_after|TEXT|0|NULL|0",
  };
  s.columns["tags"] = {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "created_at|TEXT|1|NULL|0"};
  // The last numbers are 1 and 2 because the two columns form one key in that order, so the same
  // tag can be linked to an item only once.
  s.columns["nibbet_tags"] = {"nibbet_id|TEXT|1|NULL|1", "tag_id|TEXT|1|NULL|2"};
  // The path is the key, so a file can wait for deletion only once; attempts and last_error
  // describe that one entry.
  s.columns["pending_file_deletions"] = {
      "relative_path|TEXT|0|NULL|1", "created_at|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0",
      "attempts|INTEGER|1|0|0",      "last_error|TEXT|0|NULL|0",
  };
  // The two counters are separate. The triggers at the end of this function move revision only,
  // and palette_revision has none among the triggers spelled out in full here.
  s.columns["vault_metadata"] = {"id|INTEGER|0|NULL|1", "revision|INTEGER|1|0|0",
                                 "palette_revision|INTEGER|1|0|0"};
  s.columns["smart_frames"] = {
      "id|TEXT|0|NULL|1",         "name|TEXT|1|NULL|0",       "filter_json|TEXT|1|NULL|0",
      "sort_order|INTEGER|1|0|0", "created_at|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0",
  };
  // The asset alone is the key, so there is one palette row per asset, and a repeated attempt has
  // to update that row.
  s.columns["asset_palettes"] = {
      "asset_id|TEXT|0|NULL|1",
      "algorithm_version|INTEGER|1|NULL|0",
      "source_sha256|TEXT|1|NULL|0",
      "status|TEXT|1|NULL|0",
      "attempts|INTEGER|1|0|0",
      "error_code|TEXT|0|NULL|0",
      "next_retry_at|INTEGER|0|NULL|0",
      "lease_token|TEXT|0|NULL|0",
      "lease_expires_at|INTEGER|0|NULL|0",
      "updated_at|TEXT|1|NULL|0",
  };
  // The key is the asset with the rank, so each rank occurs at most once per asset. All columns
  // are required, unlike in the search copy further down, where two may be NULL.
  s.columns["asset_palette_colors"] = {
      "asset_id|TEXT|1|NULL|1", "rank|INTEGER|1|NULL|2", "r|INTEGER|1|NULL|0",
      "g|INTEGER|1|NULL|0",     "b|INTEGER|1|NULL|0",    "l|REAL|1|NULL|0",
      "a|REAL|1|NULL|0",        "lab_b|REAL|1|NULL|0",   "coverage|REAL|1|NULL|0",
  };
  // An entry is identified by asset, fingerprint and tier together, so one asset can have several
  // previews side by side.
  s.columns["asset_preview_cache"] = {
      "asset_id|TEXT|1|NULL|1",      "fingerprint|TEXT|1|NULL|2",  "tier|INTEGER|1|NULL|3",
      "relative_path|TEXT|1|NULL|0", "byte_size|INTEGER|1|NULL|0", "last_access|INTEGER|1|NULL|0",
  };

  // Each entry reads column, referenced table and column, and what happens on delete. The frames
  // table refers to itself with CASCADE, so deleting a frame takes its whole subtree.
  s.foreign_keys["frames"] = {"parent_id->frames(id) CASCADE"};
  // The two actions differ on purpose: an item goes with its frame, but it blocks the deletion of
  // the asset it uses.
  s.foreign_keys["nibbets"] = {"asset_id->assets(id) RESTRICT", "frame_id->frames(id) CASCADE"};
  s.foreign_keys["nibbet_tags"] = {"nibbet_id->nibbets(id) CASCADE", "tag_id->tags(id) CASCADE"};
  s.foreign_keys["asset_palettes"] = {"asset_id->assets(id) CASCADE"};
  s.foreign_keys["asset_palette_colors"] = {"asset_id->assets(id) CASCADE"};
  s.foreign_keys["asset_preview_cache"] = {"asset_id->assets(id) CASCADE"};

  // Each value reads table and columns, unique flag, origin and the condition of a partial index.
  // The origin is SQLite's own: pk for a primary key, u for a UNIQUE constraint, c for CREATE
  // INDEX. SQLite numbers its automatic indexes in the order of the constraints, so swapping two
  // constraints in a table changes these names. The vault_metadata table has no entry because an
  // INTEGER PRIMARY KEY is the row id itself and needs no index.
  s.indexes = {
      // Primary keys and UNIQUE column constraints.
      {"sqlite_autoindex_frames_1", "frames(id)|1|pk|"},
      {"sqlite_autoindex_assets_1", "assets(id)|1|pk|"},
      {"sqlite_autoindex_assets_2", "assets(sha256)|1|u|"},
      {"sqlite_autoindex_nibbets_1", "nibbets(id)|1|pk|"},
      {"sqlite_autoindex_tags_1", "tags(id)|1|pk|"},
      {"sqlite_autoindex_tags_2", "tags(name)|1|u|"},
      {"sqlite_autoindex_nibbet_tags_1", "nibbet_tags(nibbet_id,tag_id)|1|pk|"},
      {"sqlite_autoindex_pending_file_deletions_1", "pending_file_deletions(relative_path)|1|pk|"},
      {"sqlite_autoindex_smart_frames_1", "smart_frames(id)|1|pk|"},
      {"sqlite_autoindex_asset_palettes_1", "asset_palettes(asset_id)|1|pk|"},
      {"sqlite_autoindex_asset_palette_colors_1", "asset_palette_colors(asset_id,rank)|1|pk|"},
      {"sqlite_autoindex_asset_preview_cache_1", "asset_preview_cache(relative_path)|1|u|"},
      {"sqlite_autoindex_asset_preview_cache_2",
       "asset_preview_cache(asset_id,fingerprint,tier)|1|pk|"},
      // Step 1.
      {"idx_frames_parent_id", "frames(parent_id)|0|c|"},
      {"idx_assets_sha256", "assets(sha256)|0|c|"},
      {"idx_nibbets_frame_id", "nibbets(frame_id)|0|c|"},
      {"idx_nibbets_sha256", "nibbets(sha256)|0|c|"},
      {"idx_nibbets_captured_at", "nibbets(captured_at)|0|c|"},
      {"idx_nibbets_asset_id", "nibbets(asset_id)|0|c|"},
      {"idx_nibbets_deleted_at", "nibbets(deleted_at)|0|c|"},
      // Step 2.
      {"ux_assets_sha256", "assets(sha256)|1|c|sha256 IS NOT NULL AND sha256 <> ''"},
      {"ux_nibbets_frame_asset", "nibbets(frame_id,asset_id)|1|c|asset_id IS NOT NULL"},
      {"ux_frames_single_system", "frames(is_system)|1|c|is_system = 1"},
      {"idx_frames_deleted_at", "frames(deleted_at)|0|c|"},
      {"idx_frames_delete_after", "frames(delete_after)|0|c|"},
      {"idx_frames_trash_group_id", "frames(trash_group_id)|0|c|"},
      {"idx_nibbets_delete_after", "nibbets(delete_after)|0|c|"},
      // Step 4.
      {"idx_smart_frames_sort_order", "smart_frames(sort_order,created_at)|0|c|"},
      {"idx_nibbets_filter_dates", "nibbets(deleted_at,captured_at)|0|c|"},
      {"idx_nibbets_filter_metadata", "nibbets(site_name,creator_name)|0|c|"},
      {"idx_assets_filter_media", "assets(mime_type,width,height,file_size)|0|c|"},
      {"idx_nibbet_tags_tag_nibbet", "nibbet_tags(tag_id,nibbet_id)|0|c|"},
      // Step 5.
      {"idx_asset_palettes_jobs", "asset_palettes(status,next_retry_at,lease_expires_at)|0|c|"},
      // The page query's own indexes, created at every opening.
      {"idx_nibbets_frame_date", "nibbets(frame_id,deleted_at,captured_at,id)|0|c|"},
      {"idx_nibbets_trash_deleted", "nibbets(deleted_at,id,frame_id)|0|c|deleted_at IS NOT NULL"},
      {"idx_nibbets_trash_date", "nibbets(captured_at,id,frame_id)|0|c|deleted_at IS NOT NULL"},
      {"idx_nibbets_active_date", "nibbets(deleted_at,captured_at,id,frame_id)|0|c|"},
      {"idx_asset_preview_cache_lru", "asset_preview_cache(last_access)|0|c|"},
      // The colours the colour filter can match, kept by triggers, and the
      // items by asset it reads them through; made at every opening.
      {"sqlite_autoindex_palette_search_colors_1",
       "palette_search_colors(cell,lab_b,asset_id,rank)|1|pk|"},
      {"palette_search_colors_asset", "palette_search_colors(asset_id,rank)|0|c|"},
      {"idx_nibbets_asset_scope", "nibbets(asset_id,deleted_at,frame_id,captured_at,id)|0|c|"},
  };
  // The key starts with the cell and then lab_b, so a search can go to one cell and read only a
  // range of lab_b within it. Asset and rank complete the key, since many colours may share both.
  s.columns["palette_search_colors"] = {
      "cell|INTEGER|1|NULL|1", "lab_b|REAL|1|NULL|2",    "l|REAL|0|NULL|0",
      "a|REAL|0|NULL|0",       "asset_id|TEXT|1|NULL|3", "rank|INTEGER|1|NULL|4",
  };
  // The assets a palette batch may take, kept by triggers.
  s.columns["palette_due"] = {"asset_id|TEXT|1|NULL|1", "due_at|INTEGER|1|NULL|0"};
  // The key allows one due time per asset. The second index turns the order round, so the assets
  // due by a given time can be read from its start, with the asset id settling ties.
  s.indexes["sqlite_autoindex_palette_due_1"] = "palette_due(asset_id)|1|pk|";
  s.indexes["idx_palette_due_at"] = "palette_due(due_at,asset_id)|0|c|";

  // ABORT undoes what the failing statement has changed but leaves an open transaction usable. All
  // three protecting triggers share this body.
  const std::string raise = "BEGIN SELECT RAISE(ABORT, 'Inbox is a protected Frame'); END";
  s.triggers["protect_system_frame_delete"] =
      "CREATE TRIGGER protect_system_frame_delete BEFORE DELETE ON frames WHEN OLD.is_system = 1 " +
      raise;
  // The condition looks at the new value, so only moving the Inbox into the trash is refused.
  // Writing NULL over NULL passes, which lets a general restore statement touch the row.
  s.triggers["protect_system_frame_trash"] =
      "CREATE TRIGGER protect_system_frame_trash BEFORE UPDATE OF deleted_at ON frames WHEN "
      "OLD.is_system = 1 AND NEW.deleted_at IS NOT NULL " +
      raise;
  // The comparison is case-sensitive: 'inbox' counts as a rename of 'Inbox', while writing the
  // same name again passes.
  s.triggers["protect_system_frame_rename"] =
      "CREATE TRIGGER protect_system_frame_rename BEFORE UPDATE OF name ON frames WHEN "
      "OLD.is_system = 1 AND NEW.name <> OLD.name " +
      raise;
  // The page query's counts per facet group, kept by triggers from the opening on.
  s.columns["nibbet_facet_counts"] = {"frame_id|TEXT|1|NULL|1",   "trashed|INTEGER|1|NULL|2",
                                      "mime||1|NULL|3",           "orientation|INTEGER|1|NULL|4",
                                      "sourced|INTEGER|1|NULL|5", "items|INTEGER|1|NULL|0"};
  // The five group columns form the key and items is the only column outside it, so there is
  // exactly one count per combination and the triggers can adjust it in place.
  s.indexes["sqlite_autoindex_nibbet_facet_counts_1"] =
      "nibbet_facet_counts(frame_id,trashed,mime,orientation,sourced)|1|pk|";
  // The page query's counts per tag, frame and trash state.
  s.columns["nibbet_tag_counts"] = {"tag_id|TEXT|1|NULL|1", "frame_id|TEXT|1|NULL|2",
                                    "trashed|INTEGER|1|NULL|3", "items|INTEGER|1|NULL|0"};
  // The tag comes first, so the counts of one tag lie together whatever their frame.
  s.indexes["sqlite_autoindex_nibbet_tag_counts_1"] =
      "nibbet_tag_counts(tag_id,frame_id,trashed)|1|pk|";
  // The search index of the free-text query: an FTS5 table (with the tables
  // SQLite keeps for it) and the items it has yet to index.
  s.columns["nibbet_search"] = {"body||0|NULL|0"};
  // This table and the ones for content, data, docsize and idx are created by FTS5 itself. Their
  // names and columns follow the SQLite library in use, so a different SQLite can change these
  // expectations without any change to the store.
  s.columns["nibbet_search_config"] = {"k||1|NULL|1", "v||0|NULL|0"};
  s.columns["nibbet_search_content"] = {"id|INTEGER|0|NULL|1", "c0||0|NULL|0"};
  s.columns["nibbet_search_data"] = {"id|INTEGER|0|NULL|1", "block|BLOB|0|NULL|0"};
  s.columns["nibbet_search_docsize"] = {"id|INTEGER|0|NULL|1", "sz|BLOB|0|NULL|0"};
  s.columns["nibbet_search_idx"] = {"segid||1|NULL|1", "term||1|NULL|2", "pgno||0|NULL|0"};
  // Unlike its neighbours, this table belongs to the store and not to FTS5. Its integer key lets
  // an item wait for indexing only once, however often it changes.
  s.columns["nibbet_search_stale"] = {"id|INTEGER|0|NULL|1"};
  s.indexes["sqlite_autoindex_nibbet_search_config_1"] = "nibbet_search_config(k)|1|pk|";
  s.indexes["sqlite_autoindex_nibbet_search_idx_1"] = "nibbet_search_idx(segid,term)|1|pk|";
  // The kept keys of the name, size and date orders.
  s.columns["nibbet_sort_keys"] = {"item|INTEGER|0|NULL|1",    "id||1|NULL|0",
                                   "trashed|INTEGER|1|NULL|0", "name||0|NULL|0",
                                   "frame_id||1|NULL|0",       "size||1|NULL|0",
                                   "mime||1|NULL|0",           "orientation|INTEGER|1|NULL|0",
                                   "captured_at||1|NULL|0",    "sourced|INTEGER|1|NULL|0"};
  // The order columns come first and id follows to settle equal names, which gives paging a fixed
  // order. The remaining columns are there so that filters on them can be answered from the index
  // without reading the table row. The next five indexes follow the same plan for size and date.
  s.indexes["nibbet_sort_keys_by_name"] =
      "nibbet_sort_keys(trashed,name,id,frame_id,mime,orientation,sourced)|0|c|";
  s.indexes["nibbet_sort_keys_by_size"] =
      "nibbet_sort_keys(trashed,size,id,frame_id,mime,orientation,sourced)|0|c|";
  // The variants with the frame in front serve a listing of a single frame. An index that starts
  // with trashed would have to pass over the items of all other frames.
  s.indexes["nibbet_sort_keys_by_frame"] =
      "nibbet_sort_keys(frame_id,trashed,name,id,mime,orientation,sourced)|0|c|";
  s.indexes["nibbet_sort_keys_by_frame_size"] =
      "nibbet_sort_keys(frame_id,trashed,size,id,mime,orientation,sourced)|0|c|";
  s.indexes["nibbet_sort_keys_by_date"] =
      "nibbet_sort_keys(trashed,captured_at,id,frame_id,mime,orientation,sourced)|0|c|";
  s.indexes["nibbet_sort_keys_by_frame_date"] =
      "nibbet_sort_keys(frame_id,trashed,captured_at,id,mime,orientation,sourced)|0|c|";
  // A partial index over the rows whose name is still NULL. It holds only those, so it stays small
  // and the open rows can be found without scanning the table.
  s.indexes["nibbet_sort_keys_open"] = "nibbet_sort_keys(item)|0|c|name IS NULL";
  // The tagged items of each tag in date order.
  s.columns["nibbet_tag_order"] = {"tag_id||1|NULL|1", "trashed|INTEGER|1|NULL|2",
                                   "captured_at||1|NULL|3", "id||1|NULL|4", "frame_id||1|NULL|0"};
  // Within one tag and one trash state the entries already lie in date order, with id for equal
  // dates, so a page of tagged items can be read without a sort.
  s.indexes["sqlite_autoindex_nibbet_tag_order_1"] =
      "nibbet_tag_order(tag_id,trashed,captured_at,id)|1|pk|";
  // The triggers that keep the derived structures are named here; what they
  // do is shown by the tests of each structure against the defined query.
  for (const char* name : {
           "nibbet_facet_counts_asset_delete",
           "nibbet_facet_counts_asset_insert",
           "nibbet_facet_counts_asset_update",
           "nibbet_facet_counts_item_delete",
           "nibbet_facet_counts_item_insert",
           "nibbet_facet_counts_item_update",
           "nibbet_tag_counts_item_delete",
           "nibbet_tag_counts_item_insert",
           "nibbet_tag_counts_item_update",
           "nibbet_tag_counts_tag_delete",
           "nibbet_tag_counts_tag_insert",
           "nibbet_tag_counts_tag_update",
           "nibbet_search_delete",
           "nibbet_search_insert",
           "nibbet_search_update",
           "nibbet_sort_keys_asset_delete",
           "nibbet_sort_keys_asset_insert",
           "nibbet_sort_keys_asset_write",
           "nibbet_sort_keys_item_delete",
           "nibbet_sort_keys_item_insert",
           "nibbet_sort_keys_item_update",
           "nibbet_tag_order_item_delete",
           "nibbet_tag_order_item_insert",
           "nibbet_tag_order_item_update",
           "nibbet_tag_order_tag_delete",
           "nibbet_tag_order_tag_insert",
           "nibbet_tag_order_tag_update",
           "palette_search_colors_asset_delete",
           "palette_search_colors_asset_insert",
           "palette_search_colors_asset_update",
           "palette_search_colors_color_delete",
           "palette_search_colors_color_insert",
           "palette_search_colors_color_update",
           "palette_search_colors_palette_delete",
           "palette_search_colors_palette_insert",
           "palette_search_colors_palette_update",
           "palette_due_asset_delete",
           "palette_due_asset_insert",
           "palette_due_asset_update",
           "palette_due_job_delete",
           "palette_due_job_insert",
           "palette_due_job_update",
       }) {
    // The names above must each start with one of kDerivedPrefixes; otherwise the actual side
    // keeps its real SQL and the comparison fails.
    s.triggers[name] = kDerivedTrigger;
  }
  // Four tables times three events give twelve triggers, for example
  // bump_vault_revision_frames_insert. A table missing from this list does not move the revision
  // when it is written.
  for (std::string table : {"frames", "nibbets", "assets", "smart_frames"}) {
    for (std::string event : {"INSERT", "UPDATE", "DELETE"}) {
      std::string lower = event;
      // The cast to unsigned char is required by std::tolower, whose behaviour is undefined for
      // negative values.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string name = "bump_vault_revision_" + table + "_" + lower;
      // There is no column list and no condition, and SQLite runs triggers once per row. An update
      // therefore counts each row it touches, even when the stored value stays the same.
      s.triggers[name] = "CREATE TRIGGER " + name + " AFTER " + event + " ON " + table +
                         " BEGIN UPDATE vault_metadata SET revision = revision + 1 WHERE id = 1; "
                         "END";
    }
  }
  return s;
}

// A library opened in an empty folder, with a guard on its connection.
class FreshLibraryTest : public ::testing::Test {
 protected:
  // Unlike the row reader fixture, this one takes the guard at once and holds it through the test,
  // because every test here works directly on the connection. The Inbox is found by its system
  // flag; at(0) throws if there is no such row.
  void SetUp() override {
    auto core = NibbetCore::from_paths(testing::make_paths(tmp_ / "vault"));
    ASSERT_OK(core);
    core_.emplace(std::move(*core));
    auto guard = core_->conn();
    ASSERT_OK(guard);
    guard_.emplace(std::move(*guard));
    inbox_ = rows(conn(), "SELECT id FROM frames WHERE is_system = 1").at(0);
  }

  // The first dereference opens the optional and the second reaches the connection held by the
  // guard.
  db::Connection& conn() { return **guard_; }
  // No condition is needed because vault_metadata holds a single row.
  std::int64_t revision() { return scalar(conn(), "SELECT revision FROM vault_metadata"); }

  // Inserts an asset and returns its id.
  std::string add_asset(const std::string& id, std::optional<std::string> sha) {
    // The paths are built from the id, so assets with different ids never share one. An absent
    // hash is stored as NULL. The check is EXPECT_OK because the fatal ASSERT macros can be used
    // only in functions that return void.
    EXPECT_OK(conn().run(
        "INSERT INTO assets (id, original_path, thumbnail_path, sha256, created_at, updated_at) "
        "VALUES (?1, 'originals/' || ?1, 'thumbnails/' || ?1, ?2, 'c', 'u')",
        id, sha));
    return id;
  }
  Status add_item(const std::string& id, const std::string& asset, const std::string& frame,
                  std::optional<std::string> deleted_at = std::nullopt) {
    // The status is returned unchecked because some tests expect the insert to be refused. A value
    // for deleted_at puts the new item straight into the trash.
    return conn().run(
        "INSERT INTO nibbets (id, asset_id, frame_id, original_path, thumbnail_path, captured_at, "
        "created_at, updated_at, deleted_at) VALUES (?1, ?2, ?3, 'o', 't', 'c', 'c', 'c', ?4)",
        id, asset, frame, deleted_at);
  }

  // Destruction runs from last to first, so the connection is released before the library closes
  // and the folder goes last.
  TempDir tmp_;
  std::optional<NibbetCore> core_;
  std::optional<ConnGuard> guard_;
  std::string inbox_;
};

TEST_F(FreshLibraryTest, HasExactlyTheCurrentSchema) {
  // Only the actual schema passes through the renaming, since the expected one already holds the
  // placeholder. The four maps are then compared one by one, so a failure shows which part
  // differs.
  SchemaDescription actual = named_derived_triggers(describe_schema(conn()));
  SchemaDescription expected = expected_schema();
  EXPECT_EQ(actual.columns, expected.columns);
  EXPECT_EQ(actual.foreign_keys, expected.foreign_keys);
  EXPECT_EQ(actual.indexes, expected.indexes);
  EXPECT_EQ(actual.triggers, expected.triggers);
  EXPECT_EQ(scalar(conn(), "PRAGMA user_version"), 6);
  // The WAL mode is stored in the database file, so it holds for later connections too, unlike the
  // per-connection settings tested below.
  EXPECT_EQ(rows(conn(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(FreshLibraryTest, StartsWithTheProtectedInboxAndZeroRevisions) {
  // The creation time varies from run to run, so the query asks whether both dates are equal and
  // the final 1 is the answer. The 1 in sixth place is the system flag.
  EXPECT_EQ(rows(conn(),
                 "SELECT name, parent_id, description, icon, sort_order, is_system, "
                 "deleted_at, delete_after, trash_group_id, created_at = updated_at FROM "
                 "frames"),
            std::vector<std::string>{"Inbox|NULL|NULL|NULL|0|1|NULL|NULL|NULL|1"});
  // The values are the id and the two counters. Creating the Inbox has not been counted although
  // it is a row of frames, so the tests below can count from zero.
  EXPECT_EQ(rows(conn(), "SELECT * FROM vault_metadata"), std::vector<std::string>{"1|0|0"});
  for (std::string table :
       {"assets", "nibbets", "tags", "nibbet_tags", "pending_file_deletions", "smart_frames",
        "asset_palettes", "asset_palette_colors", "asset_preview_cache"}) {
    EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM " + table), 0) << table;
  }
  // A new id is a lower-case UUID version 4.
  EXPECT_THAT(inbox_, ::testing::MatchesRegex(
                          "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

TEST_F(FreshLibraryTest, ConnectionSettings) {
  // SQLite ships with enforcement off by default and keeps this setting per connection. Without it
  // the cascades and the RESTRICT in the schema would have no effect.
  EXPECT_EQ(scalar(conn(), "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar(conn(), "PRAGMA synchronous"), 1);  // NORMAL
  // Milliseconds: a connection that meets a lock retries for up to five seconds before it reports
  // the database as busy.
  EXPECT_EQ(scalar(conn(), "PRAGMA busy_timeout"), 5000);
  // A negative value is a size in KiB and not a number of pages, so this is 12000 KiB whatever the
  // page size.
  EXPECT_EQ(scalar(conn(), "PRAGMA cache_size"), -12000);
  EXPECT_EQ(rows(conn(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(FreshLibraryTest, ProtectTriggersRefuseDeleteTrashAndRenameOfTheInbox) {
  struct Case {
    std::string sql;
    bool refused;
  };
  // The statements run one after another on the same Inbox. The accepted ones show that the
  // triggers look at the values: the same name, a NULL trash date and other columns all pass.
  const Case cases[] = {
      {"DELETE FROM frames WHERE id = ?1", true},
      {"UPDATE frames SET deleted_at = 'now' WHERE id = ?1", true},
      {"UPDATE frames SET name = 'Other' WHERE id = ?1", true},
      {"UPDATE frames SET name = 'inbox' WHERE id = ?1", true},
      {"UPDATE frames SET name = 'Inbox' WHERE id = ?1", false},
      {"UPDATE frames SET deleted_at = NULL WHERE id = ?1", false},
      {"UPDATE frames SET sort_order = 7, updated_at = 'later' WHERE id = ?1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Status s = conn().run(c.sql, inbox_);
    if (c.refused) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), CoreError::Kind::Database);
      EXPECT_EQ(s.error().message(), kProtected);
    } else {
      EXPECT_OK(s);
    }
  }
  // A refused statement must leave nothing behind, so after all seven the name and the trash date
  // are as they were at the start.
  EXPECT_EQ(rows(conn(), "SELECT name, deleted_at FROM frames WHERE id = '" + inbox_ + "'"),
            std::vector<std::string>{"Inbox|NULL"});

  // Other frames are not protected.
  ASSERT_OK(conn().run(
      "INSERT INTO frames (id, name, created_at, updated_at) VALUES ('f', 'F', 'c', 'c')"));
  // Renames and trashes in a single statement. Both triggers check OLD.is_system, which is 0 by
  // default, so neither stops an ordinary frame.
  EXPECT_OK(conn().run("UPDATE frames SET name = 'G', deleted_at = 'now' WHERE id = 'f'"));
  EXPECT_OK(conn().run("DELETE FROM frames WHERE id = 'f'"));
}

TEST_F(FreshLibraryTest, RevisionCountsEveryRowOfTheFourTables) {
  ASSERT_OK(conn().run(
      "INSERT INTO frames (id, name, created_at, updated_at) VALUES ('f', 'F', 'c', 'c')"));
  // The total starts at 0 and is carried through the whole test: one frame gives 1, three assets
  // give 4 and three items give 7. A step added in the middle shifts all later numbers.
  EXPECT_EQ(revision(), 1);
  add_asset("a1", "h1");
  add_asset("a2", "h2");
  add_asset("a3", "h3");
  EXPECT_EQ(revision(), 4);
  ASSERT_OK(add_item("n1", "a1", "f"));
  ASSERT_OK(add_item("n2", "a2", "f"));
  ASSERT_OK(add_item("n3", "a3", "f"));
  EXPECT_EQ(revision(), 7);

  // Three rows in one statement: three steps; an unchanged value still counts.
  ASSERT_OK(conn().run("UPDATE nibbets SET title = 'same'"));
  EXPECT_EQ(revision(), 10);
  ASSERT_OK(conn().run("UPDATE nibbets SET title = 'same'"));
  EXPECT_EQ(revision(), 13);
  ASSERT_OK(conn().run("UPDATE assets SET mime_type = 'image/png' WHERE id IN ('a1', 'a2')"));
  // Two of the three assets match, so 13 becomes 15.
  EXPECT_EQ(revision(), 15);
  ASSERT_OK(conn().run("UPDATE frames SET sort_order = sort_order"));
  EXPECT_EQ(revision(), 17);  // the Inbox and f
  ASSERT_OK(conn().run("UPDATE nibbets SET title = 'x' WHERE id = 'nothing'"));
  // The statement matches no row, so no row trigger runs and the count stays.
  EXPECT_EQ(revision(), 17);

  ASSERT_OK(conn().run(
      "INSERT INTO smart_frames (id, name, filter_json, created_at, updated_at) VALUES ('s', 'S', "
      "'{}', 'c', 'c')"));
  ASSERT_OK(conn().run("UPDATE smart_frames SET name = 'T'"));
  ASSERT_OK(conn().run("DELETE FROM smart_frames"));
  // One insert, one update and one delete of a single row: 17 + 3 = 20.
  EXPECT_EQ(revision(), 20);

  // Tags, tag links, the clean-up queue and the palette and preview tables do not count.
  ASSERT_OK(conn().run("INSERT INTO tags (id, name, created_at) VALUES ('t1', 'red', 'c')"));
  ASSERT_OK(conn().run("INSERT INTO nibbet_tags (nibbet_id, tag_id) VALUES ('n1', 't1')"));
  ASSERT_OK(conn().run("UPDATE nibbet_tags SET nibbet_id = 'n2' WHERE nibbet_id = 'n1'"));
  ASSERT_OK(conn().run("DELETE FROM nibbet_tags"));
  ASSERT_OK(conn().run(
      "INSERT INTO pending_file_deletions (relative_path, created_at, updated_at) VALUES ('x', "
      "'c', 'c')"));
  ASSERT_OK(conn().run(
      "INSERT INTO asset_palettes (asset_id, algorithm_version, source_sha256, status, updated_at) "
      "VALUES ('a1', 1, 'h1', 'ready', 'c')"));
  ASSERT_OK(conn().run(
      "INSERT INTO asset_palette_colors VALUES ('a1', 0, 255, 0, 0, 0.6, 0.2, 0.1, 1.0)"));
  ASSERT_OK(conn().run(
      "INSERT INTO asset_preview_cache VALUES ('a1', 'fp', 3200, 'previews/svg-cache/x.png', 10, "
      "1)"));
  ASSERT_OK(conn().run("UPDATE vault_metadata SET palette_revision = palette_revision + 1"));
  // Still 20, although these writes also set off triggers of the derived structures. Those
  // triggers must therefore not write to any of the four counted tables.
  EXPECT_EQ(revision(), 20);

  // Deleting a frame counts the frame and each membership that goes with it.
  ASSERT_OK(conn().run("DELETE FROM asset_palettes"));
  ASSERT_OK(conn().run("DELETE FROM asset_palette_colors"));
  ASSERT_OK(conn().run("DELETE FROM asset_preview_cache"));
  ASSERT_OK(conn().run("DELETE FROM frames WHERE id = 'f'"));
  // 20 plus 1 for the frame and 3 for its items. SQLite runs delete triggers for rows removed by a
  // cascade too, and the three assets stay, so they add nothing.
  EXPECT_EQ(revision(), 24);
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM nibbets"), 0);
}

TEST_F(FreshLibraryTest, OneMembershipPerAssetAndFrameTrashIncluded) {
  add_asset("a1", "h1");
  ASSERT_OK(conn().run(
      "INSERT INTO frames (id, name, created_at, updated_at) VALUES ('other', 'O', 'c', 'c')"));
  // The unique index asks only whether asset_id is set and ignores deleted_at, so a trashed item
  // still occupies its pair of frame and asset. Adding the asset to that frame again means
  // restoring or removing the trashed item first.
  ASSERT_OK(add_item("first", "a1", inbox_, "2024-01-01T00:00:00+00:00"));  // in the trash
  Status second = add_item("second", "a1", inbox_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), CoreError::Kind::Database);
  // The message names the columns in index order, frame before asset, so reordering the index
  // changes this text.
  EXPECT_EQ(second.error().message(),
            "database error: UNIQUE constraint failed: nibbets.frame_id, nibbets.asset_id");
  EXPECT_OK(add_item("elsewhere", "a1", "other"));
  // Items without an asset are not bound by it.
  EXPECT_OK(conn().run(
      "INSERT INTO nibbets (id, frame_id, original_path, thumbnail_path, captured_at, created_at, "
      "updated_at) VALUES ('x1', ?1, 'o', 't', 'c', 'c', 'c'), ('x2', ?1, 'o', 't', 'c', 'c', 'c')",
      inbox_));
}

TEST_F(FreshLibraryTest, UniqueHashesAndASingleSystemFrame) {
  add_asset("a1", "h1");
  Status same_hash = conn().run(
      "INSERT INTO assets (id, original_path, thumbnail_path, sha256, created_at, updated_at) "
      "VALUES ('a2', 'o', 't', 'h1', 'c', 'u')");
  ASSERT_FALSE(same_hash);
  EXPECT_THAT(same_hash.error().message(), HasSubstr("UNIQUE constraint failed: assets.sha256"));
  // A UNIQUE constraint in SQLite treats NULLs as different from each other, so any number of
  // assets may lack a hash.
  add_asset("n1", std::nullopt);
  add_asset("n2", std::nullopt);  // no hash, no conflict

  // The index covers only rows with is_system = 1, and all of those hold the same value, so a
  // second one must collide. Ordinary frames lie outside the index and are not limited.
  Status second_system = conn().run(
      "INSERT INTO frames (id, name, created_at, updated_at, is_system) VALUES ('s', 'S', 'c', "
      "'c', 1)");
  ASSERT_FALSE(second_system);
  EXPECT_THAT(second_system.error().message(),
              HasSubstr("UNIQUE constraint failed: frames.is_system"));
}

TEST_F(FreshLibraryTest, ForeignKeyActions) {
  // Sets up a chain in which p holds c1, c1 holds the item n1, and n1 carries the tag t1. Deleting
  // p then has to pass through three cascades.
  ASSERT_OK(conn().run(
      "INSERT INTO frames (id, parent_id, name, created_at, updated_at) VALUES ('p', NULL, 'P', "
      "'c', 'c'), ('c1', 'p', 'C', 'c', 'c')"));
  add_asset("a1", "h1");
  ASSERT_OK(add_item("n1", "a1", "c1"));
  ASSERT_OK(conn().run("INSERT INTO tags (id, name, created_at) VALUES ('t1', 'red', 'c')"));
  ASSERT_OK(conn().run("INSERT INTO nibbet_tags VALUES ('n1', 't1')"));

  // The item n1 still refers to the asset, and RESTRICT refuses the deletion at once.
  Status in_use = conn().run("DELETE FROM assets WHERE id = 'a1'");
  ASSERT_FALSE(in_use);
  EXPECT_THAT(in_use.error().message(), HasSubstr("FOREIGN KEY constraint failed"));

  // A frame takes its sub-frames, their memberships and their tag links along.
  ASSERT_OK(conn().run("DELETE FROM frames WHERE id = 'p'"));
  // Only the Inbox is left. The asset a1 survives, because the cascade runs from a frame to its
  // items and not on to what they refer to.
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM frames"), 1);
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM nibbets"), 0);
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM nibbet_tags"), 0);

  ASSERT_OK(conn().run(
      "INSERT INTO asset_palettes (asset_id, algorithm_version, source_sha256, status, updated_at) "
      "VALUES ('a1', 1, 'h1', 'ready', 'c')"));
  // The same deletion that was refused above now succeeds, since n1 went with its frame. The
  // palette row does not block it but is removed along with the asset.
  ASSERT_OK(conn().run("DELETE FROM assets WHERE id = 'a1'"));
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM asset_palettes"), 0);
}

TEST_F(FreshLibraryTest, CheckConstraints) {
  add_asset("a1", "h1");
  // The flag tells whether the statement is accepted. Accepted rows stay, so order matters: the
  // last case is refused because it reuses the path p3 of the row before it, although its
  // fingerprint differs. Rank 0 is never stored, so those colour cases fail on the value under
  // test and not on a repeated key. The limits shown are rank 5 but not 6, colour bytes from 0 to
  // 255, l up to 1, and coverage above 0 and up to 1.
  const std::pair<std::string, bool> cases[] = {
      {"INSERT INTO vault_metadata (id) VALUES (2)", false},
      {"INSERT INTO asset_palettes (asset_id, algorithm_version, source_sha256, status, "
       "updated_at) VALUES ('a1', 1, 'h', 'done', 'c')",
       false},
      {"INSERT INTO asset_palettes (asset_id, algorithm_version, source_sha256, status, attempts, "
       "updated_at) VALUES ('a1', 1, 'h', 'failed', -1, 'c')",
       false},
      {"INSERT INTO asset_palettes (asset_id, algorithm_version, source_sha256, status, "
       "updated_at) VALUES ('a1', 1, 'h', 'processing', 'c')",
       true},
      {"INSERT INTO asset_palette_colors VALUES ('a1', 6, 0, 0, 0, 0.5, 0, 0, 0.5)", false},
      {"INSERT INTO asset_palette_colors VALUES ('a1', 0, 256, 0, 0, 0.5, 0, 0, 0.5)", false},
      {"INSERT INTO asset_palette_colors VALUES ('a1', 0, 0, -1, 0, 0.5, 0, 0, 0.5)", false},
      {"INSERT INTO asset_palette_colors VALUES ('a1', 0, 0, 0, 0, 1.5, 0, 0, 0.5)", false},
      {"INSERT INTO asset_palette_colors VALUES ('a1', 0, 0, 0, 0, 0.5, 0, 0, 0)", false},
      {"INSERT INTO asset_palette_colors VALUES ('a1', 0, 0, 0, 0, 0.5, 0, 0, 1.01)", false},
      {"INSERT INTO asset_palette_colors VALUES ('a1', 5, 255, 255, 255, 1, -0.3, 0.3, 1)", true},
      {"INSERT INTO asset_preview_cache VALUES ('a1', 'fp', 1600, 'p1', 1, 1)", false},
      {"INSERT INTO asset_preview_cache VALUES ('a1', 'fp', 3200, 'p2', -1, 1)", false},
      {"INSERT INTO asset_preview_cache VALUES ('a1', 'fp', 4096, 'p3', 0, 1)", true},
      {"INSERT INTO asset_preview_cache VALUES ('a1', 'fp2', 4096, 'p3', 0, 1)", false},
  };
  for (const auto& [sql, accepted] : cases) {
    SCOPED_TRACE(sql);
    Status s = conn().execute(sql);
    // This check does not stop the loop, so one wrong case does not hide the others.
    EXPECT_EQ(s.has_value(), accepted);
    // The message is read only when the statement was refused as expected. Its common part is
    // tested because the cases fail on both CHECK and UNIQUE constraints.
    if (!accepted && !s) {
      EXPECT_THAT(s.error().message(), HasSubstr("constraint failed"));
    }
  }
}

}  // namespace
}  // namespace nibbet
