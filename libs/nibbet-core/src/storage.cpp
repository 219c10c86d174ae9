/*
 * Replaces a file whole by filling a temporary file, syncing it and renaming it over the target,
 * and resolves paths to existing regular files. Until the rename succeeds, a failure leaves the
 * old target as it was.
 */
#include "nibbet/storage.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "nibbet/ids.hpp"

namespace nibbet::storage {

namespace fs = std::filesystem;

namespace {
int open_exclusive(const fs::path& p) {
  int fd;
  do {
    // O_EXCL makes an existing name fail with EEXIST, which write_atomic answers by trying another
    // name.
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
}  // namespace

Status write_atomic(const fs::path& target, std::string_view bytes) {
  fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(IoError::from_error_code(ec));
  }
  // The temporary file sits beside the target because rename cannot cross file systems.
  fs::path dir = parent.empty() ? fs::path(".") : parent;

  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = dir / (".nibbet-" + ids::random_alnum(6));
    fd = open_exclusive(temp);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return fail(IoError::from_errno(errno, temp));

  // Takes the error by value, since close and unlink may overwrite errno.
  auto fail_and_remove = [&](int err) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(IoError::from_errno(err, temp));
  };

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_and_remove(errno);
    }
    // A write may take fewer bytes than asked, so the loop goes on from there.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail_and_remove(errno);
  if (::close(fd) != 0) {
    // The descriptor is not closed a second time after a failed close.
    int err = errno;
    ::unlink(temp.c_str());
    return fail(IoError::from_errno(err, temp));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(IoError::from_errno(err));
  }
  return {};
}

Result<fs::path> safe_existing_file(const fs::path& path) {
  std::error_code ec;
  // Fails for a missing path and follows symbolic links, so the caller gets the resolved location.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(IoError::from_error_code(ec));
  if (!fs::is_regular_file(canonical, ec)) {
    return fail(CoreError::invalid_input(fmt::format("{} is not a file", display_path(canonical))));
  }
  return canonical;
}

}  // namespace nibbet::storage
