/*
 * Builds a core on an emptied folder under the system temp directory and checks that a fresh
 * library lists exactly one frame, whose JSON starts with a string id.
 */
#include <gtest/gtest.h>
#include "nibbet/core.hpp"
TEST(Smoke, Opens) {
  auto dir = std::filesystem::temp_directory_path() / "nibbet-smoke";
  std::filesystem::remove_all(dir);
  nibbet::AppPaths p(dir);
  ASSERT_TRUE(p.create_all());
  auto core = nibbet::NibbetCore::from_paths(p);
  ASSERT_TRUE(core) << core.error().message();
  auto frames = core->list_frames();
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ(nibbet::json::dump(nibbet::to_json(frames->front())).substr(0, 7), "{\"id\":\"");
}
