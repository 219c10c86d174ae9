#include "nibbet/shell/library_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "nibbet/base/storage.hpp"
#include "nibbet/base/text.hpp"
#include "nibbet/store/app_paths.hpp"

namespace nibbet::shell {

namespace fs = std::filesystem;

namespace {

// True when `p` lies below `base` (component by component, so "originals2"
// is not inside "originals"); `or_equal` admits `base` itself.
bool is_below(const fs::path& base, const fs::path& p, bool or_equal = false) {
  auto b = base.begin();
  auto i = p.begin();
  for (; b != base.end(); ++b, ++i) {
    if (i == p.end() || *i != *b) return false;
  }
  return or_equal || i != p.end();
}

struct Scope {
  std::vector<fs::path> served;
  std::vector<fs::path> refused_folders;
  std::vector<fs::path> refused_files;

  bool admits(const fs::path& p) const {
    for (const auto& f : refused_files) {
      if (p == f) return false;
    }
    for (const auto& d : refused_folders) {
      if (is_below(d, p, true)) return false;
    }
    for (const auto& s : served) {
      if (is_below(s, p)) return true;
    }
    return false;
  }
};

// The folders are looked up on every request: they may be created, or be
// links that move, while the shell runs.
Scope scope_of(const fs::path& library_root) {
  Scope scope;
  std::error_code ec;
  fs::path root = fs::canonical(library_root, ec);
  if (ec) return scope;
  AppPaths paths(root);
  for (const fs::path& folder : {paths.originals(), paths.thumbnails(), paths.previews()}) {
    fs::path canonical = fs::canonical(folder, ec);
    if (!ec) scope.served.push_back(std::move(canonical));
  }
  // Refused even should a served folder lead back to them through a link.
  for (const fs::path& folder : {paths.logs(), paths.temp()}) {
    scope.refused_folders.push_back(folder);
    fs::path canonical = fs::canonical(folder, ec);
    if (!ec) scope.refused_folders.push_back(std::move(canonical));
  }
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    scope.refused_files.push_back(paths.database().concat(suffix));
  }
  return scope;
}

}  // namespace

std::string_view library_file_content_type(const fs::path& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".bmp", "image/bmp"},
      {".ico", "image/x-icon"},
  }};
  std::string ext = text::to_lower(path.extension().native());
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

Result<LibraryFile> open_library_file(const fs::path& library_root, std::string_view requested) {
  if (requested.empty() || requested.front() != '/' ||
      requested.find('\0') != std::string_view::npos) {
    return fail(CoreError::invalid_input("an asset path must be an absolute path"));
  }
  const fs::path wanted{std::string(requested)};
  const Scope scope = scope_of(library_root);

  std::error_code ec;
  fs::path target = fs::canonical(wanted, ec);
  if (ec) {
    // A path that leads outside is refused whether or not its file exists.
    fs::path resolved = fs::weakly_canonical(wanted, ec);
    if (ec) resolved = wanted.lexically_normal();
    if (!scope.admits(resolved)) return fail(CoreError::unsafe_path(wanted));
    return fail(CoreError::not_found(display_path(wanted)));
  }
  if (!scope.admits(target)) return fail(CoreError::unsafe_path(wanted));
  // A hard link to the database inside a served folder passes the folder
  // check; it is refused by identity, before it is opened (see
  // storage::is_database_file).
  const fs::path database = AppPaths(library_root).database();
  if (storage::is_database_file(database, target)) return fail(CoreError::unsafe_path(wanted));

#ifdef __linux__
  // Looked at through an O_PATH descriptor first: it reads nothing, opens no
  // FIFO and, closed, drops none of SQLite's locks, so a file refused here
  // costs no descriptor. Only a file that passed is opened for reading, and
  // through that descriptor, so it is the very file that was checked.
  UniqueFd path_fd(::open(target.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
  if (path_fd.get() < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return fail(CoreError::not_found(display_path(wanted)));
    return fail(IoError::from_errno(err, target));
  }
  struct stat st {};
  if (::fstat(path_fd.get(), &st) != 0) return fail(IoError::from_errno(errno, target));
  std::string proc = fmt::format("/proc/self/fd/{}", path_fd.get());
  // What was opened, not what was checked: a component replaced by a link
  // between the check and the open shows here.
  std::array<char, PATH_MAX> link{};
  ssize_t n = ::readlink(proc.c_str(), link.data(), link.size());
  bool refused = S_ISLNK(st.st_mode) || storage::is_database_file(database, st) ||
                 (n > 0 && static_cast<std::size_t>(n) < link.size() &&
                  !scope.admits(fs::path(std::string(link.data(), static_cast<std::size_t>(n)))));
  if (refused) return fail(CoreError::unsafe_path(wanted));
  if (!S_ISREG(st.st_mode)) return fail(CoreError::not_found(display_path(wanted)));
  // Non-blocking, so that nothing planted in a served folder can hang the open.
  UniqueFd fd(::open(proc.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  int open_err = errno;
  path_fd.reset();
  if (fd.get() < 0) return fail(IoError::from_errno(open_err, target));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return fail(CoreError::unsafe_path(wanted));
  }
#else
  // Non-blocking, so that a FIFO planted in a served folder cannot hang the open.
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ELOOP) return fail(CoreError::unsafe_path(wanted));
    if (err == ENOENT || err == ENOTDIR) return fail(CoreError::not_found(display_path(wanted)));
    return fail(IoError::from_errno(err, target));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(IoError::from_errno(errno, target));
  if (storage::is_database_file(database, st)) {
    storage::close_refused(std::move(fd), database);
    return fail(CoreError::unsafe_path(wanted));
  }
#endif
  const FileIdentity identity{
      .device = static_cast<std::uint64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .size = static_cast<std::uint64_t>(st.st_size),
      .modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec),
  };
  LibraryFile file(std::move(fd), static_cast<std::uint64_t>(st.st_size), target, identity);
  if (!S_ISREG(st.st_mode)) return fail(CoreError::not_found(display_path(wanted)));
  return file;
}

bool asset_query_is_versioned(std::string_view query) {
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    if (pair.starts_with("v=") && pair.size() > 2) return true;
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return false;
}

std::string library_file_etag(const FileIdentity& identity) {
  // Keyed, so that the tag tells one state from another without publishing
  // the file's device, inode and times; the key lives as long as the process.
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) std::abort();
    return k;
  }();
  const std::array<std::uint64_t, 4> fields{identity.device, identity.inode, identity.size,
                                            static_cast<std::uint64_t>(identity.modified_ns)};
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(fields.data()), sizeof(fields), mac.data(), &length);
  std::string tag = "\"";
  for (unsigned int i = 0; i < 16 && i < length; ++i) tag += fmt::format("{:02x}", mac[i]);
  tag += '"';
  return tag;
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  const auto trim = [](std::string_view t) {
    const std::size_t first = t.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::string_view{};
    return t.substr(first, t.find_last_not_of(" \t") - first + 1);
  };
  if (trim(if_none_match) == "*") return true;
  while (!if_none_match.empty()) {
    const std::size_t end = if_none_match.find(',');
    std::string_view tag = trim(if_none_match.substr(0, end));
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (!tag.empty() && tag == etag) return true;
    if (end == std::string_view::npos) break;
    if_none_match.remove_prefix(end + 1);
  }
  return false;
}

AssetCaching asset_caching(const LibraryFile& file, bool versioned,
                           std::optional<std::string_view> if_none_match) {
  AssetCaching out;
  if (!versioned) {
    out.headers.emplace_back("Cache-Control", std::string(kUnversionedAssetCacheControl));
    return out;
  }
  std::string etag = library_file_etag(file.identity());
  out.not_modified = if_none_match && etag_matches(*if_none_match, etag);
  out.headers.emplace_back("Cache-Control", std::string(kVersionedAssetCacheControl));
  out.headers.emplace_back("ETag", std::move(etag));
  return out;
}

}  // namespace nibbet::shell
