#pragma once
// Reply records made for the page (the library records write themselves).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nibbet/base/json.hpp"
#include "nibbet/store/models.hpp"

namespace nibbet::desktop {

// Everything the page needs for its first screen.
struct LibrarySnapshot {
  Frame default_frame;
  std::vector<Frame> frames;
  std::vector<Nibbet> nibbets;
  std::uint64_t nibbet_total = 0;
  std::uint64_t trash_total = 0;
  std::map<std::string, std::uint64_t> frame_counts;  // ordered by id
  std::string revision;
  std::string asset_root;
};

json::ordered to_json(const LibrarySnapshot& snapshot);

}  // namespace nibbet::desktop
