/*
 * Runs whole imports against a real library on disk and checks the files, rows, palettes and
 * errors they leave. The fixture gives each test a library and a separate folder for source files;
 * most tests write a picture there, import it through the core and compare the result with the
 * paths and sizes they expect. Tests of refused, failed or interrupted imports take a snapshot of
 * the library before and after and require the two to be equal. Seams inside the import let a test
 * stop it or run other work at a chosen point, and they must be cleared again before the next
 * ordinary import.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "nibbet/store/import.hpp"
#include "nibbet/store/palette_jobs.hpp"
#include "nibbet/svg/worker.hpp"
#include "nibbet/testing/library_fixture.hpp"
#include "nibbet/testing/media_pictures.hpp"
#include "svg_test_support.hpp"

namespace fs = std::filesystem;

namespace nibbet {
namespace {

using testing::Encoding;
using testing::PngInfo;

// Everything a failed import must leave alone: every file below the library
// root (the database and the space reserve aside) and the rows of every table
// it writes.
struct LibraryState {
  // Paths relative to the root, without their contents: a file added, removed or renamed shows,
  // but one rewritten in place does not.
  std::vector<std::string> files;
  // Row counts by table name, plus the entry "revision", which holds the palette revision and not
  // a count.
  std::map<std::string, std::int64_t> rows;
  bool operator==(const LibraryState&) const = default;
};

// Only regular files are listed, so a leftover empty folder goes unnoticed here; tests that care
// about the temp folder check it themselves.
LibraryState state_of(const testing::Library& lib) {
  LibraryState s;
  for (const auto& e : fs::recursive_directory_iterator(lib.root())) {
    // A search with rfind from position 0 can match only at the start, so these are prefix tests.
    // Everything below a top-level name starting with "logs" is left out as well.
    const std::string rel = fs::relative(e.path(), lib.root()).string();
    // nibbet.db with its side files, and the space reserve beside it.
    if (e.is_regular_file() && rel.rfind("nibbet.", 0) != 0 && rel.rfind("logs", 0) != 0) {
      s.files.push_back(rel);
    }
  }
  // Directory iteration has no fixed order, so the list is sorted before two snapshots can be
  // compared.
  std::sort(s.files.begin(), s.files.end());
  for (const char* table : {"assets", "nibbets", "asset_palettes", "asset_palette_colors", "tags",
                            "nibbet_tags", "pending_file_deletions"}) {
    s.rows[table] = lib.count(std::string("SELECT COUNT(*) FROM ") + table);
  }
  // The revision catches a palette change that leaves every row count the same.
  s.rows["revision"] = lib.count("SELECT palette_revision FROM vault_metadata");
  return s;
}

class Import : public ::testing::Test {
 protected:
  // Declared before the input folder because that folder's path is computed from the library's
  // root, and members are initialised in the order of declaration.
  testing::Library lib;
  // Beside the library and not inside it, so that source files never appear in a snapshot. The
  // random suffix keeps test processes running at the same time out of each other's folder.
  fs::path inputs = lib.root().parent_path() / ("nibbet-inputs-" + ids::random_alnum(8));

  void SetUp() override { fs::create_directories(inputs); }
  void TearDown() override { fs::remove_all(inputs); }

  fs::path input(const std::string& name, std::string_view bytes) {
    testing::write_file(inputs / name, bytes);
    return inputs / name;
  }
  // A 100 x 50 PNG of one colour. The same colour gives the same picture, which a Frame accepts
  // only once, so a test that needs another new import passes another colour.
  fs::path picture(const std::string& name, std::vector<std::uint16_t> colour = {200, 30, 40}) {
    return input(name, testing::encode(testing::solid(100, 50, colour), Encoding::Png));
  }
};

// One source picture and what its import must give. The bands and bits are those of the PNG
// thumbnail and preview, not of the source: the CMYK case has four bands going in and three coming
// out.
struct FormatCase {
  std::string name;
  testing::Samples samples;
  Encoding encoding;
  std::string mime, ext;
  int bands, bits;
};

TEST_F(Import, EveryFormatGivesItsFilesRowsAndPalette) {
  testing::Samples cmyk = testing::solid(80, 40, {0, 255, 255, 0});
  // Four bands alone could just as well be RGB with alpha, as in the "alpha" case, so the
  // interpretation has to be set explicitly.
  cmyk.interpretation = VIPS_INTERPRETATION_CMYK;
  const std::vector<FormatCase> cases = {
      {"png", testing::solid(100, 50, {200, 30, 40}), Encoding::Png, "image/png", "png", 3, 8},
      {"png16", testing::solid(4000, 3000, {60000, 100, 100}, true), Encoding::Png, "image/png",
       "png", 3, 16},
      {"grey", testing::solid(1000, 1, {77}), Encoding::Png, "image/png", "png", 1, 8},
      {"alpha", testing::solid(30, 60, {0, 0, 255, 200}), Encoding::Png, "image/png", "png", 4, 8},
      {"jpeg", testing::solid(3000, 2000, {20, 200, 20}), Encoding::Jpeg, "image/jpeg", "jpg", 3,
       8},
      {"cmyk", cmyk, Encoding::Jpeg, "image/jpeg", "jpg", 3, 8},
      {"gif", testing::solid(100, 50, {200, 30, 40}), Encoding::Gif, "image/gif", "gif", 4, 8},
      {"webp", testing::solid(100, 50, {200, 30, 40}), Encoding::WebP, "image/webp", "webp", 3, 8},
      {"tiff", testing::solid(100, 50, {200, 30, 40}), Encoding::Tiff, "image/tiff", "tiff", 3, 8},
      {"bmp", testing::solid(100, 50, {200, 30, 40}), Encoding::Bmp, "image/bmp", "bmp", 3, 8},
      {"ico", testing::solid(32, 32, {200, 30, 40, 255}), Encoding::Ico, "image/x-icon", "ico", 4,
       8},
  };
  // The UTC date, because system_clock counts in UTC; its year and two-digit month form the folder
  // of every original below.
  const auto today = std::chrono::year_month_day{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = testing::encode(c.samples, c.encoding);
    // The name says nothing: the bytes decide.
    auto item = lib.core().import_image({}, input(c.name + ".svg", bytes), {});
    ASSERT_TRUE(item) << item.error().message();
    EXPECT_EQ(item->mime_type, c.mime);
    EXPECT_EQ(item->width, c.samples.width);
    EXPECT_EQ(item->height, c.samples.height);
    EXPECT_EQ(item->file_size, std::int64_t(bytes.size()));
    // The title is the file name without its last extension: "png16.svg" gives "png16".
    EXPECT_EQ(item->title, c.name);
    EXPECT_EQ(item->captured_from, "local_import");
    const std::string asset = item->asset_id.value();
    EXPECT_EQ(item->original_path, fmt::format("originals/{}/{:02}/{}.{}", int(today.year()),
                                               unsigned(today.month()), asset, c.ext));
    EXPECT_EQ(item->thumbnail_path, "thumbnails/" + asset + ".png");
    EXPECT_EQ(item->preview_path, "previews/" + asset + ".png");
    // The original is kept exactly as it came in; only the thumbnail and the preview are encoded
    // anew.
    EXPECT_EQ(testing::read_bytes(lib.file(item->original_path)), bytes);
    // The expected sizes come from the product's own rule, which also enlarges: 30 x 60 becomes
    // 320 x 640 for the thumbnail and 800 x 1600 for the preview. The next test pins the rule to
    // literal numbers.
    const auto t = thumbnails::fit_size(c.samples.width, c.samples.height, 640);
    const auto p = thumbnails::fit_size(c.samples.width, c.samples.height, 1600);
    EXPECT_EQ(testing::png_info(testing::read_bytes(lib.file(item->thumbnail_path))),
              (PngInfo{int(t.width), int(t.height), c.bands, c.bits}));
    EXPECT_EQ(testing::png_info(testing::read_bytes(lib.file(*item->preview_path))),
              (PngInfo{int(p.width), int(p.height), c.bands, c.bits}));
    auto palette = lib.core().get_nibbet_palette(item->id);
    ASSERT_TRUE(palette) << palette.error().message();
    EXPECT_EQ(palette->status, "ready");
    ASSERT_FALSE(palette->colors.empty());
    // Each source is a single flat colour, so the first palette entry must cover the whole
    // picture.
    EXPECT_DOUBLE_EQ(palette->colors[0].coverage, 1.0);
  }
  // Assets are told apart by their bytes and not by their looks: five cases hold the same 100 x 50
  // red picture in different encodings, and each still becomes an asset of its own.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), std::int64_t(cases.size()));
  // Each new picture raises the revision by exactly one.
  EXPECT_EQ(lib.count("SELECT palette_revision FROM vault_metadata"), std::int64_t(cases.size()));
}

TEST_F(Import, ThumbnailSizesFollowTheFitRule) {
  const std::vector<std::pair<int, int>> sizes = {{100, 50}, {4000, 3000}, {1000, 1}};
  // The longer side becomes 640 and the other follows: 100 x 50 is scaled by 6.4 to 640 x 320, and
  // 4000 x 3000 by 0.16 to 640 x 480. For 1000 x 1 the height would be 0.64, which must come out
  // as 1 and not 0.
  const std::vector<PngInfo> thumbs = {{640, 320, 3, 8}, {640, 480, 3, 8}, {640, 1, 3, 8}};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto [w, h] = sizes[i];
    auto path =
        input("s" + std::to_string(i),
              testing::encode(testing::solid(w, h, {9, 9, std::uint16_t(i)}), Encoding::Png));
    auto item = lib.core().import_image({}, path, {});
    ASSERT_TRUE(item) << item.error().message();
    EXPECT_EQ(testing::png_info(testing::read_bytes(lib.file(item->thumbnail_path))), thumbs[i]);
  }
}

// The two entry points report a repeat differently: import_image returns an error that carries the
// membership, while import_image_outcome succeeds with an Existing value. Neither may change the
// library.
TEST_F(Import, SamePictureTwiceIntoOneFrame) {
  const fs::path file = picture("cat.png");
  auto first = lib.core().import_image({}, file, {});
  ASSERT_TRUE(first) << first.error().message();
  const LibraryState before = state_of(lib);

  auto again = lib.core().import_image({}, file, {});
  ASSERT_FALSE(again);
  ASSERT_EQ(again.error().kind(), CoreError::Kind::DuplicateMembership);
  EXPECT_EQ(again.error().membership().frame_id, lib.inbox());
  EXPECT_EQ(again.error().membership().nibbet_id, first->id);
  EXPECT_FALSE(again.error().membership().trashed);

  auto outcome = lib.core().import_image_outcome({}, file, {});
  ASSERT_TRUE(outcome);
  // This pointer looks into the outcome itself, so it has to be fetched again after the outcome is
  // assigned anew further down.
  auto* existing = std::get_if<ImportOutcome::Existing>(&outcome->value);
  ASSERT_NE(existing, nullptr);
  EXPECT_EQ(existing->nibbet_id, first->id);
  EXPECT_FALSE(existing->trashed);
  EXPECT_EQ(state_of(lib), before);

  // A trashed item keeps its row and still counts as the picture's membership in the Frame:
  // importing again reports it as trashed and neither restores it nor adds a second one.
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(first->id, 30));
  outcome = lib.core().import_image_outcome({}, file, {});
  ASSERT_TRUE(outcome);
  existing = std::get_if<ImportOutcome::Existing>(&outcome->value);
  ASSERT_NE(existing, nullptr);
  EXPECT_TRUE(existing->trashed);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM nibbets"), 1);
}

// When a picture is already stored but not in the destination Frame, import_image refuses and
// names an existing item, while import_image_outcome adds an item linked to the stored asset.
TEST_F(Import, StoredPictureIntoAnotherFrame) {
  const std::string a = lib.frame("A"), b = lib.frame("B"), d = lib.frame("D");
  const fs::path file = picture("dog.png");
  auto in_a = lib.core().import_image(a, file, {});
  ASSERT_TRUE(in_a);
  auto in_d = lib.core().import_image_outcome(d, file, {});
  ASSERT_TRUE(in_d);
  // With A's item in the trash and D's active, the refusal below has two items to choose from.
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(in_a->id, 30));
  const LibraryState before = state_of(lib);

  // Active before trashed: the item in D is named, though A's came first.
  auto refused = lib.core().import_image(b, file, {});
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind(), CoreError::Kind::ExistingAsset);
  // std::get throws if the outcome holds another alternative, so a wrong kind of outcome fails the
  // test here.
  const auto& imported_d = std::get<ImportOutcome::Imported>(in_d->value);
  EXPECT_EQ(refused.error().membership().frame_id, d);
  EXPECT_EQ(refused.error().membership().nibbet_id, imported_d.nibbet.id);
  EXPECT_FALSE(refused.error().membership().trashed);
  EXPECT_EQ(state_of(lib), before);

  EXPECT_TRUE(imported_d.linked);
  // The linked item shares the asset and its three files with the first one; no second copy is
  // written.
  EXPECT_EQ(imported_d.nibbet.asset_id, in_a->asset_id);
  EXPECT_EQ(imported_d.nibbet.original_path, in_a->original_path);
  EXPECT_EQ(imported_d.nibbet.thumbnail_path, in_a->thumbnail_path);
  EXPECT_EQ(imported_d.nibbet.preview_path, in_a->preview_path);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
}

// One call with several Frames gives a result for each: A and D get new items in the order asked
// for, and B, which already holds the picture, is reported as existing.
TEST_F(Import, CaptureIntoSeveralFrames) {
  const std::string a = lib.frame("A"), b = lib.frame("B"), d = lib.frame("D");
  const std::string bytes = testing::encode(testing::solid(20, 20, {1, 2, 3}), Encoding::Png);
  auto in_b = lib.core().import_image(b, input("x.png", bytes), {});
  ASSERT_TRUE(in_b);

  NewNibbetAsset asset;
  asset.bytes = bytes;
  asset.format = AssetFormat::raster(RasterFormat::Png);
  asset.title = "  two   words ";
  asset.source_url = "https://example.com/x.png";
  auto r = lib.core().insert_nibbets_from_asset({a, b, d}, asset, {"Red", "blue"}, true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->created.size(), 2u);
  EXPECT_EQ(r->created[0].frame_id, a);
  EXPECT_EQ(r->created[1].frame_id, d);
  // Runs of white space inside a title become one space, and the ends are trimmed.
  EXPECT_EQ(r->created[0].title, "two words");
  EXPECT_EQ(r->created[0].source_url, "https://example.com/x.png");
  EXPECT_EQ(r->existing, (std::vector<ExistingMembership>{{in_b->id, false}}));
  EXPECT_TRUE(r->asset_existed);
  for (const auto& item : r->created) {
    // Tags come back sorted without regard to case: by plain byte order "Red" would stand before
    // "blue".
    EXPECT_EQ(lib.core().nibbet_tags(item.id).value(), (std::vector<std::string>{"blue", "Red"}));
  }
  // The tags go only to the items this call created; the item B already had stays untagged.
  EXPECT_TRUE(lib.core().nibbet_tags(in_b->id).value().empty());

  // A new picture into A twice: one item, the repeat reports it.
  NewNibbetAsset fresh = asset;
  fresh.bytes = testing::encode(testing::solid(20, 20, {4, 5, 6}), Encoding::Png);
  // The first A creates the item and the second finds it already there, all within one call. The
  // asset still counts as new, because it was not stored before the call.
  auto twice = lib.core().insert_nibbets_from_asset({a, a}, fresh, {}, false);
  ASSERT_TRUE(twice) << twice.error().message();
  ASSERT_EQ(twice->created.size(), 1u);
  EXPECT_EQ(twice->existing, (std::vector<ExistingMembership>{{twice->created[0].id, false}}));
  EXPECT_FALSE(twice->asset_existed);

  // An empty list of destinations is an error and not a batch that succeeds with nothing in it.
  auto none = lib.core().insert_nibbets_from_asset({}, fresh, {}, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid input: at least one destination Frame is required");
}

// A failure at any step leaves every file and every row as it was.
TEST_F(Import, FailedImportsLeaveTheLibraryAsItWas) {
  const std::string a = lib.frame("A");
  // The library starts with one picture, so a failure that removed or altered existing files or
  // rows would show too.
  ASSERT_TRUE(lib.core().import_image(a, picture("first.png"), {}));
  const std::string png = testing::encode(testing::solid(64, 64, {5, 6, 7}), Encoding::Png);
  struct Case {
    std::string name;
    std::string bytes;
    CoreError::Kind kind;
  };
  // The kind tells how far the import got: bytes recognised as an image that cannot be accepted
  // give Image, bytes that are no known picture give UnsupportedImageSource, and text one byte
  // over the SVG size limit gives Svg. Cutting 20 bytes off the PNG removes its 12-byte end chunk
  // and 8 bytes of the chunk before it, while the header stays intact.
  const std::vector<Case> cases = {
      {"qoi", "qoif" + std::string(64, '\1'), CoreError::Kind::Image},
      {"truncated", png.substr(0, png.size() - 20), CoreError::Kind::Image},
      {"bomb", testing::png_claiming(100000, 100000), CoreError::Kind::Image},
      {"text", "just words", CoreError::Kind::UnsupportedImageSource},
      {"empty", "", CoreError::Kind::UnsupportedImageSource},
      {"big text", std::string(media::kMaxSvgBytes + 1, 'a'), CoreError::Kind::Svg},
  };
  const LibraryState before = state_of(lib);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = lib.core().import_image(a, input(c.name, c.bytes), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_EQ(state_of(lib), before);
  }

  // A missing third destination: checked in the transaction, after the files
  // were staged; they go again.
  NewNibbetAsset asset;
  asset.bytes = png;
  asset.format = AssetFormat::raster(RasterFormat::Png);
  // The two valid Frames come first in the list, so items created for them have to be undone as
  // well.
  auto r =
      lib.core().insert_nibbets_from_asset({a, lib.inbox(), "no-such-frame"}, asset, {"t"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(r.error().message(), "Frame was not found");
  EXPECT_EQ(state_of(lib), before);

  // The single import reports an unknown Frame in the same way; the new colour makes sure it is
  // not refused as a repeat instead.
  auto frame = lib.core().import_image("no-such-frame", picture("other.png", {1, 1, 1}), {});
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(state_of(lib), before);
}

// Two calls race with the same new picture: both stage files, one stores the
// asset, and the other's staged files are removed after its commit.
TEST_F(Import, ConcurrentSamePictureKeepsOneAssetAndNoStrayFiles) {
  NewNibbetAsset asset;
  asset.bytes = testing::encode(testing::solid(300, 200, {12, 34, 56}), Encoding::Png);
  asset.format = AssetFormat::raster(RasterFormat::Png);
  // Both results start as failures, so a thread that never stored its result cannot pass the
  // assertions below.
  Result<MembershipBatchResult> r1 = fail(CoreError::invalid_input("not run"));
  Result<MembershipBatchResult> r2 = r1;
  std::thread t1(
      [&] { r1 = lib.core().insert_nibbets_from_asset({lib.inbox()}, asset, {}, true); });
  std::thread t2(
      [&] { r2 = lib.core().insert_nibbets_from_asset({lib.inbox()}, asset, {}, true); });
  // Each thread writes only its own result and just reads the shared asset; the results may be
  // read only after both joins.
  t1.join();
  t2.join();
  ASSERT_TRUE(r1) << r1.error().message();
  ASSERT_TRUE(r2) << r2.error().message();
  // Either thread may win, so only the sums are fixed: one call creates the item and the other
  // reports it as existing.
  EXPECT_EQ(r1->created.size() + r2->created.size(), 1u);
  EXPECT_EQ(r1->existing.size() + r2->existing.size(), 1u);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM nibbets"), 1);
  // The original, the thumbnail and the preview of the one stored asset; files left over by the
  // losing call would raise the number.
  EXPECT_EQ(state_of(lib).files.size(), 3u);
}

// The library an import seam works on (the seam takes no state of its own).
const NibbetCore* g_seam_core = nullptr;

// Installs a seam function for one scope and clears it on the way out, also when a failed ASSERT
// returns early. Without that the function would stay in place for every later import in the
// process.
struct SeamGuard {
  SeamGuard(std::atomic<bool (*)()>& seam, bool (*fn)()) : seam_(seam) { seam_ = fn; }
  ~SeamGuard() { seam_ = nullptr; }
  std::atomic<bool (*)()>& seam_;
};

// The process dies at either point of a new picture's import (files written;
// files in place but the rows not committed): its rows never come, nothing of
// its own cleans up, and the next clean-up pass (here, the next opening)
// leaves the library as it was.
TEST_F(Import, ACrashAtAnyPointLeavesNothingOnceTheNextCleanUpHasRun) {
  ASSERT_TRUE(lib.core().import_image({}, picture("earlier.png", {7, 7, 7}), {}));
  const LibraryState before = state_of(lib);
  // Holds references, because the seams are atomics that cannot be copied and the guard has to set
  // the real ones.
  const struct {
    const char* name;
    std::atomic<bool (*)()>& seam;
  } points[] = {{"after writing", import_seams::after_files_written},
                {"after moving into place", import_seams::after_files_moved}};
  int n = 0;
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    {
      // A seam that returns false makes the import stop at that point without its own clean-up,
      // which stands in for the death of the process. The guard's scope ends before the library is
      // opened again, so the seam is off by then.
      SeamGuard crash(point.seam, [] { return false; });
      ASSERT_FALSE(lib.core().import_image({}, picture(fmt::format("crash{}.png", ++n)), {}));
    }
    const LibraryState crashed = state_of(lib);
    // Proves that files really were left behind; otherwise the comparison after the reopening
    // would prove nothing.
    EXPECT_GT(crashed.files.size(), before.files.size());
    EXPECT_EQ(crashed.rows, before.rows);
    // Opening the library runs the clean-up pass that has to remove those files.
    lib.reopen();
    EXPECT_EQ(state_of(lib), before);
    // Checked separately because the snapshot ignores folders: an empty staging folder left in
    // temp would not show in it.
    EXPECT_TRUE(fs::is_empty(lib.root() / "temp"));
  }
}

// Clean-up passes of this and of another handle on the library (standing in
// for the other process, which also sweeps at every opening) run while a new
// picture's files are staged: the import succeeds with every file in place,
// and later passes remove none of them. (Once the files move into place the
// import holds the database's write lock, which every pass waits for.)
TEST_F(Import, CleanUpPassesDuringAnImportNeverTakeItsFiles) {
  // The seam is a plain function pointer, so its lambda cannot capture anything and reaches the
  // library through this global.
  g_seam_core = &lib.core();
  // Runs inside the import, once its files are written. If either pass fails it returns false,
  // which stops the import and so fails the test at the assertion on the import.
  SeamGuard pass(import_seams::after_files_written, [] {
    if (!g_seam_core->retry_pending_file_cleanup()) return false;
    auto other = NibbetCore::from_paths(g_seam_core->paths());
    return other && other->retry_pending_file_cleanup().has_value();
  });
  // The second round runs its passes while the first picture's files are already in place, so
  // those are put to the test as well.
  for (int i = 0; i < 2; ++i) {
    auto kept = lib.core().import_image(
        {}, picture(fmt::format("kept{}.png", i), {9, 9, std::uint16_t(i)}), {});
    ASSERT_TRUE(kept) << kept.error().message();
    ASSERT_TRUE(lib.core().retry_pending_file_cleanup());
    for (const std::string& rel :
         {kept->original_path, kept->thumbnail_path, *kept->preview_path}) {
      EXPECT_TRUE(fs::is_regular_file(lib.file(rel))) << rel;
    }
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM pending_file_deletions"), 0);
  EXPECT_TRUE(fs::is_empty(lib.root() / "temp"));
  // Two pictures with an original, a thumbnail and a preview each.
  EXPECT_EQ(state_of(lib).files.size(), 6u);
}

// The library's own database files, under every name that leads to them, are
// refused as an image source before anything opens them: opening and closing
// one would drop the locks of this process's connection.
TEST_F(Import, TheDatabaseFilesAreRefusedWithoutBeingOpened) {
  ASSERT_TRUE(lib.core().import_image({}, picture("first.png", {1, 2, 3}), {}));
  const fs::path db = lib.root() / "nibbet.db";
  // A hard link has a path of its own and no link to follow, so only the identity of the file, not
  // its name, can reveal that it is the database.
  fs::create_hard_link(db, inputs / "hard.png");
  fs::create_symlink(fs::path(db.string() + "-wal"), inputs / "wal-link.png");
  fs::create_symlink(db, lib.root() / "originals/db-link.png");
  // Taken after the links are made: is_regular_file follows symbolic links, so the one below
  // originals is counted as a file.
  const LibraryState before = state_of(lib);

  // Non-blocking, so that the read further down returns at once when there are no events instead
  // of waiting for one.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    // A watch is tied to the file itself and not to the name, so an open through the hard link or
    // a symbolic link is reported too. Adding it fails if the file is missing, so this also shows
    // that both side files exist.
    ASSERT_GE(::inotify_add_watch(watch, (db.string() + std::string(suffix)).c_str(), IN_OPEN), 0)
        << suffix;
  }
  // The three files by their own names, then one through a "..", one through the hard link and two
  // through symbolic links.
  for (const fs::path& p : {db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm"),
                            lib.root() / "originals/../nibbet.db", inputs / "hard.png",
                            inputs / "wal-link.png", lib.root() / "originals/db-link.png"}) {
    auto refused = lib.core().import_image({}, p, {});
    ASSERT_FALSE(refused) << p;
    EXPECT_EQ(refused.error().message(), "unsupported image source") << p;
    auto batch = lib.core().import_image_outcome({}, p, {});
    ASSERT_FALSE(batch) << p;
    EXPECT_EQ(batch.error().kind(), CoreError::Kind::UnsupportedImageSource) << p;
  }
  char events[4096];
  // No event is the wanted result: the read fails with EAGAIN, while any open of a watched file
  // would give it data.
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "a database file was opened";
  EXPECT_EQ(errno, EAGAIN);
  ::close(watch);
  EXPECT_EQ(state_of(lib), before);
  // The library's connection must still be able to write after all the refusals.
  ASSERT_TRUE(lib.core().import_image({}, picture("after.png", {3, 2, 1}), {}));
}

// Every picture has its own colour, because a repeat in the same Frame would be refused before its
// title could be looked at.
TEST_F(Import, TitlesFromOverrideOrFileName) {
  // An override of nothing but blanks counts as none, so the file name is used, with its spaces
  // and tab reduced to single spaces and its extension dropped.
  auto blank = lib.core().import_image({}, picture("three  little\twords.png", {1, 0, 0}), "   ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->title, "three little words");
  auto named = lib.core().import_image({}, picture("x.png", {2, 0, 0}), "  Given ");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->title, "Given");
  // A long title is cut to 120 characters including the ellipsis: 119 letters and "…". The limit
  // counts characters and not bytes, since the ellipsis alone takes three bytes in UTF-8.
  auto longer = lib.core().import_image({}, picture("y.png", {3, 0, 0}), std::string(200, 'z'));
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->title, std::string(119, 'z') + "…");
}

TEST_F(Import, SvgThroughTheWorker) {
  // SVG files are rendered by a separate worker program, so its path has to be set before the
  // first SVG import.
  svg_worker::configure_worker(NIBBET_SVG_TESTHOST);
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100" viewBox="0 0 200 100">)"
      R"(<rect width="200" height="100" fill="#00ff00"/></svg>)";
  // The name says PNG, but the content decides: the stored original gets the extension .svg.
  auto item = lib.core().import_image({}, input("drawing.png", svg), {});
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->mime_type, "image/svg+xml");
  EXPECT_EQ(item->width, 200);
  EXPECT_EQ(item->height, 100);
  EXPECT_TRUE(item->original_path.ends_with(".svg"));
  // The thumbnail and preview are as wide as those of a raster picture: 200 x 100 is enlarged to
  // widths of 640 and 1600.
  EXPECT_EQ(testing::png_info(testing::read_bytes(lib.file(item->thumbnail_path))).width, 640);
  EXPECT_EQ(testing::png_info(testing::read_bytes(lib.file(*item->preview_path))).width, 1600);
  EXPECT_EQ(lib.text("SELECT render_warnings_json FROM assets WHERE id = ?1", *item->asset_id),
            "[]");
  auto palette = lib.core().get_nibbet_palette(item->id);
  // Only one colour may appear: a blank edge or a partly covered border in the rendering would add
  // a second palette entry.
  ASSERT_TRUE(palette);
  ASSERT_EQ(palette->colors.size(), 1u);
  EXPECT_EQ(palette->colors[0].hex, "#00FF00");
  EXPECT_EQ(fs::is_empty(lib.root() / "temp"), true);

  // A document the worker refuses fails as an SVG error and stores nothing:
  // among them, a 35-megapixel JPEG whose frame hides behind a stuffed zero,
  // and an image the renderer could not decode (it would leave a hole).
  const LibraryState before = state_of(lib);
  // Wraps a data URL in a minimal SVG, so that the embedded picture alone decides how the import
  // ends.
  auto with_image = [](const std::string& data_url) {
    return R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><image width="5" )"
           R"(height="5" href=")" +
           data_url + R"("/></svg>)";
  };
  struct Case {
    std::string name, doc, message;
  };
  // The header claims 7000 x 5000, which is 35 megapixels against a limit of 32. Each message is
  // matched as a fragment, so text around it may change.
  const std::vector<Case> cases = {
      {"not svg", "<html><body>hi</body></html>", "Expected one SVG root element"},
      {"hidden frame",
       with_image("data:image/jpeg;base64," + svg_test::base64(svg_test::jpeg_with_hidden_frame(
                                                  svg_test::jpeg_header(7000, 5000)))),
       "Embedded images exceed the 32 megapixel limit"},
      {"undecodable image", with_image(svg_test::png_data_url(4, 4)),
       "An embedded image of the SVG could not be decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = lib.core().import_image({}, input(c.name + ".svg", c.doc), {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), CoreError::Kind::Svg);
    EXPECT_NE(bad.error().message().find(c.message), std::string::npos) << bad.error().message();
    EXPECT_EQ(state_of(lib), before);
  }
}

// A portrait photograph as phone cameras store it (landscape pixels and an
// orientation of 6): stored upright in width, height and outputs, the
// original byte for byte.
TEST_F(Import, PhotographsAreStoredUpright) {
  VipsImage* img = testing::make_image(testing::solid(60, 40, {200, 30, 40}));
  // Orientation 6 tells a viewer to turn the picture a quarter clockwise, so 60 x 40 stored pixels
  // are seen as 40 x 60.
  vips_image_set_int(img, VIPS_META_ORIENTATION, 6);
  void* buf = nullptr;
  std::size_t len = 0;
  ASSERT_EQ(vips_jpegsave_buffer(img, &buf, &len, nullptr), 0);
  g_object_unref(img);
  const std::string jpeg(static_cast<const char*>(buf), len);
  g_free(buf);
  auto item = lib.core().import_image({}, input("portrait.jpg", jpeg), {});
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->width, 40);
  EXPECT_EQ(item->height, 60);
  // The turn is applied only to the recorded size and the derived pictures; the original keeps its
  // landscape pixels and its orientation tag.
  EXPECT_EQ(testing::read_bytes(lib.file(item->original_path)), jpeg);
  const auto thumb = testing::png_info(testing::read_bytes(lib.file(item->thumbnail_path)));
  // The height is the longer side once upright: 40 x 640 / 60 is 426.67, rounded to 427. The
  // preview's width follows in the same way, 40 x 1600 / 60 being 1066.67, so 1067.
  EXPECT_EQ(thumb.width, 427);
  EXPECT_EQ(thumb.height, 640);
  const auto preview = testing::png_info(testing::read_bytes(lib.file(*item->preview_path)));
  EXPECT_EQ(preview.width, 1067);
  EXPECT_EQ(preview.height, 1600);
}

}  // namespace
}  // namespace nibbet
