/*
 * Checks the background jobs that compute a colour palette for each asset from its cached
 * thumbnail. The tests add items to a fixture library, overwrite their thumbnails with generated
 * pictures, run batches and then read the job rows directly. Together they follow a row from
 * pending to ready, empty or failed, with retry delays, leases and the revision that counts
 * published outcomes. Time is never waited for: a helper resets the due times instead.
 */
#include <gtest/gtest.h>

#include "nibbet/media/processing.hpp"
#include "nibbet/store/palette_jobs.hpp"
#include "nibbet/testing/library_fixture.hpp"
#include "nibbet/testing/media_pictures.hpp"

namespace nibbet {
namespace {

using testing::Encoding;

// Left three quarters one colour, the rest another.
testing::Samples split(int w, int h, std::vector<std::uint16_t> left,
                       std::vector<std::uint16_t> right) {
  // Starts from a solid picture in the left colour and overwrites the columns from w * 3 / 4 on.
  // With w = 64 that is columns 48 to 63, a quarter of the area. The index assumes three samples
  // per pixel, so both colours need exactly three values.
  testing::Samples s = testing::solid(w, h, left);
  for (int y = 0; y < h; ++y) {
    for (int x = w * 3 / 4; x < w; ++x) {
      for (int b = 0; b < 3; ++b) s.values[(y * w + x) * 3 + b] = right[b];
    }
  }
  return s;
}

class PaletteJobs : public ::testing::Test {
 protected:
  testing::Library lib;

  // The column is spliced in because SQL parameters can't stand for names, while the asset id is
  // bound. "NULL" is returned when there is no value to read.
  std::string job(const std::string& asset, const std::string& column) {
    return lib
        .text("SELECT CAST(" + column + " AS TEXT) FROM asset_palettes WHERE asset_id = ?1", asset)
        .value_or("NULL");
  }
  // Lets time pass for the retry delays.
  void make_due() { lib.exec("UPDATE asset_palettes SET next_retry_at = 0"); }
  // The empty first argument gives no item priority. The default of 25 is also the most that one
  // batch takes, as the last test shows.
  Result<std::vector<std::string>> batch(std::uint64_t limit = 25) {
    return lib.core().process_palette_batch_in_frame({}, {}, limit);
  }
  void write_thumbnail(const Nibbet& n, const std::string& png) {
    testing::write_file(lib.file(n.thumbnail_path), png);
  }
};

TEST_F(PaletteJobs, EmptyLibraryCountsNothing) {
  auto s = lib.core().palette_index_status();
  ASSERT_TRUE(s);
  EXPECT_EQ(json::dump(to_json(*s)),
            R"({"ready":0,"empty":0,"pending":0,"failed":0,"revision":"0"})");
}

TEST_F(PaletteJobs, PublishesExactColoursFromTheThumbnail) {
  Nibbet n = lib.add({});
  Nibbet clear = lib.add({});
  // Adding an item writes no palette row, so "pending" here is reported for an asset that no batch
  // has touched yet.
  auto before = lib.core().get_nibbet_palette(n.id);
  ASSERT_TRUE(before);
  EXPECT_EQ(json::dump(to_json(*before)),
            R"({"assetId":")" + *n.asset_id +
                R"(","status":"pending","algorithmVersion":1,"colors":[],"errorCode":null})");

  write_thumbnail(n, testing::encode(split(64, 32, {255, 0, 0}, {0, 0, 255}), Encoding::Png));
  // An alpha of 0 makes every pixel transparent, so there is no colour to count.
  write_thumbnail(clear, testing::encode(testing::solid(16, 16, {9, 9, 9, 0}), Encoding::Png));
  auto done = batch();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->size(), 2u);

  auto p = lib.core().get_nibbet_palette(n.id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, "ready");
  ASSERT_EQ(p->colors.size(), 2u);
  EXPECT_EQ(p->colors[0].hex, "#FF0000");
  EXPECT_DOUBLE_EQ(p->colors[0].coverage, 0.75);
  EXPECT_EQ(p->colors[1].hex, "#0000FF");
  EXPECT_DOUBLE_EQ(p->colors[1].coverage, 0.25);

  // Nothing opaque: published as empty, not failed.
  EXPECT_EQ(lib.core().get_nibbet_palette(clear.id)->status, "empty");
  auto s = lib.core().palette_index_status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ready, 1u);
  EXPECT_EQ(s->empty, 1u);
  // Each published outcome advances the revision by one, and an empty palette counts as well as a
  // ready one.
  EXPECT_EQ(s->revision, "2");
  // Current rows are never selected again.
  EXPECT_TRUE(batch()->empty());
}

TEST_F(PaletteJobs, FailingJobRetriesThenFailsAndRetriesOnRequest) {
  Nibbet n = lib.add({});  // its thumbnail is not an image
  const std::string asset = *n.asset_id;
  // Taken before the batch, so start + 5 is a true lower bound for the retry time, and the clock
  // read afterwards gives the upper one.
  const std::int64_t start = clock::unix_seconds_now();

  // The batch returns the assets it worked on, including those whose job failed.
  ASSERT_EQ(batch().value(), std::vector<std::string>{asset});
  EXPECT_EQ(job(asset, "status"), "pending");
  EXPECT_EQ(job(asset, "attempts"), "1");
  EXPECT_EQ(job(asset, "error_code"), "thumbnail_unavailable");
  EXPECT_EQ(job(asset, "lease_token"), "NULL");
  const std::int64_t retry = std::stoll(job(asset, "next_retry_at"));
  EXPECT_GE(retry, start + 5);
  EXPECT_LE(retry, clock::unix_seconds_now() + 5);
  // Not due yet.
  EXPECT_TRUE(batch()->empty());

  make_due();
  ASSERT_EQ(batch()->size(), 1u);
  EXPECT_EQ(job(asset, "status"), "pending");
  EXPECT_EQ(job(asset, "attempts"), "2");
  // The second delay is at least 10 seconds, up from 5 after the first failure.
  EXPECT_GE(std::stoll(job(asset, "next_retry_at")), start + 10);
  // A failure that will be retried publishes nothing, so the revision moves only when the third
  // attempt ends as failed.
  EXPECT_EQ(lib.core().palette_index_status()->revision, "0");

  make_due();
  ASSERT_EQ(batch()->size(), 1u);
  EXPECT_EQ(job(asset, "status"), "failed");
  auto s = lib.core().palette_index_status();
  EXPECT_EQ(s->failed, 1u);
  EXPECT_EQ(s->pending, 0u);
  EXPECT_EQ(s->revision, "1");
  // Even when due, a failed row is not picked up again; only an explicit retry brings it back.
  make_due();
  EXPECT_TRUE(batch()->empty());

  ASSERT_TRUE(lib.core().retry_nibbet_palette(n.id));
  EXPECT_EQ(job(asset, "status"), "pending");
  // The count restarts, so the job has its full three attempts again and the next success is
  // recorded as attempt 1.
  EXPECT_EQ(job(asset, "attempts"), "0");
  EXPECT_EQ(job(asset, "error_code"), "NULL");
  EXPECT_EQ(lib.core().palette_index_status()->pending, 1u);
  EXPECT_EQ(lib.core().palette_index_status()->revision, "1");

  write_thumbnail(n, testing::encode(testing::solid(8, 8, {0, 128, 0}), Encoding::Png));
  ASSERT_EQ(batch()->size(), 1u);
  EXPECT_EQ(job(asset, "status"), "ready");
  EXPECT_EQ(job(asset, "attempts"), "1");
  EXPECT_EQ(job(asset, "error_code"), "NULL");
  // A retry of a ready job changes nothing.
  ASSERT_TRUE(lib.core().retry_nibbet_palette(n.id));
  EXPECT_EQ(job(asset, "status"), "ready");

  auto missing = lib.core().retry_nibbet_palette("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::NotFound);
}

TEST_F(PaletteJobs, ThumbnailLimitsAndStaleRows) {
  Nibbet wide = lib.add({});
  Nibbet edge = lib.add({});
  // One pixel over the limit in width alone is enough to fail, while 640 by 640 is still accepted.
  write_thumbnail(wide, testing::encode(testing::solid(641, 10, {1, 2, 3}), Encoding::Png));
  write_thumbnail(edge, testing::encode(testing::solid(640, 640, {1, 2, 3}), Encoding::Png));
  ASSERT_EQ(batch()->size(), 2u);
  EXPECT_EQ(job(*wide.asset_id, "status"), "pending");
  EXPECT_EQ(job(*edge.asset_id, "status"), "ready");

  // The row keeps just an error code, so the function is called directly to see the full message.
  auto direct = palette_jobs::process_palette_asset(AppPaths(lib.root()), wide.thumbnail_path);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(),
            "invalid input: Cached thumbnail exceeds palette sampling limits");

  // Another version or other bytes make a current row stale again.
  lib.exec("UPDATE asset_palettes SET algorithm_version = 0 WHERE asset_id = '" + *edge.asset_id +
           "'");
  // Both count as pending: wide waits for its retry, and edge is outdated although its row still
  // says ready.
  EXPECT_EQ(lib.core().palette_index_status()->pending, 2u);
  // Needed for wide, whose retry delay is still running.
  make_due();
  auto again = batch();
  ASSERT_EQ(again->size(), 2u);
  // A stale row goes on counting from its earlier attempt, so this is 2, unlike after a requested
  // retry.
  EXPECT_EQ(job(*edge.asset_id, "attempts"), "2");
  EXPECT_EQ(job(*edge.asset_id, "algorithm_version"), "1");
}

TEST_F(PaletteJobs, BatchLimitsLeasesPriorityAndHeavyWork) {
  std::vector<Nibbet> items;
  for (int i = 0; i < 30; ++i) items.push_back(lib.add({}));
  EXPECT_TRUE(batch(0)->empty());
  {
    // While the permit for heavy work is held elsewhere, a batch returns empty at once and creates
    // no rows. The block releases the permit before the batches below.
    auto permit = processing::acquire();
    EXPECT_TRUE(batch()->empty());
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM asset_palettes"), 0);
  }
  // A running lease is skipped; priority goes first.
  lib.exec(
      "INSERT INTO asset_palettes (asset_id, algorithm_version, source_sha256, status, "
      "attempts, lease_token, lease_expires_at, updated_at) SELECT id, 1, sha256, "
      "'processing', 1, 'x', 9999999999, 'now' FROM assets WHERE id = '" +
      *items[0].asset_id + "'");
  auto first = lib.core().process_palette_batch_in_frame(items[29].id, {}, 100);
  ASSERT_TRUE(first);
  // 29 assets are free and 100 were asked for, but a batch stops at 25. The last one added comes
  // first because its id was passed as the priority.
  ASSERT_EQ(first->size(), 25u);
  EXPECT_EQ(first->front(), *items[29].asset_id);
  EXPECT_EQ(std::count(first->begin(), first->end(), *items[0].asset_id), 0);
  // The token is unchanged, so the batch did not take over a lease that has yet to expire.
  EXPECT_EQ(job(*items[0].asset_id, "lease_token"), "x");
}

}  // namespace
}  // namespace nibbet
