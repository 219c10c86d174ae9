#include "svg_worker_role.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "nibbet/svg_records.hpp"

namespace nibbet::svg_worker {

namespace {

// Reads standard input to its end, refusing more than the request limit
// without reading further than one byte past it.
std::expected<std::string, std::string> read_request_text() {
  std::string text;
  char buffer[4096];
  for (;;) {
    std::size_t room = kMaxRequestBytes + 1 - text.size();
    ssize_t n = ::read(STDIN_FILENO, buffer, std::min(room, sizeof buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          fmt::format("failed to read SVG worker request: {}", std::strerror(errno)));
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxRequestBytes) {
      return std::unexpected(
          fmt::format("SVG worker request is larger than {} bytes", kMaxRequestBytes));
    }
  }
}

}  // namespace

// Rendering is not built yet: the request is read and checked so that callers
// see the same refusals as later, then the worker answers nothing and fails.
std::expected<void, std::string> run_private_worker() {
  auto text = read_request_text();
  if (!text) return std::unexpected(std::move(text).error());
  auto request = parse_request(*text);
  if (!request) {
    return std::unexpected(fmt::format("invalid SVG worker request: {}", request.error().message));
  }
  return std::unexpected(std::string("SVG rendering is not available in this build"));
}

}  // namespace nibbet::svg_worker
