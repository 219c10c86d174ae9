#pragma once
// Which files of the library the page may load, and opening them. The page
// sees the image files only: regular files inside `originals`, `thumbnails`
// and `previews`, never the database, its journals, `logs` or `temp`. `..`
// and symbolic links are resolved before the check (both the library's
// folders and the target are made canonical), and the check is made again on
// the file actually opened, so a link swapped in meanwhile gains nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/unique_fd.hpp"

namespace nibbet::shell {

// Served with every library file: an SVG opened as a document runs no script
// and loads nothing.
inline constexpr std::string_view kLibraryFileContentSecurityPolicy =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox";

// By extension, ignoring case; application/octet-stream for anything else.
std::string_view library_file_content_type(const std::filesystem::path& path);

// What tells one state of a file from another: a file renamed over (a new
// inode) or written in place (a new size or modification time) differs.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};

class LibraryFile {
 public:
  LibraryFile(UniqueFd fd, std::uint64_t size, std::filesystem::path path,
              FileIdentity identity = {})
      : fd_(std::move(fd)), size_(size), path_(std::move(path)), identity_(identity) {}

  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }
  // Canonical.
  const std::filesystem::path& path() const { return path_; }
  // Of the file as opened.
  const FileIdentity& identity() const { return identity_; }

 private:
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::filesystem::path path_;
  FileIdentity identity_;
};

// Opens `requested`, an absolute path already percent-decoded, for reading.
// Errors: InvalidInput (not an absolute path), UnsafePath (outside the served
// folders), NotFound (missing, or not a regular file), Io (could not be opened).
Result<LibraryFile> open_library_file(const std::filesystem::path& library_root,
                                      std::string_view requested);

// How the browser may keep a library file. The page puts a version token
// ("v=...") in the query of the URLs it builds and changes it whenever a file
// may have been rewritten. Such a reply is kept, but asked about again before
// each use: a card shown again costs a "not modified" and no bytes, and a
// file deleted for good is never shown from the browser's store, not even
// after the application has stopped. Any other URL is not kept at all.
inline constexpr std::string_view kVersionedAssetCacheControl = "private, no-cache";
inline constexpr std::string_view kUnversionedAssetCacheControl = "no-store";

// True when the raw query (without "?") has a parameter "v" with a value.
bool asset_query_is_versioned(std::string_view query);

// The strong validator of the file as it is now, quoted: a keyed hash of its
// identity, which tells nothing of the file itself.
std::string library_file_etag(const FileIdentity& identity);

// True when an If-None-Match value names `etag` (or is "*"); entity tags are
// compared weakly, as that header asks.
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// The caching part of a library file's reply. A versioned URL gets the
// file's validator; a request that already holds this very
// state gets "not modified". The validator is the file's, never the token's:
// a file rewritten under a token the page still uses is sent again in full,
// with its new validator, and never confirmed as the state the browser holds.
struct AssetCaching {
  std::vector<std::pair<std::string, std::string>> headers;
  bool not_modified = false;
};
AssetCaching asset_caching(const LibraryFile& file, bool versioned,
                           std::optional<std::string_view> if_none_match);

}  // namespace nibbet::shell
