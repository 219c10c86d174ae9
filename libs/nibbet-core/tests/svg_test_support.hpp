#pragma once
// Small image fixtures for the SVG tests: headers of exactly the size wanted,
// base64 and data URLs.

#include <cstdint>
#include <string>
#include <string_view>

namespace nibbet::svg_test {

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A PNG signature and IHDR of the given size; no pixels follow.
inline std::string png_header(std::uint32_t w, std::uint32_t h) {
  std::string s = "\x89PNG\r\n\x1a\n";
  s += be32(13) + "IHDR" + be32(w) + be32(h);
  s += std::string("\x08\x06\x00\x00\x00", 5);
  s += be32(0);  // CRC, not looked at
  return s;
}

inline std::string jpeg_header(std::uint16_t w, std::uint16_t h) {
  std::string s("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  s += std::string("\xFF\xC0\x00\x11\x08", 5);
  s += {static_cast<char>(h >> 8), static_cast<char>(h), static_cast<char>(w >> 8),
        static_cast<char>(w)};
  s += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  // The first scan, which the decoder reads its header up to.
  s += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 14);
  return s;
}

// The JPEG with bytes after its start that libjpeg skips: a stuffed FF 00,
// two stray bytes, then an APP1 segment that hides a 1 x 1 frame header from
// the decoder (a reader that takes FF 00 for a marker with a length lands on
// that frame header instead).
inline std::string jpeg_with_hidden_frame(const std::string& jpeg) {
  const std::string lure("\xFF\x00\x00\x06\xFF\xE1\x00\x10", 8);
  const std::string fake_frame("\xFF\xC0\x00\x0B\x08\x00\x01\x00\x01\x01\x01\x11\x00", 13);
  return jpeg.substr(0, 2) + lure + fake_frame + std::string(1, '\0') + jpeg.substr(2);
}

inline std::string webp_vp8x(std::uint32_t w, std::uint32_t h) {
  std::string s = "RIFF";
  s += std::string("\x16\x00\x00\x00", 4);
  s += "WEBPVP8X";
  s += std::string("\x0A\x00\x00\x00\x00\x00\x00\x00", 8);
  auto le24 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16)};
  };
  s += le24(w - 1) + le24(h - 1);
  return s;
}

inline std::string base64(std::string_view in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(in[i]) << 16) |
                      (static_cast<unsigned char>(in[i + 1]) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], k[n & 63]};
  }
  if (in.size() - i == 1) {
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    out += {k[n >> 18], k[(n >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    std::uint32_t n =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], '='};
  }
  return out;
}

inline std::string png_data_url(std::uint32_t w, std::uint32_t h) {
  return "data:image/png;base64," + base64(png_header(w, h));
}

// A real, decodable 1 x 1 PNG.
inline constexpr std::string_view kTinyPngDataUrl =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Real, decodable opaque 8 x 8 pictures: a PNG of rgb(32, 64, 200) and a
// JPEG of about rgb(200, 30, 30), as base64.
inline constexpr std::string_view kOpaquePngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR42mNQcDiBFTEMLQkAwGxKAZXnOxkAAAAASUVORK"
    "5CYII=";
inline constexpr std::string_view kOpaqueJpegBase64 =
    "/9j/"
    "2wBDAAMCAgMCAgMDAwMEAwMEBQgFBQQEBQoHBwYIDAoMDAsKCwsNDhIQDQ4RDgsLEBYQERMUFRUVDA8XGBYUGBIUFRT/"
    "2wBDAQMEBAUEBQkFBQkUDQsNFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBT/"
    "wAAR"
    "CAAIAAgDAREAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/"
    "8QAtRAAAgEDAwIEAwUFBAQAAAF9AQID"
    "AAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWm"
    "Nk"
    "ZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+"
    "Tl"
    "5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/"
    "8QAtREAAgECBAQDBAcFBAQAAQJ3AAEC"
    "AxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5OkNERUZHSElKU1RVVldYWV"
    "pj"
    "ZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX2Nna4u"
    "Pk"
    "5ebn6Onq8vP09fb3+Pn6/9oADAMBAAIRAxEAPwDwKvzI/uM//9k=";

inline std::string svg_doc(std::string_view body, std::string_view root_attrs = "") {
  std::string s = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10")";
  if (!root_attrs.empty()) s += " " + std::string(root_attrs);
  s += ">";
  s += body;
  s += "</svg>";
  return s;
}

}  // namespace nibbet::svg_test
