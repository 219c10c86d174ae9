#pragma once
// Which files of the library the page may load, and opening them. The page
// sees the image files only: regular files inside `originals`, `thumbnails`
// and `previews`, never the database, its journals, `logs` or `temp`. `..`
// and symbolic links are resolved before the check (both the library's
// folders and the target are made canonical), and the check is made again on
// the file actually opened, so a link swapped in meanwhile gains nothing.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "nibbet/base/errors.hpp"

namespace nibbet::shell {

// Served with every library file: an SVG opened as a document runs no script
// and loads nothing.
inline constexpr std::string_view kLibraryFileContentSecurityPolicy =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox";

// By extension, ignoring case; application/octet-stream for anything else.
std::string_view library_file_content_type(const std::filesystem::path& path);

class LibraryFile {
 public:
  LibraryFile(int fd, std::uint64_t size, std::filesystem::path path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  LibraryFile(LibraryFile&& other) noexcept;
  LibraryFile& operator=(LibraryFile&& other) noexcept;
  LibraryFile(const LibraryFile&) = delete;
  LibraryFile& operator=(const LibraryFile&) = delete;
  ~LibraryFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Canonical.
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::filesystem::path path_;
};

// Opens `requested`, an absolute path already percent-decoded, for reading.
// Errors: InvalidInput (not an absolute path), UnsafePath (outside the served
// folders), NotFound (missing, or not a regular file), Io (could not be opened).
Result<LibraryFile> open_library_file(const std::filesystem::path& library_root,
                                      std::string_view requested);

}  // namespace nibbet::shell
