/*
 * Recognises images by their leading bytes, reads their pixel size from the header without
 * decoding, and loads files under size limits. read_asset sniffs the first bytes and then takes
 * one of two ways: a raster is checked by file size and header before the rest is read, while
 * other content is read only just past the SVG limit and judged by AssetFormat::detect. The header
 * readers share byte helpers that do no bounds checks, so each tests the length before using them.
 * An absent header means only that no size could be read; read_asset then loads the file without
 * the pixel check.
 */
#include "nibbet/media/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "nibbet/base/svg_error.hpp"
#include "nibbet/base/text.hpp"
#include "nibbet/base/unique_fd.hpp"
#include "nibbet/media/thumbnails.hpp"

namespace nibbet {
namespace {

struct Signature {
  std::size_t offset;
  std::string_view bytes;
};

// The length test comes first: input too short for the signature gives false, and substr never
// gets an offset past the end, which would throw.
bool has(std::string_view bytes, std::size_t offset, std::string_view sig) {
  return bytes.size() >= offset + sig.size() && bytes.substr(offset, sig.size()) == sig;
}

using namespace std::string_view_literals;

struct FormatRow {
  RasterFormat format;
  std::string_view mime;
  std::string_view extension;
};

// Indexed by the enumerator's numeric value in row(), so the rows must stand in the enum's order
// without gaps. The generic type and the "img" extension belong to exactly the formats that
// is_decodable refuses.
constexpr std::array<FormatRow, 14> kRows{{
    {RasterFormat::Png, "image/png", "png"},
    {RasterFormat::Jpeg, "image/jpeg", "jpg"},
    {RasterFormat::Gif, "image/gif", "gif"},
    {RasterFormat::WebP, "image/webp", "webp"},
    {RasterFormat::Tiff, "image/tiff", "tiff"},
    {RasterFormat::Dds, "application/octet-stream", "img"},
    {RasterFormat::Bmp, "image/bmp", "bmp"},
    {RasterFormat::Ico, "image/x-icon", "ico"},
    {RasterFormat::Hdr, "application/octet-stream", "img"},
    {RasterFormat::Avif, "application/octet-stream", "img"},
    {RasterFormat::OpenExr, "application/octet-stream", "img"},
    {RasterFormat::Qoi, "application/octet-stream", "img"},
    {RasterFormat::Pnm, "application/octet-stream", "img"},
    {RasterFormat::Farbfeld, "application/octet-stream", "img"},
}};

const FormatRow& row(RasterFormat f) {
  return kRows[static_cast<std::size_t>(f)];
}

// Decodes one UTF-8 scalar at `i` (the text is known to be valid).
char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // The lead byte keeps only its payload bits, and each following byte adds six. EF BB BF gives
  // 0xF, then 0x3FB, then 0xFEFF, the byte order mark.
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return v;
}

// These are the code points with Unicode's White_Space property. U+FEFF is not one of them, which
// is why detect skips marks in a loop of their own.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view AssetFormat::mime_type() const {
  return svg_ ? "image/svg+xml"sv : row(raster_).mime;
}

std::string_view AssetFormat::extension() const {
  return svg_ ? "svg"sv : row(raster_).extension;
}

Result<AssetFormat> AssetFormat::detect(std::string_view bytes) {
  // Rasters are settled first, so the SVG size limit and the UTF-8 check apply only to content
  // without a known signature.
  if (auto raster = media::sniff_raster(bytes)) return AssetFormat::raster(*raster);
  if (bytes.size() > media::kMaxSvgBytes) return fail(SvgError::too_large());
  if (!text::is_valid_utf8(bytes)) return fail(CoreError::unsupported_image_source());
  std::size_t i = 0;
  // Marks only before the white space: "  \uFEFF<svg" is refused.
  while (i < bytes.size()) {
    // Decoding moves a copy of the position; i follows only once the character is accepted, so it
    // stops on the first one that is not skipped.
    std::size_t at = i;
    if (next_scalar(bytes, at) != 0xFEFF) break;
    i = at;
  }
  while (i < bytes.size()) {
    std::size_t at = i;
    if (!is_white_space(next_scalar(bytes, at))) break;
    i = at;
  }
  // Text that is empty or holds nothing but marks and white space leaves i at the end and is
  // refused below.
  if (i < bytes.size() && bytes[i] == '<') return AssetFormat::svg();
  return fail(CoreError::unsupported_image_source());
}

namespace media {

// The first match wins. The sv suffix matters for signatures with zero bytes: as plain C strings
// they would end at the first zero, and one that starts with zero would become empty and match
// everything.
std::optional<RasterFormat> sniff_raster(std::string_view b) {
  if (has(b, 0, "\x89PNG\r\n\x1a\n"sv)) return RasterFormat::Png;
  if (has(b, 0, "\xFF\xD8\xFF"sv)) return RasterFormat::Jpeg;
  if (has(b, 0, "GIF89a"sv) || has(b, 0, "GIF87a"sv)) return RasterFormat::Gif;
  if (has(b, 0, "RIFF"sv) && has(b, 8, "WEBP"sv)) return RasterFormat::WebP;
  if (has(b, 0, "MM\x00\x2A"sv) || has(b, 0, "II\x2A\x00"sv)) return RasterFormat::Tiff;
  if (has(b, 0, "DDS "sv)) return RasterFormat::Dds;
  if (has(b, 0, "BM"sv)) return RasterFormat::Bmp;
  if (has(b, 0, "\x00\x00\x01\x00"sv)) return RasterFormat::Ico;
  if (has(b, 0, "#?RADIANCE"sv)) return RasterFormat::Hdr;
  if (has(b, 0, "\x00\x00"sv) && has(b, 4, "ftypavif"sv)) return RasterFormat::Avif;
  if (has(b, 0, "\x76\x2F\x31\x01"sv)) return RasterFormat::OpenExr;
  if (has(b, 0, "qoif"sv)) return RasterFormat::Qoi;
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return RasterFormat::Pnm;
  if (has(b, 0, "farbfeld"sv)) return RasterFormat::Farbfeld;
  return std::nullopt;
}

bool is_decodable(RasterFormat f) {
  switch (f) {
    case RasterFormat::Png:
    case RasterFormat::Jpeg:
    case RasterFormat::Gif:
    case RasterFormat::WebP:
    case RasterFormat::Tiff:
    case RasterFormat::Bmp:
    case RasterFormat::Ico:
      return true;
    // A format added to the enum counts as not decodable until it is listed above.
    default:
      return false;
  }
}

namespace {

// None of these readers checks bounds; the caller must know that all the bytes from `at` on exist.
// The casts keep bytes of 0x80 and above from turning negative where char is signed.
std::uint32_t be16(std::string_view b, std::size_t at) {
  return std::uint32_t{static_cast<unsigned char>(b[at])} << 8 |
         static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) {
  return be16(b, at) << 16 | be16(b, at + 2);
}
std::uint32_t le16(std::string_view b, std::size_t at) {
  return std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 8 |
         static_cast<unsigned char>(b[at]);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
  return std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 16 | le16(b, at);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at + 2) << 16 | le16(b, at);
}

std::optional<ImageSize> sized(std::uint64_t width, std::uint64_t height) {
  // PNG and BMP allow 31 bits; nothing of ours takes more.
  constexpr std::uint64_t kMaxSide = 0x7FFFFFFF;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

std::optional<ImageHeader> png_header(std::string_view b) {
  // 29 bytes reach exactly to the end of IHDR: 8 of signature, 4 of length, 4 of type and 13 of
  // data, the last being the interlace method at offset 28.
  if (b.size() < 29 || b.substr(12, 4) != "IHDR"sv || be32(b, 8) != 13) return std::nullopt;
  auto size = sized(be32(b, 16), be32(b, 20));
  if (!size) return std::nullopt;
  ImageHeader h{*size};
  // An interlaced picture is put together whole in the decoder before the
  // first row comes out.
  if (static_cast<unsigned char>(b[28]) == 1) {
    const std::uint64_t sample = static_cast<unsigned char>(b[24]) == 16 ? 2 : 1;
    // Four samples are counted per pixel whatever the colour type: 1000 x 1000 at 16 bits gives
    // 8,000,000 bytes, at 8 bits or fewer half of that.
    h.decoder_bytes = std::uint64_t{size->width} * size->height * 4 * sample;
  }
  return h;
}

std::optional<ImageSize> gif_size(std::string_view b) {
  if (b.size() < 10) return std::nullopt;
  return sized(le16(b, 6), le16(b, 8));
}

std::optional<ImageSize> bmp_size(std::string_view b) {
  if (b.size() < 18) return std::nullopt;
  // The info header's own length tells the layouts apart: 12 means 16-bit sides at 18 and 20,
  // while 40 or more means signed 32-bit sides at 18 and 22. Other lengths below 40 are refused.
  const std::uint32_t info = le32(b, 14);
  if (info == 12) {
    if (b.size() < 22) return std::nullopt;
    return sized(le16(b, 18), le16(b, 20));
  }
  if (info < 40 || b.size() < 26) return std::nullopt;
  const auto width = static_cast<std::int32_t>(le32(b, 18));
  // A negative height names a picture stored top row first.
  const auto height = static_cast<std::int64_t>(static_cast<std::int32_t>(le32(b, 22)));
  if (width <= 0) return std::nullopt;
  // Negating in 64 bits keeps a height of -2147483648 representable; its magnitude is one above
  // kMaxSide, so sized refuses it.
  return sized(static_cast<std::uint64_t>(width),
               static_cast<std::uint64_t>(height < 0 ? -height : height));
}

std::optional<ImageSize> webp_size(std::string_view b) {
  // 30 bytes cover the furthest read of all three chunk kinds, the 24-bit height at 27 to 29.
  if (b.size() < 30) return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 "sv) {
    if (b.substr(23, 3) != "\x9d\x01\x2a"sv) return std::nullopt;
    // The low 14 bits hold the side; the top two are a scaling hint and must be masked off.
    return sized(le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
  }
  if (chunk == "VP8L"sv) {
    if (static_cast<unsigned char>(b[20]) != 0x2F) return std::nullopt;
    const std::uint32_t bits = le32(b, 21);
    // Two 14-bit fields lie side by side, each holding the side minus one. For 100 x 50 they hold
    // 99 and 49, so the low 28 bits are 49 * 16384 + 99 = 802915.
    return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  // The canvas sides are also stored minus one: 1F 03 00 reads as 799 and means 800.
  if (chunk == "VP8X"sv) return sized(le24(b, 24) + 1, le24(b, 27) + 1);
  return std::nullopt;
}

}  // namespace

std::optional<JpegFrame> read_jpeg_frame(std::string_view b) {
  // The decoder's own reading (libjpeg's next_marker): bytes other than FF
  // between segments are skipped, any run of FF is fill, and FF 00 is a
  // stuffed zero, not a marker; scanning goes on after it.
  if (!has(b, 0, "\xFF\xD8"sv)) return std::nullopt;
  // Shared by next_marker and the segment loop. The loop moves it past each whole segment, so FF
  // bytes inside a segment's body are never taken for markers.
  std::size_t at = 2;
  auto next_marker = [&]() -> std::optional<unsigned char> {
    while (true) {
      while (at < b.size() && static_cast<unsigned char>(b[at]) != 0xFF) ++at;
      while (at < b.size() && static_cast<unsigned char>(b[at]) == 0xFF) ++at;
      if (at >= b.size()) return std::nullopt;
      const auto c = static_cast<unsigned char>(b[at++]);
      if (c != 0) return c;
    }
  };
  std::optional<JpegFrame> frame;
  while (true) {
    const auto marker = next_marker();
    // A frame is returned only once its first scan is reached. Input that ends earlier, say within
    // a long metadata segment, gives nothing even if the frame header was already seen.
    if (!marker) return std::nullopt;
    const unsigned char m = *marker;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no parameters
    // A second start of image, an end before the scan, and the markers the
    // decoder does not know all stop it.
    const bool known = m == 0xC0 || m == 0xC1 || m == 0xC2 || m == 0xC9 || m == 0xCA || m == 0xC4 ||
                       m == 0xCC || m == 0xDB || m == 0xDD || m == 0xDC || m == 0xDA || m == 0xFE ||
                       (m >= 0xE0 && m <= 0xEF);
    if (!known) return std::nullopt;
    if (at + 2 > b.size()) return std::nullopt;
    const std::uint32_t length = be16(b, at);
    // The length counts its own two bytes, so less than 2 is malformed and exactly 2 means an
    // empty body.
    if (length < 2 || at + length > b.size()) return std::nullopt;
    const std::string_view body = b.substr(at + 2, length - 2);
    at += length;
    if (m == 0xDA) {
      // The first scan: the decoder has read the frame by now, and a scan
      // of fewer components than the frame, like a progressive frame, has
      // it keep every coefficient of the picture.
      if (!frame || body.empty()) return std::nullopt;
      const unsigned in_scan = static_cast<unsigned char>(body[0]);
      if (frame->progressive || in_scan < frame->components.size()) {
        frame->coefficient_bytes = 0;
        unsigned max_h = 1, max_v = 1;
        for (const auto& c : frame->components) {
          max_h = std::max(max_h, c.h);
          max_v = std::max(max_v, c.v);
        }
        for (const auto& c : frame->components) {
          // Counts the 8-sample blocks along one side of a component, rounded up, then up again to
          // a multiple of its sampling factor so that interleaved units are whole. For a width of
          // 1000 with a maximum factor of 2, factor 2 gives 2015 / 16 = 125, rounded to 126, and
          // factor 1 gives 1015 / 16 = 63.
          auto blocks = [](std::uint64_t side, unsigned factor, unsigned max, unsigned round) {
            const std::uint64_t n = (side * factor + 8 * max - 1) / (8 * max);
            return (n + round - 1) / round * round;
          };
          // Each block holds 64 coefficients of two bytes. At 1000 x 600 a component with factors
          // 2 x 2 takes 126 * 76 * 128 = 1,225,728 bytes.
          frame->coefficient_bytes += blocks(frame->size.width, c.h, max_h, c.h) *
                                      blocks(frame->size.height, c.v, max_v, c.v) * 64 * 2;
        }
      }
      return frame;
    }
    const bool sof = m == 0xC0 || m == 0xC1 || m == 0xC2 || m == 0xC9 || m == 0xCA;
    if (!sof) continue;
    // Two frames stop the decoder; so do what its set-up refuses.
    if (frame || body.size() < 6) return std::nullopt;
    const unsigned precision = static_cast<unsigned char>(body[0]);
    const std::uint32_t height = be16(body, 1), width = be16(body, 3);
    const unsigned count = static_cast<unsigned char>(body[5]);
    constexpr std::uint32_t kMaxDimension = 65500;
    // The body must fit its component count exactly: three components need 6 + 3 * 3 = 15 bytes.
    // This check also makes the reads in the loop below stay inside the body.
    if (precision != 8 || width == 0 || height == 0 || width > kMaxDimension ||
        height > kMaxDimension || count == 0 || count > 10 || body.size() != 6 + 3 * count) {
      return std::nullopt;
    }
    JpegFrame f;
    f.size = {width, height};
    f.progressive = m == 0xC2 || m == 0xCA;
    for (unsigned i = 0; i < count; ++i) {
      // Each component has three bytes, and the middle one packs both factors: 0x21 means 2 across
      // and 1 down.
      const auto factors = static_cast<unsigned char>(body[6 + 3 * i + 1]);
      const unsigned h = factors >> 4, v = factors & 0x0F;
      if (h < 1 || h > 4 || v < 1 || v > 4) return std::nullopt;
      f.components.push_back({h, v});
    }
    frame = std::move(f);
  }
}

// Sniffing first lets the per-format readers rely on the signature being there and test only what
// follows it.
std::optional<ImageHeader> read_image_header(std::string_view head) {
  auto format = sniff_raster(head);
  if (!format) return std::nullopt;
  auto plain = [](std::optional<ImageSize> s) -> std::optional<ImageHeader> {
    if (!s) return std::nullopt;
    return ImageHeader{*s};
  };
  switch (*format) {
    case RasterFormat::Png:
      return png_header(head);
    case RasterFormat::Gif:
      return plain(gif_size(head));
    case RasterFormat::Bmp:
      return plain(bmp_size(head));
    case RasterFormat::WebP:
      return plain(webp_size(head));
    case RasterFormat::Jpeg: {
      auto frame = read_jpeg_frame(head);
      if (!frame) return std::nullopt;
      return ImageHeader{frame->size, frame->coefficient_bytes};
    }
    // TIFF, ICO and the formats that cannot be decoded report no size here, though they were
    // recognised.
    default:
      return std::nullopt;
  }
}

std::optional<ImageSize> read_image_size(std::string_view head) {
  auto h = read_image_header(head);
  if (!h) return std::nullopt;
  return h->size;
}

namespace {

// Appends up to `limit` bytes (no limit when absent) until the end of the
// file; a short read is not the end, only a read of 0 is.
Status read_into(int fd, std::string& out, std::optional<std::size_t> limit,
                 const std::filesystem::path& path) {
  char buf[1 << 16];
  // The limit is on the total length of `out`, not on what one call adds. That lets read_asset
  // call this repeatedly on the same string with larger limits, each call going on where the last
  // one stopped.
  while (!limit || out.size() < *limit) {
    std::size_t want = sizeof buf;
    if (limit) want = std::min(want, *limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure, so the same read
      // is tried again.
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno, path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<Asset> read_asset(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail(IoError::from_errno(errno, path));
  // Ownership is taken before the first early return below, so the error paths need no close of
  // their own.
  UniqueFd fd(raw);
  std::string bytes;
  // Until 32 bytes or the end: a pipe or a network file may hand out fewer
  // per read, and a large raster must not be taken for text then.
  NIBBET_TRY(read_into(fd.get(), bytes, kSniffBytes, path));
  if (auto raster = sniff_raster(bytes)) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(IoError::from_errno(errno, path));
    // The file's bytes are held beside the decoded picture, inside the same
    // budget: a file larger than the whole budget is refused unread.
    const auto file_size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    if (file_size > thumbnails::kDecodeBudget) {
      return fail(ImageError{"image file of " + std::to_string(file_size >> 20) +
                             " MiB exceeds the 512 MiB decoding limit"});
    }
    // The header first: a picture it already shows to be too large is
    // refused before the rest is read.
    NIBBET_TRY(read_into(fd.get(), bytes, kHeaderBytes, path));
    if (auto header = read_image_header(bytes)) {
      // The pixel count is held against the byte budget as if a pixel took one byte: 30000 x 20000
      // is 600,000,000, above 536,870,912, and is refused. Widening first matters, since 70000 x
      // 70000 would wrap in 32 bits.
      if (std::uint64_t{header->size.width} * header->size.height > thumbnails::kDecodeBudget) {
        return fail(ImageError{"image of " + std::to_string(header->size.width) + "x" +
                               std::to_string(header->size.height) +
                               " pixels exceeds the 512 MiB decoding limit"});
      }
    }
    // The reported size serves only to allocate once; the read itself goes on until the end of the
    // file, whatever that size said.
    if (file_size > bytes.size()) bytes.reserve(file_size);
    NIBBET_TRY(read_into(fd.get(), bytes, std::nullopt, path));
    return Asset{std::move(bytes), AssetFormat::raster(*raster)};
  }
  // The one extra byte tells a text of exactly the permitted size, which passes, from a longer
  // one, without reading the rest of it.
  NIBBET_TRY(read_into(fd.get(), bytes, kMaxSvgBytes + 1, path));
  if (bytes.size() > kMaxSvgBytes) return fail(SvgError::too_large());
  // detect sniffs for rasters again, with the same outcome: no signature reaches beyond byte 12,
  // and the first read already covered that much or the whole file.
  NIBBET_ASSIGN(AssetFormat format, AssetFormat::detect(bytes));
  return Asset{std::move(bytes), format};
}

}  // namespace media
}  // namespace nibbet
