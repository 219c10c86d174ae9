// The worker end of the exchange: what `nibbet-host --render-svg` runs. It
// installs no logger and writes nothing to standard output but its reply.

#include "nibbet/svg/worker_mode.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include "nibbet/base/unique_fd.hpp"
#include "nibbet/svg/checks.hpp"
#include "nibbet/svg/records.hpp"
#include "nibbet/svg/render.hpp"
#include "nibbet/svg/worker.hpp"

namespace nibbet::svg_worker {

namespace {

CoreError worker_failure(std::string text) {
  return CoreError(SvgError::make(SvgErrorCode::SvgWorkerUnavailable, std::move(text)));
}

// Reads a descriptor to its end, but never more than `limit` bytes.
Result<std::string> read_bounded(int fd, std::size_t limit) {
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buffer, limit - out.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

svg::Expected<SvgRenderOutput> run(const Request& request) {
  UniqueFd fd(::open(request.input.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(unavailable(IoError::from_errno(errno)));
  auto bytes = read_bounded(fd.get(), kMaxSvgBytes + 1);
  if (!bytes) return std::unexpected(unavailable(bytes.error().io()));
  return svg::render(*bytes, request.tiers, request.output);
}

std::atomic<bool> g_request_read{false};

// Ends the worker with its client (the signal comes when the thread that
// started it ends, which waits for the worker), and sets the worker's own
// clock running.
Status bind_to_client(std::optional<pid_t> client) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    return fail(worker_failure(IoError::from_errno(errno).message));
  }
  // A client that ended before the signal was asked for has left the
  // worker to another parent.
  if (client && ::getppid() != *client)
    return fail(worker_failure("The SVG worker's client is gone"));
  std::thread([] {
    std::this_thread::sleep_for(kWorkerOwnLimit);
    if (!g_request_read.load()) std::_Exit(2);
    std::this_thread::sleep_for(kWorkerStalledLimit - kWorkerOwnLimit);
    std::_Exit(2);
  }).detach();
  return {};
}

// From here on the render's own work is what is bounded (SIGXCPU ends it).
void start_render_clock() {
  g_request_read.store(true);
  const auto cpu = static_cast<rlim_t>(
      std::chrono::duration_cast<std::chrono::seconds>(kWorkerRenderCpuLimit).count());
  struct rlimit limit {
    cpu, cpu + 1
  };
  ::setrlimit(RLIMIT_CPU, &limit);
}

}  // namespace

Status run_private_worker(int argc, char** argv) {
  std::optional<pid_t> client;
  if (argc >= 3) {
    char* end = nullptr;
    const long pid = std::strtol(argv[2], &end, 10);
    // Anything else after the role is ignored, as it always was.
    if (end != argv[2] && *end == '\0' && pid > 0) client = static_cast<pid_t>(pid);
  }
  NIBBET_TRY(bind_to_client(client));
  auto input = read_bounded(STDIN_FILENO, kMaxRequestBytes + 1);
  if (!input) return fail(worker_failure(input.error().io().message));
  if (input->size() > kMaxRequestBytes)
    return fail(worker_failure("Oversized private SVG request"));
  start_render_clock();
  auto request = parse_request(*input);
  if (!request) return fail(worker_failure(request.error().message));

  auto result = run(*request);
  Response response;
  if (result) {
    response.result = std::move(*result);
  } else {
    response.result = std::move(result).error();
  }
  if (auto w = write_all(STDOUT_FILENO, json::dump(to_json(response))); !w) {
    return fail(worker_failure(w.error().io().message));
  }
  return {};
}

}  // namespace nibbet::svg_worker
