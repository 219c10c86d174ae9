#pragma once
// Pictures made with libvips itself for the media and import tests: every
// format from a buffer of samples, and headers that lie about their size.

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nibbet/media/thumbnails.hpp"
#include "nibbet/testing/files.hpp"

namespace nibbet::testing {

struct Samples {
  int width = 0, height = 0, bands = 3;
  bool wide = false;  // 16-bit samples
  VipsInterpretation interpretation = VIPS_INTERPRETATION_sRGB;
  std::vector<std::uint16_t> values;  // width * height * bands
};

// A picture of one colour (one value per band).
inline Samples solid(int w, int h, std::vector<std::uint16_t> colour, bool wide = false) {
  Samples s;
  s.width = w;
  s.height = h;
  s.bands = static_cast<int>(colour.size());
  s.wide = wide;
  const bool grey = s.bands <= 2;
  s.interpretation = wide ? (grey ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16)
                          : (grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
  for (int i = 0; i < w * h; ++i) s.values.insert(s.values.end(), colour.begin(), colour.end());
  return s;
}

// Owns a VipsImage made from samples.
inline VipsImage* make_image(const Samples& s) {
  EXPECT_TRUE(thumbnails::ensure_vips());
  std::vector<std::uint8_t> bytes;
  if (s.wide) {
    bytes.resize(s.values.size() * 2);
    std::memcpy(bytes.data(), s.values.data(), bytes.size());
  } else {
    for (auto v : s.values) bytes.push_back(static_cast<std::uint8_t>(v));
  }
  VipsImage* mem =
      vips_image_new_from_memory_copy(bytes.data(), bytes.size(), s.width, s.height, s.bands,
                                      s.wide ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
  VipsImage* out = nullptr;
  vips_copy(mem, &out, "interpretation", s.interpretation, nullptr);
  g_object_unref(mem);
  return out;
}

enum class Encoding { Png, Jpeg, Gif, WebP, Tiff, Bmp, Ico };

inline std::string encode(const Samples& s, Encoding e) {
  VipsImage* img = make_image(s);
  void* buf = nullptr;
  std::size_t len = 0;
  int rc = -1;
  switch (e) {
    case Encoding::Png:
      rc = vips_pngsave_buffer(img, &buf, &len, nullptr);
      break;
    case Encoding::Jpeg:
      rc = vips_jpegsave_buffer(img, &buf, &len, "Q", 95, nullptr);
      break;
    case Encoding::Gif:
      rc = vips_gifsave_buffer(img, &buf, &len, nullptr);
      break;
    case Encoding::WebP:
      rc = vips_webpsave_buffer(img, &buf, &len, "lossless", TRUE, nullptr);
      break;
    case Encoding::Tiff:
      rc = vips_tiffsave_buffer(img, &buf, &len, nullptr);
      break;
    case Encoding::Bmp:
      rc = vips_magicksave_buffer(img, &buf, &len, "format", "bmp", nullptr);
      break;
    case Encoding::Ico:
      rc = vips_magicksave_buffer(img, &buf, &len, "format", "ico", nullptr);
      break;
  }
  g_object_unref(img);
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  vips_error_clear();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

inline std::uint32_t crc32(std::string_view data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A valid small PNG whose header claims width x height pixels.
inline std::string png_claiming(std::uint32_t width, std::uint32_t height,
                                bool interlaced = false) {
  std::string png = encode(solid(8, 8, {10, 20, 30}), Encoding::Png);
  // Interlace method, the last byte of the header.
  png[28] = interlaced ? 1 : 0;
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  // Signature (8), IHDR length (4), "IHDR" (4), then width and height.
  put32(16, width);
  put32(20, height);
  put32(29, crc32(std::string_view(png).substr(12, 17)));
  return png;
}

// A real small JPEG (4:2:0) whose frame header claims width x height;
// `progressive` picks the encoding.
inline std::string jpeg_claiming(std::uint16_t width, std::uint16_t height, bool progressive) {
  VipsImage* img = make_image(solid(16, 16, {10, 20, 30}));
  void* buf = nullptr;
  std::size_t len = 0;
  // Chroma at half the resolution either way (4:2:0).
  EXPECT_EQ(vips_jpegsave_buffer(img, &buf, &len, "interlace", progressive ? TRUE : FALSE,
                                 "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON, nullptr),
            0);
  g_object_unref(img);
  std::string jpeg(static_cast<const char*>(buf), len);
  g_free(buf);
  const std::string sof = progressive ? "\xFF\xC2" : "\xFF\xC0";
  const auto at = jpeg.find(sof);
  EXPECT_NE(at, std::string::npos);
  jpeg[at + 5] = static_cast<char>(height >> 8);
  jpeg[at + 6] = static_cast<char>(height);
  jpeg[at + 7] = static_cast<char>(width >> 8);
  jpeg[at + 8] = static_cast<char>(width);
  return jpeg;
}

// A lossless WebP header claiming width x height, with no picture after it.
inline std::string webp_claiming(std::uint32_t width, std::uint32_t height) {
  auto le32 = [](std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
  };
  const std::uint32_t bits = ((width - 1) & 0x3FFF) | (((height - 1) & 0x3FFF) << 14);
  return "RIFF" + le32(32) + "WEBPVP8L" + le32(20) + "\x2F" + le32(bits) + std::string(15, '\0');
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Width, height, bands and bits of a PNG file's content.
struct PngInfo {
  int width = 0, height = 0, bands = 0, bits = 0;
  bool operator==(const PngInfo&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const PngInfo& i) {
  return os << i.width << "x" << i.height << " bands " << i.bands << " bits " << i.bits;
}
inline PngInfo png_info(const std::string& bytes) {
  PngInfo info;
  if (bytes.size() < 26 || bytes.compare(1, 3, "PNG") != 0) return info;
  auto get32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return static_cast<int>(v);
  };
  info.width = get32(16);
  info.height = get32(20);
  info.bits = static_cast<unsigned char>(bytes[24]);
  switch (static_cast<unsigned char>(bytes[25])) {
    case 0:
      info.bands = 1;
      break;
    case 2:
      info.bands = 3;
      break;
    case 3:
      info.bands = 3;
      break;  // palette
    case 4:
      info.bands = 2;
      break;
    case 6:
      info.bands = 4;
      break;
  }
  return info;
}

}  // namespace nibbet::testing
