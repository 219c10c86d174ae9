#pragma once
// The deferred file clean-up queue. Rows naming files are deleted inside a
// transaction and their paths queued there; the files go after the commit.
// These functions run inside the caller's transaction and touch no file.

#include <span>
#include <string>
#include <string_view>

#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"
#include "nibbet/store/models.hpp"

namespace nibbet::nibbets {

// Queues each non-empty path; a path already queued keeps its row.
Status enqueue_cleanup_paths(db::Connection& conn, std::span<const std::string> paths);
Status enqueue_cleanup_paths(db::Connection& conn, std::string_view path);

// Queues the files that a membership without an asset names itself.
Status enqueue_nibbet_cleanup(db::Connection& conn, const Nibbet& nibbet);

// When no membership refers to the asset any more: deletes it and queues its
// files. Answers whether it did.
Result<bool> enqueue_orphan_asset_cleanup(db::Connection& conn, std::string_view asset_id);

// Queues the asset's files (and cached previews) and deletes its row.
Status enqueue_asset_cleanup_and_delete(db::Connection& conn, std::string_view asset_id);

}  // namespace nibbet::nibbets
