#include "nibbet/media/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "nibbet/base/text.hpp"
#include "nibbet/base/unique_fd.hpp"
#include "nibbet/svg/types.hpp"

namespace nibbet {
namespace {

struct Signature {
  std::size_t offset;
  std::string_view bytes;
};

bool has(std::string_view bytes, std::size_t offset, std::string_view sig) {
  return bytes.size() >= offset + sig.size() && bytes.substr(offset, sig.size()) == sig;
}

using namespace std::string_view_literals;

struct FormatRow {
  RasterFormat format;
  std::string_view mime;
  std::string_view extension;
};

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
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return v;
}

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
  if (auto raster = media::sniff_raster(bytes)) return AssetFormat::raster(*raster);
  if (bytes.size() > media::kMaxSvgBytes) return fail(SvgError::too_large());
  if (!text::is_valid_utf8(bytes)) return fail(CoreError::unsupported_image_source());
  std::size_t i = 0;
  // Marks only before the white space: "  \uFEFF<svg" is refused.
  while (i < bytes.size()) {
    std::size_t at = i;
    if (next_scalar(bytes, at) != 0xFEFF) break;
    i = at;
  }
  while (i < bytes.size()) {
    std::size_t at = i;
    if (!is_white_space(next_scalar(bytes, at))) break;
    i = at;
  }
  if (i < bytes.size() && bytes[i] == '<') return AssetFormat::svg();
  return fail(CoreError::unsupported_image_source());
}

namespace media {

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
    default:
      return false;
  }
}

namespace {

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

std::optional<ImageSize> png_size(std::string_view b) {
  if (b.size() < 24 || b.substr(12, 4) != "IHDR"sv || be32(b, 8) != 13) return std::nullopt;
  return sized(be32(b, 16), be32(b, 20));
}

std::optional<ImageSize> gif_size(std::string_view b) {
  if (b.size() < 10) return std::nullopt;
  return sized(le16(b, 6), le16(b, 8));
}

std::optional<ImageSize> bmp_size(std::string_view b) {
  if (b.size() < 18) return std::nullopt;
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
  return sized(static_cast<std::uint64_t>(width),
               static_cast<std::uint64_t>(height < 0 ? -height : height));
}

std::optional<ImageSize> webp_size(std::string_view b) {
  if (b.size() < 30) return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 "sv) {
    if (b.substr(23, 3) != "\x9d\x01\x2a"sv) return std::nullopt;
    return sized(le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
  }
  if (chunk == "VP8L"sv) {
    if (static_cast<unsigned char>(b[20]) != 0x2F) return std::nullopt;
    const std::uint32_t bits = le32(b, 21);
    return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (chunk == "VP8X"sv) return sized(le24(b, 24) + 1, le24(b, 27) + 1);
  return std::nullopt;
}

std::optional<ImageSize> jpeg_size(std::string_view b) {
  std::size_t at = 2;
  while (at < b.size()) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) return std::nullopt;
    // Any number of fill bytes may come before the marker.
    while (at < b.size() && static_cast<unsigned char>(b[at]) == 0xFF) ++at;
    if (at >= b.size()) return std::nullopt;
    const auto marker = static_cast<unsigned char>(b[at++]);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // no frame before the scan
    if (at + 2 > b.size()) return std::nullopt;
    const std::uint32_t length = be16(b, at);
    if (length < 2) return std::nullopt;
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 7 || at + 7 > b.size()) return std::nullopt;
      return sized(be16(b, at + 5), be16(b, at + 3));
    }
    at += length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> read_image_size(std::string_view head) {
  auto format = sniff_raster(head);
  if (!format) return std::nullopt;
  switch (*format) {
    case RasterFormat::Png:
      return png_size(head);
    case RasterFormat::Gif:
      return gif_size(head);
    case RasterFormat::Bmp:
      return bmp_size(head);
    case RasterFormat::WebP:
      return webp_size(head);
    case RasterFormat::Jpeg:
      return jpeg_size(head);
    default:
      return std::nullopt;
  }
}

namespace {

// Appends up to `limit` bytes (no limit when absent) until the end of the
// file; a short read is not the end, only a read of 0 is.
Status read_into(int fd, std::string& out, std::optional<std::size_t> limit,
                 const std::filesystem::path& path) {
  char buf[1 << 16];
  while (!limit || out.size() < *limit) {
    std::size_t want = sizeof buf;
    if (limit) want = std::min(want, *limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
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
  UniqueFd fd(raw);
  std::string bytes;
  // Until 32 bytes or the end: a pipe or a network file may hand out fewer
  // per read, and a large raster must not be taken for text then.
  NIBBET_TRY(read_into(fd.get(), bytes, kSniffBytes, path));
  if (auto raster = sniff_raster(bytes)) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) bytes.reserve(st.st_size);
    NIBBET_TRY(read_into(fd.get(), bytes, std::nullopt, path));
    return Asset{std::move(bytes), AssetFormat::raster(*raster)};
  }
  NIBBET_TRY(read_into(fd.get(), bytes, kMaxSvgBytes + 1, path));
  if (bytes.size() > kMaxSvgBytes) return fail(SvgError::too_large());
  NIBBET_ASSIGN(AssetFormat format, AssetFormat::detect(bytes));
  return Asset{std::move(bytes), format};
}

}  // namespace media
}  // namespace nibbet
