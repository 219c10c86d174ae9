/*
 * Writes a library snapshot as the JSON object the page receives. Ordered objects keep keys as
 * inserted, so the order of the assignments is the order of the reply's text.
 */
#include "nibbet/desktop/replies.hpp"

namespace nibbet::desktop {

json::ordered to_json(const LibrarySnapshot& s) {
  json::ordered j = json::ordered::object();
  j["defaultFrame"] = nibbet::to_json(s.default_frame);
  json::ordered frames = json::ordered::array();
  for (const auto& f : s.frames) frames.push_back(nibbet::to_json(f));
  j["frames"] = std::move(frames);
  json::ordered items = json::ordered::array();
  for (const auto& n : s.nibbets) items.push_back(nibbet::to_json(n));
  j["nibbets"] = std::move(items);
  j["nibbetTotal"] = s.nibbet_total;
  j["trashTotal"] = s.trash_total;
  // Made an object up front, so that no counts still write {}.
  json::ordered counts = json::ordered::object();
  for (const auto& [id, count] : s.frame_counts) counts[id] = count;
  j["frameCounts"] = std::move(counts);
  j["revision"] = s.revision;
  j["assetRoot"] = s.asset_root;
  return j;
}

}  // namespace nibbet::desktop
