// Rendering a checked document to PNG tiers with librsvg and cairo.
//
// The document is parsed from memory with no base file, so librsvg resolves
// no reference outside it: only data URLs load, and the checks before this
// admitted nothing else.

#include "nibbet/svg/render.hpp"

#include <cairo.h>
#include <fcntl.h>
#include <librsvg/rsvg.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "nibbet/base/unique_fd.hpp"
#include "nibbet/svg/checks.hpp"
#include "nibbet/svg/document.hpp"
#include "nibbet/svg/fonts.hpp"
#include "nibbet/svg/records.hpp"

namespace nibbet::svg {

namespace {

// Text without a family of its own gets Arial; it must not beat a family the
// document gives its root, nor any rule of the document's own style sheets,
// which outrank a user style sheet.
constexpr std::string_view kDefaultFamilySheet = ":root:not([font-family]) { font-family: Arial }";

std::unexpected<SvgError> invalid(std::string_view message) {
  return std::unexpected(SvgError::invalid(std::string(message)));
}

struct GObjectDeleter {
  void operator()(void* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

void append_png(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<const char*>(data), length);
}
void flush_png(png_structp) {}

// 8-bit RGBA with straight alpha, always: cairo's own writer drops the alpha
// channel of opaque pictures.
bool encode_png(cairo_surface_t* surface, std::string& out) {
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  if (pixels == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 4);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, append_png, flush_png);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    const auto* src =
        reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::size_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      // Premultiplied native-endian ARGB to straight RGBA.
      const std::uint32_t p = src[x];
      const unsigned a = p >> 24;
      unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      if (a != 0 && a != 255) {
        r = (r * 255 + a / 2) / a;
        g = (g * 255 + a / 2) / a;
        b = (b * 255 + a / 2) / a;
      }
      auto* d = &row[static_cast<std::size_t>(x) * 4];
      d[0] = static_cast<unsigned char>(r);
      d[1] = static_cast<unsigned char>(g);
      d[2] = static_cast<unsigned char>(b);
      d[3] = static_cast<unsigned char>(a);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Whether the renderer's error is an allocation that failed: cairo's
// status, or the renderer's own words for it.
bool out_of_memory(std::string_view message) {
  return message.find("NoMemory") != std::string_view::npos ||
         message.find("out of memory") != std::string_view::npos;
}

// Halves away from zero, at least 1; nothing when it does not fit.
std::optional<std::int64_t> document_edge(double v) {
  double r = std::round(v);
  if (!(r < 9.0e18)) return std::nullopt;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(r));
}

// The size librsvg resolves from width, height and the view box. Percentages
// without a view box leave it unresolved.
std::optional<std::pair<double, double>> document_size(RsvgHandle* handle) {
  double w = 0, h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) {
    gboolean has_w = FALSE, has_h = FALSE, has_vb = FALSE;
    RsvgLength lw{}, lh{};
    RsvgRectangle vb{};
    rsvg_handle_get_intrinsic_dimensions(handle, &has_w, &lw, &has_h, &lh, &has_vb, &vb);
    if (!has_vb) return std::nullopt;
    w = lw.unit == RSVG_UNIT_PERCENT ? vb.width * lw.length : 0;
    h = lh.unit == RSVG_UNIT_PERCENT ? vb.height * lh.length : 0;
  }
  if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) return std::nullopt;
  return std::pair{w, h};
}

// Writes a file inside a folder that must already be there: the worker never
// makes a folder, so a staging folder its client has removed stays removed.
bool write_into_existing(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  bool ok = true;
  while (ok && !bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd.close() == 0 && ok;
}

// The renderer's wording for a document beyond its own limits (elements
// loaded, references followed, surfaces allocated).
bool over_renderer_limits(std::string_view message) {
  return message.find("more than") != std::string_view::npos ||
         message.find("maximum number") != std::string_view::npos ||
         message.find("too big") != std::string_view::npos ||
         message.find("InvalidSize") != std::string_view::npos ||
         message.find("limit") != std::string_view::npos;
}

std::unexpected<SvgError> render_failure(GError* error) {
  const std::string message = error != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  if (over_renderer_limits(message)) return invalid("SVG exceeds the renderer's limits");
  return invalid("SVG could not be parsed");
}

std::string_view mime_of(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.starts_with("\xFF\xD8")) return "image/jpeg";
  return "image/webp";
}

// Decodes each embedded image with the loader the renderer uses: the
// renderer leaves out an image that fails to load without a word, and a
// drawing with a hole in it is not a good picture of the document. An image
// whose decoder reads another size than the checks read is refused as well.
Expected<void> decode_embedded_images(std::string_view bytes) {
  for (const auto& image : embedded_images(bytes)) {
    auto expected = raster_pixels(image);
    if (!expected) return std::unexpected(expected.error());
    GError* error = nullptr;
    std::unique_ptr<GdkPixbufLoader, GObjectDeleter> loader(
        gdk_pixbuf_loader_new_with_mime_type(std::string(mime_of(image)).c_str(), &error));
    bool ok = loader != nullptr;
    if (ok) {
      ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(image.data()),
                                   image.size(), &error);
      // Closed in any case, so the loader does not complain of an unfinished image.
      ok = gdk_pixbuf_loader_close(loader.get(), ok ? &error : nullptr) && ok;
    }
    if (error != nullptr) g_error_free(error);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (pixbuf == nullptr) return invalid("An embedded image of the SVG could not be decoded");
    const auto pixels = static_cast<std::uint64_t>(gdk_pixbuf_get_width(pixbuf)) *
                        static_cast<std::uint64_t>(gdk_pixbuf_get_height(pixbuf));
    if (pixels != *expected) {
      return invalid("An embedded image of the SVG is not the size its header states");
    }
  }
  return {};
}

}  // namespace

Expected<SvgRenderOutput> render(std::string_view bytes, std::span<const std::uint32_t> tiers,
                                 const std::filesystem::path& output) {
  if (auto r = check_document(bytes, tiers); !r) return std::unexpected(r.error());
  const auto text = skip_byte_order_marks(bytes);

  const std::string fingerprint = font_fingerprint();

  // The renderer gets every byte, byte order marks included, but for the
  // media types of embedded images: it picks an image's decoder by the
  // declared type, and an image is to be drawn as what its bytes are.
  const auto relabelled = label_images_by_content(bytes);
  const std::string_view drawn = relabelled ? std::string_view(*relabelled) : bytes;
  std::unique_ptr<GInputStream, GObjectDeleter> stream(g_memory_input_stream_new_from_data(
      drawn.data(), static_cast<gssize>(drawn.size()), nullptr));
  GError* error = nullptr;
  std::unique_ptr<RsvgHandle, GObjectDeleter> handle(rsvg_handle_new_from_stream_sync(
      stream.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
  if (!handle) return render_failure(error);
  // CSS units: 96 pixels to the inch (librsvg would assume 90).
  rsvg_handle_set_dpi(handle.get(), 96.0);
  if (!rsvg_handle_set_stylesheet(handle.get(),
                                  reinterpret_cast<const guint8*>(kDefaultFamilySheet.data()),
                                  kDefaultFamilySheet.size(), &error)) {
    if (error != nullptr) g_error_free(error);
    return invalid("SVG could not be parsed");
  }
  auto size = document_size(handle.get());
  if (!size) return invalid("SVG could not be parsed");
  const auto [w, h] = *size;
  auto width = document_edge(w);
  auto height = document_edge(h);
  if (!width || !height) return invalid("SVG could not be parsed");

  auto model = model_document(text);
  if (!model) return std::unexpected(model.error());
  std::vector<RenderWarning> warnings;
  if (needs_substitution(model->fonts, installed_families())) {
    warnings.push_back(font_substitution_warning());
  }
  if (drawn_pixels(*model) > kMaxImagePixels) {
    return std::unexpected(SvgError::unsupported("Rendered embedded images exceed 32 megapixels"));
  }
  if (reference_depth(*model) > kMaxReferenceDepth) {
    return invalid("SVG exceeds the renderer's limits: references nest deeper than 256 levels");
  }

  // The client made the folder and removes it; one that is gone means the
  // client has given up, and nothing is to be written in its place.
  std::error_code ec;
  if (!std::filesystem::is_directory(output, ec)) {
    return std::unexpected(
        SvgError::make(SvgErrorCode::SvgWorkerUnavailable, "SVG staging folder is missing"));
  }
  if (auto decoded = decode_embedded_images(drawn); !decoded) {
    return std::unexpected(decoded.error());
  }

  for (auto tier : tiers) {
    const float wf = static_cast<float>(w);
    const float hf = static_cast<float>(h);
    const float scale = static_cast<float>(tier) / std::max(wf, hf);
    const float tw = std::max(1.0f, std::round(wf * scale));
    const float th = std::max(1.0f, std::round(hf * scale));
    if (!(tw <= kMaxTierEdge) || !(th <= kMaxTierEdge)) {
      return invalid("SVG output exceeds pixel limits");
    }
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, static_cast<int>(tw), static_cast<int>(th)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
      return invalid("SVG pixel allocation failed");
    }
    std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
    cairo_scale(cr.get(), scale, scale);
    const RsvgRectangle viewport{0, 0, w, h};
    if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
      const bool memory = error != nullptr && out_of_memory(error->message);
      // The worker's memory ceiling, not the document, ended the drawing.
      if (memory) {
        g_error_free(error);
        return std::unexpected(
            SvgError::make(SvgErrorCode::SvgWorkerUnavailable, "SVG rendering ran out of memory"));
      }
      return render_failure(error);
    }
    cr.reset();
    cairo_surface_flush(surface.get());
    std::string png;
    if (!encode_png(surface.get(), png)) {
      return invalid("SVG PNG encoding failed");
    }
    if (!write_into_existing(output / fmt::format("{}.png", tier), png)) {
      return invalid("SVG PNG write failed");
    }
  }

  SvgRenderOutput out;
  out.width = *width;
  out.height = *height;
  out.fingerprint = fingerprint;
  out.warnings = std::move(warnings);
  out.tiers.assign(tiers.begin(), tiers.end());
  return out;
}

}  // namespace nibbet::svg
