/*
 * Builds encoded pictures in memory, decodes them, and checks size, bands, depth, colours and
 * error texts of what comes out. decode_image gives the full picture, while decode_for_outputs may
 * give a smaller one and reports the source's upright width and height beside it; those two
 * numbers, not the image's own, go to make_thumbnail as the source size. Thumbnails are measured
 * in memory, and previews are written to p.png in the fixture's directory and read back. The later
 * tests feed files whose headers claim huge sizes or whose data is damaged, and tell a refusal by
 * the budget from a decoder's failure by the "512 MiB" in the message.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <thread>

#include "nibbet/base/ids.hpp"
#include "nibbet/base/storage.hpp"
#include "nibbet/media/thumbnails.hpp"
#include "nibbet/testing/media_pictures.hpp"

namespace fs = std::filesystem;

namespace nibbet {
namespace {

using testing::Encoding;
using testing::PngInfo;

// One picture to encode, with the layout expected of it. The same bands and bits are checked three
// times: on the decoded image, on the thumbnail PNG and on the preview PNG, so a conversion in any
// of these steps shows up.
struct FormatCase {
  std::string name;
  testing::Samples samples;
  Encoding encoding;
  int bands;  // decoded and written
  int bits;
};

// The expected bands are not always those fed in: the GIF is made from three samples and comes
// back with four. Rows marked true hold 16-bit samples, which must stay 16-bit in the PNGs. The
// ICO is 48 x 24, the same 2:1 shape as the others, so it reaches the same output sizes.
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
  // The random suffix keeps test processes that run side by side out of one another's directory.
  // TearDown deletes the whole tree, so nothing outside the test may be kept here.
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

    // decode_image does not shrink on load, so here the image's own size is the source size.
    const thumbnails::Size source{image->width(), image->height()};
    auto thumb = thumbnails::make_thumbnail(*image, source);
    ASSERT_TRUE(thumb) << thumb.error().message();
    auto thumb_png = thumbnails::encode_png(*thumb);
    ASSERT_TRUE(thumb_png);
    // Both shapes in the table end at 640 x 320: 50 x 640 / 100 = 320 and 24 x 640 / 48 = 320. The
    // small pictures are enlarged to fill the box.
    const auto ts = thumbnails::fit_size(source.width, source.height, 640);
    EXPECT_EQ(testing::png_info(*thumb_png),
              (PngInfo{int(ts.width), int(ts.height), c.bands, c.bits}));

    // Later passes overwrite p.png, so it has to be read back within the same pass.
    ASSERT_TRUE(thumbnails::generate_preview(*image, dir / "p.png"));
    const auto ps = thumbnails::fit_size(source.width, source.height, 1600);
    EXPECT_EQ(testing::png_info(testing::read_bytes(dir / "p.png")),
              (PngInfo{int(ps.width), int(ps.height), c.bands, c.bits}));
  }
}

// The longer side becomes the box size, whether that enlarges or shrinks, and the shorter side
// follows in proportion. For 4000 x 3000 in 640 that is 3000 x 640 / 4000 = 480.
TEST(MediaSizes, FitRulesRoundHalfAwayAndKeepOnePixel) {
  using thumbnails::Size;
  EXPECT_EQ(thumbnails::fit_size(100, 50, 1600), (Size{1600, 800}));
  EXPECT_EQ(thumbnails::fit_size(4000, 1000, 1600), (Size{1600, 400}));
  EXPECT_EQ(thumbnails::fit_size(1600, 1600, 1600), (Size{1600, 1600}));
  EXPECT_EQ(thumbnails::fit_size(100, 50, 640), (Size{640, 320}));
  EXPECT_EQ(thumbnails::fit_size(4000, 3000, 640), (Size{640, 480}));
  // Here the height is 0.64, which rounds to 1 without help.
  EXPECT_EQ(thumbnails::fit_size(1000, 1, 640), (Size{640, 1}));
  // Here the height is 0.064, which would round to 0, so this case needs the floor of one pixel.
  EXPECT_EQ(thumbnails::fit_size(10000, 1, 640), (Size{640, 1}));
  // 3 x 1280 to 640 high: 1.5 rounds away from zero to 2.
  EXPECT_EQ(thumbnails::fit_size(3, 1280, 640), (Size{2, 640}));
}

TEST_F(MediaDecode, CmykJpegBecomesEightBitSrgb) {
  testing::Samples cmyk = testing::solid(64, 32, {0, 255, 255, 0});
  // The label makes the four bands count as inks; four 8-bit bands alone could just as well be RGB
  // with alpha.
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
  // The bounds are wide because both the JPEG coding and the step from ink to sRGB shift the
  // values; they only need to tell red from other colours.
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
  // Width and height stay those of the file although the pixels below are a quarter of that on
  // each side. A 1/8 scale would give 800 x 25, too small for the preview without enlarging.
  EXPECT_EQ(decoded->width, 6400u);
  EXPECT_EQ(decoded->height, 200u);
  EXPECT_EQ(decoded->image.width(), 1600u);
  EXPECT_EQ(decoded->image.height(), 50u);
  ASSERT_TRUE(thumbnails::generate_preview(*decoded, dir / "p.png"));
  EXPECT_EQ(testing::png_info(testing::read_bytes(dir / "p.png")), (PngInfo{1600, 50, 3, 8}));
  // The thumbnail is sized from the file's 6400 x 200: 200 x 640 / 6400 = 20 high.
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
  // Compares the image handles, not the pixels: a picture already at the target size must come
  // back as the same VipsImage, with no resampling and no copy.
  EXPECT_EQ(preview->get(), image->get());
}

TEST(MediaRefusals, UndecodableAndDamagedInputIsAnImageError) {
  const std::string png = testing::encode(testing::solid(40, 40, {1, 2, 3}), Encoding::Png);
  const std::string jpeg = testing::encode(testing::solid(40, 40, {1, 2, 3}), Encoding::Jpeg);
  // The PNM entry is a complete 2 x 2 picture (12 bytes are 2 x 2 x 3), so it must be refused for
  // its format and not for damage. The AVIF bytes start with zeros, so the explicit length 4 is
  // needed; without it the string would end at the first zero.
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

// On Linux ru_maxrss is in KiB and is the peak since the process started. It never falls, so a
// difference of two readings shows only growth beyond the earlier peak.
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
  // The limit in the text shows that the budget refused the picture, not a decoder that ran out of
  // data.
  EXPECT_NE(image.error().message().find("512 MiB"), std::string::npos) << image.error().message();
  EXPECT_LT(max_rss_kib() - before, 64 * 1024);
  // Just inside the budget by the header (3 x 12000 x 12000 bytes < 512 MiB)
  // the header passes, and the lie is then caught by the decoder.
  auto inside = thumbnails::decode_image(testing::png_claiming(12000, 12000));
  // 3 x 12000 x 12000 is 432,000,000 bytes, below the 536,870,912 of 512 MiB, so the message must
  // not name the limit.
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message().find("512 MiB"), std::string::npos);
}

// --- orientation -----------------------------------------------------------

// Four quadrants of their own colour, wider than high, so that every turn
// and mirror shows.
constexpr int kUprightW = 48, kUprightH = 32;
// Red and green on top, blue and near-white below. The size is a parameter, so the same function
// paints the 48 x 32 original and gives the expected colours for thumbnails and previews of any
// size.
std::array<std::uint8_t, 3> quadrant_colour(int x, int y, int w, int h) {
  const bool right = x >= w / 2, bottom = y >= h / 2;
  if (!right && !bottom) return {250, 0, 0};
  if (right && !bottom) return {0, 250, 0};
  if (!right && bottom) return {0, 0, 250};
  return {250, 250, 250};
}

// The stored pixels that, turned as EXIF orientation `o` says, show the
// upright picture: for each upright pixel, where it is stored.
testing::Samples stored_for(int o) {
  // Orientations 5 to 8 exchange the axes, so those pictures are stored 32 wide and 48 high.
  const bool swapped = o >= 5;
  testing::Samples s =
      testing::solid(swapped ? kUprightH : kUprightW, swapped ? kUprightW : kUprightH, {0, 0, 0});
  const int sw = s.width, sh = s.height;
  for (int y = 0; y < kUprightH; ++y) {
    for (int x = 0; x < kUprightW; ++x) {
      int sx = x, sy = y;
      switch (o) {
        case 2:
          sx = sw - 1 - x;
          break;
        case 3:
          sx = sw - 1 - x;
          sy = sh - 1 - y;
          break;
        case 4:
          sy = sh - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        // A quarter turn: upright (0, 0) is stored at (0, 47), the lower left corner, and upright
        // (47, 0) at (0, 0). Turning the stored picture clockwise brings both back.
        case 6:
          sx = y;
          sy = sh - 1 - x;
          break;
        case 7:
          sx = sw - 1 - y;
          sy = sh - 1 - x;
          break;
        case 8:
          sx = sw - 1 - y;
          sy = x;
          break;
        default:
          break;
      }
      const auto c = quadrant_colour(x, y, kUprightW, kUprightH);
      // Samples lie row by row with three bands together, so the row step is the stored width sw,
      // not kUprightW. The mappings are one to one, so all the black filler is overwritten.
      for (int b = 0; b < 3; ++b) s.values[(std::size_t(sy) * sw + sx) * 3 + b] = c[b];
    }
  }
  return s;
}

// Tags the pixels with an orientation without turning them. The image reference is released once
// saving is done, and the buffer libvips allocated is copied into the string before g_free.
std::string encode_oriented(const testing::Samples& s, Encoding e, int orientation) {
  VipsImage* img = testing::make_image(s);
  vips_image_set_int(img, VIPS_META_ORIENTATION, orientation);
  void* buf = nullptr;
  std::size_t len = 0;
  // An encoding without a branch leaves -1 here and so fails the check below.
  int rc = -1;
  switch (e) {
    case Encoding::Jpeg:
      rc = vips_jpegsave_buffer(img, &buf, &len, "Q", 95, nullptr);
      break;
    case Encoding::Png:
      rc = vips_pngsave_buffer(img, &buf, &len, nullptr);
      break;
    case Encoding::WebP:
      rc = vips_webpsave_buffer(img, &buf, &len, "lossless", TRUE, nullptr);
      break;
    case Encoding::Tiff:
      rc = vips_tiffsave_buffer(img, &buf, &len, nullptr);
      break;
    default:
      break;
  }
  g_object_unref(img);
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// The colour at the centre of each quadrant of a decoded picture.
void expect_upright(const thumbnails::Image& image) {
  auto pixels = thumbnails::to_pixels(image);
  ASSERT_TRUE(pixels) << pixels.error().message();
  ASSERT_EQ(pixels->layout, palette::PixelLayout::Rgb);
  const int w = int(pixels->width), h = int(pixels->height);
  // The quarter points are the quadrant centres, for 48 x 32 at x 12 and 36 and y 8 and 24, far
  // from the edges where JPEG coding and resampling blend colours. The tolerance of 40 is small
  // beside the 250 that separates the quadrants.
  for (int qy : {h / 4, 3 * h / 4}) {
    for (int qx : {w / 4, 3 * w / 4}) {
      const auto want = quadrant_colour(qx, qy, w, h);
      // Three bytes a pixel, which is why the layout is asserted first.
      const std::uint8_t* p = &pixels->pixels[(std::size_t(qy) * w + qx) * 3];
      for (int b = 0; b < 3; ++b) {
        EXPECT_NEAR(int(p[b]), int(want[b]), 40) << "at " << qx << "," << qy << " band " << b;
      }
    }
  }
}

TEST_F(MediaDecode, EveryOrientationComesOutUpright) {
  struct Case {
    Encoding encoding;
    int orientation;
  };
  std::vector<Case> cases;
  for (int o = 1; o <= 8; ++o) cases.push_back({Encoding::Jpeg, o});
  // The other formats whose decoders report an orientation (the encoder
  // here writes none into PNG).
  for (Encoding e : {Encoding::WebP, Encoding::Tiff}) {
    // 6 is a plain quarter turn and 7 a turn with a mirror; both exchange the axes, so a decoder
    // that ignored the tag would fail on the size already.
    cases.push_back({e, 6});
    cases.push_back({e, 7});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("encoding " + std::to_string(int(c.encoding)) + " orientation " +
                 std::to_string(c.orientation));
    const std::string bytes = encode_oriented(stored_for(c.orientation), c.encoding, c.orientation);
    auto decoded = thumbnails::decode_for_outputs(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // The reported size is the upright one, even where the file is stored as 32 x 48.
    EXPECT_EQ(decoded->width, std::uint32_t(kUprightW));
    EXPECT_EQ(decoded->height, std::uint32_t(kUprightH));
    EXPECT_EQ(decoded->image.width(), std::uint32_t(kUprightW));
    expect_upright(decoded->image);
    auto thumb = thumbnails::make_thumbnail(decoded->image, {decoded->width, decoded->height});
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width(), 640u);
    // 32 x 640 / 48 = 426.67, rounded to 427.
    EXPECT_EQ(thumb->height(), 427u);
    expect_upright(*thumb);
    ASSERT_TRUE(thumbnails::generate_preview(*decoded, dir / "p.png"));
    auto preview = thumbnails::decode_image(testing::read_bytes(dir / "p.png"));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->width(), 1600u);
    expect_upright(*preview);
    auto full = thumbnails::decode_image(bytes);
    ASSERT_TRUE(full);
    expect_upright(*full);
  }
}

// --- the decoding budget -----------------------------------------------------

TEST(MediaBudget, CountsTheDecodersOwnBuffers) {
  struct Case {
    std::string name;
    std::string bytes;
    bool refused;  // by the budget; otherwise the header passes it
  };
  // The JPEG pair and the PNG pair claim equal sizes and differ only in the progressive or
  // interlaced flag, so the size of the output alone cannot explain the refusal.
  const std::vector<Case> cases = {
      // 13000 x 13000 x 3 bytes of output fit; the coefficients (1 GB) do not.
      {"progressive jpeg", testing::jpeg_claiming(13000, 13000, true), true},
      {"baseline jpeg", testing::jpeg_claiming(13000, 13000, false), false},
      // 11000 x 11000: 363 MB of output, and the frames of the decoder.
      {"webp", testing::webp_claiming(11000, 11000), true},
      {"small webp", testing::webp_claiming(4000, 4000), false},
      // 9000 x 9000 x 3: 243 MB of output, and the whole interlaced frame.
      {"interlaced png", testing::png_claiming(9000, 9000, true), true},
      {"png", testing::png_claiming(9000, 9000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = thumbnails::decode_for_outputs(c.bytes);
    if (c.refused) {
      ASSERT_FALSE(image);
    }
    if (image) continue;  // the decoder filled in what the lie left out
    EXPECT_EQ(image.error().kind(), CoreError::Kind::Image);
    // Checks both directions at once: a refused case must name the limit, and a case that failed
    // later, in the decoder, must not.
    EXPECT_EQ(
        image.error().message().find("exceeds the 512 MiB decoding limit") != std::string::npos,
        c.refused)
        << image.error().message();
  }
}

// --- error texts ---------------------------------------------------------------

// An 8-bit PNG whose embedded profile is garbage: it decodes, with a warning
// of the colour library left behind.
std::string png_with_broken_profile() {
  VipsImage* img = testing::make_image(testing::solid(40, 30, {200, 30, 40}));
  static const char garbage[] = "this is not a colour profile at all, only some words";
  // The blob is copied into the image, so the static text stays untouched.
  vips_image_set_blob_copy(img, VIPS_META_ICC_NAME, garbage, sizeof garbage);
  void* buf = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(vips_pngsave_buffer(img, &buf, &len, nullptr), 0) << vips_error_buffer();
  // The libvips error buffer is shared by the whole process; clearing it keeps text from building
  // this file out of the messages tested later.
  vips_error_clear();
  g_object_unref(img);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

TEST(MediaErrors, EachDecodeReportsItsOwnTextOnOneLine) {
  const std::string warned = png_with_broken_profile();
  const std::string png = testing::encode(testing::solid(64, 64, {1, 2, 3}), Encoding::Png);
  const std::string truncated = png.substr(0, png.size() / 2);
  // This decode has to come first: whatever it leaves behind must not turn up in the message of
  // the failing decode that follows.
  ASSERT_TRUE(thumbnails::decode_for_outputs(warned));
  auto refused = thumbnails::decode_for_outputs(truncated);
  ASSERT_FALSE(refused);
  const std::string alone = refused.error().message();
  EXPECT_EQ(alone.find("ICC"), std::string::npos) << alone;
  EXPECT_EQ(alone.find("profile"), std::string::npos) << alone;
  EXPECT_EQ(alone.find('\n'), std::string::npos) << alone;

  // Beside a stream of other decodes, good, warned and failing, the text is
  // the same every time.
  std::atomic<bool> stop{false};
  // Cut to at most 200 bytes, a JPEG that adds decoding errors of its own to the stream.
  const std::string other = testing::jpeg_claiming(20, 20, false).substr(0, 200);
  std::thread beside([&] {
    while (!stop.load()) {
      (void)thumbnails::decode_for_outputs(warned);
      (void)thumbnails::decode_for_outputs(other);
    }
  });
  for (int i = 0; i < 50; ++i) {
    auto again = thumbnails::decode_for_outputs(truncated);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), alone);
  }
  // The flag is set before the join, since the loop in the thread ends only when it sees it.
  stop = true;
  beside.join();
}

}  // namespace
}  // namespace nibbet
