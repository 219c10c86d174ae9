// Pictures in colour spaces other than sRGB: the thumbnail, the preview and
// the palette all show the picture's own colours, and the palette is the one
// the thumbnail file itself gives.

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "nibbet/media/thumbnails.hpp"
#include "nibbet/store/palette_jobs.hpp"
#include "nibbet/testing/library_fixture.hpp"
#include "nibbet/testing/media_pictures.hpp"

namespace fs = std::filesystem;

namespace nibbet {
namespace {

using testing::PngInfo;
using Rgb = std::array<int, 3>;

// Owns one VipsImage of a fixture.
struct Pic {
  VipsImage* img = nullptr;
  Pic() = default;
  explicit Pic(VipsImage* i) : img(i) {}
  Pic(Pic&& o) noexcept : img(std::exchange(o.img, nullptr)) {}
  Pic& operator=(Pic&& o) noexcept {
    std::swap(img, o.img);
    return *this;
  }
  ~Pic() {
    if (img) g_object_unref(img);
  }
};

template <class Op>
Pic checked(Op&& op) {
  VipsImage* out = nullptr;
  EXPECT_EQ(op(&out), 0) << vips_error_buffer();
  vips_error_clear();
  return Pic(out);
}

Pic colourspace(const Pic& in, VipsInterpretation space) {
  return checked([&](VipsImage** out) { return vips_colourspace(in.img, out, space, nullptr); });
}

Pic cast(const Pic& in, VipsBandFormat format, bool shift = false) {
  return checked([&](VipsImage** out) {
    return vips_cast(in.img, out, format, "shift", gboolean(shift), nullptr);
  });
}

Pic relabel(const Pic& in, VipsInterpretation space) {
  return checked(
      [&](VipsImage** out) { return vips_copy(in.img, out, "interpretation", space, nullptr); });
}

Pic join(const Pic& a, const Pic& b) {
  return checked([&](VipsImage** out) { return vips_bandjoin2(a.img, b.img, out, nullptr); });
}

// `bands` samples per pixel: `left` on the left half, `right` on the right.
Pic halves(int w, int h, std::vector<double> left, std::vector<double> right, VipsBandFormat format,
           VipsInterpretation space) {
  const int bands = int(left.size());
  std::vector<double> values;
  values.reserve(std::size_t(w) * h * bands);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto& c = x < w / 2 ? left : right;
      values.insert(values.end(), c.begin(), c.end());
    }
  }
  EXPECT_TRUE(thumbnails::ensure_vips());
  Pic d(vips_image_new_from_memory_copy(values.data(), values.size() * sizeof(double), w, h, bands,
                                        VIPS_FORMAT_DOUBLE));
  return relabel(cast(d, format), space);
}

// The picture with an RGB profile beside it, as a TIFF writer stores one
// (libvips' own sRGB profile: PNG takes only RGB profiles in RGB files).
Pic with_profile(const Pic& in) {
  Pic srgb = checked([&](VipsImage** out) {
    return vips_icc_transform(colourspace(in, VIPS_INTERPRETATION_CMYK).img, out, "srgb",
                              "embedded", TRUE, nullptr);
  });
  const void* data = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(vips_image_get_blob(srgb.img, VIPS_META_ICC_NAME, &data, &len), 0);
  Pic out = relabel(in, in.img->Type);
  vips_image_set_blob_copy(out.img, VIPS_META_ICC_NAME, data, len);
  return out;
}

std::string tiff(const Pic& in) {
  void* buf = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(vips_tiffsave_buffer(in.img, &buf, &len, nullptr), 0) << vips_error_buffer();
  vips_error_clear();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

double linear(double srgb8) {
  const double v = srgb8 / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// The pixel of a PNG at (x, y), each sample brought to 0..255.
std::vector<double> png_pixel(const std::string& png, int x, int y) {
  VipsImage* raw = nullptr;
  EXPECT_EQ(vips_pngload_buffer(const_cast<char*>(png.data()), png.size(), &raw, nullptr), 0)
      << vips_error_buffer();
  vips_error_clear();
  Pic img(raw);
  double* values = nullptr;
  int n = 0;
  EXPECT_EQ(vips_getpoint(img.img, &values, &n, x, y, nullptr), 0);
  const double scale = img.img->BandFmt == VIPS_FORMAT_USHORT ? 257.0 : 1.0;
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(values[i] / scale);
  g_free(values);
  return out;
}

void expect_near(const std::vector<double>& got, const std::vector<double>& want, double within,
                 const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], within) << what << " sample " << i;
  }
}

bool near(const PaletteColor& c, const Rgb& want, int within) {
  return std::abs(c.r - want[0]) <= within && std::abs(c.g - want[1]) <= within &&
         std::abs(c.b - want[2]) <= within;
}

// The share of the palette that lies near `want`.
double coverage_near(const std::vector<PaletteColor>& colors, const Rgb& want, int within) {
  double sum = 0;
  for (const auto& c : colors) {
    if (near(c, want, within)) sum += c.coverage;
  }
  return sum;
}

// The colour of a thumbnail pixel (grey or RGB, alpha aside) as 8-bit sRGB.
Rgb rgb_of(const std::vector<double>& px) {
  auto byte = [&](std::size_t i) { return int(std::lround(px[px.size() < 3 ? 0 : i])); };
  return {byte(0), byte(1), byte(2)};
}

std::string hexes(const std::vector<PaletteColor>& colors) {
  std::string s;
  for (const auto& c : colors) s += c.hex + " " + std::to_string(c.coverage) + "; ";
  return s;
}

constexpr int kW = 640, kH = 320;  // the thumbnail's own size: no resampling blends the halves
const Rgb kLeft{200, 100, 50};
const Rgb kRight{70, 110, 160};

Pic srgb_halves() {
  return halves(kW, kH, {200, 100, 50}, {70, 110, 160}, VIPS_FORMAT_UCHAR,
                VIPS_INTERPRETATION_sRGB);
}

// The TIFFs, each made from the sRGB halves (or their grey) in libvips.
Pic float_rgb() {
  return with_profile(colourspace(srgb_halves(), VIPS_INTERPRETATION_scRGB));
}
Pic float_rgb_alpha() {
  Pic alpha = halves(kW, kH, {1.0}, {0.5}, VIPS_FORMAT_FLOAT, VIPS_INTERPRETATION_B_W);
  return relabel(join(colourspace(srgb_halves(), VIPS_INTERPRETATION_scRGB), alpha),
                 VIPS_INTERPRETATION_scRGB);
}
Pic lab8() {
  return colourspace(srgb_halves(), VIPS_INTERPRETATION_LABQ);
}
Pic lab16() {
  return colourspace(srgb_halves(), VIPS_INTERPRETATION_LABS);
}
Pic lab_float() {
  return colourspace(srgb_halves(), VIPS_INTERPRETATION_LAB);
}
Pic logluv() {
  return colourspace(srgb_halves(), VIPS_INTERPRETATION_XYZ);
}
Pic cmyk() {
  return colourspace(srgb_halves(), VIPS_INTERPRETATION_CMYK);
}
Pic cmyk16_alpha() {
  Pic alpha = halves(kW, kH, {65535}, {0}, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_GREY16);
  return relabel(join(cast(cmyk(), VIPS_FORMAT_USHORT, true), alpha), VIPS_INTERPRETATION_CMYK);
}
Pic five_bands() {
  Pic extra =
      halves(kW, kH, {255, 0}, {128, 255}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_MULTIBAND);
  return relabel(join(srgb_halves(), extra), VIPS_INTERPRETATION_sRGB);
}
Pic float_grey() {
  return halves(kW, kH, {linear(180)}, {linear(60)}, VIPS_FORMAT_FLOAT, VIPS_INTERPRETATION_B_W);
}
Pic grey16_alpha() {
  return halves(kW, kH, {180 * 257, 65535}, {60 * 257, 32896}, VIPS_FORMAT_USHORT,
                VIPS_INTERPRETATION_GREY16);
}
Pic grey32() {
  return halves(kW, kH, {180 * 16843009.0}, {60 * 16843009.0}, VIPS_FORMAT_UINT,
                VIPS_INTERPRETATION_B_W);
}

struct TiffCase {
  std::string name;
  Pic (*make)();
  int bands, bits;                  // of the thumbnail and the preview
  std::vector<double> left, right;  // expected thumbnail samples, 0..255; right empty: transparent
  double within;                    // per sample
  double left_share;                // of the palette's weight
};

std::vector<TiffCase> tiff_cases() {
  const std::vector<double> l{200, 100, 50}, r{70, 110, 160};
  const std::vector<double> la{200, 100, 50, 255};
  return {
      {"float RGB (linear light) with a profile", float_rgb, 3, 16, l, r, 1, 0.5},
      // Half-opaque pixels weigh half in the palette.
      {"float RGB with float alpha", float_rgb_alpha, 4, 16, la, {70, 110, 160, 127.5}, 1, 2.0 / 3},
      // The file keeps whole-number a and b: a few levels off in dark channels.
      {"8-bit CIELAB", lab8, 3, 8, l, r, 4, 0.5},
      {"16-bit CIELAB", lab16, 3, 16, l, r, 1, 0.5},
      {"float CIELAB", lab_float, 3, 16, l, r, 1, 0.5},
      {"LogLuv XYZ", logluv, 3, 16, l, r, 3, 0.5},
      // To CMYK and back through a generic profile: near, not exact.
      {"CMYK", cmyk, 3, 8, l, r, 12, 0.5},
      {"16-bit CMYK with alpha", cmyk16_alpha, 4, 8, la, {}, 12, 1.0},
      {"RGBA and a fifth band", five_bands, 4, 8, la, {70, 110, 160, 128}, 1, 255.0 / 383},
      {"float grey (linear light)", float_grey, 1, 16, {180}, {60}, 1, 0.5},
      {"16-bit grey with alpha", grey16_alpha, 2, 16, {180, 255}, {60, 128}, 1, 255.0 / 383},
      {"32-bit grey", grey32, 1, 16, {180}, {60}, 0, 0.5},
  };
}

class Colourspace : public ::testing::Test {
 protected:
  testing::Library lib;
  fs::path inputs = lib.root().parent_path() / ("nibbet-colour-" + ids::random_alnum(8));
  void SetUp() override { fs::create_directories(inputs); }
  void TearDown() override { fs::remove_all(inputs); }

  void imports_in_own_colours(const TiffCase& c) {
    const std::string bytes = tiff(c.make());
    const fs::path path = inputs / "picture.tiff";
    testing::write_file(path, bytes);
    auto item = lib.core().import_image({}, path, {});
    ASSERT_TRUE(item) << item.error().message();
    EXPECT_EQ(item->mime_type, "image/tiff");

    const std::string thumb = testing::read_bytes(lib.file(item->thumbnail_path));
    const std::string preview = testing::read_bytes(lib.file(*item->preview_path));
    EXPECT_EQ(testing::png_info(thumb), (PngInfo{kW, kH, c.bands, c.bits}));
    EXPECT_EQ(testing::png_info(preview), (PngInfo{1600, 800, c.bands, c.bits}));
    if (c.make != cmyk && c.make != cmyk16_alpha) {
      // Converted colours carry no profile of the source (CMYK keeps the sRGB one).
      EXPECT_EQ(thumb.find("iCCP"), std::string::npos);
      EXPECT_EQ(preview.find("iCCP"), std::string::npos);
    }
    const std::vector<double> left = png_pixel(thumb, kW / 4, kH / 2);
    expect_near(left, c.left, c.within, "thumbnail left");
    expect_near(png_pixel(preview, 400, 400), c.left, c.within, "preview left");
    std::vector<double> right;
    if (!c.right.empty()) {
      right = png_pixel(thumb, 3 * kW / 4, kH / 2);
      expect_near(right, c.right, c.within, "thumbnail right");
      expect_near(png_pixel(preview, 1200, 400), c.right, c.within, "preview right");
    }

    // The palette holds the thumbnail's colours, weighted by their opacity.
    auto palette = lib.core().get_nibbet_palette(item->id);
    ASSERT_TRUE(palette) << palette.error().message();
    ASSERT_EQ(palette->status, "ready");
    const std::vector<PaletteColor>& colors = palette->colors;
    EXPECT_NEAR(coverage_near(colors, rgb_of(left), 1), c.left_share, 1e-3) << hexes(colors);
    if (!right.empty()) {
      EXPECT_NEAR(coverage_near(colors, rgb_of(right), 1), 1 - c.left_share, 1e-3) << hexes(colors);
    }

    // The palette job reads the thumbnail file and finds the same colours.
    auto again = palette_jobs::process_palette_asset(AppPaths(lib.root()), item->thumbnail_path);
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_EQ(again->size(), colors.size()) << hexes(*again) << " / " << hexes(colors);
    for (std::size_t i = 0; i < colors.size(); ++i) {
      EXPECT_EQ((*again)[i].hex, colors[i].hex);
      EXPECT_DOUBLE_EQ((*again)[i].coverage, colors[i].coverage);
    }
    fs::remove(path);
  }
};

TEST_F(Colourspace, EveryTiffColourSpaceImportsInItsOwnColours) {
  for (const auto& c : tiff_cases()) {
    SCOPED_TRACE(c.name);
    imports_in_own_colours(c);
  }
}

// Pictures already in memory in any colour space libvips names reach the
// palette in sRGB, as a decoded picture would.
void gives_srgb_samples(const Pic& converted, int within) {
  g_object_ref(converted.img);
  thumbnails::Image image(converted.img);
  auto pixels = thumbnails::to_pixels(image);
  ASSERT_TRUE(pixels) << pixels.error().message();
  ASSERT_EQ(pixels->layout, palette::PixelLayout::Rgb);
  for (int x : {0, 7}) {
    const Rgb& want = x == 0 ? kLeft : kRight;
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(pixels->pixels[std::size_t(x) * 3 + k], want[k], within) << "x " << x;
    }
  }
}

TEST(ColourspacePixels, EveryInterpretationGivesSrgbSamples) {
  const VipsInterpretation spaces[] = {
      VIPS_INTERPRETATION_LAB,   VIPS_INTERPRETATION_LABQ, VIPS_INTERPRETATION_LABS,
      VIPS_INTERPRETATION_LCH,   VIPS_INTERPRETATION_CMC,  VIPS_INTERPRETATION_XYZ,
      VIPS_INTERPRETATION_YXY,   VIPS_INTERPRETATION_HSV,  VIPS_INTERPRETATION_scRGB,
      VIPS_INTERPRETATION_RGB16, VIPS_INTERPRETATION_sRGB, VIPS_INTERPRETATION_CMYK,
  };
  const Pic source =
      halves(8, 2, {200, 100, 50}, {70, 110, 160}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB);
  for (VipsInterpretation space : spaces) {
    SCOPED_TRACE(vips_enum_nick(VIPS_TYPE_INTERPRETATION, space));
    gives_srgb_samples(colourspace(source, space), space == VIPS_INTERPRETATION_CMYK ? 12 : 2);
  }
}

}  // namespace
}  // namespace nibbet
