#pragma once
// What kind of image a byte string holds, told from its bytes alone (never
// from a file name), and the reading of a file that is to be imported.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/errors.hpp"

namespace nibbet {

enum class RasterFormat : std::uint8_t {
  Png,
  Jpeg,
  Gif,
  WebP,
  Tiff,
  Dds,
  Bmp,
  Ico,
  Hdr,
  Avif,
  OpenExr,
  Qoi,
  Pnm,
  Farbfeld,
};

class AssetFormat {
 public:
  static AssetFormat raster(RasterFormat f) { return AssetFormat(false, f); }
  static AssetFormat svg() { return AssetFormat(true, RasterFormat::Png); }

  // Raster signature first; anything else must be UTF-8 text of at most
  // 5 MiB whose first significant character is "<".
  static Result<AssetFormat> detect(std::string_view bytes);

  bool is_svg() const { return svg_; }
  // The recognised raster format; none for SVG.
  std::optional<RasterFormat> raster_format() const {
    return svg_ ? std::nullopt : std::optional<RasterFormat>(raster_);
  }
  std::string_view mime_type() const;
  std::string_view extension() const;

  bool operator==(const AssetFormat&) const = default;

 private:
  AssetFormat(bool svg, RasterFormat r) : svg_(svg), raster_(r) {}
  bool svg_;
  RasterFormat raster_;
};

namespace media {

inline constexpr std::size_t kSniffBytes = 32;
inline constexpr std::size_t kMaxSvgBytes = 5 * 1024 * 1024;
// What a raster file's header is judged by before the rest is read.
inline constexpr std::size_t kHeaderBytes = 64 * 1024;

// The raster format whose signature starts `bytes`, if any.
std::optional<RasterFormat> sniff_raster(std::string_view bytes);
// Only these have a decoder.
bool is_decodable(RasterFormat f);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The picture's size as its header states it, read from the first bytes of a
// PNG, GIF, BMP, WebP or JPEG file (the signature decides) without decoding
// anything; none when the header is cut short, malformed, of another format
// or names an empty picture. A JPEG is read up to its first scan, the way
// its decoder reads it; what the decoder would refuse or read otherwise
// gives none.
std::optional<ImageSize> read_image_size(std::string_view head);

struct ImageHeader {
  ImageSize size;
  // What the format's decoder holds besides the picture it hands out: the
  // coefficients of a progressive or multi-scan JPEG, the whole frame of an
  // interlaced PNG.
  std::uint64_t decoder_bytes = 0;
};
std::optional<ImageHeader> read_image_header(std::string_view head);

struct JpegFrame {
  struct Component {
    unsigned h = 1, v = 1;  // sampling factors
  };
  ImageSize size;
  bool progressive = false;
  std::vector<Component> components;
  // The decoder's whole-picture coefficient buffer; 0 when it decodes in one
  // interleaved pass.
  std::uint64_t coefficient_bytes = 0;
};
// The frame header and first scan of a JPEG as libjpeg reads them.
std::optional<JpegFrame> read_jpeg_frame(std::string_view bytes);

struct Asset {
  std::string bytes;
  AssetFormat format;
};

// Reads the first 32 bytes (or the whole file when shorter) to tell a raster
// file from anything else: raster files are read whole, everything else at
// most 5 MiB + 1 bytes. A raster file larger than the decoding budget, or
// whose header names more pixels than the budget holds, is refused before
// it is read whole.
Result<Asset> read_asset(const std::filesystem::path& path);

}  // namespace media
}  // namespace nibbet
