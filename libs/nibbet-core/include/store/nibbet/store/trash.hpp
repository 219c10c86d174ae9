#pragma once
// Trash and permanent deletion of items (frames: store/frame_trash.hpp): the parts
// that run inside a transaction the caller owns, and the retention arithmetic.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/clock.hpp"
#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet {

// How far a bulk operation has come: items done of those it knew of when it
// started (it may find more; `total` then grows with `done`).
struct BulkProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
using BulkProgressFn = std::function<void(const BulkProgress&)>;

}  // namespace nibbet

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

// Sizes the work of a bulk operation. A transaction (a step) takes chunks
// of rows, each about `target` long, for as long as the step, its commit
// included, stays within kHold: a step measures its time as it goes, so a
// slow moment of the disk or the machine makes it take fewer chunks rather
// than hold the library longer. Between two steps, a pause in which the
// other callers of this process and the other process get their turn: a
// waiter tries again every millisecond (db::Transaction), but on a loaded
// machine its thread may not run for several milliseconds, and a shorter
// pause let the steps go on while it waited for seconds. kHold leaves room
// below the 100 ms nobody should wait for a step that the disk stalls; the
// first chunk is small because nothing is known of the rate yet, and a step
// takes at most twice the rows of the one before, so that the rate a quick
// moment suggests is tried in a few steps rather than all at once. The rows
// of one step share their pages, which its commit writes once, however it
// is cut into chunks; so chunks are short and may be of a row or two: a row
// of an item costs some forty scattered pages, and on a loaded machine
// eight of them took up to several hundred milliseconds, past which a step
// cannot stop.
class Pacer {
 public:
  static constexpr std::chrono::milliseconds kTarget{10};
  static constexpr std::chrono::milliseconds kHold{60};
  static constexpr std::chrono::milliseconds kPause{15};
  static constexpr std::size_t kFirst = 2, kMin = 2, kMax = 8192;

  Pacer() = default;
  // Chunks of about `target`, never fewer than `min` rows (`min` the first).
  Pacer(std::chrono::milliseconds target, std::size_t min)
      : target_(target), min_(min), size_(min) {}

  std::size_t size() const { return size_; }
  // One chunk of `rows` rows took `held`.
  void took(std::chrono::steady_clock::duration held, std::size_t rows);
  // Between two transactions, with the connection released.
  static void pause();

 private:
  std::chrono::milliseconds target_ = kTarget;
  std::size_t min_ = kMin;
  std::size_t size_ = kFirst;
};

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

// The set-based form for bulk work: deletes the item rows with these rowids
// (a JSON array), queues the files of those without an asset and of the
// assets left without memberships, and deletes those assets, in a few
// statements whatever the number of rows. Rowids of no row are skipped.
Result<DeleteCounts> delete_item_rows(db::Connection& conn, const std::string& rowids_json);

}  // namespace nibbet::nibbets

namespace nibbet {
// Adds without wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
}  // namespace nibbet
