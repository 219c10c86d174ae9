// SVG previews through the worker beside this executable: "real" renders
// through the test host, "gate" holds every rendering until the test opens
// the gate file, so that concurrent requests can be lined up first.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "nibbet/media/media.hpp"
#include "nibbet/store/svg_preview.hpp"
#include "nibbet/svg.hpp"
#include "nibbet/testing/library_fixture.hpp"

namespace nibbet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fill colour changes the bytes but not the size, which gives distinct originals of equal
// shape. The same arguments always give the same bytes, so a test can also restore an original.
std::string svg_of(int width, int height, const char* fill) {
  return fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{1}" viewBox="0 0 {0} {1}">)"
      R"(<rect width="{0}" height="{1}" fill="{2}"/></svg>)",
      width, height, fill);
}

// A missing file gives an empty string, so workers_started is 0 until the first worker has written
// to the log.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An unreadable picture is recorded as a failure, and a default size is returned so that the test
// can go on.
media::ImageSize png_size(const fs::path& p) {
  auto size = media::read_image_size(slurp(p));
  EXPECT_TRUE(size) << p;
  return size.value_or(media::ImageSize{});
}

// Waits for a condition that other threads bring about (never a timing check).
void wait_until(const std::function<bool()>& condition) {
  // Polls for about 30 seconds at most. The assertion after it leaves only this function, so a
  // caller goes on after a timeout with the failure recorded.
  for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(condition());
}

// Each test gets a fresh library with its own log and gate file. The job and request counters of
// the previews are not part of the fixture but shared by the process, which is why tests wait on
// them and expect them to return to 0.
class SvgPreviews : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NIBBET_FAKE_LOG", log_.c_str(), 1);
    ::setenv("NIBBET_FAKE_GATE", gate_.c_str(), 1);
    ::setenv("NIBBET_FAKE_WORKER_MODE", "real", 1);
  }
  void TearDown() override {
    // Either file may never have been created, and the error_code form keeps the clean-up from
    // throwing.
    std::error_code ec;
    fs::remove(log_, ec);
    fs::remove(gate_, ec);
  }

  // An SVG item imported through the real worker.
  Nibbet import_svg(const std::string& name, int width = 200, int height = 20,
                    const char* fill = "#00ff00") {
    // The input lies beside the library, not in it, and carries the name of the library root so
    // that two libraries do not write to the same file.
    const fs::path input = lib.root().parent_path() / (lib.root().filename().string() + name);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the import reads it.
    std::ofstream(input, std::ios::binary) << svg_of(width, height, fill);
    auto item = lib.core().import_image({}, input, {});
    fs::remove(input);
    EXPECT_TRUE(item) << item.error().message();
    // After a failed import the test goes on with an empty item and the failure already recorded.
    return item.value_or(Nibbet{});
  }

  // From now on every worker waits for the gate; the log counts the starts.
  void hold_renderings() { ::setenv("NIBBET_FAKE_WORKER_MODE", "gate", 1); }
  // The gate stays open for later workers too, until the file is removed again.
  void open_gate() const { std::ofstream(gate_) << "open"; }
  // Counts one line for each start since the test began, so the numbers add up over a test.
  // Imports done in the "real" mode leave no line.
  std::size_t workers_started() const {
    const std::string text = slurp(log_);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // std::launch::async forces a thread of its own. A deferred call would not run before get(), and
  // the tests that wait for several active requests would never see them. The ids are captured as
  // copies because the caller's strings may be gone by the time the thread runs.
  std::future<Result<SvgPreview>> request(const Nibbet& item, std::uint32_t edge,
                                          std::string request_id, bool repair = false) {
    return std::async(std::launch::async, [this, id = item.id, edge, request_id, repair] {
      return lib.core().ensure_svg_preview_with_repair(id, edge, request_id, repair);
    });
  }

  // A cancelled request id stays refused in later calls, so a random tail keeps ids from meeting
  // again.
  std::string unique_id(std::string_view base) const {
    return std::string(base) + "-" + ids::random_alnum(8);
  }

  // The item must have an asset id, since it is dereferenced without a check.
  std::int64_t cache_rows(const Nibbet& item) const {
    return lib.count("SELECT COUNT(*) FROM asset_preview_cache WHERE asset_id='" + *item.asset_id +
                     "'");
  }

  // Must stay the first member: members are initialised in the order they are declared, and the
  // two paths below are built from lib.root().
  testing::Library lib;
  fs::path log_ = lib.root().parent_path() / (lib.root().filename().string() + "-worker.log");
  fs::path gate_ = lib.root().parent_path() / (lib.root().filename().string() + "-gate");
};

TEST_F(SvgPreviews, RefusesBadRequestsAndPicksTheTierFromTheEdge) {
  Nibbet svg = import_svg("a.svg");
  Nibbet raster = lib.add({});
  struct Case {
    std::uint32_t edge;
    std::string request_id;
    std::string id;
    std::string error;
  };
  // Each refused value lies just outside its range: edges run from 1 to 4096, and request ids from
  // 1 to 128 bytes.
  const std::vector<Case> refused = {
      {0, "r", svg.id, "invalid input: Invalid SVG preview request"},
      {4097, "r", svg.id, "invalid input: Invalid SVG preview request"},
      {1600, "", svg.id, "invalid input: Invalid SVG preview request"},
      {1600, std::string(129, 'x'), svg.id, "invalid input: Invalid SVG preview request"},
      {1600, "r", raster.id, "invalid input: Nibbet is not an SVG"},
  };
  for (const Case& c : refused) {
    auto r = lib.core().ensure_svg_preview(c.id, c.edge, c.request_id);
    ASSERT_FALSE(r) << c.edge;
    EXPECT_EQ(r.error().message(), c.error) << c.edge << " " << c.request_id.size();
  }
  // An edge gets the smallest tier that is not below it, so 1600 still gets 1600 while 1601 moves
  // up to 3200. The pairs sit on both sides of each step.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> tiers = {
      {1, 1600}, {1600, 1600}, {1601, 3200}, {3200, 3200}, {3201, 4096}, {4096, 4096}};
  for (auto [edge, tier] : tiers) EXPECT_EQ(previews::tier_for_edge(edge), tier) << edge;
  // A request id of exactly 128 bytes is fine.
  auto longest = lib.core().ensure_svg_preview(svg.id, 1, std::string(128, 'y'));
  ASSERT_TRUE(longest) << longest.error().message();
  // Tier 1600 is answered with the item's own preview path and not with a file of the cache
  // folder.
  EXPECT_EQ(*longest, (SvgPreview{*svg.preview_path, 1600}));
  EXPECT_EQ(json::dump(to_json(*longest)),
            R"({"relativePath":")" + *svg.preview_path + R"(","tier":1600})");
}

TEST_F(SvgPreviews, ServesTheStoredBasePreviewAndRendersItAgainWhenItIsGone) {
  Nibbet svg = import_svg("base.svg", 200, 100);
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(svg.id, 30));  // trashed items are served too
  hold_renderings();  // a worker start would hang until the gate opens
  // The gate is closed, so getting an answer at all already shows that no worker was needed.
  auto stored = lib.core().ensure_svg_preview(svg.id, 1600, unique_id("base"));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->relative_path, *svg.preview_path);
  EXPECT_EQ(workers_started(), 0u);

  fs::remove(lib.file(*svg.preview_path));
  // The thumbnail is spoiled as well, to show that one new rendering writes both files again.
  std::ofstream(lib.file(svg.thumbnail_path)) << "not a picture any more";
  // The next call blocks this very thread, so the gate has to be open before it is made.
  open_gate();
  auto again = lib.core().ensure_svg_preview(svg.id, 900, unique_id("base"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (SvgPreview{*svg.preview_path, 1600}));
  EXPECT_EQ(workers_started(), 1u);
  // The source is 200 by 100, so the longer side becomes 1600 and the other 800. The thumbnail
  // keeps the same ratio at 640 by 320.
  EXPECT_EQ(png_size(lib.file(*svg.preview_path)), (media::ImageSize{1600, 800}));
  EXPECT_EQ(png_size(lib.file(svg.thumbnail_path)), (media::ImageSize{640, 320}));

  // Repair renders again although the stored file is fine.
  auto repaired = lib.core().ensure_svg_preview_with_repair(svg.id, 10, unique_id("base"), true);
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(workers_started(), 2u);
}

TEST_F(SvgPreviews, CachesLargeTiersRefreshesTheirUseAndReplacesThemOnRepair) {
  Nibbet svg = import_svg("large.svg");
  auto first = lib.core().ensure_svg_preview(svg.id, 3000, unique_id("large"));
  ASSERT_TRUE(first) << first.error().message();
  // Edge 3000 is rounded up to the 3200 tier, the first one that is kept in the cache table.
  EXPECT_EQ(first->tier, 3200u);
  EXPECT_TRUE(first->relative_path.starts_with("previews/svg-cache/" + *svg.asset_id + "-3200-"));
  // The source is 200 by 20, so a factor of 16 gives 3200 by 320.
  EXPECT_EQ(png_size(lib.file(first->relative_path)), (media::ImageSize{3200, 320}));
  EXPECT_EQ(lib.count("SELECT byte_size FROM asset_preview_cache"),
            static_cast<std::int64_t>(fs::file_size(lib.file(first->relative_path))));
  // The key joins the hash of the original with that of the fonts, so a change of either one
  // misses the old row.
  EXPECT_EQ(
      lib.text("SELECT fingerprint FROM asset_preview_cache WHERE asset_id=?1", *svg.asset_id),
      *svg.sha256 + ":" + svg::font_fingerprint());
  // The new file is no longer queued for removal once its row is in.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM pending_file_deletions"), 0);

  // An artificially old time makes the refresh visible without depending on how finely the clock
  // ticks.
  lib.exec("UPDATE asset_preview_cache SET last_access=7");
  hold_renderings();
  auto hit = lib.core().ensure_svg_preview(svg.id, 3200, unique_id("large"));
  ASSERT_TRUE(hit) << hit.error().message();
  // Same path and same tier: with the gate closed, the hit can only have come from the stored row
  // and file.
  EXPECT_EQ(*hit, *first);
  EXPECT_EQ(workers_started(), 0u);
  EXPECT_GT(lib.count("SELECT last_access FROM asset_preview_cache"), 7);

  open_gate();
  auto repaired = lib.core().ensure_svg_preview_with_repair(svg.id, 3200, unique_id("large"), true);
  ASSERT_TRUE(repaired) << repaired.error().message();
  // A repair writes under a new name and does not overwrite the old file. The row is then switched
  // over, so there is still one, and the old file is removed.
  EXPECT_NE(repaired->relative_path, first->relative_path);
  EXPECT_EQ(cache_rows(svg), 1);
  EXPECT_TRUE(fs::exists(lib.file(repaired->relative_path)));
  EXPECT_FALSE(fs::exists(lib.file(first->relative_path)));

  // A cached file that is no picture counts as missing: rendered again.
  std::ofstream(lib.file(repaired->relative_path)) << "garbage";
  auto rebuilt = lib.core().ensure_svg_preview(svg.id, 3200, unique_id("large"));
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  // The damaged file is not written over either: the new rendering gets another name and takes
  // over the single row.
  EXPECT_NE(rebuilt->relative_path, repaired->relative_path);
  EXPECT_EQ(cache_rows(svg), 1);
}

TEST_F(SvgPreviews, EvictsBeyondTwoPerAssetAndBeyondTheWholeCacheBound) {
  Nibbet svg = import_svg("evict.svg");
  // A rendering made under other fonts, used longest ago.
  const std::string stale = "previews/svg-cache/" + *svg.asset_id + "-3200-stale.png";
  fs::create_directories(lib.file(stale).parent_path());
  std::ofstream(lib.file(stale)) << "old";
  // The values go in by position: asset, fingerprint, tier, path, byte size and last access. The
  // size 3 is the length of "old", and last access 1 makes this row the first to go.
  lib.exec("INSERT INTO asset_preview_cache VALUES('" + *svg.asset_id + "','" + *svg.sha256 +
           ":other-fonts',3200,'" + stale + "',3,1)");
  // The stale row has the same tier but another fingerprint, so it is no hit and a second row
  // appears. Two rows for one asset are still allowed.
  ASSERT_TRUE(lib.core().ensure_svg_preview(svg.id, 3200, unique_id("evict")));
  EXPECT_EQ(cache_rows(svg), 2);
  EXPECT_TRUE(fs::exists(lib.file(stale)));
  // A third row for the asset exceeds the limit of two, and the one used longest ago is dropped
  // together with its file.
  ASSERT_TRUE(lib.core().ensure_svg_preview(svg.id, 4096, unique_id("evict")));
  EXPECT_EQ(cache_rows(svg), 2);
  EXPECT_EQ(
      lib.count("SELECT COUNT(*) FROM asset_preview_cache WHERE relative_path='" + stale + "'"), 0);
  EXPECT_FALSE(fs::exists(lib.file(stale)));

  // The whole cache: rows of other assets, least recently used first out,
  // until at most 512 MiB remain.
  Nibbet a = lib.add({}), b = lib.add({}), c = lib.add({});
  const std::int64_t mib = 1024 * 1024;
  // Adds only a row and no file, because the sizes that count for the bound are those in the
  // table.
  auto row = [&](const Nibbet& n, const std::string& name, std::int64_t size, int used) {
    lib.exec(fmt::format("INSERT INTO asset_preview_cache VALUES('{}','k',3200,'{}',{},{})",
                         *n.asset_id, name, size, used));
  };
  // Empties the table so that the sums are exact: 200 + 200 + 112 = 512 MiB.
  lib.exec("DELETE FROM asset_preview_cache");
  row(a, "previews/svg-cache/a.png", 200 * mib, 10);
  row(b, "previews/svg-cache/b.png", 200 * mib, 30);
  row(c, "previews/svg-cache/c.png", 112 * mib, 20);
  {
    auto conn = lib.core().conn();
    ASSERT_TRUE(previews::evict(**conn, *c.asset_id));  // exactly 512 MiB: all stay
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM asset_preview_cache"), 3);
  // A single byte more breaks the bound. The row of a.png was used longest ago, at 10, and
  // dropping it is enough.
  row(svg, "previews/svg-cache/d.png", 1, 40);
  {
    auto conn = lib.core().conn();
    ASSERT_TRUE(previews::evict(**conn, *svg.asset_id));
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM asset_preview_cache WHERE relative_path LIKE '%a.png'"),
            0);
  // What remains is 200 + 112 MiB and the one byte. The row used at 20 stays, since eviction stops
  // as soon as the bound is met.
  EXPECT_EQ(lib.count("SELECT SUM(byte_size) FROM asset_preview_cache"), 312 * mib + 1);
  // Called on its own, evict drops the row and leaves the file's path in the deletion queue.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM pending_file_deletions WHERE relative_path="
                      "'previews/svg-cache/a.png'"),
            1);
}

TEST_F(SvgPreviews, ConcurrentRequestsForOnePictureShareOneRendering) {
  Nibbet svg = import_svg("shared.svg");
  hold_renderings();
  const std::string first_id = unique_id("shared");
  auto first = request(svg, 3200, first_id);
  // Edge 3100 falls into the same 3200 tier, so the request joins the first one's job although the
  // edges differ.
  auto second = request(svg, 3100, unique_id("shared"));
  // Both requests must be registered before the checks below. The closed gate keeps the job from
  // finishing in the meantime.
  wait_until([] { return previews::active_request_count() == 2; });
  EXPECT_EQ(previews::job_count(), 1u);
  // Runs in this thread with the gate closed, so it must be refused at once. Waiting for the
  // shared rendering would block the test.
  auto again = lib.core().ensure_svg_preview(svg.id, 3200, first_id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid input: Preview request ID is already active");
  open_gate();
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(workers_started(), 1u);
  EXPECT_EQ(previews::job_count(), 0u);
  EXPECT_EQ(previews::active_request_count(), 0u);
}

TEST_F(SvgPreviews, EightJobsFillTheQueueButARequestMayStillJoinOne) {
  // Different fills give three different originals, so that no two items share a job.
  std::vector<Nibbet> items = {import_svg("q1.svg", 200, 20, "#ff0000"),
                               import_svg("q2.svg", 200, 20, "#00ff00"),
                               import_svg("q3.svg", 200, 20, "#0000ff")};
  hold_renderings();
  struct Key {
    // Points into items, which must not grow once the keys are built.
    const Nibbet* item;
    std::uint32_t edge;
    bool repair;
  };
  std::vector<Key> keys;
  for (const Nibbet& n : items) {
    // Without repair the stored base preview would be served at once and no job would come up for
    // this key.
    keys.push_back({&n, 1600, true});
    keys.push_back({&n, 3200, false});
    keys.push_back({&n, 4096, false});
  }
  std::vector<std::future<Result<SvgPreview>>> running;
  // Takes the first eight of the nine keys. The last one, the third item at 4096, is kept for the
  // request that finds the queue full.
  for (std::size_t i = 0; i < 8; ++i) {
    running.push_back(request(*keys[i].item, keys[i].edge, unique_id("q"), keys[i].repair));
  }
  wait_until([] { return previews::job_count() == 8; });
  auto ninth = lib.core().ensure_svg_preview(keys[8].item->id, keys[8].edge, unique_id("q"));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().kind(), CoreError::Kind::Svg);
  EXPECT_EQ(ninth.error().svg().code, SvgErrorCode::SvgBusy);
  EXPECT_EQ(ninth.error().message(), "SVG preview queue is full");
  // Same item and tier as the eighth key, so it joins a job that is already queued: nine requests
  // wait on eight jobs.
  running.push_back(request(*keys[7].item, keys[7].edge, unique_id("q")));
  wait_until([] { return previews::active_request_count() == 9; });
  EXPECT_EQ(previews::job_count(), 8u);
  open_gate();
  for (auto& r : running) {
    auto done = r.get();
    EXPECT_TRUE(done) << done.error().message();
  }
  // One start for each job. Neither the refused request nor the one that joined adds another.
  EXPECT_EQ(workers_started(), 8u);
}

TEST_F(SvgPreviews, CancellingOneWaiterKeepsTheRenderingAndTheLastOneStopsIt) {
  Nibbet svg = import_svg("cancel.svg");
  hold_renderings();
  const std::string leaving = unique_id("cancel"), staying = unique_id("cancel");
  auto left = request(svg, 3200, leaving);
  auto stayed = request(svg, 3200, staying);
  wait_until([] { return previews::active_request_count() == 2; });
  // The other request still waits for the same job, so the job count stays at 1 and only this
  // caller gets the error.
  previews::cancel_preview(leaving);
  EXPECT_EQ(previews::job_count(), 1u);
  open_gate();
  auto l = left.get(), s = stayed.get();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "SVG preview was cancelled");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(fs::exists(lib.file(s->relative_path)));
  // The cancelled id stays refused, at once.
  auto refused = lib.core().ensure_svg_preview(svg.id, 3200, leaving);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SVG preview was cancelled");

  // The only waiter cancelled: the worker is stopped and nothing is stored.
  fs::remove(gate_);
  const std::string only = unique_id("cancel");
  // No other request shares this 4096 job, so cancelling it leaves the rendering without a waiter.
  auto alone = request(svg, 4096, only);
  // The first start was the shared rendering, so a count of 2 means that this worker is running
  // when the cancellation comes.
  wait_until([this] { return workers_started() == 2; });
  previews::cancel_preview(only);
  auto a = alone.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().svg().code, SvgErrorCode::SvgCancelled);
  // The one row belongs to the request that stayed. The stopped rendering has added none.
  EXPECT_EQ(cache_rows(svg), 1);
  EXPECT_EQ(previews::job_count(), 0u);

  // An id cancelled before its request arrives.
  const std::string early = unique_id("cancel");
  previews::cancel_preview(early);
  // Tier 1600 could be served from the stored preview without a worker, so the refusal shows that
  // the cancelled id counts there as well.
  auto e = lib.core().ensure_svg_preview(svg.id, 1600, early);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "SVG preview was cancelled");
}

TEST_F(SvgPreviews, RefusesAChangedOriginalAndLeavesNothingWhenStoringFails) {
  Nibbet svg = import_svg("changed.svg");
  const fs::path original = lib.file(svg.original_path);
  // Still a valid SVG of the same size, but its content no longer agrees with what was imported.
  std::ofstream(original, std::ios::binary) << svg_of(200, 20, "#ff0000");
  auto changed = lib.core().ensure_svg_preview(svg.id, 4000, unique_id("changed"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "invalid input: SVG original has changed outside Nibbet");
  // Starts with the PNG signature. The hash is wrong here too, yet the format message is expected,
  // so the format is judged before the content.
  std::ofstream(original, std::ios::binary) << "\x89PNG\r\n\x1a\n0000000000000000000000000000";
  auto raster = lib.core().ensure_svg_preview(svg.id, 4000, unique_id("changed"));
  ASSERT_FALSE(raster);
  EXPECT_EQ(raster.error().message(), "invalid input: SVG original no longer matches its format");
  EXPECT_EQ(cache_rows(svg), 0);

  // Storing the row fails after the file was written: the table is as it
  // was, and neither the new file nor its queue entry stays behind.
  std::ofstream(original, std::ios::binary) << svg_of(200, 20, "#00ff00");
  // A temporary trigger belongs to the connection that created it and is never written to the
  // library file. It makes the insert fail at a point where the picture has already been rendered.
  lib.exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON asset_preview_cache BEGIN "
      "SELECT RAISE(ABORT, 'disk is full'); END");
  auto refused = lib.core().ensure_svg_preview(svg.id, 4000, unique_id("changed"));
  // Dropped before the assertions, so a failing one cannot leave the test with the trigger still
  // in place.
  lib.exec("DROP TRIGGER refuse");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Svg);
  EXPECT_NE(refused.error().message().find("disk is full"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(cache_rows(svg), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM pending_file_deletions"), 0);
  // is_empty throws if the folder is missing, so this also requires that the cache folder exists.
  EXPECT_TRUE(fs::is_empty(lib.file("previews/svg-cache")));
}

TEST_F(SvgPreviews, MediaInformationOfVectorAndRasterItems) {
  Nibbet svg = import_svg("info.svg", 200, 100);
  lib.exec(
      "UPDATE assets SET render_warnings_json='[{\"code\":\"font_substitution\","
      "\"message\":\"A font was replaced\"}]' WHERE id='" +
      *svg.asset_id + "'");
  auto info = lib.core().nibbet_media_info(svg.id);
  ASSERT_TRUE(info) << info.error().message();
  // Width and height are those of the source, 200 by 100, and not the 1600 by 800 of the preview.
  EXPECT_EQ(json::dump(to_json(*info)),
            R"({"kind":"vector","width":200,"height":100,"warnings":[{"code":"font_substitution",)"
            R"("message":"A font was replaced"}]})");

  // Four kinds of damage: a code of the wrong type, text that is no JSON, an object where a list
  // belongs, and a blob of raw bytes. Each one gives an empty list of warnings and leaves the rest
  // of the answer intact.
  for (const char* damaged : {"'[{\"code\":1}]'", "'not json'", "'{}'", "x'00ff'"}) {
    lib.exec(std::string("UPDATE assets SET render_warnings_json=") + damaged + " WHERE id='" +
             *svg.asset_id + "'");
    auto d = lib.core().nibbet_media_info(svg.id);
    ASSERT_TRUE(d) << damaged << ": " << d.error().message();
    EXPECT_EQ(d->kind, "vector");
    EXPECT_TRUE(d->warnings.empty()) << damaged;
  }

  // An item without type or size counts as a raster picture, and its missing measures are written
  // as null, not left out.
  testing::ItemSpec bare;
  bare.mime_type.reset();
  bare.width.reset();
  bare.height.reset();
  Nibbet raster = lib.add(bare);
  auto r = lib.core().nibbet_media_info(raster.id);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::dump(to_json(*r)),
            R"({"kind":"raster","width":null,"height":null,"warnings":[]})");
  EXPECT_FALSE(lib.core().nibbet_media_info("no-such-item"));
}

}  // namespace
}  // namespace nibbet
