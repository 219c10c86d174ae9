/*
 * Checks how image bytes are classed and read, and how many processing permits can be held at
 * once. A table of byte strings goes straight to AssetFormat::detect, which answers with a raster
 * format, SVG or an error. The fixture tests then send real files and a named pipe through
 * media::read_asset, where the detected format decides whether the SVG size limit applies. The
 * permit test uses a second thread to show that a third holder gets in after one of two leaves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "nibbet/base/ids.hpp"
#include "nibbet/media/media.hpp"
#include "nibbet/media/processing.hpp"
#include "nibbet/testing/media_pictures.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace nibbet {
namespace {

struct DetectCase {
  std::string name;
  // May hold NUL bytes, so rows containing them need the s suffix: without it "MM\x00\x2A" would
  // end at the NUL and become just "MM".
  std::string bytes;
  std::optional<RasterFormat> raster;  // none: SVG, or the refusal below
  std::optional<CoreError::Kind> error;
};

TEST(MediaFormat, DetectsSignaturesAndSvgText) {
  // The avif literal is split in two because f is a hex digit and would otherwise be read as part
  // of \x1C.
  const std::vector<DetectCase> cases = {
      {"png", "\x89PNG\r\n\x1a\n"s + "rest", RasterFormat::Png, {}},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, RasterFormat::Jpeg, {}},
      {"gif87", "GIF87a", RasterFormat::Gif, {}},
      {"gif89", "GIF89a", RasterFormat::Gif, {}},
      {"webp", "RIFF\x01\x02\x03\x04WEBPVP8 "s, RasterFormat::WebP, {}},
      {"tiff be", "MM\x00\x2A"s, RasterFormat::Tiff, {}},
      {"tiff le", "II\x2A\x00"s, RasterFormat::Tiff, {}},
      {"dds", "DDS |", RasterFormat::Dds, {}},
      {"bmp", "BM....", RasterFormat::Bmp, {}},
      {"ico", "\x00\x00\x01\x00"s, RasterFormat::Ico, {}},
      {"hdr", "#?RADIANCE\n", RasterFormat::Hdr, {}},
      {"avif",
       "\x00\x00\x00\x1C"
       "ftypavif"s,
       RasterFormat::Avif,
       {}},
      {"exr", "\x76\x2F\x31\x01"s, RasterFormat::OpenExr, {}},
      {"qoi", "qoif", RasterFormat::Qoi, {}},
      {"pnm", "P6\n", RasterFormat::Pnm, {}},
      {"farbfeld", "farbfeld", RasterFormat::Farbfeld, {}},
      {"svg", "<svg/>", {}, {}},
      {"html is svg here", " \n<html>", {}, {}},
      {"bom before svg", "\xEF\xBB\xBF\xEF\xBB\xBF  <svg/>", {}, {}},
      {"bom after space", " \xEF\xBB\xBF<svg/>", {}, CoreError::Kind::UnsupportedImageSource},
      {"empty", "", {}, CoreError::Kind::UnsupportedImageSource},
      {"blank", " \t\r\n", {}, CoreError::Kind::UnsupportedImageSource},
      {"utf16", "\xFF\xFE<\x00s\x00"s, {}, CoreError::Kind::UnsupportedImageSource},
      {"text", "hello <svg/>", {}, CoreError::Kind::UnsupportedImageSource},
      {"P8 is not pnm", "P8", {}, CoreError::Kind::UnsupportedImageSource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = AssetFormat::detect(c.bytes);
    // error is tested before raster, since a refusal and an SVG both leave raster empty.
    if (c.error) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().kind(), *c.error);
    } else if (c.raster) {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->raster_format(), c.raster);
    } else {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_TRUE(f->is_svg());
    }
  }
}

TEST(MediaFormat, MimeTypesAndExtensions) {
  EXPECT_EQ(AssetFormat::raster(RasterFormat::Jpeg).mime_type(), "image/jpeg");
  EXPECT_EQ(AssetFormat::raster(RasterFormat::Jpeg).extension(), "jpg");
  EXPECT_EQ(AssetFormat::raster(RasterFormat::Ico).mime_type(), "image/x-icon");
  EXPECT_EQ(AssetFormat::raster(RasterFormat::Tiff).extension(), "tiff");
  // The MIME type and extension need not name the format: Qoi gets the generic pair.
  EXPECT_EQ(AssetFormat::raster(RasterFormat::Qoi).mime_type(), "application/octet-stream");
  EXPECT_EQ(AssetFormat::raster(RasterFormat::Qoi).extension(), "img");
  EXPECT_EQ(AssetFormat::svg().mime_type(), "image/svg+xml");
  EXPECT_EQ(AssetFormat::svg().extension(), "svg");
}

class MediaFiles : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so each gets its own randomly named
  // directory.
  fs::path dir = fs::temp_directory_path() / ("nibbet-media-" + ids::random_alnum(8));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(MediaFiles, SvgSizeLimitAndRasterWithoutLimit) {
  const std::size_t limit = media::kMaxSvgBytes;
  // The two tags take 5 + 6 = 11 bytes, so the padding brings the file to exactly the limit, which
  // is still accepted.
  std::string svg = "<svg>" + std::string(limit - 11, ' ') + "</svg>";
  ASSERT_EQ(svg.size(), limit);
  testing::write_file(dir / "exact.svg", svg);
  auto exact = media::read_asset(dir / "exact.svg");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_TRUE(exact->format.is_svg());

  // One byte more is refused, so the limit is inclusive.
  testing::write_file(dir / "over.svg", svg + " ");
  auto over = media::read_asset(dir / "over.svg");
  ASSERT_FALSE(over);
  ASSERT_EQ(over.error().kind(), CoreError::Kind::Svg);
  EXPECT_EQ(over.error().svg().code, SvgErrorCode::SvgTooLarge);
  EXPECT_EQ(over.error().message(), "SVG exceeds the 5 MiB input limit");

  // Names never count: a large PNG called .svg is a PNG, read whole.
  std::string png = "\x89PNG\r\n\x1a\n"s + std::string(6 * 1024 * 1024, 'x');
  testing::write_file(dir / "big.svg", png);
  auto big = media::read_asset(dir / "big.svg");
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->format.raster_format(), RasterFormat::Png);
  EXPECT_EQ(big->bytes.size(), png.size());

  // A path that cannot be opened is an Io error, distinct from a format refusal.
  auto missing = media::read_asset(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
}

// The first bytes arrive in pieces (as from a pipe): the sniff must keep
// reading, or a large PNG would be refused as an oversized SVG.
TEST_F(MediaFiles, SniffReadsUntilThirtyTwoBytes) {
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string png = "\x89PNG\r\n\x1a\n"s + std::string(6 * 1024 * 1024, 'y');
  // The writer needs its own thread: opening a FIFO blocks until the other end is opened too.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    // Three bytes are less than the 8-byte PNG signature, so a sniff that stopped here could not
    // recognise it. The flush and the pause let the reader meet this short piece by itself.
    out.write(png.data(), 3);
    out.flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out.write(png.data() + 3, static_cast<std::streamsize>(png.size() - 3));
  });
  auto asset = media::read_asset(fifo);
  // Join before the assertions: a failed ASSERT returns at once, and destroying a joinable thread
  // ends the program.
  writer.join();
  ASSERT_TRUE(asset) << asset.error().message();
  EXPECT_EQ(asset->format.raster_format(), RasterFormat::Png);
  // A pipe cannot be rewound, so equality also shows that the sniffed bytes are kept in the
  // result.
  EXPECT_EQ(asset->bytes, png);
}

TEST(MediaPermits, ThirdWaitsForARelease) {
  // Held by pointer so that it can be released in mid-test while second lives on to the end of the
  // scope.
  auto first = std::make_unique<processing::Permit>(processing::acquire());
  auto second = processing::acquire();
  EXPECT_EQ(processing::active(), 2u);
  std::atomic<bool> got{false};
  std::thread third([&] {
    auto p = processing::acquire();
    got = true;
  });
  // The third cannot hold a slot while two are held: the count stays at 2.
  EXPECT_EQ(processing::active(), 2u);
  EXPECT_FALSE(got);
  // Must come before the join, which would otherwise wait forever for a thread that is itself
  // waiting for a slot.
  first.reset();
  third.join();
  EXPECT_TRUE(got);
  // The third permit ended with its lambda, so the one left is second.
  EXPECT_EQ(processing::active(), 1u);
}

}  // namespace
}  // namespace nibbet
