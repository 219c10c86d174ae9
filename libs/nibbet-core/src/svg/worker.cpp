// The client end of the exchange: one worker process at a time, at most nine
// callers inside, every failure leaving no process and no staging folder.

#include "nibbet/svg/worker.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "nibbet/base/ids.hpp"
#include "nibbet/base/spawn.hpp"
#include "nibbet/base/storage.hpp"
#include "nibbet/base/text.hpp"
#include "nibbet/base/unique_fd.hpp"

namespace nibbet::svg_worker {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCancelled = "SVG rendering was cancelled";
constexpr std::string_view kWorkerExited = "SVG worker exited unexpectedly";
// What a worker that works renders at once.
constexpr std::string_view kProbeSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)";

std::mutex g_path_mutex;
std::optional<std::filesystem::path> g_worker_path;  // WORKER_PATH
std::atomic<std::size_t> g_waiters{0};               // WAITERS
std::atomic<bool> g_shutdown{false};                 // SHUTDOWN
std::mutex g_worker_lock;                            // WORKER_LOCK

std::unexpected<SvgError> failure(SvgErrorCode code, std::string_view message) {
  return std::unexpected(SvgError::make(code, std::string(message)));
}
std::unexpected<SvgError> unavailable_text(std::string_view message) {
  return failure(SvgErrorCode::SvgWorkerUnavailable, message);
}

bool is_set(const CancelFlag& cancel) {
  return cancel && cancel->load(std::memory_order_acquire);
}

void remove_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// Removes the staging folder on every way out but a handed-over success.
struct StagingGuard {
  std::filesystem::path folder;
  bool keep = false;
  ~StagingGuard() {
    if (!keep && !folder.empty()) remove_folder(folder);
  }
};

svg::Expected<std::filesystem::path> make_staging(const std::filesystem::path& base) {
  // A name already taken is another rendering's: try a fresh one.
  for (int attempt = 0;; ++attempt) {
    auto folder = base / ("svg-" + ids::random_alnum(6));
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST || attempt >= 16)
      return std::unexpected(unavailable(IoError::from_errno(errno)));
  }
}

svg::Expected<std::string> read_response(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(unavailable(IoError::from_errno(errno)));
  std::string out;
  char buffer[4096];
  while (out.size() <= kMaxResponseBytes) {
    std::size_t want = std::min(sizeof buffer, kMaxResponseBytes + 1 - out.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(unavailable(IoError::from_errno(errno)));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (out.size() > kMaxResponseBytes) return std::unexpected(unavailable_oversized());
  return out;
}

// Feeds the worker its request and waits for its answer (steps 12.1 to 12.7).
svg::Expected<SvgRenderOutput> exchange(spawn::Child& child, const Request& request,
                                        const std::filesystem::path& response_path,
                                        const CancelFlag& cancel) {
  if (!text::is_valid_utf8(request.input.native()) ||
      !text::is_valid_utf8(request.output.native())) {
    return unavailable_text("staging path is not valid UTF-8 and cannot travel as JSON");
  }
  const std::string body = json::dump(to_json(request));
  if (child.stdin_fd() < 0) return unavailable_text("Worker stdin unavailable");
  if (auto w = child.write_stdin(body); !w) {
    // A worker that has already gone is judged by how it ended, below.
    if (w.error().io().os_errno != EPIPE) return std::unexpected(unavailable(w.error().io()));
  }
  child.close_stdin();

  const auto start = Clock::now();
  bool stop = is_set(cancel);
  while (!stop) {
    if (g_shutdown.load(std::memory_order_acquire) || Clock::now() - start >= kRunLimit) {
      stop = true;
      break;
    }
    auto state = child.try_wait();
    if (!state) return std::unexpected(unavailable(state.error().io()));
    if (*state) {
      if (!(*state)->success()) return unavailable_text(kWorkerExited);
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
    if (is_set(cancel)) stop = true;
  }
  if (stop) {
    (void)child.kill();
    (void)child.wait();
    if (is_set(cancel) || g_shutdown.load(std::memory_order_acquire)) {
      return failure(SvgErrorCode::SvgCancelled, kCancelled);
    }
    return failure(SvgErrorCode::SvgRenderTimeout, "SVG rendering exceeded five seconds");
  }

  NIBBET_ASSIGN(std::string bytes, read_response(response_path));
  auto response = parse_response(bytes);
  if (!response) return std::unexpected(unavailable(response.error()));
  if (auto* err = std::get_if<SvgError>(&response->result)) return std::unexpected(*err);
  return std::get<SvgRenderOutput>(std::move(response->result));
}

// Sets the memory ceiling on a started worker. posix_spawn cannot set limits
// in the child, and the worker reads its whole request before it looks at
// any document, so a ceiling set before the request is written covers every
// byte of the document's work. A tighter limit already in force is kept.
//
// The limit is on private writable memory (heap, pixel buffers, stacks), not
// on address space: the renderer's threads each reserve address space for a
// heap of their own, so the address space grows with the processor count
// while the memory really taken does not.
svg::Expected<void> limit_memory(pid_t pid) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory alone is far beyond any such ceiling.
  (void)pid;
  return {};
#else
  // A worker that has already ended is judged by how it ended.
  struct rlimit current {};
  if (::prlimit(pid, RLIMIT_DATA, nullptr, &current) != 0) {
    if (errno == ESRCH) return {};
    return std::unexpected(unavailable(IoError::from_errno(errno)));
  }
  struct rlimit wanted = current;
  wanted.rlim_cur = std::min<rlim_t>(current.rlim_cur, kWorkerMemoryCeiling);
  wanted.rlim_max = std::min<rlim_t>(current.rlim_max, kWorkerMemoryCeiling);
  if (::prlimit(pid, RLIMIT_DATA, &wanted, nullptr) != 0) {
    if (errno == ESRCH) return {};
    return std::unexpected(unavailable(IoError::from_errno(errno)));
  }
  return {};
#endif
}

}  // namespace

SvgError unavailable(const IoError& e) {
  return SvgError::make(SvgErrorCode::SvgWorkerUnavailable, e.message);
}
SvgError unavailable(const json::Error& e) {
  return SvgError::make(SvgErrorCode::SvgWorkerUnavailable, e.message);
}
SvgError unavailable_oversized() {
  return SvgError::make(SvgErrorCode::SvgWorkerUnavailable, "Oversized SVG worker response");
}

RenderedSvg::RenderedSvg(RenderedSvg&& other) noexcept
    : output(std::move(other.output)), staging_(std::exchange(other.staging_, {})) {}

RenderedSvg& RenderedSvg::operator=(RenderedSvg&& other) noexcept {
  if (this != &other) {
    if (!staging_.empty()) remove_folder(staging_);
    output = std::move(other.output);
    staging_ = std::exchange(other.staging_, {});
  }
  return *this;
}

RenderedSvg::~RenderedSvg() {
  if (!staging_.empty()) remove_folder(staging_);
}

svg::Expected<std::string> RenderedSvg::png(std::uint32_t tier) const {
  auto path = staging_ / (std::to_string(tier) + ".png");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(unavailable(IoError::from_errno(errno)));
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(unavailable(IoError::from_errno(errno)));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::filesystem::path> configure_worker(std::filesystem::path path) {
  std::lock_guard lock(g_path_mutex);
  if (g_worker_path) return path;
  g_worker_path = std::move(path);
  return std::nullopt;
}

svg::Expected<std::filesystem::path> worker_path() {
  {
    std::lock_guard lock(g_path_mutex);
    if (g_worker_path) return *g_worker_path;
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(unavailable(IoError::from_error_code(ec)));
  if (exe.stem() == "nibbet-host") return exe;
  auto folder = exe.parent_path();
  if (folder.empty()) return unavailable_text("No executable directory");
  for (const auto& candidate : {folder / "nibbet-host", folder / ".." / "Resources" / "nibbet-host",
                                folder / ".." / "nibbet-host"}) {
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return unavailable_text("The bundled SVG worker is missing. Rebuild or reinstall Nibbet.");
}

void shutdown_worker() {
  g_shutdown.store(true, std::memory_order_release);
  const auto deadline = Clock::now() + kShutdownWait;
  while (g_waiters.load() != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::size_t waiters() {
  return g_waiters.load();
}

namespace {
// One worker run, under the worker lock.
svg::Expected<RenderedSvg> run_worker(std::string_view svg, std::span<const std::uint32_t> tiers,
                                      const std::filesystem::path& base, const CancelFlag& cancel);
}  // namespace

svg::Expected<RenderedSvg> render_svg(std::string_view svg, std::span<const std::uint32_t> tiers,
                                      const std::filesystem::path& base, const CancelFlag& cancel) {
  if (svg.size() > kMaxSvgBytes) return std::unexpected(SvgError::too_large());

  if (g_waiters.fetch_add(1) >= kMaxCallers) {
    g_waiters.fetch_sub(1);
    return failure(SvgErrorCode::SvgBusy, "SVG render queue is full. Try again shortly.");
  }
  struct Leave {
    ~Leave() { g_waiters.fetch_sub(1); }
  } leave;

  if (is_set(cancel)) return failure(SvgErrorCode::SvgCancelled, kCancelled);

  // Polled, never blocking, so a waiting caller notices its cancel flag and
  // a shutdown within one interval.
  std::unique_lock<std::mutex> lock(g_worker_lock, std::defer_lock);
  while (true) {
    if (g_shutdown.load(std::memory_order_acquire)) {
      return failure(SvgErrorCode::SvgCancelled, kCancelled);
    }
    if (lock.try_lock()) break;
    std::this_thread::sleep_for(kPollInterval);
    if (is_set(cancel)) return failure(SvgErrorCode::SvgCancelled, kCancelled);
  }

  auto rendered = run_worker(svg, tiers, base, cancel);
  if (!rendered && rendered.error().code == SvgErrorCode::SvgWorkerUnavailable &&
      rendered.error().message == kWorkerExited) {
    // A worker that renders a plain document was brought down by this one.
    static constexpr std::uint32_t kProbeTier[] = {640};
    if (run_worker(kProbeSvg, kProbeTier, base, nullptr)) {
      return failure(SvgErrorCode::InvalidSvg, "This SVG could not be rendered");
    }
  }
  return rendered;
}

namespace {

svg::Expected<RenderedSvg> run_worker(std::string_view svg, std::span<const std::uint32_t> tiers,
                                      const std::filesystem::path& base, const CancelFlag& cancel) {
  NIBBET_ASSIGN(const std::filesystem::path folder, make_staging(base));
  StagingGuard staging{folder};

  const auto source = folder / "source.svg";
  {
    UniqueFd fd(::open(source.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(unavailable(IoError::from_errno(errno)));
    std::string_view rest = svg;
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(unavailable(IoError::from_errno(errno)));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (fd.close() != 0) return std::unexpected(unavailable(IoError::from_errno(errno)));
  }

  Request request{source, folder, std::vector<std::uint32_t>(tiers.begin(), tiers.end())};

  const auto response_path = folder / "response.json";
  UniqueFd response_fd(
      ::open(response_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (response_fd.get() < 0) return std::unexpected(unavailable(IoError::from_errno(errno)));

  NIBBET_ASSIGN(std::filesystem::path program, worker_path());

  spawn::Options options;
  options.program = std::move(program);
  // The worker ends with this process, which it is told of.
  options.args = {"--render-svg", std::to_string(::getpid())};
  options.in = spawn::Stdio::pipe();
  options.out = spawn::Stdio::from_fd(response_fd.get());
  options.err = spawn::Stdio::null();
  auto child = spawn::start(options);
  if (!child) return std::unexpected(unavailable(child.error().io()));

  svg::Expected<SvgRenderOutput> result;
  if (auto limited = limit_memory(child->pid()); !limited) {
    result = std::unexpected(std::move(limited).error());
  } else {
    result = exchange(*child, request, response_path, cancel);
  }

  // Whatever happened, the worker is gone and reaped before the lock is let go.
  auto state = child->try_wait();
  if (!state || !*state) (void)child->kill();
  (void)child->wait();

  NIBBET_TRY(result);
  staging.keep = true;
  return RenderedSvg(std::move(*result), folder);
}

}  // namespace

}  // namespace nibbet::svg_worker
