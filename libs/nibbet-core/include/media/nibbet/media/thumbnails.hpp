#pragma once
// Decoding of raster bytes (only the loader of the format the signature names
// ever runs), the resizes of the thumbnail and the preview, and PNG encoding.
// A decoded picture is grey or sRGB with at most one alpha band, in 8 or 16
// bits: pictures in those layouts are kept as they are; every other colour
// space (CIELAB, XYZ, float RGB, ...) is converted to sRGB, at 8 bits from
// 8-bit sources and at 16 from deeper ones; CMYK becomes 8-bit sRGB. Bands
// past the alpha are dropped. The files and the palette read those colours.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "nibbet/base/errors.hpp"
#include "nibbet/media/palette.hpp"

struct _VipsImage;

namespace nibbet::thumbnails {

inline constexpr std::uint32_t kThumbnailSide = 640;
inline constexpr std::uint32_t kPreviewSide = 1600;
// The most one decoded picture may take in memory.
inline constexpr std::uint64_t kDecodeBudget = 512ull * 1024 * 1024;

// A decoded picture held in memory (move-only).
class Image {
 public:
  Image() = default;
  explicit Image(_VipsImage* adopted) : img_(adopted) {}
  Image(Image&& o) noexcept : img_(std::exchange(o.img_, nullptr)) {}
  Image& operator=(Image&& o) noexcept;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image();

  std::uint32_t width() const;
  std::uint32_t height() const;
  std::uint32_t bands() const;
  // 8 or 16 for a decoded picture.
  std::uint32_t bits_per_sample() const;
  _VipsImage* get() const { return img_; }
  explicit operator bool() const { return img_ != nullptr; }

 private:
  _VipsImage* img_ = nullptr;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// Fits width x height into a side x side box, aspect ratio kept, small
// pictures enlarged; each side rounded half away from zero, at least 1.
Size fit_size(std::uint64_t width, std::uint64_t height, std::uint32_t side);

// The whole picture, at full size.
Result<Image> decode_image(std::string_view bytes);

// A picture decoded for the thumbnail and the preview: where the format can
// decode at a reduced scale (JPEG), it is decoded at the smallest scale that
// still covers the 1600 preview. `width` and `height` are the file's own.
struct Decoded {
  Image image;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Result<Decoded> decode_for_outputs(std::string_view bytes);

// The 640 thumbnail of a picture of `source` size: area-averaging shrink,
// interpolating enlargement.
Result<Image> make_thumbnail(const Image& image, Size source);
// The 1600 preview, Lanczos3; the picture itself when it is exactly 1600 x 1600.
Result<Image> make_preview(const Image& image, Size source);

Result<std::string> encode_png(const Image& image);
// 8-bit RGBA samples, rows top to bottom and packed, as a PNG.
Result<std::string> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                    std::span<const std::uint8_t> rgba);

// Writes the PNG preview of a full-size picture to `path`.
Status generate_preview(const Image& image, const std::filesystem::path& path);
// The same for a picture decoded by decode_for_outputs.
Status generate_preview(const Decoded& decoded, const std::filesystem::path& path);

// The picture as 8-bit samples in one of the palette's layouts, in the
// colours a decoded picture has (any other colour space is converted the same
// way first).
struct PixelBuffer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  palette::PixelLayout layout = palette::PixelLayout::Rgba;
  std::vector<std::uint8_t> pixels;
  palette::PixelView view() const;
};
Result<PixelBuffer> to_pixels(const Image& image);

// Starts libvips once per process; false when it cannot start. Its GLib log
// messages (domain "VIPS") go to our log from then on.
bool ensure_vips();

inline constexpr std::string_view kVipsLogDomain = "VIPS";
// Installs that log routing once; ensure_vips does it first thing.
void route_vips_log();

}  // namespace nibbet::thumbnails
