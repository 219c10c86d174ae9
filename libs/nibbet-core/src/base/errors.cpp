/*
 * Turns the program's error values into text and system errors into IoError values. A CoreError
 * picks its wording by kind_ and reads the payload that belongs to that kind: message() gives the
 * sentence, cause() the bare text of a wrapped error, and debug() a form with the kind's name and
 * quoted fields. Paths go through lossy_utf8 on their way into a text, since a file name may hold
 * bytes that are not UTF-8. The name tables are indexed by the numeric value of their enum, so
 * their order has to follow the enum's.
 */
#include "nibbet/base/errors.hpp"

#include <cstring>

#include <fmt/format.h>
#include <unicode/utf8.h>

namespace nibbet {

namespace {
// The position is the SvgErrorCode: svg_error_code_text indexes by it and svg_error_code_from_text
// turns a position back into a code. An entry out of place would change both directions at once,
// and no lookup would fail.
constexpr std::string_view kSvgCodeTexts[] = {
    "invalid_svg", "unsupported_svg", "svg_too_large",          "svg_render_timeout",
    "svg_busy",    "svg_cancelled",   "svg_worker_unavailable",
};
// Same order as kSvgCodeTexts, since the same code indexes both.
constexpr std::string_view kSvgCodeNames[] = {
    "InvalidSvg", "UnsupportedSvg", "SvgTooLarge",          "SvgRenderTimeout",
    "SvgBusy",    "SvgCancelled",   "SvgWorkerUnavailable",
};
// One entry per Kind, in the enum's order. debug() reads the entry before it switches on the kind,
// so a kind past the end of the table would be read out of bounds.
constexpr std::string_view kKindNames[] = {
    "Svg",
    "Database",
    "Io",
    "Image",
    "Http",
    "Url",
    "NotFound",
    "InvalidInput",
    "DuplicateNibbet",
    "DuplicateMembership",
    "ExistingAsset",
    "RestoreConflict",
    "UnsupportedSchemaVersion",
    "DownloadTooLarge",
    "UnsupportedImageSource",
    "UnsafePath",
    "WritesRefused",
};

std::string quoted_debug(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Where char is signed, the bytes of non-ASCII characters are negative; without the cast
        // they would count as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}
}  // namespace

std::string_view svg_error_code_text(SvgErrorCode code) {
  return kSvgCodeTexts[static_cast<std::size_t>(code)];
}

// The inverse of svg_error_code_text. The match is exact, case included, and an unknown text gives
// nothing.
std::optional<SvgErrorCode> svg_error_code_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kSvgCodeTexts); ++i) {
    if (kSvgCodeTexts[i] == text) return static_cast<SvgErrorCode>(i);
  }
  return std::nullopt;
}

std::string_view svg_error_code_debug(SvgErrorCode code) {
  return kSvgCodeNames[static_cast<std::size_t>(code)];
}

IoError IoError::from_errno(int err) {
  return IoError{err, std::strerror(err)};
}

// The path is quoted after the system's text, as in: No such file or directory at path "/a/b".
IoError IoError::from_errno(int err, const std::filesystem::path& path) {
  return IoError{
      err, fmt::format("{} at path {}", std::strerror(err), quoted_debug(display_path(path)))};
}

// Only values of the generic and system categories are errno numbers. A number from another
// category could be mistaken for an unrelated errno, so it becomes 0 and only the message tells
// what happened.
IoError IoError::from_error_code(const std::error_code& ec) {
  return IoError{ec.category() == std::generic_category() || ec.category() == std::system_category()
                     ? ec.value()
                     : 0,
                 ec.message()};
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past one character, or past an ill-formed sequence with c negative, so the
    // loop advances either way. Well-formed input is copied byte for byte from start; the bytes
    // "a", 0xFF, "b" come out as "a", U+FFFD, "b".
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

std::string CoreError::message() const {
  switch (kind_) {
    case Kind::Svg:
      return svg().message;
    case Kind::Database:
      return fmt::format("database error: {}", database().message);
    case Kind::Io:
      return fmt::format("file system error: {}", io().message);
    case Kind::Image:
      return fmt::format("image processing error: {}", std::get<ImageError>(payload_).message);
    case Kind::Http:
      return fmt::format("network request failed: {}", std::get<HttpError>(payload_).message);
    case Kind::Url:
      return fmt::format("url parse failed: {}", std::get<UrlError>(payload_).message);
    case Kind::NotFound:
      return fmt::format("{} was not found", text());
    case Kind::InvalidInput:
      return fmt::format("invalid input: {}", text());
    case Kind::DuplicateNibbet:
      return fmt::format("duplicate nibbet: {}", text());
    // Shares its payload type with ExistingAsset below, but the two sentences name the Frame and
    // the Nibbet in opposite order, so the arguments are not interchangeable.
    case Kind::DuplicateMembership: {
      const auto& m = membership();
      return fmt::format("asset already belongs to Frame {} as Nibbet {} (trashed: {})", m.frame_id,
                         m.nibbet_id, m.trashed);
    }
    case Kind::ExistingAsset: {
      const auto& m = membership();
      return fmt::format("asset already exists as Nibbet {} in Frame {} (trashed: {})", m.nibbet_id,
                         m.frame_id, m.trashed);
    }
    case Kind::RestoreConflict:
      return fmt::format(
          "Nibbet {} cannot be restored because Nibbet {} already belongs to the same Frame",
          restore().nibbet_id, restore().existing_nibbet_id);
    case Kind::UnsupportedSchemaVersion:
      // A negative version cannot be called newer. With 7 supported, -1 reads "is not a version
      // Nibbet knows (0 to 7)" and 9 reads "is newer than supported version 7".
      if (schema_version().found < 0) {
        return fmt::format("database schema version {} is not a version Nibbet knows (0 to {})",
                           schema_version().found, schema_version().supported);
      }
      return fmt::format("database schema version {} is newer than supported version {}",
                         schema_version().found, schema_version().supported);
    case Kind::DownloadTooLarge:
      return "download is too large";
    case Kind::UnsupportedImageSource:
      return "unsupported image source";
    case Kind::UnsafePath:
      return fmt::format("path is outside the Nibbet vault: {}", display_path(path()));
    case Kind::WritesRefused:
      return text();
  }
  return "unknown error";
}

// The wrapped error's own text, without the prefix that message() puts before it. Kinds that wrap
// no such error give nothing, and so does Svg, whose message() already is the bare text.
std::optional<std::string> CoreError::cause() const {
  switch (kind_) {
    case Kind::Database:
      return database().message;
    case Kind::Io:
      return io().message;
    case Kind::Image:
      return std::get<ImageError>(payload_).message;
    case Kind::Http:
      return std::get<HttpError>(payload_).message;
    case Kind::Url:
      return std::get<UrlError>(payload_).message;
    default:
      return std::nullopt;
  }
}

std::string CoreError::debug() const {
  std::string_view name = kKindNames[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::Svg:
      // Doubled braces are fmt's way of writing literal ones.
      return fmt::format("Svg(SvgError {{ code: {}, message: {} }})",
                         svg_error_code_debug(svg().code), quoted_debug(svg().message));
    case Kind::Database:
    case Kind::Io:
    case Kind::Image:
    case Kind::Http:
    case Kind::Url:
      // cause() has a value for exactly the five kinds listed here, which is what allows the
      // dereference. A kind added to this group needs a case in cause() too.
      return fmt::format("{}({})", name, quoted_debug(*cause()));
    case Kind::NotFound:
    case Kind::InvalidInput:
    case Kind::DuplicateNibbet:
      return fmt::format("{}({})", name, quoted_debug(text()));
    case Kind::DuplicateMembership:
    case Kind::ExistingAsset: {
      const auto& m = membership();
      return fmt::format("{} {{ frame_id: {}, nibbet_id: {}, trashed: {} }}", name,
                         quoted_debug(m.frame_id), quoted_debug(m.nibbet_id), m.trashed);
    }
    case Kind::RestoreConflict:
      return fmt::format("{} {{ nibbet_id: {}, existing_nibbet_id: {} }}", name,
                         quoted_debug(restore().nibbet_id),
                         quoted_debug(restore().existing_nibbet_id));
    case Kind::UnsupportedSchemaVersion:
      return fmt::format("{} {{ found: {}, supported: {} }}", name, schema_version().found,
                         schema_version().supported);
    // These kinds have no payload to print, so the name stands alone.
    case Kind::DownloadTooLarge:
    case Kind::UnsupportedImageSource:
      return std::string(name);
    case Kind::UnsafePath:
      return fmt::format("{}({})", name, quoted_debug(display_path(path())));
    case Kind::WritesRefused:
      return fmt::format("{}({})", name, quoted_debug(text()));
  }
  return std::string(name);
}

}  // namespace nibbet
