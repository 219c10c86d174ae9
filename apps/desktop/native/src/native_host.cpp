/*
 * Registers the bundled native messaging host with Chrome and checks that the registration works.
 * Installing writes a JSON manifest under the user's home folder through a synced temporary file
 * and a rename. The status check reads that manifest back, compares it with what installing would
 * have written, and then starts the host and exchanges one length-prefixed ping and pong with it.
 * During that exchange a reader thread and the probe share a ProbeChannel, so a silent host costs
 * the caller no more than a bounded wait for the answer. Failures of the check become a "not
 * ready" reply with a description; failures at start-up are logged.
 */
#include "nibbet/desktop/native_host.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "nibbet/logging.hpp"
#include "nibbet/spawn.hpp"

namespace nibbet::desktop::native_host {

namespace fs = std::filesystem;

namespace {

using json::Expected;
using json::Kind;
using json::Value;

// Given both when the bundled file cannot be resolved and when the path in the manifest is not a
// regular file.
constexpr std::string_view kMissingHost = "The bundled Nibbet native host is missing";
// Nobody's manifest is this large; a bound keeps a status check from reading
// whatever the name happens to point at (a device, a huge file) without end.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

std::string errno_text(int err) {
  return std::strerror(err);
}

// An array holding exactly the record's values in key order reads like the
// object with those keys.
Expected<Value> as_record_object(const Value& v, std::string_view record,
                                 std::span<const std::string_view> keys) {
  if (v.kind != Kind::Array) return v;
  // The positions carry the meaning, so an array of any other length is refused: a manifest needs
  // exactly 5 elements, a pong exactly 8.
  if (v.items.size() != keys.size()) {
    return std::unexpected(
        json::error_at(v.at, fmt::format("invalid length {}, expected struct {} with {} elements",
                                         v.items.size(), record, keys.size())));
  }
  Value out;
  out.kind = Kind::Object;
  // The array's own position is kept, so later errors can still point into the source text.
  out.at = v.at;
  out.end = v.end;
  for (std::size_t i = 0; i < keys.size(); ++i) out.members.emplace_back(keys[i], v.items[i]);
  return out;
}

// Builds a field whose callback reads a value and stores it in `target`. The callback holds a
// reference, so the target must outlive the field. When reading fails, the target keeps its
// earlier value.
template <class T, class F>
json::Field field(std::string_view key, T& target, F read) {
  return json::Field{key, true, [&target, read](const Value& v) -> Expected<void> {
                       auto r = read(v);
                       if (!r) return std::unexpected(std::move(r).error());
                       target = std::move(*r);
                       return {};
                     }};
}

// Closes a descriptor when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  // The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    // Without this test, moving an object onto itself would close the descriptor it is meant to
    // keep.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports what close said.
  int close() {
    // The descriptor is forgotten even when close fails, because Linux has released the number by
    // then; closing it again could hit a file opened elsewhere in the meantime.
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Reads exactly `size` bytes; the text of the failure otherwise. An early end
// reads as the familiar "failed to fill whole buffer".
std::expected<void, std::string> read_exact(int fd, char* data, std::size_t size) {
  // A pipe may deliver fewer bytes than asked for, so the loop goes on until the count is met. A
  // size of zero succeeds without reading.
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

// Goes on after partial writes by dropping the part already written. The failure is the bare errno
// value, which the caller turns into text.
std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// True when the owner, the group or others may execute the file; it does not ask whether this
// process may.
bool any_execute_bit(const struct stat& st) {
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

NativeHostInstallError write_error(std::string text) {
  return {NativeHostInstallError::Kind::Write, std::move(text)};
}

// Creates `folder` and its missing parents with mode 0755 (less what the
// umask takes away); folders that exist, or links to them, are used as they are.
std::expected<void, std::string> create_folders(const fs::path& folder) {
  // Walks the path from the top, so each parent exists before its child is made. For /home/u/x the
  // root is skipped, /home and /home/u are normally found in place, and x is created.
  fs::path current;
  for (const auto& part : folder) {
    current /= part;
    if (part == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0755) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    struct stat st {};
    // stat follows links, so a link to a folder passes. A file or a dangling link under that name
    // does not, and is reported as "not a directory" rather than as "exists".
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return std::unexpected(IoError::from_errno(err, current).message);
  }
  return {};
}

// Opens the temporary file: never an existing file, never through a link. One
// left by an earlier run that had our process id (or a link planted there)
// is removed, not written through.
std::expected<UniqueFd, int> create_temporary(const fs::path& temp) {
  // O_EXCL makes the open fail if the name exists in any form, links included. The mode 0644 is
  // cut by the umask: with 077 the file gets 0600.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(temp.c_str(), kFlags, 0644);
    if (fd >= 0) return UniqueFd(fd);
    int err = errno;
    if (err == EINTR) continue;
    // EEXIST on a later attempt is returned as a failure, so the loop cannot go on for ever
    // against another process that keeps recreating the name.
    if (err != EEXIST || attempt > 0) return std::unexpected(err);
    // ENOENT is fine here: the name went away by itself, which is all the next attempt needs.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  }
}

// A rename changes the folder, not the file, so the folder has to be synced for the new name to
// survive a power loss.
std::expected<void, int> sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(errno);
  // Some file systems cannot sync a folder; the rename is then as durable as
  // they make it.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return std::unexpected(errno);
  }
  return {};
}

// Components of a path for comparison: the root, then every name; empty
// names (doubled or trailing slashes) and "." drop out.
std::vector<std::string_view> components(std::string_view p) {
  // "/opt//app/./host/" gives "/", "opt", "app", "host". ".." is kept as an ordinary name, and
  // links are not looked up. The views point into `p`, so its text must outlive the result.
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.push_back("/");
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view name = p.substr(start, slash - start);
    if (!name.empty() && name != ".") out.push_back(name);
    // Steps past the slash. After the last name `start` becomes size + 1, which ends the loop.
    start = slash + 1;
  }
  return out;
}

// The manifest's bytes, or the reply that says why they cannot be had.
std::expected<std::string, NativeHostStatus> read_manifest_file(const fs::path& path) {
  // Non-blocking, so a FIFO under that name cannot hold the check forever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  auto unreadable = [](const std::string& text) {
    return std::unexpected(
        not_ready(fmt::format("Chrome native-host manifest cannot be read: {}", text)));
  };
  if (fd.get() < 0) {
    // errno still holds the result of open. A missing file is the ordinary case before
    // installation and has its own message; other failures carry the system's text.
    if (errno == ENOENT) {
      return std::unexpected(not_ready("Chrome native-host manifest is not installed"));
    }
    return unreadable(errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(errno_text(errno));
  // Opening a folder for reading succeeds, so it has to be caught here, ahead of the general test
  // for a regular file.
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
    // Tested after each chunk: exactly 1 MiB passes, and the text outgrows that by no more than
    // one buffer before the read is given up.
    if (text.size() > kMaxManifestBytes) return unreadable("the file is larger than 1 MiB");
  }
  return text;
}

// The one result the reader thread hands to the probe.
struct ProbeChannel {
  // Guards `result` and `closed`, which the reader sets together before it notifies.
  std::mutex mutex;
  std::condition_variable ready;
  // Still empty once `closed` is true when the reader stopped on an exception. A failed exchange
  // is different: it is a result that holds an error.
  std::optional<ProbeResult<NativeHostPong>> result;
  bool closed = false;  // the reader ended, with or without a result
};

}  // namespace

// --- records -------------------------------------------------------------------

json::ordered to_json(const NativeHostManifest& m) {
  json::ordered j = json::ordered::object();
  j["name"] = m.name;
  j["description"] = m.description;
  j["path"] = m.path;
  j["type"] = m.type;
  j["allowed_origins"] = m.allowed_origins;
  return j;
}

json::Expected<NativeHostManifest> read_native_host_manifest(const Value& v) {
  // The order is also the order of the values when the record comes as an array, so it must not be
  // rearranged freely.
  static constexpr std::array<std::string_view, 5> kKeys = {"name", "description", "path", "type",
                                                            "allowed_origins"};
  auto object = as_record_object(v, "NativeHostManifest", kKeys);
  if (!object) return std::unexpected(std::move(object).error());
  NativeHostManifest m;
  // These fields write into `m` while read_record runs, so `m` is returned only after that has
  // succeeded.
  const std::array<json::Field, 5> fields = {
      field("name", m.name, json::read_string),
      field("description", m.description, json::read_string),
      field("path", m.path, json::read_string),
      field("type", m.type, json::read_string),
      field("allowed_origins", m.allowed_origins, json::read_string_list),
  };
  if (auto r = json::read_record(*object, "NativeHostManifest", fields); !r) {
    return std::unexpected(std::move(r).error());
  }
  return m;
}

// The JSON library throws on text that is not UTF-8. The exception is turned into an IoError, and
// the installer relies on that kind when it asks for error().io().
Result<std::string> manifest_file_text(const NativeHostManifest& manifest) {
  try {
    // Strict: a path that is not UTF-8 was made so before it got here.
    return to_json(manifest).dump(2) + "\n";
  } catch (const std::exception& e) {
    return fail(IoError{0, e.what()});
  }
}

json::Expected<NativeHostPong> read_native_host_pong(const Value& v) {
  // As with the manifest, this order decides which value is which when the pong comes as an array.
  static constexpr std::array<std::string_view, 8> kKeys = {
      "type",      "requestId", "ok", "app", "version", "protocolVersion", "minimumProtocolVersion",
      "compatible"};
  auto object = as_record_object(v, "NativeHostPong", kKeys);
  if (!object) return std::unexpected(std::move(object).error());
  NativeHostPong p;
  const std::array<json::Field, 8> fields = {
      field("type", p.type, json::read_string),
      field("requestId", p.request_id, json::read_string),
      field("ok", p.ok, json::read_bool),
      field("app", p.app, json::read_string),
      field("version", p.version, json::read_string),
      field("protocolVersion", p.protocol_version, json::read_u64),
      field("minimumProtocolVersion", p.minimum_protocol_version, json::read_u64),
      field("compatible", p.compatible, json::read_bool),
  };
  if (auto r = json::read_record(*object, "NativeHostPong", fields); !r) {
    return std::unexpected(std::move(r).error());
  }
  return p;
}

json::ordered to_json(const NativeHostStatus& s) {
  json::ordered j = json::ordered::object();
  j["ready"] = s.ready;
  j["label"] = s.label;
  // Without a description the key is left out altogether instead of being written as null.
  if (s.description) j["description"] = *s.description;
  return j;
}

// The label is the same for every failed check, so the description alone tells the user what is
// wrong.
NativeHostStatus not_ready(std::string description) {
  return {false, "Setup required", std::move(description)};
}

NativeHostStatus ready() {
  return {true, "Ready", std::nullopt};
}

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
      // The duration is spelled out here while the wait itself uses kProbeTimeout, so the two have
      // to be changed together.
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

std::string NativeHostInstallError::message() const {
  switch (kind_) {
    case Kind::HomeNotSet:
      return "HOME is not set";
    case Kind::Missing:
      return "bundled Nibbet native host is missing at " + detail_;
    case Kind::NotExecutable:
      return "bundled Nibbet native host is not executable at " + detail_;
    case Kind::Write:
      return "could not write the Chrome native-host manifest: " + detail_;
    case Kind::Serialize:
      return "could not serialize the Chrome native-host manifest: " + detail_;
  }
  return {};
}

// --- locations -----------------------------------------------------------------

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  // An empty or relative HOME counts as unset, because a manifest path built on it would depend on
  // the current folder.
  if (home == nullptr || *home != '/') return std::nullopt;
  return fs::path(home);
}

fs::path manifest_path(const fs::path& home) {
  return home / kManifestFolder / kManifestFileName;
}

// The resource folder is the one that holds the running executable, found through Linux's
// /proc/self/exe and so independent of the current folder and of PATH.
Result<fs::path> application_resource_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(IoError::from_error_code(ec));
  return exe.parent_path();
}

// --- installation ------------------------------------------------------------------

InstallResult<fs::path> install_bundled_native_host(const fs::path& resource_folder) {
  using K = NativeHostInstallError::Kind;
  auto home = home_folder();
  if (!home) return std::unexpected(NativeHostInstallError{K::HomeNotSet});

  fs::path host = resource_folder / kHostExecutable;
  struct stat st {};
  // stat follows links, so a link to the host is accepted here; its real path is worked out below.
  if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(NativeHostInstallError{K::Missing, display_path(host)});
  }
  if (!any_execute_bit(st)) {
    return std::unexpected(NativeHostInstallError{K::NotExecutable, display_path(host)});
  }
  std::error_code ec;
  // The manifest gets the path with its links resolved, because native_host_status later compares
  // it with a canonical path of its own.
  fs::path canonical = fs::canonical(host, ec);
  if (ec) return std::unexpected(write_error(IoError::from_error_code(ec).message));

  fs::path target = manifest_path(*home);
  fs::path folder = target.parent_path();
  if (auto made = create_folders(folder); !made) {
    return std::unexpected(write_error(std::move(made).error()));
  }

  NativeHostManifest manifest{std::string(kHostName), std::string(kHostDescription),
                              display_path(canonical), "stdio",
                              std::vector<std::string>{std::string(kAllowedOrigin)}};
  auto text = manifest_file_text(manifest);
  if (!text)
    return std::unexpected(NativeHostInstallError{K::Serialize, text.error().io().message});

  // The temporary file lies in the target's own folder, so the rename stays within one file system
  // and replaces the old manifest in one step. The process id keeps two running instances from
  // sharing a name.
  fs::path temp = folder / fmt::format(".{}.{}.tmp", kManifestFileName, ::getpid());
  auto file = create_temporary(temp);
  if (!file) return std::unexpected(write_error(IoError::from_errno(file.error(), temp).message));

  // A failed write leaves no half-written file behind, temporary or not.
  auto discard = [&](int err) {
    // `err` is passed by value, so closing and unlinking cannot change the error that is reported.
    file->reset();
    ::unlink(temp.c_str());
    return std::unexpected(write_error(errno_text(err)));
  };
  if (auto written = write_all(file->get(), *text); !written) return discard(written.error());
  // The content must be on disk before the rename. Otherwise a crash could leave the final name
  // pointing at an empty or partial manifest.
  if (::fdatasync(file->get()) != 0) return discard(errno);
  // Some file systems report a failed write only at close, so its result is checked before the
  // file takes the real name.
  if (file->close() != 0) return discard(errno);

  if (::rename(temp.c_str(), target.c_str()) != 0) return discard(errno);
  // By now the new manifest is in place. A failure here reports that its durability is unknown; it
  // does not bring the old manifest back.
  if (auto synced = sync_folder(folder); !synced) {
    return std::unexpected(write_error(IoError::from_errno(synced.error(), folder).message));
  }
  return target;
}

void install_at_start_up() {
  // The presence of the variable decides, so even an empty value skips the installation.
  if (std::getenv("NIBBET_APP_DATA_DIR") != nullptr) return;
  auto resources = application_resource_folder();
  if (!resources) {
    logging::warn(
        "Chrome native-host auto-install could not locate bundled resources; Nibbet will "
        "continue without browser capture",
        {{"error", resources.error().message()}});
    return;
  }
  auto installed = install_bundled_native_host(*resources);
  if (!installed) {
    logging::warn(
        "Chrome native-host auto-install did not complete; Nibbet will continue without browser "
        "capture",
        {{"error", installed.error().message()}});
  }
}

// --- the status check ----------------------------------------------------------------

bool same_components(std::string_view a, std::string_view b) {
  // Compares the spelling only: doubled slashes and "." do not matter, but a link to the same file
  // counts as different.
  return components(a) == components(b);
}

// The checks run from cheap to costly, and the first that fails gives the reply. The host is
// started last, after the manifest's path has been found to match the bundled one.
NativeHostStatus native_host_status(const fs::path& resource_folder) {
  auto home = home_folder();
  if (!home) return not_ready("HOME is not set, so Chrome integration cannot be verified");

  std::error_code ec;
  fs::path host = fs::canonical(resource_folder / kHostExecutable, ec);
  if (ec) return not_ready(std::string(kMissingHost));

  auto text = read_manifest_file(manifest_path(*home));
  if (!text) return std::move(text).error();

  auto manifest = json::from_text<NativeHostManifest>(*text, read_native_host_manifest);
  if (!manifest) {
    return not_ready(
        fmt::format("Chrome native-host manifest is invalid: {}", manifest.error().message));
  }
  // The list must hold exactly one origin, so a manifest that admits this extension along with
  // another is refused as well.
  if (manifest->name != kHostName || manifest->type != "stdio" ||
      manifest->allowed_origins.size() != 1 || manifest->allowed_origins[0] != kAllowedOrigin) {
    return not_ready("Chrome native-host manifest does not authorize this Nibbet extension");
  }
  // `host` is canonical while the manifest's path is taken as written, so an entry that reaches
  // the same file through a link does not match.
  if (!same_components(manifest->path, host.native())) {
    return not_ready(
        "Chrome is not configured to use the native host bundled with this Nibbet app");
  }
  struct stat st {};
  // canonical above proves that the path exists, not that it is a regular file; a folder under
  // that name stops here.
  if (::stat(manifest->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return not_ready(std::string(kMissingHost));
  }
  if (!any_execute_bit(st)) return not_ready("The bundled Nibbet native host is not executable");

  auto probed = probe_native_host_process(manifest->path);
  if (!probed) {
    return not_ready(fmt::format("Native host handshake failed: {}", probed.error().message()));
  }
  return ready();
}

NativeHostStatus status_of_this_application() {
  auto resources = application_resource_folder();
  if (!resources) {
    return not_ready(fmt::format("Nibbet could not locate its bundled native host: {}",
                                 resources.error().message()));
  }
  // The probe throws when it cannot start its reader thread. Here that and other standard
  // exceptions become a reply.
  try {
    return native_host_status(*resources);
  } catch (const std::exception& e) {
    return not_ready(fmt::format("Native host verification could not finish: {}", e.what()));
  }
}

// --- the handshake -------------------------------------------------------------------

std::string ping_body() {
  // Offers protocol 2 and accepts down to 1. validate_probe_response holds the matching bound, so
  // the two change together.
  json::ordered ping = json::ordered::object();
  ping["type"] = "ping";
  ping["requestId"] = kProbeRequestId;
  ping["protocolVersion"] = 2;
  ping["minimumProtocolVersion"] = 1;
  return json::dump(ping);
}

// Takes over `raw_fd` and closes it on every way out, so the caller must not close it again. It
// blocks until the message is complete or the output ends, and is therefore run on a thread of its
// own.
ProbeResult<NativeHostPong> read_probe_response(int raw_fd) {
  using K = NativeHostProbeError::Kind;
  UniqueFd fd(raw_fd);
  std::array<unsigned char, 4> prefix{};
  if (auto r = read_exact(fd.get(), reinterpret_cast<char*>(prefix.data()), prefix.size()); !r) {
    return std::unexpected(NativeHostProbeError{K::Exchange, std::move(r).error()});
  }
  // The length is little-endian: the bytes 2C 01 00 00 give 0x2C + 0x01 * 256 = 300. Unsigned
  // bytes keep values from 0x80 up from spilling into the higher ones.
  std::uint32_t length = std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 |
                         std::uint32_t{prefix[2]} << 16 | std::uint32_t{prefix[3]} << 24;
  // Tested before the buffer is allocated, since four stray bytes could otherwise ask for almost 4
  // GiB.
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

// Identity comes first, then the application's version, then the protocol, so a program that is
// not the host at all is not reported as a version mismatch.
ProbeResult<void> validate_probe_response(const NativeHostPong& pong) {
  using K = NativeHostProbeError::Kind;
  if (pong.type != "pong" || pong.request_id != kProbeRequestId || !pong.ok ||
      pong.app != "Nibbet") {
    return std::unexpected(
        NativeHostProbeError{K::InvalidHandshake, "the response identity did not match Nibbet"});
  }
  if (pong.version != kAppVersion)
    return std::unexpected(NativeHostProbeError{K::VersionIncompatible});
  // A host whose minimum is 3 or more cannot speak the 2 offered in the ping. One that reports
  // version 3 with a minimum of 2 passes, provided it also calls itself compatible.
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
  // Both "still running" and a failed query go on to the thread below.
  if (ended && *ended) return;
  try {
    // The thread takes over the child, so its wait may outlast the probe that started it.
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

// Starts the host, sends one ping, closes its input, and waits up to kProbeTimeout for the reader
// thread's answer. Once the host has started, each way out hands the child to finish_child, so a
// host that answered well is ended too. Throws std::runtime_error when the reader thread cannot be
// started.
ProbeResult<void> probe_native_host_process(const fs::path& host) {
  using K = NativeHostProbeError::Kind;
  spawn::Options options;
  options.program = host;
  options.in = spawn::Stdio::pipe();
  options.out = spawn::Stdio::pipe();
  // Diagnostics are dropped, so no pipe for them can fill up and stall the host.
  options.err = spawn::Stdio::null();
  // A group of its own lets the later kill reach processes the host has started without touching
  // this application.
  options.own_process_group = true;
  auto started = spawn::start(options);
  if (!started)
    return std::unexpected(NativeHostProbeError{K::Launch, started.error().io().message});
  spawn::Child child = std::move(*started);

  // The reader owns its own descriptor of the host's output.
  int out = child.stdout_fd() >= 0 ? ::fcntl(child.stdout_fd(), F_DUPFD_CLOEXEC, 3) : -1;
  // The duplicate made above, numbered 3 or higher and so clear of the standard streams, is now
  // the one this function hands on; the child object can go away without closing it under the
  // reader.
  child.close_stdout();
  if (child.stdin_fd() < 0 || out < 0) {
    if (out >= 0) ::close(out);
    finish_child(std::move(child));
    return std::unexpected(NativeHostProbeError{
        K::InvalidHandshake, out < 0 ? "stdout was unavailable" : "stdin was unavailable"});
  }

  std::string body = ping_body();
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  // The length goes first, lowest byte first, as read_probe_response expects it back: a body of
  // 300 bytes starts with 2C 01 00 00.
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

  // Shared ownership, because after a timeout the detached reader may still write its result when
  // this function has returned.
  auto channel = std::make_shared<ProbeChannel>();
  std::thread reader;
  try {
    // From here on the reader owns `out`; it is closed in this function only if the thread never
    // started.
    reader = std::thread([channel, out] {
      std::optional<ProbeResult<NativeHostPong>> result;
      // An exception that escaped the thread would end the whole application.
      try {
        result = read_probe_response(out);
      } catch (...) {
        // No result then; the probe hears that the reader stopped.
      }
      // Taken after the blocking read, so the probe can time out while the reader is still waiting
      // for bytes.
      std::lock_guard lock(channel->mutex);
      channel->result = std::move(result);
      channel->closed = true;
      channel->ready.notify_all();
    });
  } catch (const std::system_error&) {
    ::close(out);
    finish_child(std::move(child));
    throw std::runtime_error("failed to spawn thread");
  }

  ProbeResult<void> outcome;
  {
    std::unique_lock lock(channel->mutex);
    // Testing `closed` covers spurious wake-ups as well as a reader that finished before the wait
    // began.
    bool done = channel->ready.wait_for(lock, kProbeTimeout, [&] { return channel->closed; });
    if (!done) {
      outcome = std::unexpected(NativeHostProbeError{K::Timeout});
    } else if (!channel->result) {
      outcome = std::unexpected(
          NativeHostProbeError{K::InvalidHandshake, "the response reader stopped unexpectedly"});
    } else if (!*channel->result) {
      outcome = std::unexpected(channel->result->error());
    } else {
      // The first star opens the optional, the second the result inside it; the branches above
      // have ruled out both an empty optional and an error.
      outcome = validate_probe_response(**channel->result);
    }
    if (!done) {
      // The group kill below closes the host's output, and the reader ends.
      lock.unlock();
      reader.detach();
    }
  }
  // Reached with a joinable thread when the reader has already set `closed`, so the join is short.
  // After a timeout the thread is detached and this is skipped.
  if (reader.joinable()) reader.join();
  finish_child(std::move(child));
  return outcome;
}

}  // namespace nibbet::desktop::native_host
