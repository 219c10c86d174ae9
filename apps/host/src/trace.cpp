/*
 * Appends one timestamped line per event to the file named by NIBBET_HOST_TRACE_FILE, reopening it
 * each time, and does nothing while that variable is unset.
 */
#include "nibbet/host/trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "nibbet/base/clock.hpp"
#include "nibbet/base/unique_fd.hpp"

namespace nibbet::host {

std::string trace_line(std::string_view event) {
  return fmt::format("{} pid={} {}\n", clock::now_rfc3339(), static_cast<long>(::getpid()), event);
}

void trace_host(std::string_view event) {
  const char* path = std::getenv("NIBBET_HOST_TRACE_FILE");
  if (path == nullptr) return;
  // The umask narrows the mode: under the 077 set in main, a new file gets 0600.
  UniqueFd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return;
  // One write per line, so that lines of processes sharing the file stay whole.
  std::string line = trace_line(event);
  std::string_view rest = line;
  // Repeats only after an interrupted or partial write; another process's line may then land
  // between the pieces.
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed write drops the rest of the line without telling the caller.
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace nibbet::host
