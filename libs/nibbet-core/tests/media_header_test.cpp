// The size a header states, read without decoding: for every format the
// encoders here write, against what they were asked to write; and nothing
// for headers that are cut short or name an empty picture.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nibbet/media/media.hpp"
#include "nibbet/testing/media_pictures.hpp"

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

}  // namespace
}  // namespace nibbet
