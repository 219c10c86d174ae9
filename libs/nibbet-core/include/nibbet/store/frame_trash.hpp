#pragma once
// Permanent deletion of frames: the parts that run inside a transaction the
// caller owns.

#include <cstdint>
#include <string_view>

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

}  // namespace nibbet::frames
