#pragma once
// Sibling order of the frame tree: the helpers that run on a connection whose
// lock the caller already holds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet::frames {

// Ids of the active frames under `parent_id` (top level when absent), in
// sibling order, without `exclude`.
Result<std::vector<std::string>> sibling_ids(db::Connection& conn,
                                             const std::optional<std::string>& parent_id,
                                             const std::optional<std::string>& exclude);
// Numbers the listed frames 0.. in list order and stamps them with `now`.
Status rewrite_sibling_order(db::Connection& conn, const std::vector<std::string>& ids,
                             const std::string& now);
Result<std::int64_t> next_sibling_sort_order(db::Connection& conn,
                                             const std::optional<std::string>& parent_id);

}  // namespace nibbet::frames
