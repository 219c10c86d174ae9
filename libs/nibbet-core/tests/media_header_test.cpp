// The size a header states, read without decoding: for every format the
// encoders here write, against what they were asked to write; and nothing
// for headers that are cut short or name an empty picture.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nibbet/media/media.hpp"
#include "nibbet/testing/media_pictures.hpp"
#include "svg_test_support.hpp"

namespace nibbet {
namespace {

using testing::Encoding;

TEST(ImageHeader, ReadsTheSizeOfEveryFormatFromItsHeader) {
  struct Case {
    const char* name;
    Encoding encoding;
    bool lossy_webp = false;
  };
  const std::vector<Case> cases = {{"png", Encoding::Png}, {"jpeg", Encoding::Jpeg},
                                   {"gif", Encoding::Gif}, {"webp", Encoding::WebP},
                                   {"bmp", Encoding::Bmp}, {"webp lossy", Encoding::WebP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    if (c.lossy_webp) {
      VipsImage* img = testing::make_image(testing::solid(301, 77, {1, 2, 3}));
      void* buf = nullptr;
      std::size_t len = 0;
      ASSERT_EQ(vips_webpsave_buffer(img, &buf, &len, nullptr), 0);
      bytes.assign(static_cast<const char*>(buf), len);
      g_free(buf);
      g_object_unref(img);
    } else {
      bytes = testing::encode(testing::solid(301, 77, {1, 2, 3}), c.encoding);
    }
    EXPECT_EQ(media::read_image_size(bytes), (media::ImageSize{301, 77}));
    // A header cut short is no header.
    EXPECT_FALSE(media::read_image_size(bytes.substr(0, 9)));
  }
  EXPECT_EQ(media::read_image_size(testing::png_claiming(100000, 3)),
            (media::ImageSize{100000, 3}));
  EXPECT_FALSE(media::read_image_size(testing::png_claiming(0, 3)));
  EXPECT_FALSE(media::read_image_size(testing::png_claiming(0x80000000u, 3)));
  EXPECT_FALSE(media::read_image_size(std::string("GIF89a\0\0\5\0", 10)));
  EXPECT_FALSE(media::read_image_size("not an image at all, just some words"));
  // A JPEG whose segments run past the end, or that scans before any frame.
  EXPECT_FALSE(media::read_image_size(std::string("\xFF\xD8\xFF\xE0\x10\x00", 6)));
  EXPECT_FALSE(media::read_image_size(std::string("\xFF\xD8\xFF\xDA\x00\x08", 6)));
}

TEST(ImageHeader, ABottomUpOrTopDownBitmapHasThePositiveHeight) {
  std::string bmp = testing::encode(testing::solid(5, 9, {1, 2, 3}), Encoding::Bmp);
  ASSERT_GE(bmp.size(), 26u);
  // Height -9: rows stored top first.
  const std::int32_t negative = -9;
  for (int i = 0; i < 4; ++i) bmp[22 + i] = static_cast<char>((negative >> (8 * i)) & 0xFF);
  EXPECT_EQ(media::read_image_size(bmp), (media::ImageSize{5, 9}));
  const std::int32_t lowest = INT32_MIN;
  for (int i = 0; i < 4; ++i) bmp[22 + i] = static_cast<char>((lowest >> (8 * i)) & 0xFF);
  EXPECT_FALSE(media::read_image_size(bmp));
}

// The size the decoder itself reads, for the same bytes.
std::optional<media::ImageSize> decoder_size(const std::string& bytes) {
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!img) {
    vips_error_clear();
    return std::nullopt;
  }
  media::ImageSize size{std::uint32_t(img->Xsize), std::uint32_t(img->Ysize)};
  g_object_unref(img);
  return size;
}

TEST(JpegFrame, ReadsTheSegmentsAsTheDecoderDoes) {
  const std::string baseline = testing::encode(testing::solid(301, 77, {1, 2, 3}), Encoding::Jpeg);
  const std::string progressive = testing::jpeg_claiming(301, 77, true);
  auto replace_marker = [](std::string jpeg, char from, char to) {
    jpeg[jpeg.find(std::string("\xFF") + from) + 1] = to;
    return jpeg;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<media::ImageSize> size;
    std::uint64_t coefficients = 0;
  };
  // Blocks of 8 x 8 coefficients of 2 bytes: 38 x 10 of luma (rounded up to
  // its 2 x 2 sampling), 19 x 5 of each half-size chroma component.
  const std::uint64_t whole = (38 * 10 + 2 * 19 * 5) * 128;
  const std::vector<Case> cases = {
      {"baseline", baseline, media::ImageSize{301, 77}},
      {"stuffed zero before the frame", svg_test::jpeg_with_hidden_frame(baseline),
       media::ImageSize{301, 77}},
      {"stray bytes between segments", baseline.substr(0, 2) + "xyz" + baseline.substr(2),
       media::ImageSize{301, 77}},
      {"progressive keeps every coefficient", progressive, media::ImageSize{301, 77}, whole},
      {"a marker the decoder does not know", replace_marker(baseline, '\xDB', '\xDE'),
       std::nullopt},
      {"lossless frame", replace_marker(baseline, '\xC0', '\xC3'), std::nullopt},
      {"a second start of image", baseline.substr(0, 2) + baseline, std::nullopt},
      {"cut before the scan", baseline.substr(0, baseline.find("\xFF\xDA")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = media::read_jpeg_frame(c.bytes);
    ASSERT_EQ(frame.has_value(), c.size.has_value());
    if (!frame) continue;
    EXPECT_EQ(frame->size, *c.size);
    EXPECT_EQ(frame->coefficient_bytes, c.coefficients);
    EXPECT_EQ(decoder_size(c.bytes), c.size);
  }
}

}  // namespace
}  // namespace nibbet
