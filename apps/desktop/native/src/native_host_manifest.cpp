// The manifest half of the browser integration: its records, and writing the
// manifest that names our host for each browser present.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "native_host_detail.hpp"
#include "nibbet/base/logging.hpp"
#include "nibbet/base/unique_fd.hpp"
#include "nibbet/desktop/answer.hpp"
#include "nibbet/desktop/native_host.hpp"

namespace nibbet::desktop::native_host {

namespace fs = std::filesystem;

namespace {

using detail::any_execute_bit;
using detail::errno_text;
using json::Expected;
using json::Kind;
using json::Value;

// An array holding exactly the record's values in key order reads like the
// object with those keys.
Expected<Value> as_record_object(const Value& v, std::string_view record,
                                 std::span<const std::string_view> keys) {
  // Anything but an array passes through unchanged, objects and wrong kinds alike, and is left for
  // json::read_record to judge.
  if (v.kind != Kind::Array) return v;
  // The lengths have to agree before the loop below indexes v.items by key. Four values for the
  // five manifest keys give "invalid length 4, expected struct NativeHostManifest with 5
  // elements".
  if (v.items.size() != keys.size()) {
    return std::unexpected(
        json::error_at(v.at, fmt::format("invalid length {}, expected struct {} with {} elements",
                                         v.items.size(), record, keys.size())));
  }
  Value out;
  out.kind = Kind::Object;
  out.at = v.at;
  out.end = v.end;
  // Values are paired with keys by position alone, so reordering a caller's key list changes what
  // an array means.
  for (std::size_t i = 0; i < keys.size(); ++i) out.members.emplace_back(keys[i], v.items[i]);
  return out;
}

// The lambda keeps a reference to `target`, so the record being filled must stay in place until
// json::read_record has run; `read` is copied.
template <class T, class F>
json::Field field(std::string_view key, T& target, F read) {
  return json::Field{key, true, [&target, read](const Value& v) -> Expected<void> {
                       NIBBET_ASSIGN(target, read(v));
                       return {};
                     }};
}

// write() may take fewer bytes than it is offered, so the view is shortened by what was taken and
// the rest is offered again. The error is the bare errno value, and empty input succeeds without a
// call.
BasicResult<void, int> write_all(int fd, std::string_view bytes) {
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

NativeHostInstallError write_error(std::string text, const Browser& browser) {
  return {NativeHostInstallError::Kind::Write, std::move(text), browser.name};
}

// Creates `folder` and its missing parents with mode 0755 (less what the
// umask takes away); folders that exist, or links to them, are used as they are.
Answer<void> create_folders(const fs::path& folder) {
  fs::path current;
  // The path grows by one part per pass: /home/a yields "/", "/home" and "/home/a", so each parent
  // exists before its child is made.
  for (const auto& part : folder) {
    current /= part;
    if (part == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0755) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Something other than a usable folder holds the name, such as a plain file or a dangling
    // link; "not a directory" tells the user more than "file exists".
    if (err == EEXIST) err = ENOTDIR;
    return std::unexpected(IoError::from_errno(err, current).message);
  }
  return {};
}

// Opens the temporary file: never an existing file, never through a link. One
// left by an earlier run that had our process id (or a link planted there)
// is removed, not written through.
BasicResult<UniqueFd, int> create_temporary(const fs::path& temp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0;; ++attempt) {
    // The rename carries this file's mode along, so 0644 less the umask is also the mode of the
    // finished manifest.
    int fd = ::open(temp.c_str(), kFlags, 0644);
    if (fd >= 0) return UniqueFd(fd);
    int err = errno;
    if (err == EINTR) continue;
    // Only an EEXIST on the first pass leads to the unlink below. Later it is returned, so a name
    // that keeps reappearing cannot keep the loop going.
    if (err != EEXIST || attempt > 0) return std::unexpected(err);
    // ENOENT means the file vanished in the meantime, which serves as well as removing it.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  }
}

// Syncing the file secures its contents, but its name is an entry in the folder. Without this step
// a crash after the rename could bring the old manifest back.
BasicResult<void, int> sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(errno);
  // Some file systems cannot sync a folder; the rename is then as durable as
  // they make it.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return std::unexpected(errno);
  }
  return {};
}

// Writes `text` to `target`, `browser`'s manifest: a temporary file, its data
// synced, renamed over the manifest, the folder synced.
InstallResult<void> write_manifest(const fs::path& target, const std::string& text,
                                   const Browser& browser) {
  fs::path folder = target.parent_path();
  if (auto made = create_folders(folder); !made) {
    return std::unexpected(write_error(std::move(made).error(), browser));
  }

  // The temporary file sits beside the target because rename cannot cross file systems. The
  // process id keeps two running instances from writing to the same temporary name.
  fs::path temp = folder / fmt::format(".{}.{}.tmp", kManifestFileName, ::getpid());
  auto file = create_temporary(temp);
  if (!file) {
    return std::unexpected(write_error(IoError::from_errno(file.error(), temp).message, browser));
  }

  // A failed write leaves no half-written file behind, temporary or not.
  auto discard = [&](int err) {
    // `err` was passed by value, so closing and unlinking may change errno without altering the
    // reported text.
    file->reset();
    ::unlink(temp.c_str());
    return std::unexpected(write_error(errno_text(err), browser));
  };
  if (auto written = write_all(file->get(), text); !written) return discard(written.error());
  // The data must reach the disk before the rename; otherwise a crash could leave the manifest's
  // name on an empty or partial file.
  if (::fdatasync(file->get()) != 0) return discard(errno);
  // Some file systems report a failed write only at close, so this result counts too.
  if (file->close() != 0) return discard(errno);

  // The rename replaces the manifest in one step: a browser reading it meanwhile sees the whole
  // old text or the whole new one, and a failure leaves the old one in place.
  if (::rename(temp.c_str(), target.c_str()) != 0) return discard(errno);
  // From here on the temporary name is gone, so `discard` no longer applies. An error now means
  // the new manifest is in place but may not survive a crash.
  if (auto synced = sync_folder(folder); !synced) {
    return std::unexpected(
        write_error(IoError::from_errno(synced.error(), folder).message, browser));
  }
  return {};
}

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

// Takes an object or an array of five values in the order of kKeys; both go through the same field
// readers. The status check uses this to read back what write_manifest wrote.
json::Expected<NativeHostManifest> read_native_host_manifest(const Value& v) {
  static constexpr std::array<std::string_view, 5> kKeys = {"name", "description", "path", "type",
                                                            "allowed_origins"};
  NIBBET_ASSIGN(Value object, as_record_object(v, "NativeHostManifest", kKeys));
  NativeHostManifest m;
  const std::array<json::Field, 5> fields = {
      field("name", m.name, json::read_string),
      field("description", m.description, json::read_string),
      field("path", m.path, json::read_string),
      field("type", m.type, json::read_string),
      field("allowed_origins", m.allowed_origins, json::read_string_list),
  };
  NIBBET_TRY(json::read_record(object, "NativeHostManifest", fields));
  return m;
}

Result<std::string> manifest_file_text(const NativeHostManifest& manifest) {
  try {
    // Strict: a path that is not UTF-8 was made so before it got here.
    return to_json(manifest).dump(2) + "\n";
  } catch (const std::exception& e) {
    // install_bundled_native_host reports this text as its Serialize error.
    return fail(IoError{0, e.what()});
  }
}

// This settles only the shape of the reply. Whether its values suit this app is decided by
// validate_probe_response.
json::Expected<NativeHostPong> read_native_host_pong(const Value& v) {
  static constexpr std::array<std::string_view, 8> kKeys = {
      "type",      "requestId", "ok", "app", "version", "protocolVersion", "minimumProtocolVersion",
      "compatible"};
  NIBBET_ASSIGN(Value object, as_record_object(v, "NativeHostPong", kKeys));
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
  NIBBET_TRY(json::read_record(object, "NativeHostPong", fields));
  return p;
}

json::ordered to_json(const NativeHostStatus& s) {
  json::ordered j = json::ordered::object();
  j["ready"] = s.ready;
  j["label"] = s.label;
  if (s.description) j["description"] = *s.description;
  if (!s.browsers.empty()) {
    json::ordered list = json::ordered::array();
    for (const BrowserHostStatus& b : s.browsers) {
      json::ordered entry = json::ordered::object();
      entry["browser"] = b.browser;
      // The browser's own status is flattened into its entry, giving {"browser", "ready", "label",
      // ...} with no nested object. It is a named variable because items() refers to it throughout
      // the loop.
      json::ordered status = to_json(b.status);
      for (auto& [key, value] : status.items()) entry[key] = std::move(value);
      list.push_back(std::move(entry));
    }
    j["browsers"] = std::move(list);
  }
  return j;
}

NativeHostStatus not_ready(std::string description) {
  return {false, "Setup required", std::move(description)};
}

// With no description set, to_json leaves that key out altogether.
NativeHostStatus ready() {
  return {true, "Ready", std::nullopt};
}

// --- errors ----------------------------------------------------------------------

std::string NativeHostInstallError::message() const {
  switch (kind_) {
    case Kind::HomeNotSet:
      return "HOME is not set";
    case Kind::Missing:
      return "bundled Nibbet native host is missing at " + detail_;
    case Kind::NotExecutable:
      return "bundled Nibbet native host is not executable at " + detail_;
    case Kind::Write:
      return fmt::format("could not write the {} native-host manifest: {}", browser_, detail_);
    case Kind::Serialize:
      return "could not serialize the Chrome native-host manifest: " + detail_;
  }
  return {};
}

// --- locations -----------------------------------------------------------------

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  // An empty HOME fails this test as well, since its first character is the terminator. A relative
  // one would make the manifest's location depend on the working directory.
  if (home == nullptr || *home != '/') return std::nullopt;
  return fs::path(home);
}

std::vector<Browser> browsers_present(const fs::path& home) {
  std::vector<Browser> present;
  for (const Browser& b : kBrowsers) {
    std::error_code ec;
    // The error_code overload does not throw, so a folder that is missing or cannot be examined
    // counts as an absent browser.
    if (fs::is_directory(home / b.config_folder, ec)) present.push_back(b);
  }
  // The result is never empty: with no browser found, the first of kBrowsers stands in, and
  // create_folders later makes its folders. native_host_status relies on this when it takes
  // front() of a single entry.
  if (present.empty()) present.push_back(kBrowsers.front());
  return present;
}

fs::path manifest_path(const fs::path& home, const Browser& browser) {
  return home / browser.config_folder / "NativeMessagingHosts" / kManifestFileName;
}

Result<fs::path> application_resource_folder() {
  std::error_code ec;
  // On Linux this link names the running program's file, so the answer does not depend on the
  // working directory or on how the program was started.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(IoError::from_error_code(ec));
  return exe.parent_path();
}

// --- installation ------------------------------------------------------------------

InstallResult<std::vector<ManifestWrite>> install_bundled_native_host(
    const fs::path& resource_folder) {
  using K = NativeHostInstallError::Kind;
  auto home = home_folder();
  if (!home) return std::unexpected(NativeHostInstallError{K::HomeNotSet});

  fs::path host = resource_folder / kHostExecutable;
  struct stat st {};
  // stat follows links, so a link to a regular file passes, while a folder under that name is
  // reported as missing.
  if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(NativeHostInstallError{K::Missing, display_path(host)});
  }
  if (!any_execute_bit(st)) {
    return std::unexpected(NativeHostInstallError{K::NotExecutable, display_path(host)});
  }
  std::error_code ec;
  // native_host_status compares the manifest's path with the canonical host path, so a path still
  // containing links would be judged as belonging to another app.
  fs::path canonical = fs::canonical(host, ec);
  // No particular browser is involved yet; the first one fills the name that the Write message
  // needs.
  if (ec) return std::unexpected(write_error(IoError::from_error_code(ec).message, kBrowsers[0]));

  // browser_status demands this same name, "stdio" and exactly this one origin, so a change here
  // has to be matched there.
  NativeHostManifest manifest{std::string(kHostName), std::string(kHostDescription),
                              display_path(canonical), "stdio",
                              std::vector<std::string>{std::string(kAllowedOrigin)}};
  auto text = manifest_file_text(manifest);
  if (!text)
    return std::unexpected(NativeHostInstallError{K::Serialize, text.error().io().message});

  std::vector<ManifestWrite> writes;
  for (const Browser& browser : browsers_present(*home)) {
    fs::path target = manifest_path(*home, browser);
    auto written = write_manifest(target, *text, browser);
    // One browser's failure is stored with its entry and the loop goes on, so the others still get
    // their manifests. `target` is moved only after write_manifest has used it.
    writes.push_back({browser, std::move(target), std::move(written)});
  }
  return writes;
}

void install_at_start_up() {
  // The variable's presence is what counts: even an empty value skips the install.
  if (std::getenv("NIBBET_APP_DATA_DIR") != nullptr) return;
  auto resources = application_resource_folder();
  if (!resources) {
    logging::warn(
        "Chrome native-host auto-install could not locate bundled resources; Nibbet will "
        "continue without browser capture",
        {{"error", resources.error().message()}});
    return;
  }
  auto incomplete = [](const NativeHostInstallError& error) {
    logging::warn(
        "Chrome native-host auto-install did not complete; Nibbet will continue without browser "
        "capture",
        {{"error", error.message()}});
  };
  auto installed = install_bundled_native_host(*resources);
  if (!installed) return incomplete(installed.error());
  for (const ManifestWrite& w : *installed) {
    // The overall call can succeed while single browsers failed, so each entry is checked and
    // logged by itself.
    if (!w.written) {
      incomplete(w.written.error());
      continue;
    }
    logging::info("native-messaging manifest written",
                  {{"browser", std::string(w.browser.name)}, {"path", display_path(w.path)}});
  }
}

}  // namespace nibbet::desktop::native_host
