/*
 * Answers picture requests with JSON text, or with a plain error string when something fails. The
 * handlers take named arguments and share the state passed in: its core finds items, previews and
 * paths, and its shell owns the clipboard. Inline data runs from path checks through read_all,
 * under a size limit, to base64; a clipboard copy runs from the item's file through read_all,
 * without a limit, to decoded RGBA pixels. For inline data the order matters: the path is judged
 * first, then opened, then the opened file is judged again, and only then is it read.
 */
#include "nibbet/desktop/media_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "nibbet/base/logging.hpp"
#include "nibbet/base/storage.hpp"
#include "nibbet/base/text.hpp"
#include "nibbet/base/unique_fd.hpp"
#include "nibbet/media/processing.hpp"
#include "nibbet/media/thumbnails.hpp"
#include "nibbet/store/svg_preview.hpp"

namespace fs = std::filesystem;

namespace nibbet::desktop::media_commands {

namespace {

using commands::safe_error;

// Compared with an item's stored type in copy_nibbet_image, where a match makes the copy use a
// rendered preview instead of the original file.
constexpr std::string_view kSvgMime = "image/svg+xml";

// Callers pass errno straight in, before another call can overwrite it; safe_error makes the text
// that goes back to the requester.
std::unexpected<std::string> io_failure(int err) {
  return std::unexpected(safe_error(IoError::from_errno(err)));
}

// Appends from `fd` until the end, or until more than `limit` bytes are in
// (then the answer is false: the file is larger than allowed).
Answer<bool> read_all(int fd, std::string& out, std::optional<std::uint64_t> limit) {
  char buf[1 << 16];
  for (;;) {
    // Tested before the read, so exactly `limit` bytes still pass: the next read finds the end and
    // answers true. One byte more answers false. `out` can overshoot the limit by up to one chunk
    // of 65536 bytes.
    if (limit && out.size() > *limit) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Whether `path` lies below one of the folders, comparing whole components.
bool below(const fs::path& path, std::initializer_list<fs::path> folders) {
  // For the folder /a/b, the path /a/b/c is below, /a/bc is not because the components differ, and
  // /a/b itself is not because no component is left over. The comparison is textual, so both sides
  // must already be free of links and "..".
  for (const fs::path& folder : folders) {
    auto f = folder.begin(), p = path.begin();
    for (; f != folder.end() && p != path.end() && *f == *p; ++f, ++p) {
    }
    if (f == folder.end() && p != path.end()) return true;
  }
  return false;
}

// The file an open descriptor reads, as the kernel names it.
std::optional<fs::path> opened_path(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return std::nullopt;
  return p;
}

using text::ascii_lower;

}  // namespace

// Goes by the text after the last dot, in either letter case, not by the content: "Photo.PNG"
// gives image/png. A name without a dot, one such as ".png" whose only dot comes first, or an
// extension outside the table gives application/octet-stream.
std::string mime_for_asset_path(const fs::path& path) {
  constexpr std::string_view kUnknown = "application/octet-stream";
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string(kUnknown);
  const std::string ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::string(kUnknown);
  const std::string lower = ascii_lower(ext);
  struct Row {
    std::string_view ext, mime;
  };
  static constexpr Row kTable[] = {
      {"png", "image/png"},   {"apng", "image/png"},    {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"}, {"gif", "image/gif"},     {"bmp", "image/bmp"},
      {"webp", "image/webp"}, {"tif", "image/tiff"},    {"tiff", "image/tiff"},
      {"avif", "image/avif"}, {"svg", "image/svg+xml"},
  };
  for (const Row& row : kTable) {
    if (row.ext == lower) return std::string(row.mime);
  }
  return std::string(kUnknown);
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    // Going through unsigned char stops bytes from 0x80 up from being sign-extended, which would
    // set high bits and index past the alphabet.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // A leftover byte still needs two characters, since it has 8 bits and a character holds 6. "M"
  // is 0x4D, which gives the indexes 19 and 16 and so "TQ=="; "Ma" gives "TWE=".
  if (rest == 1) {
    const std::uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Answer<ClipboardImage> decode_clipboard_image(std::string_view bytes) {
  // Decoding is heavy work like an import's, and a pasted-in picture is as
  // untrusted: the same two slots and the same decode budget.
  processing::Permit permit = processing::acquire();
  // The lambda gives decoding and conversion one common Result, so that the errors of both pass
  // through safe_error below.
  auto decode = [&]() -> Result<thumbnails::PixelBuffer> {
    NIBBET_ASSIGN(thumbnails::Image image, thumbnails::decode_image(bytes));
    return thumbnails::to_pixels(image);
  };
  auto pixels = decode();
  if (!pixels) return std::unexpected(safe_error(pixels.error()));
  ClipboardImage out;
  out.width = pixels->width;
  out.height = pixels->height;
  // Widened before multiplying, so the product is computed in size_t.
  const std::size_t count = std::size_t{out.width} * out.height;
  out.rgba.resize(count * 4);
  const std::uint8_t* in = pixels->pixels.data();
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* px = &out.rgba[i * 4];
    // The clipboard image has four bytes per pixel whatever the source layout. Grey is repeated in
    // the three colour channels, and a layout without alpha becomes opaque with 255. A grey-alpha
    // pixel of 80, 128 becomes 80, 80, 80, 128.
    switch (pixels->layout) {
      case palette::PixelLayout::Rgba:
        px[0] = in[i * 4], px[1] = in[i * 4 + 1], px[2] = in[i * 4 + 2], px[3] = in[i * 4 + 3];
        break;
      case palette::PixelLayout::Rgb:
        px[0] = in[i * 3], px[1] = in[i * 3 + 1], px[2] = in[i * 3 + 2], px[3] = 255;
        break;
      case palette::PixelLayout::GreyAlpha:
        px[0] = px[1] = px[2] = in[i * 2], px[3] = in[i * 2 + 1];
        break;
      case palette::PixelLayout::Grey:
        px[0] = px[1] = px[2] = in[i], px[3] = 255;
        break;
    }
  }
  return out;
}

Answer<std::string> ensure_svg_preview(NibbetState& state, const Args& args) {
  NIBBET_ASSIGN(auto id, args.string("id"));
  NIBBET_ASSIGN(auto max_edge, args.u32("maxEdge"));
  NIBBET_ASSIGN(auto request_id, args.string("requestId"));
  NIBBET_ASSIGN(auto repair, args.optional_bool("repair"));
  // An absent `repair` counts as false.
  auto preview =
      state.core.ensure_svg_preview_with_repair(id, max_edge, request_id, repair.value_or(false));
  if (!preview) return std::unexpected(safe_error(preview.error()));
  return json::dump(to_json(*preview));
}

Answer<std::string> get_nibbet_media_info(NibbetState& state, const Args& args) {
  NIBBET_ASSIGN(auto id, args.string("id"));
  auto info = state.core.nibbet_media_info(id);
  if (!info) return std::unexpected(safe_error(info.error()));
  return json::dump(to_json(*info));
}

Answer<std::string> asset_data_url(NibbetState& state, const Args& args) {
  NIBBET_ASSIGN(auto relative, args.string("relativePath"));
  // The suffix is matched in either letter case, "svg-cache/" as written and anywhere in the path.
  // Such requests are turned away before the path is resolved.
  if (ascii_lower(relative).ends_with(".svg") || relative.find("svg-cache/") != std::string::npos) {
    return std::unexpected(std::string("SVG previews must use cached PNG file URLs"));
  }
  logging::warn(
      "falling back to inline asset data; the configured asset protocol should handle normal "
      "previews",
      {{"relative_path", relative}});
  const AppPaths& paths = state.core.paths();
  auto resolved = paths.resolve_relative_path(relative);
  if (!resolved) return std::unexpected(safe_error(resolved.error()));
  const auto outside = [] {
    return std::unexpected(
        std::string("Vault asset is not in the originals, thumbnails or previews folder"));
  };
  // The folder is judged before anything is opened, by where the path really
  // leads: even opening and closing the database's files drops the locks of
  // this process's connection (see storage::is_database_file).
  std::error_code ec;
  // The root is made canonical as well, because real paths are compared with it component by
  // component; under a root reached through a link, nothing would match.
  const fs::path root = fs::canonical(paths.root(), ec);
  if (ec) return outside();
  const auto served = {root / "originals", root / "thumbnails", root / "previews"};
  const fs::path real = fs::canonical(*resolved, ec);
  if (ec) {
    // canonical fails for a missing file, so weakly_canonical resolves the part that exists. A
    // missing file inside a served folder is reported as not found; a path that leads elsewhere
    // gets the same answer whether or not something is there.
    const fs::path leads = fs::weakly_canonical(*resolved, ec);
    if (ec || !below(leads, served)) return outside();
    return io_failure(ENOENT);
  }
  // A served folder itself is let through to be refused as no file.
  const bool folder = std::find(served.begin(), served.end(), real) != served.end();
  if ((!folder && !below(real, served)) || storage::is_database_file(paths.database(), real)) {
    return outside();
  }
  // O_NONBLOCK keeps a FIFO from holding the open until a writer comes. `real` was free of links
  // when resolved, so a link now found as its last component arrived since; O_NOFOLLOW answers
  // that with ELOOP, reported as permission denied.
  const int raw = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (raw < 0) return io_failure(errno == ELOOP ? EACCES : errno);
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_failure(errno);
  // And by the file actually opened, should a component have been replaced
  // by a link meanwhile.
  const auto opened = opened_path(fd.get());
  // Equality with `real` lets a served folder itself pass, which `below` would refuse; it then
  // fails the regular-file test with a message of its own.
  if (!opened || (*opened != real && !below(*opened, served)) ||
      storage::is_database_file(paths.database(), st)) {
    storage::close_refused(std::move(fd), paths.database());
    return outside();
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Vault asset is not a file"));
  std::string bytes;
  NIBBET_ASSIGN(auto complete, read_all(fd.get(), bytes, kMaxInlineBytes));
  if (!complete) {
    return std::unexpected(std::string("Vault asset is too large to preview inline"));
  }
  // The type follows the name that was asked for, not the name a link leads to.
  return json::dump(json::ordered(
      fmt::format("data:{};base64,{}", mime_for_asset_path(*resolved), base64_encode(bytes))));
}

// Puts the item's pixels, not its file, on the clipboard, and works for deleted items too. Success
// is answered with JSON null.
Answer<std::string> copy_nibbet_image(NibbetState& state, const Args& args) {
  NIBBET_ASSIGN(auto id, args.string("id"));
  auto item = state.core.get_nibbet_including_deleted(id);
  if (!item) return std::unexpected(safe_error(item.error()));
  std::string relative = item->original_path;
  if (item->mime_type == kSvgMime) {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0. The number serves to tell one copy's request id from
    // the next.
    const std::int64_t nanos =
        since_epoch.count() < 0 ? 0 : duration_cast<nanoseconds>(since_epoch).count();
    auto preview = state.core.ensure_svg_preview(item->id, thumbnails::kPreviewSide,
                                                 fmt::format("clipboard-{}", nanos));
    if (!preview) return std::unexpected(safe_error(preview.error()));
    relative = preview->relative_path;
  }
  auto resolved = state.core.paths().resolve_relative_path(relative);
  if (!resolved) return std::unexpected(safe_error(resolved.error()));
  // A library file replaced by a link to the database is never opened.
  if (storage::is_database_file(state.core.paths().database(), *resolved)) {
    return std::unexpected(
        std::string("Vault asset is not in the originals, thumbnails or previews folder"));
  }
  const int raw = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return io_failure(errno);
  UniqueFd fd(raw);
  std::string bytes;
  // Without a limit read_all cannot answer false, so the flag carries no news here.
  NIBBET_ASSIGN(auto complete, read_all(fd.get(), bytes, std::nullopt));
  (void)complete;
  NIBBET_ASSIGN(auto image, decode_clipboard_image(bytes));
  if (Status copied = state.shell->set_clipboard_image(std::move(image)); !copied) {
    const CoreError& e = copied.error();
    // The clipboard's own text, as the facility gave it.
    return std::unexpected(e.kind() == CoreError::Kind::Io ? e.io().message : e.message());
  }
  return std::string("null");
}

}  // namespace nibbet::desktop::media_commands
