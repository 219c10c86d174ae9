#pragma once

#include <cstddef>

#include "nibbet/config/app_config.hpp"

namespace nibbet::config::detail {

// The PNGs among the bundle icons, decoded, in their order.
extern const RgbaImage kWindowIcons[];
extern const std::size_t kWindowIconCount;

}  // namespace nibbet::config::detail
