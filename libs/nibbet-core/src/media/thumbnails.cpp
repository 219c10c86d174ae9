#include "nibbet/media/thumbnails.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "nibbet/base/logging.hpp"
#include "nibbet/base/storage.hpp"
#include "nibbet/media/media.hpp"

namespace nibbet::thumbnails {
namespace {

// libvips gathers the text of every failure, and of some warnings of calls
// that succeed, in one buffer for the whole process. Each public call holds
// the library alone and starts from an empty buffer, so the text a failure
// reports is that call's own, whatever else runs beside it.
std::mutex g_vips_call;

class Call {
 public:
  Call() : started_(ensure_vips()), lock_(g_vips_call) {
    if (started_) vips_error_clear();
  }
  ~Call() {
    if (started_) vips_error_clear();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  bool started_;
  std::unique_lock<std::mutex> lock_;
};

// The text libvips collected for the failed call, its lines joined.
ImageError vips_failure(std::string_view fallback) {
  const std::string raw = vips_error_buffer();
  vips_error_clear();
  std::string text;
  std::size_t at = 0;
  while (at <= raw.size()) {
    std::size_t end = raw.find('\n', at);
    if (end == std::string::npos) end = raw.size();
    std::string_view line = std::string_view(raw).substr(at, end - at);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!line.empty()) {
      if (!text.empty()) text += "; ";
      text += line;
    }
    at = end + 1;
  }
  if (text.empty()) text = fallback;
  return ImageError{std::move(text)};
}

CoreError not_started() {
  return ImageError{"the image library could not be started"};
}

int load(RasterFormat f, std::string_view bytes, VipsImage** out, int jpeg_shrink) {
  void* buf = const_cast<char*>(bytes.data());
  const std::size_t len = bytes.size();
  // Sequential: every picture is read top to bottom once, into memory.
  constexpr VipsAccess seq = VIPS_ACCESS_SEQUENTIAL;
  constexpr VipsFailOn strict = VIPS_FAIL_ON_ERROR;
  switch (f) {
    case RasterFormat::Png:
      return vips_pngload_buffer(buf, len, out, "access", seq, "fail_on", strict, nullptr);
    case RasterFormat::Jpeg:
      return vips_jpegload_buffer(buf, len, out, "access", seq, "fail_on", strict, "shrink",
                                  jpeg_shrink, nullptr);
    case RasterFormat::Gif:
      return vips_gifload_buffer(buf, len, out, "access", seq, "fail_on", strict, nullptr);
    case RasterFormat::WebP:
      return vips_webpload_buffer(buf, len, out, "access", seq, "fail_on", strict, nullptr);
    case RasterFormat::Tiff:
      return vips_tiffload_buffer(buf, len, out, "access", seq, "fail_on", strict, nullptr);
    case RasterFormat::Bmp:
    case RasterFormat::Ico:
      return vips_magickload_buffer(buf, len, out, "access", seq, "fail_on", strict, nullptr);
    default:
      vips_error("nibbet", "this image format cannot be decoded");
      return -1;
  }
}

Result<Image> load_image(RasterFormat f, std::string_view bytes, int jpeg_shrink) {
  VipsImage* out = nullptr;
  if (load(f, bytes, &out, jpeg_shrink) != 0)
    return fail(vips_failure("the image could not be decoded"));
  return Image(out);
}

std::uint64_t image_bytes(const VipsImage* img) {
  return std::uint64_t(img->Xsize) * std::uint64_t(img->Ysize) * std::uint64_t(img->Bands) *
         vips_format_sizeof(img->BandFmt);
}

ImageError over_budget(std::uint32_t width, std::uint32_t height) {
  return ImageError{"image of " + std::to_string(width) + "x" + std::to_string(height) +
                    " pixels exceeds the 512 MiB decoding limit"};
}

// What the format's decoder holds besides the picture it hands out, from the
// header alone: libjpeg keeps every coefficient of a progressive or
// multi-scan picture, libwebp, the GIF reader and ImageMagick (BMP, ICO)
// fill a whole frame of their own, an interlaced PNG is put together whole.
Result<std::uint64_t> decoder_bytes(RasterFormat f, std::string_view bytes, const Image& header) {
  const std::uint64_t pixels = std::uint64_t{header.width()} * header.height();
  switch (f) {
    case RasterFormat::Jpeg: {
      auto frame = media::read_jpeg_frame(bytes);
      // Read otherwise than the decoder reads it, its cost is unknown.
      if (!frame || frame->size != media::ImageSize{header.width(), header.height()}) {
        return fail(ImageError{"the JPEG header could not be read"});
      }
      return frame->coefficient_bytes;
    }
    case RasterFormat::Png: {
      auto h = media::read_image_header(bytes);
      return h ? h->decoder_bytes : 0;
    }
    case RasterFormat::WebP:
      // The decoded frame, and the copy the loader keeps of it.
      return pixels * 4 * 2;
    case RasterFormat::Gif:
      return pixels * 4;
    case RasterFormat::Bmp:
    case RasterFormat::Ico:
      // ImageMagick's pixel cache: four 16-bit channels.
      return pixels * 8;
    default:
      return 0;
  }
}

// Refuses, from the header alone, a picture whose decoding would not fit the
// budget: the file's bytes, the decoder's own buffers and the decoded
// picture together (a decompression bomb is refused before anything is
// allocated).
Status check_budget(std::uint64_t fixed, const Image& header, const VipsImage* output) {
  const std::uint64_t total = fixed + image_bytes(output);
  if (total > kDecodeBudget || total < fixed) {
    return fail(over_budget(header.width(), header.height()));
  }
  return {};
}

// The EXIF orientation the decoder reports (1 to 8), 1 when there is none.
int orientation_of(const Image& img) {
  int o = 1;
  if (vips_image_get_typeof(img.get(), VIPS_META_ORIENTATION) &&
      vips_image_get_int(img.get(), VIPS_META_ORIENTATION, &o) != 0) {
    vips_error_clear();
    return 1;
  }
  return o >= 1 && o <= 8 ? o : 1;
}

// Runs one libvips operation that makes a new image.
template <class Op>
Result<Image> vips_op(std::string_view what, Op&& op) {
  VipsImage* out = nullptr;
  if (op(&out) != 0) return fail(vips_failure(what));
  return Image(out);
}

bool eight_bit(VipsBandFormat f) {
  return f == VIPS_FORMAT_UCHAR || f == VIPS_FORMAT_CHAR;
}

bool float_samples(VipsBandFormat f) {
  return vips_band_format_isfloat(f) || vips_band_format_iscomplex(f);
}

// The largest value of a band of this format: float samples, as float TIFF
// writers store them, run from 0 to 1.
double format_max(VipsBandFormat f) {
  switch (f) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_CHAR:
      return 255.0;
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT:
      return 65535.0;
    case VIPS_FORMAT_UINT:
    case VIPS_FORMAT_INT:
      return 4294967295.0;
    default:
      return 1.0;
  }
}

// The layouts PNG holds as they stand; such pictures pass untouched.
bool png_ready(const VipsImage* in) {
  if (in->Coding != VIPS_CODING_NONE) return false;
  const bool colour = in->Bands == 3 || in->Bands == 4;
  const bool grey = in->Bands == 1 || in->Bands == 2;
  switch (in->Type) {
    case VIPS_INTERPRETATION_sRGB:
      return colour && in->BandFmt == VIPS_FORMAT_UCHAR;
    case VIPS_INTERPRETATION_RGB16:
      return colour && in->BandFmt == VIPS_FORMAT_USHORT;
    case VIPS_INTERPRETATION_B_W:
      return grey && in->BandFmt == VIPS_FORMAT_UCHAR;
    case VIPS_INTERPRETATION_GREY16:
      return grey && in->BandFmt == VIPS_FORMAT_USHORT;
    default:
      return false;
  }
}

// Colour spaces other than RGB that libvips converts to sRGB.
bool colourimetric(VipsInterpretation t) {
  switch (t) {
    case VIPS_INTERPRETATION_LAB:
    case VIPS_INTERPRETATION_LABS:
    case VIPS_INTERPRETATION_LCH:
    case VIPS_INTERPRETATION_CMC:
    case VIPS_INTERPRETATION_XYZ:
    case VIPS_INTERPRETATION_YXY:
    case VIPS_INTERPRETATION_HSV:
      return true;
    default:
      return false;
  }
}

// An integer picture at the output depth, each sample keeping its place in
// its own format's range (32-bit samples lose their low 16 bits).
Result<Image> to_depth(VipsImage* in, bool sixteen) {
  const VipsBandFormat target = sixteen ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR;
  return vips_op("the colours could not be converted", [&](VipsImage** out) {
    return vips_cast(in, out, target, "shift", TRUE, nullptr);
  });
}

// CMYK pictures become 8-bit sRGB through the embedded profile when there
// is one, else a generic CMYK profile.
Result<Image> cmyk_to_srgb(VipsImage* in) {
  VipsImage* srgb = nullptr;
  if (vips_icc_transform(in, &srgb, "srgb", "input_profile", "cmyk", "embedded", TRUE, "depth", 8,
                         nullptr) != 0) {
    return fail(vips_failure("the CMYK image could not be converted"));
  }
  Image out(srgb);
  if (out.get()->BandFmt != VIPS_FORMAT_UCHAR) {
    VipsImage* cast = nullptr;
    if (vips_cast_uchar(out.get(), &cast, nullptr) != 0) return fail(vips_failure("cast failed"));
    out = Image(cast);
  }
  return out;
}

// The colour bands (no alpha) as grey or sRGB at the output depth. Float
// samples are linear light, as libvips reads float RGB (scRGB): float grey
// is taken the same way.
Result<Image> convert_colour(VipsImage* in, VipsInterpretation space, bool grey, bool sixteen) {
  const VipsBandFormat fmt = in->BandFmt;
  const VipsInterpretation target =
      grey ? (sixteen ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
           : (sixteen ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
  auto convert = [&](VipsImage* from, VipsInterpretation source) {
    return vips_op("the colours could not be converted", [&](VipsImage** out) {
      return vips_colourspace(from, out, target, "source_space", source, nullptr);
    });
  };
  Image converted;
  bool recoded = true;
  if (grey && float_samples(fmt)) {
    VipsImage* three[] = {in, in, in};
    NIBBET_ASSIGN(Image linear, vips_op("the colours could not be converted", [&](VipsImage** out) {
                    return vips_bandjoin(three, out, 3, nullptr);
                  }));
    NIBBET_ASSIGN(converted, convert(linear.get(), VIPS_INTERPRETATION_scRGB));
  } else if (!grey && colourimetric(space)) {
    NIBBET_ASSIGN(converted, convert(in, space));
  } else if (!grey && float_samples(fmt)) {
    NIBBET_ASSIGN(converted, convert(in, VIPS_INTERPRETATION_scRGB));
  } else {
    // Grey or RGB already, only the sample format to settle.
    NIBBET_ASSIGN(converted, to_depth(in, sixteen));
    recoded = false;
  }
  const VipsBandFormat want = sixteen ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR;
  if (converted.get()->BandFmt != want) {
    NIBBET_ASSIGN(converted, vips_op("the colours could not be converted", [&](VipsImage** out) {
                    return vips_cast(converted.get(), out, want, nullptr);
                  }));
  }
  NIBBET_ASSIGN(Image result, vips_op("the colours could not be converted", [&](VipsImage** out) {
                  return vips_copy(converted.get(), out, "interpretation", target, nullptr);
                }));
  // A profile of the source describes values these no longer are; the PNG
  // must not carry it.
  if (recoded) vips_image_remove(result.get(), VIPS_META_ICC_NAME);
  return result;
}

// The alpha band scaled from its own format's range to the output depth,
// rounded to the nearest value.
Result<Image> convert_alpha(VipsImage* in, bool sixteen) {
  const VipsBandFormat want = sixteen ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR;
  if (in->BandFmt == want) {
    g_object_ref(in);
    return Image(in);
  }
  const double scale = format_max(want) / format_max(in->BandFmt);
  NIBBET_ASSIGN(Image scaled, vips_op("the alpha could not be converted", [&](VipsImage** out) {
                  return vips_linear1(in, out, scale, 0.5, nullptr);
                }));
  return vips_op("the alpha could not be converted",
                 [&](VipsImage** out) { return vips_cast(scaled.get(), out, want, nullptr); });
}

// Brings a decoded picture to grey or sRGB, 8 or 16 bits, with at most one
// alpha band, so that the files and the palette all read the same colours.
// 8-bit sources (and 8-bit CIELAB) stay 8-bit, deeper ones become 16-bit;
// CMYK becomes 8-bit sRGB. Bands past the colour and the alpha are dropped,
// as PNG has no room for them.
Result<Image> to_output_colours(Image img) {
  if (png_ready(img.get())) return img;
  const bool coded_lab = img.get()->Coding == VIPS_CODING_LABQ;
  if (img.get()->Coding != VIPS_CODING_NONE) {
    NIBBET_ASSIGN(img, vips_op("the image could not be decoded",
                               [&](VipsImage** out) { return vips_image_decode(img.get(), out); }));
  }
  VipsImage* in = img.get();
  const VipsInterpretation space = in->Type;
  const bool cmyk = space == VIPS_INTERPRETATION_CMYK && in->Bands >= 4;
  const bool grey = !cmyk && (space == VIPS_INTERPRETATION_B_W ||
                              space == VIPS_INTERPRETATION_GREY16 || in->Bands < 3);
  const int colour_bands = cmyk ? 4 : grey ? 1 : 3;
  const bool sixteen = !cmyk && !coded_lab && !eight_bit(in->BandFmt);

  Image colour_only;
  VipsImage* colour = in;
  if (in->Bands > colour_bands) {
    NIBBET_ASSIGN(colour_only, vips_op("the image could not be decoded", [&](VipsImage** out) {
                    return vips_extract_band(in, out, 0, "n", colour_bands, nullptr);
                  }));
    colour = colour_only.get();
  }
  Image converted;
  if (cmyk) {
    NIBBET_ASSIGN(converted, cmyk_to_srgb(colour));
  } else {
    NIBBET_ASSIGN(converted, convert_colour(colour, space, grey, sixteen));
  }
  if (in->Bands <= colour_bands) return converted;

  NIBBET_ASSIGN(Image alpha_in, vips_op("the image could not be decoded", [&](VipsImage** out) {
                  return vips_extract_band(in, out, colour_bands, nullptr);
                }));
  NIBBET_ASSIGN(Image alpha, convert_alpha(alpha_in.get(), sixteen));
  NIBBET_ASSIGN(Image joined, vips_op("the image could not be decoded", [&](VipsImage** out) {
                  return vips_bandjoin2(converted.get(), alpha.get(), out, nullptr);
                }));
  return vips_op("the image could not be decoded", [&](VipsImage** out) {
    return vips_copy(joined.get(), out, "interpretation", converted.get()->Type, nullptr);
  });
}

Result<Image> in_memory(const Image& img) {
  VipsImage* mem = vips_image_copy_memory(img.get());
  if (!mem) return fail(vips_failure("the image could not be decoded"));
  return Image(mem);
}

// The picture as it is meant to be seen. The rotation is done as the
// picture is read, so the picture in memory is not copied again.
Result<Image> upright(Image img, int orientation) {
  if (orientation == 1) return img;
  vips_image_set_int(img.get(), VIPS_META_ORIENTATION, orientation);
  return vips_op("the image could not be rotated",
                 [&](VipsImage** out) { return vips_autorot(img.get(), out, nullptr); });
}

Result<Decoded> decode(std::string_view bytes, bool for_outputs) {
  if (!ensure_vips()) return fail(not_started());
  auto format = media::sniff_raster(bytes);
  if (!format || !media::is_decodable(*format)) {
    return fail(ImageError{"the image format is not supported"});
  }
  NIBBET_ASSIGN(Image header, load_image(*format, bytes, 1));
  NIBBET_ASSIGN(std::uint64_t buffers, decoder_bytes(*format, bytes, header));
  std::uint64_t fixed = bytes.size() + buffers;
  if (fixed < buffers) fixed = UINT64_MAX;
  NIBBET_TRY(check_budget(fixed, header, header.get()));
  const int orientation = orientation_of(header);
  Decoded d;
  d.width = header.width();
  d.height = header.height();
  if (orientation >= 5) std::swap(d.width, d.height);
  int shrink = 1;
  if (for_outputs && *format == RasterFormat::Jpeg) {
    // libjpeg scales by 1/2, 1/4 or 1/8 with sides rounded up; take the
    // smallest that still covers every side of the preview.
    const Size target = fit_size(header.width(), header.height(), kPreviewSide);
    for (int s : {8, 4, 2}) {
      const std::uint32_t w = (header.width() + s - 1) / s, h = (header.height() + s - 1) / s;
      if (w >= target.width && h >= target.height) {
        shrink = s;
        break;
      }
    }
  }
  Image source;
  if (shrink > 1) {
    NIBBET_ASSIGN(source, load_image(*format, bytes, shrink));
  } else {
    source = std::move(header);
  }
  NIBBET_ASSIGN(Image ready, to_output_colours(std::move(source)));
  // The conversion may widen the samples (CIELAB to 16-bit sRGB, say).
  if (image_bytes(ready.get()) > kDecodeBudget - std::min(fixed, kDecodeBudget)) {
    return fail(orientation >= 5 ? over_budget(d.height, d.width) : over_budget(d.width, d.height));
  }
  NIBBET_ASSIGN(Image in_mem, in_memory(ready));
  NIBBET_ASSIGN(d.image, upright(std::move(in_mem), orientation));
  return d;
}

// Sets the picture to exactly `target`, should the resampler's own rounding
// land a pixel off.
Result<Image> exact_size(Image img, Size target) {
  if (img.width() == target.width && img.height() == target.height) return img;
  VipsImage* out = nullptr;
  if (img.width() >= target.width && img.height() >= target.height) {
    if (vips_crop(img.get(), &out, 0, 0, target.width, target.height, nullptr) != 0) {
      return fail(vips_failure("resize failed"));
    }
  } else if (vips_embed(img.get(), &out, 0, 0, target.width, target.height, "extend",
                        VIPS_EXTEND_COPY, nullptr) != 0) {
    return fail(vips_failure("resize failed"));
  }
  return Image(out);
}

// Resamples to `target` with `kernel`. Pictures with alpha are resampled
// premultiplied, so transparent pixels do not bleed their colour; the result
// has the input's sample format.
Result<Image> resize(const Image& in, Size target, VipsKernel kernel, double gap) {
  VipsImage* src = in.get();
  const VipsBandFormat format = src->BandFmt;
  const bool alpha = vips_image_hasalpha(src);
  const double max_alpha = format == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
  Image pre;
  if (alpha) {
    VipsImage* p = nullptr;
    if (vips_premultiply(src, &p, "max_alpha", max_alpha, nullptr) != 0) {
      return fail(vips_failure("resize failed"));
    }
    pre = Image(p);
    src = p;
  }
  const double hs = double(target.width) / in.width();
  const double vs = double(target.height) / in.height();
  VipsImage* r = nullptr;
  if (vips_resize(src, &r, hs, "vscale", vs, "kernel", kernel, "gap", gap, nullptr) != 0) {
    return fail(vips_failure("resize failed"));
  }
  Image out(r);
  if (alpha) {
    VipsImage* u = nullptr;
    if (vips_unpremultiply(out.get(), &u, "max_alpha", max_alpha, nullptr) != 0) {
      return fail(vips_failure("resize failed"));
    }
    out = Image(u);
  }
  if (out.get()->BandFmt != format) {
    VipsImage* c = nullptr;
    if (vips_cast(out.get(), &c, format, nullptr) != 0) return fail(vips_failure("resize failed"));
    out = Image(c);
  }
  return exact_size(std::move(out), target);
}

// libvips reports through GLib's log under its own domain; those messages
// belong in our log, not on a bare standard error.
void vips_log_handler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  const logging::Fields fields{{"domain", domain ? domain : ""},
                               {"message", message ? message : ""}};
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    logging::error("image library error", fields);
  } else if (level & G_LOG_LEVEL_WARNING) {
    logging::warn("image library warning", fields);
  } else if (level & G_LOG_LEVEL_MESSAGE) {
    logging::info("image library message", fields);
  }
  // Info and debug output stays off, as GLib's own handler keeps it off
  // unless asked.
}

}  // namespace

void route_vips_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler(
        kVipsLogDomain.data(),
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        vips_log_handler, nullptr);
  });
}

Image& Image::operator=(Image&& o) noexcept {
  if (this != &o) {
    if (img_) g_object_unref(img_);
    img_ = std::exchange(o.img_, nullptr);
  }
  return *this;
}

Image::~Image() {
  if (img_) g_object_unref(img_);
}

std::uint32_t Image::width() const {
  return static_cast<std::uint32_t>(vips_image_get_width(img_));
}
std::uint32_t Image::height() const {
  return static_cast<std::uint32_t>(vips_image_get_height(img_));
}
std::uint32_t Image::bands() const {
  return static_cast<std::uint32_t>(vips_image_get_bands(img_));
}
std::uint32_t Image::bits_per_sample() const {
  return static_cast<std::uint32_t>(vips_format_sizeof(img_->BandFmt) * 8);
}

bool ensure_vips() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    route_vips_log();
    if (vips_init("nibbet") != 0) {
      logging::error("image library could not be started", {{"error", vips_error_buffer()}});
      vips_error_clear();
      return;
    }
    // Every picture is decoded once and its results written out: the
    // operation cache would only hold on to memory.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_leak_set(FALSE);
    // Two heavy jobs run at once; each gets a few worker threads.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    vips_concurrency_set(static_cast<int>(std::clamp(cores, 1u, 4u)));
    ok = true;
  });
  return ok;
}

Size fit_size(std::uint64_t width, std::uint64_t height, std::uint32_t side) {
  if (width == 0 || height == 0) return {};
  const double factor = std::min(double(side) / double(width), double(side) / double(height));
  auto scale = [&](std::uint64_t v) {
    const double s = std::round(double(v) * factor);
    return static_cast<std::uint32_t>(std::max(1.0, s));
  };
  return {scale(width), scale(height)};
}

Result<Image> decode_image(std::string_view bytes) {
  Call call;
  NIBBET_ASSIGN(Decoded d, decode(bytes, false));
  return std::move(d.image);
}

Result<Decoded> decode_for_outputs(std::string_view bytes) {
  Call call;
  return decode(bytes, true);
}

namespace {

Result<Image> thumbnail_of(const Image& image, Size source) {
  // The default gap box-averages the integer part of the shrink; the linear
  // kernel covers the remainder and interpolates when enlarging.
  NIBBET_ASSIGN(Image thumb, resize(image, fit_size(source.width, source.height, kThumbnailSide),
                                    VIPS_KERNEL_LINEAR, 2.0));
  return in_memory(thumb);
}

Result<Image> preview_of(const Image& image, Size source) {
  const Size target = fit_size(source.width, source.height, kPreviewSide);
  if (source == Size{kPreviewSide, kPreviewSide} && image.width() == kPreviewSide &&
      image.height() == kPreviewSide) {
    g_object_ref(image.get());
    return Image(image.get());
  }
  // A gap of 0: Lanczos3 over the whole reduction, no box pre-shrink.
  return resize(image, target, VIPS_KERNEL_LANCZOS3, 0.0);
}

Result<std::string> png_of(const Image& image) {
  void* buf = nullptr;
  std::size_t len = 0;
  if (vips_pngsave_buffer(image.get(), &buf, &len, nullptr) != 0) {
    return fail(vips_failure("the PNG could not be encoded"));
  }
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

Status write_preview(const Image& image, Size source, const std::filesystem::path& path) {
  std::string png;
  {
    Call call;
    NIBBET_ASSIGN(Image preview, preview_of(image, source));
    NIBBET_ASSIGN(png, png_of(preview));
  }
  return storage::write_atomic(path, png);
}

}  // namespace

Result<Image> make_thumbnail(const Image& image, Size source) {
  Call call;
  return thumbnail_of(image, source);
}

Result<Image> make_preview(const Image& image, Size source) {
  Call call;
  return preview_of(image, source);
}

Result<std::string> encode_png(const Image& image) {
  Call call;
  return png_of(image);
}

Result<std::string> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                    std::span<const std::uint8_t> rgba) {
  if (!ensure_vips()) return fail(not_started());
  constexpr std::uint32_t kMaxSide = 0x7FFFFFFF;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || rgba.size() % 4 != 0 ||
      rgba.size() / 4 % width != 0 || rgba.size() / 4 / width != height) {
    return fail(ImageError{"the RGBA samples do not match the picture's size"});
  }
  Call call;
  VipsImage* mem = vips_image_new_from_memory(rgba.data(), rgba.size(), static_cast<int>(width),
                                              static_cast<int>(height), 4, VIPS_FORMAT_UCHAR);
  if (!mem) return fail(vips_failure("the picture could not be wrapped"));
  Image image(mem);
  return png_of(image);
}

Status generate_preview(const Image& image, const std::filesystem::path& path) {
  return write_preview(image, {image.width(), image.height()}, path);
}

Status generate_preview(const Decoded& decoded, const std::filesystem::path& path) {
  return write_preview(decoded.image, {decoded.width, decoded.height}, path);
}

palette::PixelView PixelBuffer::view() const {
  const std::size_t channels = layout == palette::PixelLayout::Rgba        ? 4
                               : layout == palette::PixelLayout::Rgb       ? 3
                               : layout == palette::PixelLayout::GreyAlpha ? 2
                                                                           : 1;
  return {width, height, std::size_t{width} * channels, pixels.data(), layout};
}

Result<PixelBuffer> to_pixels(const Image& image) {
  if (!ensure_vips()) return fail(not_started());
  Call call;
  // The same colours the files were written in, whatever the picture's source.
  g_object_ref(image.get());
  NIBBET_ASSIGN(Image ready, to_output_colours(Image(image.get())));
  VipsImage* src = ready.get();
  const std::uint32_t bands = ready.bands();
  const bool wide = src->BandFmt == VIPS_FORMAT_USHORT;
  std::size_t size = 0;
  void* mem = vips_image_write_to_memory(src, &size);
  if (!mem) return fail(vips_failure("the image could not be read"));
  PixelBuffer out;
  out.width = image.width();
  out.height = image.height();
  out.layout = bands == 4   ? palette::PixelLayout::Rgba
               : bands == 3 ? palette::PixelLayout::Rgb
               : bands == 2 ? palette::PixelLayout::GreyAlpha
                            : palette::PixelLayout::Grey;
  const auto* bytes = static_cast<const std::uint8_t*>(mem);
  if (wide) {
    const auto* words = static_cast<const std::uint16_t*>(mem);
    out.pixels.resize(size / 2);
    // Nearest 8-bit value: v * 255 / 65535, rounded.
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
      out.pixels[i] = static_cast<std::uint8_t>((std::uint32_t{words[i]} * 255 + 32767) / 65535);
    }
  } else {
    out.pixels.assign(bytes, bytes + size);
  }
  g_free(mem);
  return out;
}

}  // namespace nibbet::thumbnails
