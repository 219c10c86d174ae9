#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>

#include "nibbet/base/ids.hpp"
#include "nibbet/base/storage.hpp"
#include "nibbet/media/thumbnails.hpp"
#include "nibbet/testing/media_pictures.hpp"

namespace fs = std::filesystem;

namespace nibbet {
namespace {

using testing::Encoding;
using testing::PngInfo;

struct FormatCase {
  std::string name;
  testing::Samples samples;
  Encoding encoding;
  int bands;  // decoded and written
  int bits;
};

std::vector<FormatCase> format_cases() {
  return {
      {"png rgb", testing::solid(100, 50, {200, 30, 40}), Encoding::Png, 3, 8},
      {"png 16-bit", testing::solid(100, 50, {60000, 1000, 30000}, true), Encoding::Png, 3, 16},
      {"png grey", testing::solid(100, 50, {90}), Encoding::Png, 1, 8},
      {"png grey 16-bit alpha", testing::solid(100, 50, {40000, 65535}, true), Encoding::Png, 2,
       16},
      {"png alpha", testing::solid(100, 50, {10, 200, 30, 128}), Encoding::Png, 4, 8},
      {"jpeg", testing::solid(100, 50, {200, 30, 40}), Encoding::Jpeg, 3, 8},
      {"gif", testing::solid(100, 50, {200, 30, 40}), Encoding::Gif, 4, 8},
      {"webp", testing::solid(100, 50, {200, 30, 40}), Encoding::WebP, 3, 8},
      {"tiff", testing::solid(100, 50, {200, 30, 40}), Encoding::Tiff, 3, 8},
      {"bmp", testing::solid(100, 50, {200, 30, 40}), Encoding::Bmp, 3, 8},
      {"ico", testing::solid(48, 24, {200, 30, 40, 255}), Encoding::Ico, 4, 8},
  };
}

class MediaDecode : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("nibbet-decode-" + ids::random_alnum(8));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(MediaDecode, EveryFormatKeepsLayoutAndDepth) {
  for (const auto& c : format_cases()) {
    SCOPED_TRACE(c.name);
    const std::string bytes = testing::encode(c.samples, c.encoding);
    auto image = thumbnails::decode_image(bytes);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width(), std::uint32_t(c.samples.width));
    EXPECT_EQ(image->height(), std::uint32_t(c.samples.height));
    EXPECT_EQ(image->bands(), std::uint32_t(c.bands));
    EXPECT_EQ(image->bits_per_sample(), std::uint32_t(c.bits));

    const thumbnails::Size source{image->width(), image->height()};
    auto thumb = thumbnails::make_thumbnail(*image, source);
    ASSERT_TRUE(thumb) << thumb.error().message();
    auto thumb_png = thumbnails::encode_png(*thumb);
    ASSERT_TRUE(thumb_png);
    const auto ts = thumbnails::fit_size(source.width, source.height, 640);
    EXPECT_EQ(testing::png_info(*thumb_png),
              (PngInfo{int(ts.width), int(ts.height), c.bands, c.bits}));

    ASSERT_TRUE(thumbnails::generate_preview(*image, dir / "p.png"));
    const auto ps = thumbnails::fit_size(source.width, source.height, 1600);
    EXPECT_EQ(testing::png_info(testing::read_bytes(dir / "p.png")),
              (PngInfo{int(ps.width), int(ps.height), c.bands, c.bits}));
  }
}

TEST(MediaSizes, FitRulesRoundHalfAwayAndKeepOnePixel) {
  using thumbnails::Size;
  EXPECT_EQ(thumbnails::fit_size(100, 50, 1600), (Size{1600, 800}));
  EXPECT_EQ(thumbnails::fit_size(4000, 1000, 1600), (Size{1600, 400}));
  EXPECT_EQ(thumbnails::fit_size(1600, 1600, 1600), (Size{1600, 1600}));
  EXPECT_EQ(thumbnails::fit_size(100, 50, 640), (Size{640, 320}));
  EXPECT_EQ(thumbnails::fit_size(4000, 3000, 640), (Size{640, 480}));
  EXPECT_EQ(thumbnails::fit_size(1000, 1, 640), (Size{640, 1}));
  EXPECT_EQ(thumbnails::fit_size(10000, 1, 640), (Size{640, 1}));
  // 3 x 1280 to 640 high: 1.5 rounds away from zero to 2.
  EXPECT_EQ(thumbnails::fit_size(3, 1280, 640), (Size{2, 640}));
}

TEST_F(MediaDecode, CmykJpegBecomesEightBitSrgb) {
  testing::Samples cmyk = testing::solid(64, 32, {0, 255, 255, 0});
  cmyk.interpretation = VIPS_INTERPRETATION_CMYK;
  const std::string bytes = testing::encode(cmyk, Encoding::Jpeg);
  auto decoded = thumbnails::decode_for_outputs(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->image.bands(), 3u);
  EXPECT_EQ(decoded->image.bits_per_sample(), 8u);
  ASSERT_TRUE(thumbnails::generate_preview(*decoded, dir / "p.png"));
  EXPECT_EQ(testing::png_info(testing::read_bytes(dir / "p.png")), (PngInfo{1600, 800, 3, 8}));
  // Cyan-free, full magenta and yellow: red.
  auto pixels = thumbnails::to_pixels(decoded->image);
  ASSERT_TRUE(pixels);
  EXPECT_GT(pixels->pixels[0], 180);
  EXPECT_LT(pixels->pixels[1], 90);
  EXPECT_LT(pixels->pixels[2], 90);
}

TEST_F(MediaDecode, JpegShrinkOnLoadStillCoversThePreview) {
  // 6400 x 200: a 1/4 scale gives 1600 x 50, still covering the 1600 x 50 preview.
  const std::string bytes =
      testing::encode(testing::solid(6400, 200, {10, 120, 240}), Encoding::Jpeg);
  auto decoded = thumbnails::decode_for_outputs(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->width, 6400u);
  EXPECT_EQ(decoded->height, 200u);
  EXPECT_EQ(decoded->image.width(), 1600u);
  EXPECT_EQ(decoded->image.height(), 50u);
  ASSERT_TRUE(thumbnails::generate_preview(*decoded, dir / "p.png"));
  EXPECT_EQ(testing::png_info(testing::read_bytes(dir / "p.png")), (PngInfo{1600, 50, 3, 8}));
  auto thumb = thumbnails::make_thumbnail(decoded->image, {decoded->width, decoded->height});
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width(), 640u);
  EXPECT_EQ(thumb->height(), 20u);
  // The full decode is left alone.
  auto full = thumbnails::decode_image(bytes);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->width(), 6400u);
}

TEST_F(MediaDecode, PreviewOfExactBoxIsUnchanged) {
  auto image = thumbnails::decode_image(
      testing::encode(testing::solid(1600, 1600, {1, 2, 3}), Encoding::Png));
  ASSERT_TRUE(image);
  auto preview = thumbnails::make_preview(*image, {1600, 1600});
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->get(), image->get());
}

TEST(MediaRefusals, UndecodableAndDamagedInputIsAnImageError) {
  const std::string png = testing::encode(testing::solid(40, 40, {1, 2, 3}), Encoding::Png);
  const std::string jpeg = testing::encode(testing::solid(40, 40, {1, 2, 3}), Encoding::Jpeg);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"qoi", "qoif" + std::string(40, '\0')},
      {"pnm", "P6\n2 2\n255\n" + std::string(12, '\x7f')},
      {"avif", std::string("\x00\x00\x00\x1c", 4) + "ftypavif" + std::string(20, '\0')},
      {"truncated png", png.substr(0, png.size() / 2)},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2)},
      {"signature only", png.substr(0, 8)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto image = thumbnails::decode_image(bytes);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind(), CoreError::Kind::Image);
    EXPECT_FALSE(image.error().message().empty());
  }
}

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A header that claims 100000 x 100000 pixels is refused from the header
// alone: the peak memory of the process does not move by anything like the
// 30 GB the pixels would take.
TEST(MediaRefusals, DecompressionBombIsRefusedFromTheHeader) {
  const std::string bomb = testing::png_claiming(100000, 100000);
  const long before = max_rss_kib();
  auto image = thumbnails::decode_for_outputs(bomb);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind(), CoreError::Kind::Image);
  EXPECT_NE(image.error().message().find("512 MiB"), std::string::npos) << image.error().message();
  EXPECT_LT(max_rss_kib() - before, 64 * 1024);
  // Just inside the budget by the header (3 x 12000 x 12000 bytes < 512 MiB)
  // the header passes, and the lie is then caught by the decoder.
  auto inside = thumbnails::decode_image(testing::png_claiming(12000, 12000));
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message().find("512 MiB"), std::string::npos);
}

}  // namespace
}  // namespace nibbet
