// The header readers that budget a picture before it is decoded, against the
// decoders themselves: whenever a reader names a size and a decoder accepts
// the same bytes, the decoder's size must be that size. A reader that names
// none refuses the picture, which is always safe.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <vips/vips.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "nibbet/media/media.hpp"
#include "nibbet/svg/checks.hpp"

namespace {

using nibbet::media::ImageSize;

// What libvips, the import's decoder, reads from the header.
std::optional<ImageSize> vips_size(std::string_view bytes, nibbet::RasterFormat f) {
  VipsImage* img = nullptr;
  void* buf = const_cast<char*>(bytes.data());
  int rc = -1;
  switch (f) {
    case nibbet::RasterFormat::Jpeg:
      rc = vips_jpegload_buffer(buf, bytes.size(), &img, nullptr);
      break;
    case nibbet::RasterFormat::Png:
      rc = vips_pngload_buffer(buf, bytes.size(), &img, nullptr);
      break;
    case nibbet::RasterFormat::WebP:
      rc = vips_webpload_buffer(buf, bytes.size(), &img, nullptr);
      break;
    default:
      return std::nullopt;
  }
  vips_error_clear();
  if (rc != 0) return std::nullopt;
  ImageSize size{std::uint32_t(img->Xsize), std::uint32_t(img->Ysize)};
  g_object_unref(img);
  return size;
}

struct Prepared {
  std::optional<ImageSize> size;
};

void on_size_prepared(GdkPixbufLoader*, gint width, gint height, gpointer data) {
  static_cast<Prepared*>(data)->size = ImageSize{std::uint32_t(width), std::uint32_t(height)};
}

// What the SVG renderer's image loader reads: the size it prepares, and
// whether it then hands out a picture of that size.
std::optional<ImageSize> pixbuf_size(std::string_view bytes, const char* mime) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(mime, nullptr);
  if (!loader) return std::nullopt;
  Prepared prepared;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &prepared);
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                    bytes.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  std::optional<ImageSize> out;
  if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader); ok && pixbuf) {
    out = ImageSize{std::uint32_t(gdk_pixbuf_get_width(pixbuf)),
                    std::uint32_t(gdk_pixbuf_get_height(pixbuf))};
  } else if (prepared.size) {
    out = prepared.size;  // the size it set out to allocate
  }
  g_object_unref(loader);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (vips_init("fuzz") != 0) std::abort();
  vips_cache_set_max(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto format = nibbet::media::sniff_raster(bytes);
  if (!format) return 0;
  const char* mime = *format == nibbet::RasterFormat::Jpeg   ? "image/jpeg"
                     : *format == nibbet::RasterFormat::Png  ? "image/png"
                     : *format == nibbet::RasterFormat::WebP ? "image/webp"
                                                             : nullptr;
  if (!mime) return 0;
  const auto ours = nibbet::media::read_image_size(bytes);
  // The SVG budget reads the same header the same way.
  const auto budget = nibbet::svg::raster_pixels(bytes);
  if (ours && (!budget || *budget != std::uint64_t{ours->width} * ours->height)) std::abort();
  if (!ours) return 0;
  const auto vips = vips_size(bytes, *format);
  if (vips && *vips != *ours) std::abort();
  // The renderer's loader allocates whole pictures: only sizes a fuzzing run
  // can hold are handed to it, the others are judged by the header alone.
  if (std::uint64_t{ours->width} * ours->height > (1u << 22)) return 0;
  if (vips && std::uint64_t{vips->width} * vips->height > (1u << 22)) return 0;
  const auto pixbuf = pixbuf_size(bytes, mime);
  if (pixbuf && *pixbuf != *ours) std::abort();
  return 0;
}
