#pragma once
// Items (memberships of an asset in a frame): the helpers shared by the
// import, the item edits and the trash, and the reads that run on a
// connection whose lock the caller already holds.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"
#include "nibbet/store/models.hpp"

namespace nibbet::nibbets {

inline constexpr std::size_t kMaxTitleChars = 120;
inline constexpr std::size_t kMaxTags = 32;
inline constexpr std::size_t kMaxTagChars = 64;

// White space collapsed to single spaces; empty gives none; longer than 120
// characters is cut to 119 and "…".
std::optional<std::string> normalize_nibbet_title(const std::optional<std::string>& title);

// Trimmed, blanks dropped, case-insensitive repeats dropped (the first form
// wins), at most 32 names of at most 64 characters.
Result<std::vector<std::string>> normalize_tags(std::vector<std::string> tags);

// First occurrences in input order; the views borrow from `ids`.
std::vector<std::string_view> unique_nibbet_ids(const std::vector<std::string>& ids);

// One item through the shared item select; none when no row matches. The
// frame's state is not looked at.
Result<std::optional<Nibbet>> nibbet_by_id_in_conn(db::Connection& conn, std::string_view id,
                                                   bool include_deleted);

struct MembershipRef {
  std::string nibbet_id;
  bool trashed = false;
};

// The membership of the asset in the frame, trashed ones included.
Result<std::optional<MembershipRef>> membership_by_asset_in_conn(db::Connection& conn,
                                                                 std::string_view frame_id,
                                                                 std::string_view asset_id);

// Turns a failed membership insert into DuplicateMembership when the frame
// now holds the asset; otherwise the insert's own error.
CoreError map_membership_insert_error(db::Connection& conn, std::string_view frame_id,
                                      std::string_view asset_id, CoreError insert_error);

// One INSERT of all 25 columns; the database error is returned unchanged.
Status insert_nibbet_record(db::Connection& conn, const Nibbet& nibbet);

// Links each (trimmed, non-blank) name to the item, creating tag rows on
// first use. No limits and no case folding here.
Status insert_tags_in_conn(db::Connection& conn, std::string_view nibbet_id,
                           const std::vector<std::string>& tags);

}  // namespace nibbet::nibbets
