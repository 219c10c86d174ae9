#pragma once
// Smart frames: named, saved filters. Only their names and colours are
// checked here; the page query gives the filter its meaning.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nibbet/base/errors.hpp"
#include "nibbet/store/models.hpp"

namespace nibbet::smart_frames {

inline constexpr std::size_t kMaxNameChars = 80;

// The trimmed name, or InvalidInput when it is empty or too long.
Result<std::string> validate_name(std::string_view name);

// A stored row back as a record; an unreadable filter is InvalidInput.
Result<SmartFrame> decode_smart_frame(std::string id, std::string name,
                                      std::string_view filter_json, std::int64_t sort_order,
                                      std::string created_at, std::string updated_at);

}  // namespace nibbet::smart_frames
