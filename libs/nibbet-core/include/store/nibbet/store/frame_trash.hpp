#pragma once
// Permanent deletion of frames: the parts that run inside a transaction the
// caller owns.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet::frames {

struct DeleteCounts {
  std::uint64_t frames = 0;
  std::uint64_t assets = 0;
};

// Deletes the frame's whole subtree (active and trashed) with its items;
// (0, 0) when no such frame, or for the protected frame.
Result<DeleteCounts> hard_delete_frame_in_conn(db::Connection& conn, std::string_view frame_id);
// Deletes every topmost trashed frame with its subtree.
Result<DeleteCounts> hard_delete_trashed_frames_in_conn(db::Connection& conn);

// The topmost trashed frames, in the order emptying the trash takes them.
Result<std::vector<std::string>> topmost_trashed_frames(db::Connection& conn);
// Items in the subtree of `frame_id` that are not trashed themselves.
Result<std::uint64_t> active_items_below(db::Connection& conn, std::string_view frame_id);

// One step of deleting a trashed frame for good in bulk: at most `limit` of
// the items of its subtree, and, once none is left, the subtree's frames.
// A frame that is no longer trashed (restored meanwhile) or gone is left
// alone. A protected frame in the subtree fails the first step, before any
// item goes.
struct FrameStep {
  bool finished = false;
  std::uint64_t items = 0;  // item rows deleted
  DeleteCounts counts;      // frames deleted, assets removed
};
Result<FrameStep> delete_trashed_frame_step(db::Connection& conn, std::string_view frame_id,
                                            std::size_t limit);

}  // namespace nibbet::frames
