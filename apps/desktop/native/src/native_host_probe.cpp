// The readiness half of the browser integration: the checks of each present
// browser's manifest and of the shipped host, ending with a real ping/pong
// handshake.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "native_host_detail.hpp"
#include "nibbet/base/spawn.hpp"
#include "nibbet/base/unique_fd.hpp"
#include "nibbet/desktop/answer.hpp"
#include "nibbet/desktop/native_host.hpp"

namespace nibbet::desktop::native_host {

namespace fs = std::filesystem;

namespace {

using detail::any_execute_bit;
using detail::errno_text;

constexpr std::string_view kMissingHost = "The bundled Nibbet native host is missing";
// Nobody's manifest is this large; a bound keeps a status check from reading
// whatever the name happens to point at (a device, a huge file) without end.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

// Reads exactly `size` bytes; the text of the failure otherwise. An early end
// reads as the familiar "failed to fill whole buffer".
Answer<void> read_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Components of a path for comparison: the root, then every name; empty
// names (doubled or trailing slashes) and "." drop out.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.push_back("/");
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view name = p.substr(start, slash - start);
    if (!name.empty() && name != ".") out.push_back(name);
    start = slash + 1;
  }
  return out;
}

// The manifest's bytes, or the reply that says why they cannot be had.
BasicResult<std::string, NativeHostStatus> read_manifest_file(const fs::path& path,
                                                              const Browser& browser) {
  // Non-blocking, so a FIFO under that name cannot hold the check forever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  auto unreadable = [&](const std::string& text) {
    return std::unexpected(
        not_ready(fmt::format("{} native-host manifest cannot be read: {}", browser.name, text)));
  };
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      return std::unexpected(
          not_ready(fmt::format("{} native-host manifest is not installed", browser.name)));
    }
    return unreadable(errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return unreadable(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return unreadable("it is not a regular file");
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(errno_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxManifestBytes) return unreadable("the file is larger than 1 MiB");
  }
  return text;
}

// The one result the reader thread hands to the probe.
struct ProbeChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<ProbeResult<NativeHostPong>> result;
  bool closed = false;  // the reader ended, with or without a result
};

}  // namespace

// --- errors ----------------------------------------------------------------------

std::string NativeHostProbeError::message() const {
  switch (kind_) {
    case Kind::Launch:
      return "could not launch the bundled native host: " + detail_;
    case Kind::Exchange:
      return "could not exchange a native message with the bundled host: " + detail_;
    case Kind::Oversized:
      return "the native host returned an oversized message";
    case Kind::Corrupt:
      return "the native host returned a corrupt response: " + detail_;
    case Kind::Timeout:
      return "the native host did not respond within three seconds";
    case Kind::InvalidHandshake:
      return "the native host returned an invalid handshake: " + detail_;
    case Kind::VersionIncompatible:
      return "the native host version is incompatible with this app";
    case Kind::ProtocolIncompatible:
      return "the native host protocol is incompatible with this app";
  }
  return {};
}

// --- the status check ----------------------------------------------------------------

bool same_components(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

namespace {

// The handshake's outcome for each host path one status check started.
using Handshakes = std::map<std::string, ProbeResult<void>>;

// One browser's manifest, and the host it names, against `host`.
NativeHostStatus browser_status(const Browser& browser, const fs::path& home, const fs::path& host,
                                Handshakes& handshakes) {
  auto text = read_manifest_file(manifest_path(home, browser), browser);
  if (!text) return std::move(text).error();

  auto manifest = json::from_text<NativeHostManifest>(*text, read_native_host_manifest);
  if (!manifest) {
    return not_ready(fmt::format("{} native-host manifest is invalid: {}", browser.name,
                                 manifest.error().message));
  }
  if (manifest->name != kHostName || manifest->type != "stdio" ||
      manifest->allowed_origins.size() != 1 || manifest->allowed_origins[0] != kAllowedOrigin) {
    return not_ready(fmt::format("{} native-host manifest does not authorize this Nibbet extension",
                                 browser.name));
  }
  if (!same_components(manifest->path, host.native())) {
    return not_ready(fmt::format(
        "{} is not configured to use the native host bundled with this Nibbet app", browser.name));
  }
  struct stat st {};
  if (::stat(manifest->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return not_ready(std::string(kMissingHost));
  }
  if (!any_execute_bit(st)) return not_ready("The bundled Nibbet native host is not executable");

  // Manifests that name the host alike share one handshake: a host that
  // hangs costs its three seconds once.
  auto probed = handshakes.find(manifest->path);
  if (probed == handshakes.end()) {
    probed = handshakes.emplace(manifest->path, probe_native_host_process(manifest->path)).first;
  }
  if (!probed->second) {
    return not_ready(
        fmt::format("Native host handshake failed: {}", probed->second.error().message()));
  }
  return ready();
}

}  // namespace

NativeHostStatus native_host_status(const fs::path& resource_folder) {
  auto home = home_folder();
  if (!home) return not_ready("HOME is not set, so Chrome integration cannot be verified");

  std::error_code ec;
  fs::path host = fs::canonical(resource_folder / kHostExecutable, ec);
  if (ec) return not_ready(std::string(kMissingHost));

  Handshakes handshakes;
  std::vector<Browser> browsers = browsers_present(*home);
  if (browsers.size() == 1) return browser_status(browsers.front(), *home, host, handshakes);

  NativeHostStatus overall = ready();
  for (const Browser& browser : browsers) {
    NativeHostStatus status = browser_status(browser, *home, host, handshakes);
    if (overall.ready && !status.ready) {
      overall.ready = false;
      overall.label = status.label;
      overall.description = status.description;
    }
    overall.browsers.push_back({std::string(browser.name), std::move(status)});
  }
  return overall;
}

NativeHostStatus status_of_this_application() {
  auto resources = application_resource_folder();
  if (!resources) {
    return not_ready(fmt::format("Nibbet could not locate its bundled native host: {}",
                                 resources.error().message()));
  }
  try {
    return native_host_status(*resources);
  } catch (const std::exception& e) {
    return not_ready(fmt::format("Native host verification could not finish: {}", e.what()));
  }
}

// --- the handshake -------------------------------------------------------------------

std::string ping_body() {
  json::ordered ping = json::ordered::object();
  ping["type"] = "ping";
  ping["requestId"] = kProbeRequestId;
  ping["protocolVersion"] = 2;
  ping["minimumProtocolVersion"] = 1;
  return json::dump(ping);
}

ProbeResult<NativeHostPong> read_probe_response(int raw_fd) {
  using K = NativeHostProbeError::Kind;
  UniqueFd fd(raw_fd);
  std::array<unsigned char, 4> prefix{};
  if (auto r = read_exact(fd.get(), reinterpret_cast<char*>(prefix.data()), prefix.size()); !r) {
    return std::unexpected(NativeHostProbeError{K::Exchange, std::move(r).error()});
  }
  std::uint32_t length = std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 |
                         std::uint32_t{prefix[2]} << 16 | std::uint32_t{prefix[3]} << 24;
  if (length > kMaxMessageBytes) return std::unexpected(NativeHostProbeError{K::Oversized});
  std::string body(length, '\0');
  if (auto r = read_exact(fd.get(), body.data(), body.size()); !r) {
    return std::unexpected(NativeHostProbeError{K::Exchange, std::move(r).error()});
  }
  fd.reset();
  auto pong = json::from_text<NativeHostPong>(body, read_native_host_pong);
  if (!pong) return std::unexpected(NativeHostProbeError{K::Corrupt, pong.error().message});
  return std::move(*pong);
}

ProbeResult<void> validate_probe_response(const NativeHostPong& pong) {
  using K = NativeHostProbeError::Kind;
  if (pong.type != "pong" || pong.request_id != kProbeRequestId || !pong.ok ||
      pong.app != "Nibbet") {
    return std::unexpected(
        NativeHostProbeError{K::InvalidHandshake, "the response identity did not match Nibbet"});
  }
  if (pong.version != kAppVersion)
    return std::unexpected(NativeHostProbeError{K::VersionIncompatible});
  if (!pong.compatible || pong.protocol_version == 0 || pong.minimum_protocol_version >= 3) {
    return std::unexpected(NativeHostProbeError{K::ProtocolIncompatible});
  }
  return {};
}

namespace {

// Kills the host's whole group, then reaps the host: at once when it has
// already ended, else on a thread of its own so the caller never waits on a
// process that is slow to die.
void finish_child(spawn::Child child) {
  (void)child.kill();
  auto ended = child.try_wait();
  if (ended && *ended) return;
  try {
    std::thread([child = std::move(child)]() mutable {
      ::pthread_setname_np(::pthread_self(), std::string(kReaperThreadName).c_str());
      (void)child.kill();
      (void)child.wait();
    }).detach();
  } catch (const std::system_error&) {
    // The thread's callable, and with it the child, was destroyed on the way
    // out: that kills and reaps it here.
  }
}

}  // namespace

ProbeResult<void> probe_native_host_process(const fs::path& host) {
  using K = NativeHostProbeError::Kind;
  spawn::Options options;
  options.program = host;
  options.in = spawn::Stdio::pipe();
  options.out = spawn::Stdio::pipe();
  options.err = spawn::Stdio::null();
  options.own_process_group = true;
  auto started = spawn::start(options);
  if (!started)
    return std::unexpected(NativeHostProbeError{K::Launch, started.error().io().message});
  spawn::Child child = std::move(*started);

  // The reader owns its own descriptor of the host's output.
  int out = child.stdout_fd() >= 0 ? ::fcntl(child.stdout_fd(), F_DUPFD_CLOEXEC, 3) : -1;
  child.close_stdout();
  if (child.stdin_fd() < 0 || out < 0) {
    if (out >= 0) ::close(out);
    finish_child(std::move(child));
    return std::unexpected(NativeHostProbeError{
        K::InvalidHandshake, out < 0 ? "stdout was unavailable" : "stdin was unavailable"});
  }

  std::string body = ping_body();
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string frame{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                    static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  frame += body;
  if (auto written = child.write_stdin(frame); !written) {
    ::close(out);
    finish_child(std::move(child));
    return std::unexpected(NativeHostProbeError{K::Exchange, written.error().io().message});
  }
  // The host sees the end of its input after the ping and ends by itself.
  child.close_stdin();

  auto channel = std::make_shared<ProbeChannel>();
  std::thread reader;
  try {
    reader = std::thread([channel, out] {
      std::optional<ProbeResult<NativeHostPong>> result;
      try {
        result = read_probe_response(out);
      } catch (...) {
        // No result then; the probe hears that the reader stopped.
      }
      std::lock_guard lock(channel->mutex);
      channel->result = std::move(result);
      channel->closed = true;
      channel->ready.notify_all();
    });
  } catch (const std::system_error&) {
    ::close(out);
    finish_child(std::move(child));
    return std::unexpected(NativeHostProbeError{K::Launch, "could not start the reader thread"});
  }

  ProbeResult<void> outcome;
  {
    std::unique_lock lock(channel->mutex);
    bool done = channel->ready.wait_for(lock, kProbeTimeout, [&] { return channel->closed; });
    if (!done) {
      outcome = std::unexpected(NativeHostProbeError{K::Timeout});
    } else if (!channel->result) {
      outcome = std::unexpected(
          NativeHostProbeError{K::InvalidHandshake, "the response reader stopped unexpectedly"});
    } else if (!*channel->result) {
      outcome = std::unexpected(channel->result->error());
    } else {
      outcome = validate_probe_response(**channel->result);
    }
    if (!done) {
      // The group kill below closes the host's output, and the reader ends.
      lock.unlock();
      reader.detach();
    }
  }
  if (reader.joinable()) reader.join();
  finish_child(std::move(child));
  return outcome;
}

}  // namespace nibbet::desktop::native_host
