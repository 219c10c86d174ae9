#pragma once

#include <filesystem>
#include <string_view>

#include "nibbet/errors.hpp"

namespace nibbet::storage {

// Makes `bytes` the complete new content of `target`: a fresh `.nibbet-XXXXXX`
// file beside it, written, fully synced, renamed over the target. Readers see
// the old file or the whole new one, never half of it.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The canonical path of an existing regular file, or an error.
Result<std::filesystem::path> safe_existing_file(const std::filesystem::path& path);

}  // namespace nibbet::storage
