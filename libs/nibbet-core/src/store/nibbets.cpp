// Items: the shared membership helpers, and reading, tagging, editing,
// moving and linking single items.

#include "nibbet/store/nibbets.hpp"

#include <unordered_set>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "facet_counts.hpp"
#include "nibbet/base/clock.hpp"
#include "nibbet/base/ids.hpp"
#include "nibbet/base/text.hpp"
#include "nibbet/store/store.hpp"

namespace nibbet {

namespace nibbets {

namespace {

// U8_NEXT reports a malformed sequence as a negative value; the test for that keeps such bytes
// from being looked up as a character and makes them count as non-space.
bool is_white_space(UChar32 c) {
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// Byte offset just past the first `count` scalar values of `s`.
std::size_t prefix_bytes(std::string_view s, std::size_t count) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  // Stops at the end of the text when it holds fewer than `count` characters. U8_NEXT moves over a
  // whole sequence at a time, so the offset does not split a character: for "aéb" and a count of 2
  // it is 3, one byte for "a" and two for "é".
  for (std::size_t n = 0; n < count && i < length; ++n) {
    UChar32 c;
    U8_NEXT(p, i, length, c);
  }
  return static_cast<std::size_t>(i);
}

}  // namespace

// Collapses each run of Unicode white space to one space and drops it at both ends, so "  a \n b "
// becomes "a b". A title with nothing else in it becomes nullopt, the same as no title.
std::optional<std::string> normalize_nibbet_title(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  const std::string& s = *title;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto length = static_cast<int32_t>(s.size());
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, length, c);
    if (is_white_space(c)) {
      // The space is only noted here and written when a later character arrives, which is what
      // drops trailing white space. Leading white space is dropped because `out` is still empty.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    // Copies the original bytes of the character and does not encode it again, so malformed bytes
    // pass through unchanged.
    out.append(s, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  if (out.empty()) return std::nullopt;
  if (text::scalar_count(out) <= kMaxTitleChars) return out;
  // Leaves room for the ellipsis, which counts as one character though it takes three bytes, so a
  // shortened title has exactly kMaxTitleChars characters. The cut may fall just after a space,
  // which then stays in front of the ellipsis.
  out.resize(prefix_bytes(out, kMaxTitleChars - 1));
  out += "\u2026";
  return out;
}

// Trims, drops blanks and removes repeats regardless of case while keeping the order given; the
// first spelling wins, so {" Art", "art", "Blue"} gives {"Art", "Blue"}. One tag that is too long
// fails the whole list and is not skipped.
Result<std::vector<std::string>> normalize_tags(std::vector<std::string> tags) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (const std::string& tag : tags) {
    std::string trimmed = text::trim(tag);
    if (trimmed.empty()) continue;
    if (text::scalar_count(trimmed) > kMaxTagChars) {
      return fail(CoreError::invalid_input(
          fmt::format("tag names must be {} characters or fewer", kMaxTagChars)));
    }
    if (!taken.insert(text::to_lower(trimmed)).second) continue;
    out.push_back(std::move(trimmed));
  }
  // Counted after blanks and repeats are gone, so a longer list that reduces to kMaxTags names is
  // accepted.
  if (out.size() > kMaxTags) {
    return fail(
        CoreError::invalid_input(fmt::format("a Nibbet can have at most {} tags", kMaxTags)));
  }
  return out;
}

// The views point into the strings of `ids`, so that vector has to stay alive and unchanged while
// the result is used. Ids are compared exactly, and the first of each stays in its place.
std::vector<std::string_view> unique_nibbet_ids(const std::vector<std::string>& ids) {
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Runs on the caller's connection, so inside a transaction it sees that transaction's own writes.
// An id that is not found gives an empty optional and not an error. Unlike Store::get_nibbet, it
// does not look at whether the item's frame is trashed.
Result<std::optional<Nibbet>> nibbet_by_id_in_conn(db::Connection& conn, std::string_view id,
                                                   bool include_deleted) {
  std::string sql(kNibbetSelect);
  sql += include_deleted ? " WHERE nibbets.id = ?1"
                         : " WHERE nibbets.id = ?1 AND nibbets.deleted_at IS NULL";
  NIBBET_ASSIGN(db::Statement stmt, conn.prepare(sql));
  NIBBET_TRY(stmt.bind(1, id));
  NIBBET_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<Nibbet>{};
  NIBBET_ASSIGN(Nibbet nibbet, map_nibbet(stmt));
  return std::optional<Nibbet>{std::move(nibbet)};
}

// Trashed items are matched as well, since callers treat one as still holding its place in the
// frame; the flag in the result lets them tell the user which case it is.
Result<std::optional<MembershipRef>> membership_by_asset_in_conn(db::Connection& conn,
                                                                 std::string_view frame_id,
                                                                 std::string_view asset_id) {
  NIBBET_ASSIGN(db::Statement stmt, conn.prepare("SELECT id, deleted_at IS NOT NULL FROM nibbets "
                                                 "WHERE frame_id = ?1 AND asset_id = ?2 LIMIT 1"));
  NIBBET_TRY(stmt.bind_all(frame_id, asset_id));
  NIBBET_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<MembershipRef>{};
  MembershipRef ref;
  NIBBET_ASSIGN(ref.nibbet_id, stmt.text_at(0));
  NIBBET_ASSIGN(std::int64_t trashed, stmt.int64_at(1));
  ref.trashed = trashed != 0;
  return std::optional<MembershipRef>{std::move(ref)};
}

// Called after an insert has failed, to find out whether an item with the same asset in the same
// frame explains it. If none is found, or the lookup itself fails, the original insert error is
// returned, so the first cause is not hidden by the second.
CoreError map_membership_insert_error(db::Connection& conn, std::string_view frame_id,
                                      std::string_view asset_id, CoreError insert_error) {
  auto found = membership_by_asset_in_conn(conn, frame_id, asset_id);
  if (found && *found) {
    return CoreError::duplicate_membership(std::string(frame_id), (*found)->nibbet_id,
                                           (*found)->trashed);
  }
  return insert_error;
}

// Values are bound by position, so the bind list must follow the column list exactly; a new column
// means changing the columns, the placeholders and the binds together. The error comes back
// untranslated so that the caller can pass it to map_membership_insert_error.
Status insert_nibbet_record(db::Connection& conn, const Nibbet& n) {
  NIBBET_ASSIGN(
      db::Statement stmt,
      conn.prepare("INSERT INTO nibbets (id, asset_id, frame_id, title, description, note, "
                   "source_url, page_url, site_name, creator_name, original_path, "
                   "thumbnail_path, preview_path, mime_type, width, height, file_size, "
                   "sha256, perceptual_hash, captured_from, captured_at, created_at, "
                   "updated_at, deleted_at, delete_after) VALUES (?1, ?2, ?3, ?4, ?5, "
                   "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
                   "?20, ?21, ?22, ?23, ?24, ?25)"));
  NIBBET_TRY(stmt.bind_all(n.id, n.asset_id, n.frame_id, n.title, n.description, n.note,
                           n.source_url, n.page_url, n.site_name, n.creator_name, n.original_path,
                           n.thumbnail_path, n.preview_path, n.mime_type, n.width, n.height,
                           n.file_size, n.sha256, n.perceptual_hash, n.captured_from, n.captured_at,
                           n.created_at, n.updated_at, n.deleted_at, n.delete_after));
  return stmt.run();
}

// Adds tags to those the item already has and removes none; set_nibbet_tags clears the old links
// first. The statements are prepared once and reset for each name. Neither the length nor the
// number of tags is checked here, which is the work of normalize_tags.
Status insert_tags_in_conn(db::Connection& conn, std::string_view nibbet_id,
                           const std::vector<std::string>& tags) {
  NIBBET_ASSIGN(
      db::Statement insert_tag,
      conn.prepare("INSERT OR IGNORE INTO tags (id, name, created_at) VALUES (?1, ?2, ?3)"));
  NIBBET_ASSIGN(db::Statement find_tag, conn.prepare("SELECT id FROM tags WHERE name = ?1"));
  NIBBET_ASSIGN(
      db::Statement link,
      conn.prepare("INSERT OR IGNORE INTO nibbet_tags (nibbet_id, tag_id) VALUES (?1, ?2)"));
  for (const std::string& tag : tags) {
    std::string name = text::trim(tag);
    if (name.empty()) continue;
    NIBBET_TRY(insert_tag.reset());
    // The new id counts only if the row is really inserted. When the insert is ignored because the
    // tag exists, that tag has another id, so the id to link is read back by name below.
    NIBBET_TRY(insert_tag.bind_all(ids::new_uuid_v4(), name, clock::now_rfc3339()));
    NIBBET_TRY(insert_tag.run());
    NIBBET_TRY(find_tag.reset());
    NIBBET_TRY(find_tag.bind(1, name));
    NIBBET_ASSIGN(bool row, find_tag.step());
    if (!row) return fail(db::database_error("Query returned no rows"));
    NIBBET_ASSIGN(std::string tag_id, find_tag.text_at(0));
    // The id is already copied into its own string, so the select can be ended before the link is
    // written and does not stay open across the write.
    NIBBET_TRY(find_tag.reset());
    NIBBET_TRY(link.reset());
    NIBBET_TRY(link.bind_all(nibbet_id, tag_id));
    NIBBET_TRY(link.run());
  }
  return {};
}

}  // namespace nibbets

namespace {

// Starts with a space because it is pasted directly after the query text. SQLite's NOCASE folds
// ASCII letters alone, so "É" and "é" are not equal under the first key; the second key applies
// between names that are.
constexpr std::string_view kTagOrder = " ORDER BY tags.name COLLATE NOCASE, tags.name";

// Runs a bound statement to its end and takes the first column of each row. An error partway
// returns the error and drops the texts read so far.
Result<std::vector<std::string>> collect_texts(db::Statement& stmt) {
  std::vector<std::string> out;
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(std::string value, stmt.text_at(0));
    out.push_back(std::move(value));
  }
  return out;
}

// Trashed items count as existing, so the tags of an item in the trash can still be read and
// replaced.
Result<bool> nibbet_exists(db::Connection& conn, const std::string& id) {
  NIBBET_ASSIGN(auto exists,
                conn.query_int64("SELECT EXISTS(SELECT 1 FROM nibbets WHERE id = ?1)", id));
  return exists.value_or(0) != 0;
}

}  // namespace

// Without `include_deleted`, an item is hidden both when it is trashed itself and when its frame
// is trashed or gone. With it, neither is checked. Either way an id that finds nothing is a
// not-found error, where nibbet_by_id_in_conn returns an empty optional.
Result<Nibbet> Store::get_nibbet_any(const std::string& id, bool include_deleted) const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  std::string sql(kNibbetSelect);
  sql += include_deleted ? " WHERE nibbets.id = ?1"
                         : " WHERE nibbets.id = ?1 AND nibbets.deleted_at IS NULL AND EXISTS "
                           "(SELECT 1 FROM frames WHERE frames.id = nibbets.frame_id AND "
                           "frames.deleted_at IS NULL)";
  NIBBET_ASSIGN(db::Statement stmt, conn->prepare(sql));
  NIBBET_TRY(stmt.bind(1, id));
  NIBBET_ASSIGN(bool row, stmt.step());
  if (!row) return fail(CoreError::not_found("Nibbet"));
  return map_nibbet(stmt);
}

Result<Nibbet> Store::get_nibbet(const std::string& id) const {
  return get_nibbet_any(id, false);
}

Result<Nibbet> Store::get_nibbet_including_deleted(const std::string& id) const {
  return get_nibbet_any(id, true);
}

Result<std::vector<std::string>> Store::nibbet_tags(const std::string& id) const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  // Without this check an unknown id would look like an item that has no tags.
  NIBBET_ASSIGN(bool exists, nibbet_exists(*conn, id));
  if (!exists) return fail(CoreError::not_found("Nibbet"));
  NIBBET_ASSIGN(db::Statement stmt,
                conn->prepare(fmt::format("SELECT tags.name FROM tags JOIN nibbet_tags ON "
                                          "nibbet_tags.tag_id = tags.id WHERE "
                                          "nibbet_tags.nibbet_id = ?1{}",
                                          kTagOrder)));
  NIBBET_TRY(stmt.bind(1, id));
  return collect_texts(stmt);
}

// Title and note are both overwritten on each call, so an absent value does not mean "keep the old
// one"; a caller changing one has to pass the other as it stands. The title is normalized first,
// while the note is stored as given.
Result<Nibbet> Store::update_nibbet(const std::string& id, const std::optional<std::string>& title,
                                    const std::optional<std::string>& note) const {
  NIBBET_TRY(check_writes());
  std::optional<std::string> normalized = nibbets::normalize_nibbet_title(title);
  std::string now = clock::now_rfc3339();
  {
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    // An item inside a trashed frame is out of reach like a trashed item: an
    // edit that cannot be seen or undone is not stored.
    NIBBET_TRY(conn->run(
        "UPDATE nibbets SET title = ?1, note = ?2, updated_at = ?3 WHERE id = ?4 AND deleted_at IS "
        "NULL AND EXISTS (SELECT 1 FROM frames WHERE frames.id = nibbets.frame_id AND "
        "frames.deleted_at IS NULL)",
        normalized, note, now, id));
    // SQLite counts the rows an UPDATE matched, even when the new values equal the old, so zero
    // means that no reachable item has this id.
    if (conn->changes() == 0) return fail(CoreError::not_found("Nibbet"));
  }
  return get_nibbet(id);
}

// Replaces the whole tag set of an item. The names are checked before the transaction begins, so a
// list that is refused changes nothing. The returned list is read back and therefore comes in
// kTagOrder and not in the order passed in.
Result<std::vector<std::string>> Store::set_nibbet_tags(const std::string& id,
                                                        std::vector<std::string> tags) const {
  NIBBET_TRY(check_writes());
  NIBBET_ASSIGN(std::vector<std::string> names, nibbets::normalize_tags(std::move(tags)));
  {
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
    NIBBET_ASSIGN(bool exists, nibbet_exists(*conn, id));
    if (!exists) return fail(CoreError::not_found("Nibbet"));
    // Dropping the old links and adding the new ones share one transaction, so no other connection
    // reading committed data sees the item without its tags in between.
    NIBBET_TRY(conn->run("DELETE FROM nibbet_tags WHERE nibbet_id = ?1", id));
    NIBBET_TRY(nibbets::insert_tags_in_conn(*conn, id, names));
    // Has to run after the new links are in. Run earlier, it would delete a tag that the item
    // keeps and no other item uses, and the tag would come back with a new id. It sweeps every tag
    // without a link, not just those this item gave up.
    NIBBET_TRY(
        conn->run("DELETE FROM tags WHERE NOT EXISTS (SELECT 1 FROM nibbet_tags WHERE "
                  "nibbet_tags.tag_id = tags.id)"));
    NIBBET_TRY(tx.commit());
  }
  return nibbet_tags(id);
}

// The checks and the update share one transaction, so they judge the same state. The target frame
// must be active, but the frame the item leaves is not checked, so an active item can be moved out
// of a trashed frame.
Result<Nibbet> Store::move_nibbet_to_frame(const std::string& id,
                                           const std::string& frame_id) const {
  NIBBET_TRY(check_writes());
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
  NIBBET_ASSIGN(std::optional<Nibbet> item, nibbets::nibbet_by_id_in_conn(*conn, id, false));
  if (!item) return fail(CoreError::not_found("Active Nibbet"));
  NIBBET_ASSIGN(
      auto frame_active,
      conn->query_int64("SELECT EXISTS(SELECT 1 FROM frames WHERE id = ?1 AND deleted_at IS NULL)",
                        frame_id));
  if (frame_active.value_or(0) == 0) return fail(CoreError::not_found("Frame"));
  // Must come before the duplicate check, which would find the item itself in the frame and report
  // it as its own duplicate. Nothing is written, so updated_at keeps its value.
  if (item->frame_id == frame_id) {
    NIBBET_TRY(tx.commit());
    return std::move(*item);
  }
  // An item without an asset has nothing to compare, so it moves without a duplicate check. For
  // the others, a trashed item with the same asset in the target frame blocks the move too.
  if (item->asset_id) {
    NIBBET_ASSIGN(auto existing,
                  nibbets::membership_by_asset_in_conn(*conn, frame_id, *item->asset_id));
    if (existing) {
      return fail(
          CoreError::duplicate_membership(frame_id, existing->nibbet_id, existing->trashed));
    }
  }
  std::string now = clock::now_rfc3339();
  NIBBET_TRY(conn->run(
      "UPDATE nibbets SET frame_id = ?1, updated_at = ?2 WHERE id = ?3 AND deleted_at IS NULL",
      frame_id, now, id));
  if (conn->changes() == 0) return fail(CoreError::not_found("Active Nibbet"));
  NIBBET_TRY(tx.commit());
  // The copy read earlier is brought up to date with the two columns just written, which saves
  // reading the row again.
  item->frame_id = frame_id;
  item->updated_at = std::move(now);
  return std::move(*item);
}

// Makes a second item in another frame that shares the asset of an existing one; no file is
// copied. The source may be trashed, since it is read with deleted items included, and it is left
// unchanged.
Result<Nibbet> Store::add_existing_nibbet_to_frame(
    const std::string& existing_id, const std::optional<std::string>& frame_id) const {
  NIBBET_TRY(check_writes());
  NIBBET_ASSIGN(std::string frame, resolve_frame_id(frame_id));
  NIBBET_ASSIGN(Nibbet existing, get_nibbet_including_deleted(existing_id));
  // The asset is what links the two items, so a source without one cannot be added to another
  // frame this way.
  if (!existing.asset_id) return fail(CoreError::not_found("Nibbet asset"));
  const std::string& asset_id = *existing.asset_id;

  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
  NIBBET_ASSIGN(auto found, nibbets::membership_by_asset_in_conn(*conn, frame, asset_id));
  if (found) return fail(CoreError::duplicate_membership(frame, found->nibbet_id, found->trashed));

  // Title, note and the source details come along from the copy, as do the file columns, which
  // get_nibbet_including_deleted has already filled from the asset where it has values. The new
  // item gets its own id, one shared time for captured, created and updated, and cleared trash
  // fields, so that a trashed source does not give a trashed copy.
  Nibbet item = existing;
  item.id = ids::new_uuid_v4();
  item.frame_id = frame;
  item.captured_at = clock::now_rfc3339();
  item.created_at = item.captured_at;
  item.updated_at = item.captured_at;
  item.deleted_at.reset();
  item.delete_after.reset();
  // The insert can be refused even though the lookup above found nothing. If a matching item is
  // there by now, the caller gets the same duplicate error as from that lookup.
  if (Status inserted = nibbets::insert_nibbet_record(*conn, item); !inserted) {
    return fail(nibbets::map_membership_insert_error(*conn, frame, asset_id, inserted.error()));
  }
  // Links the new item to the same tag rows as the source. This has to follow the insert, as the
  // links refer to the new item's id, and precede the commit, so that item and tags appear
  // together.
  NIBBET_TRY(conn->run(
      "INSERT OR IGNORE INTO nibbet_tags (nibbet_id, tag_id) SELECT ?1, tag_id FROM nibbet_tags "
      "WHERE nibbet_id = ?2",
      item.id, existing.id));
  NIBBET_TRY(tx.commit());
  return item;
}

// Counts the items that share this item's asset, itself included. Trashed ones are counted too, as
// neither query looks at deleted_at.
Result<std::uint64_t> Store::nibbet_membership_count(const std::string& id) const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Statement stmt, conn->prepare("SELECT asset_id FROM nibbets WHERE id = ?1"));
  NIBBET_TRY(stmt.bind(1, id));
  NIBBET_ASSIGN(bool row, stmt.step());
  if (!row) return fail(CoreError::not_found("Nibbet"));
  NIBBET_ASSIGN(std::optional<std::string> asset_id, stmt.optional_text_at(0));
  // An item without an asset stands alone. It needs its own answer because in SQL nothing equals
  // NULL, so the count below would give 0.
  if (!asset_id) return std::uint64_t{1};
  NIBBET_ASSIGN(auto count,
                conn->query_int64("SELECT count(*) FROM nibbets WHERE asset_id = ?1", *asset_id));
  std::int64_t n = count.value_or(0);
  if (n < 0) return fail(CoreError::invalid_input("Nibbet count cannot be negative"));
  return static_cast<std::uint64_t>(n);
}

Result<std::map<std::string, std::uint64_t>> Store::active_nibbet_counts_by_frame() const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  // The facet groups sum each frame's active items without visiting them;
  // a group whose items all left keeps its row at 0, so a frame appears
  // only with some. Until the groups are filled, the items themselves.
  NIBBET_ASSIGN(bool counted, nibbets::facet_counts_present(*conn));
  // Both queries return the frame id and then its count, so the loop below reads either one the
  // same way. Both leave out trashed items and trashed frames. A frame absent from the result has
  // no active items, and callers have to read that as 0.
  NIBBET_ASSIGN(
      db::Statement stmt,
      conn->prepare(counted
                        ? fmt::format("SELECT c.frame_id, sum(c.items) FROM {} c JOIN frames ON "
                                      "frames.id = c.frame_id WHERE c.trashed = 0 AND "
                                      "frames.deleted_at IS NULL GROUP BY c.frame_id HAVING "
                                      "sum(c.items) > 0",
                                      nibbets::kFacetCounts)
                        : std::string("SELECT nibbets.frame_id, count(*) FROM nibbets JOIN frames "
                                      "ON frames.id = nibbets.frame_id WHERE nibbets.deleted_at "
                                      "IS NULL AND frames.deleted_at IS NULL GROUP BY "
                                      "nibbets.frame_id")));
  std::vector<std::pair<std::string, std::int64_t>> rows;
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(std::string frame_id, stmt.text_at(0));
    NIBBET_ASSIGN(std::int64_t count, stmt.int64_at(1));
    rows.emplace_back(std::move(frame_id), count);
  }
  std::map<std::string, std::uint64_t> out;
  for (auto& [frame_id, count] : rows) {
    // Checked while the number is still signed: cast first, -1 would turn into
    // 18446744073709551615 and pass for a count.
    if (count < 0) return fail(CoreError::invalid_input("Nibbet count cannot be negative"));
    out.emplace(std::move(frame_id), static_cast<std::uint64_t>(count));
  }
  return out;
}

// A tag is listed as long as some item is linked to it, and a link from a trashed item is enough.
Result<std::vector<std::string>> Store::list_tags() const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Statement stmt,
                conn->prepare(fmt::format("SELECT tags.name FROM tags WHERE EXISTS (SELECT 1 FROM "
                                          "nibbet_tags WHERE nibbet_tags.tag_id = tags.id){}",
                                          kTagOrder)));
  return collect_texts(stmt);
}

// No id and a blank one both mean the default frame. Any other id has to be found by get_frame,
// whose error goes back to the caller, so a wrong id does not quietly fall back to the default.
Result<std::string> Store::resolve_frame_id(const std::optional<std::string>& frame_id) const {
  if (!frame_id || text::trim(*frame_id).empty()) return default_frame_id();
  NIBBET_ASSIGN(Frame frame, get_frame(*frame_id));
  return frame.id;
}

}  // namespace nibbet
