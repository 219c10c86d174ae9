#pragma once
// CoreError: the one error type of the library core. Every operation of the
// store and of media processing answers its value or one of these.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "nibbet/base/result.hpp"
#include "nibbet/base/svg_error.hpp"

namespace nibbet {

// Lower-level failures, each carrying the text of the layer that raised it.
struct DatabaseError {
  int code = 0;  // SQLite extended result code, 0 when not from SQLite itself
  std::string message;
};
struct IoError {
  int os_errno = 0;
  std::string message;
  static IoError from_errno(int err);
  static IoError from_errno(int err, const std::filesystem::path& path);
  static IoError from_error_code(const std::error_code& ec);
};
struct ImageError {
  std::string message;
};
struct HttpError {
  std::string message;
};
struct UrlError {
  std::string message;
};

class CoreError {
 public:
  enum class Kind : std::uint8_t {
    Svg,
    Database,
    Io,
    Image,
    Http,
    Url,
    NotFound,
    InvalidInput,
    DuplicateNibbet,
    DuplicateMembership,
    ExistingAsset,
    RestoreConflict,
    UnsupportedSchemaVersion,
    DownloadTooLarge,
    UnsupportedImageSource,
    UnsafePath,
    // Writes are stopped for the rest of the process (the library's folder
    // is no longer the one opened, ...); the text says why and what to do.
    WritesRefused,
  };

  struct Membership {
    std::string frame_id;
    std::string nibbet_id;
    bool trashed = false;
  };
  struct Restore {
    std::string nibbet_id;
    std::string existing_nibbet_id;
  };
  struct SchemaVersion {
    std::int64_t found = 0;
    std::int64_t supported = 0;
  };

  // Conversions from the layers below, so a failure passes on unchanged.
  CoreError(SvgError e) : kind_(Kind::Svg), payload_(std::move(e)) {}
  CoreError(DatabaseError e) : kind_(Kind::Database), payload_(std::move(e)) {}
  CoreError(IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}
  CoreError(ImageError e) : kind_(Kind::Image), payload_(std::move(e)) {}
  CoreError(HttpError e) : kind_(Kind::Http), payload_(std::move(e)) {}
  CoreError(UrlError e) : kind_(Kind::Url), payload_(std::move(e)) {}

  static CoreError not_found(std::string what) { return {Kind::NotFound, std::move(what)}; }
  static CoreError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
  static CoreError duplicate_nibbet(std::string text) {
    return {Kind::DuplicateNibbet, std::move(text)};
  }
  static CoreError duplicate_membership(std::string frame_id, std::string nibbet_id, bool trashed) {
    return {Kind::DuplicateMembership,
            Membership{std::move(frame_id), std::move(nibbet_id), trashed}};
  }
  static CoreError existing_asset(std::string frame_id, std::string nibbet_id, bool trashed) {
    return {Kind::ExistingAsset, Membership{std::move(frame_id), std::move(nibbet_id), trashed}};
  }
  static CoreError restore_conflict(std::string nibbet_id, std::string existing_nibbet_id) {
    return {Kind::RestoreConflict, Restore{std::move(nibbet_id), std::move(existing_nibbet_id)}};
  }
  static CoreError unsupported_schema_version(std::int64_t found, std::int64_t supported) {
    return {Kind::UnsupportedSchemaVersion, SchemaVersion{found, supported}};
  }
  static CoreError download_too_large() { return {Kind::DownloadTooLarge, std::monostate{}}; }
  static CoreError unsupported_image_source() {
    return {Kind::UnsupportedImageSource, std::monostate{}};
  }
  static CoreError unsafe_path(std::filesystem::path path) {
    return {Kind::UnsafePath, std::move(path)};
  }
  static CoreError writes_refused(std::string text) {
    return {Kind::WritesRefused, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // The text every consumer shows.
  std::string message() const;
  // The form written for diagnosis: kind name and payload.
  std::string debug() const;
  // The wrapped lower-level error's text, for the kinds that wrap one.
  std::optional<std::string> cause() const;

  // Payload accessors; each is valid only for its kinds.
  const SvgError& svg() const { return std::get<SvgError>(payload_); }
  const DatabaseError& database() const { return std::get<DatabaseError>(payload_); }
  const IoError& io() const { return std::get<IoError>(payload_); }
  const std::string& text() const { return std::get<std::string>(payload_); }
  const Membership& membership() const { return std::get<Membership>(payload_); }
  const Restore& restore() const { return std::get<Restore>(payload_); }
  const SchemaVersion& schema_version() const { return std::get<SchemaVersion>(payload_); }
  const std::filesystem::path& path() const { return std::get<std::filesystem::path>(payload_); }

 private:
  using Payload = std::variant<std::monostate, SvgError, DatabaseError, IoError, ImageError,
                               HttpError, UrlError, std::string, Membership, Restore, SchemaVersion,
                               std::filesystem::path>;
  CoreError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

template <class T>
using Result = BasicResult<T, CoreError>;
using Status = Result<void>;

inline std::unexpected<CoreError> fail(CoreError e) {
  return std::unexpected<CoreError>(std::move(e));
}

// A path in display form: bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace nibbet
