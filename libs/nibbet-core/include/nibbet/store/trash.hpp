#pragma once
// Trash and permanent deletion of items (frames: store/frame_trash.hpp): the parts
// that run inside a transaction the caller owns, and the retention arithmetic.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/clock.hpp"
#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet::trash {

// The time of a trash operation and the time from which the purge may delete
// what it trashed.
struct Stamp {
  std::string now;
  std::string delete_after;
};

// `now` + `days` × 86,400 s. A deadline past year 9999 has no RFC 3339 form
// and is refused with InvalidInput.
Result<Stamp> retention_stamp(clock::TimePoint now, std::uint32_t days);
Result<Stamp> retention_stamp(std::uint32_t days);

}  // namespace nibbet::trash

namespace nibbet::nibbets {

struct DeleteCounts {
  std::uint64_t nibbets = 0;
  std::uint64_t assets = 0;
};

// Brings one item back from the trash inside the caller's transaction.
Status restore_nibbet_in_conn(db::Connection& conn, std::string_view id, const std::string& now);

// Deletes the items for good; assets left without memberships go too and
// their files are queued. A missing id fails the whole list.
Result<DeleteCounts> hard_delete_nibbets_in_conn(db::Connection& conn,
                                                 const std::vector<std::string_view>& ids);
// The same for every trashed item, whatever the state of its frame.
Result<DeleteCounts> hard_delete_trashed_nibbets_in_conn(db::Connection& conn);
// The same for the trashed items whose `delete_after` is at or before `now`.
Result<DeleteCounts> hard_delete_expired_nibbets_in_conn(db::Connection& conn,
                                                         const std::string& now);

}  // namespace nibbet::nibbets

namespace nibbet {
// Adds without wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
}  // namespace nibbet
