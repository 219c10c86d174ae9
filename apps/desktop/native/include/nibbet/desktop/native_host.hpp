#pragma once
// The browser integration of nibbet-desktop: the native-messaging manifest
// that tells the browser where our nibbet-host lives, written at every start
// for each Chromium-family browser whose configuration folder is present, and
// the readiness check behind `native_host_status`, which inspects each of
// those manifests and the shipped host and ends with a real ping/pong
// handshake.
//
// The handshake starts the host the way the browser would, in a process group
// of its own, and waits at most three seconds for the answer; whatever
// happened, the whole group is killed before the check returns, so neither
// the host nor anything it started outlives it.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/json.hpp"

namespace nibbet::desktop::native_host {

inline constexpr std::string_view kHostExecutable = "nibbet-host";
inline constexpr std::string_view kManifestFileName = "com.tamsork.nibbet.json";
inline constexpr std::string_view kHostName = "com.tamsork.nibbet";
inline constexpr std::string_view kHostDescription = "Nibbet native messaging host";
inline constexpr std::string_view kAllowedOrigin =
    "chrome-extension://bmccghacpikbjjgnlfainnkbfbmlihac/";
inline constexpr std::string_view kProbeRequestId = "nibbet-desktop-native-host-status";
inline constexpr std::string_view kAppVersion = NIBBET_VERSION;
inline constexpr std::uint32_t kMaxMessageBytes = 1048576;
inline constexpr auto kProbeTimeout = std::chrono::seconds(3);
// Thread names are limited to 15 bytes; this is as much of the reaper's name
// as fits.
inline constexpr std::string_view kReaperThreadName = "nibbet-native-h";

// A browser that reads per-user native-messaging manifests from a folder of
// its configuration.
struct Browser {
  std::string_view name;           // as the status and the errors name it
  std::string_view config_folder;  // below $HOME
};

// In the order they are written and reported. Chrome comes first: it is the
// one written for when no browser's folder is present.
#if defined(__APPLE__)
inline constexpr std::array<Browser, 2> kBrowsers = {{
    {"Chrome", "Library/Application Support/Google/Chrome"},
    {"Chromium", "Library/Application Support/Chromium"},
}};
#else
inline constexpr std::array<Browser, 2> kBrowsers = {{
    {"Chrome", ".config/google-chrome"},
    {"Chromium", ".config/chromium"},
}};
#endif

// --- records -----------------------------------------------------------------

struct NativeHostManifest {
  std::string name;
  std::string description;
  std::string path;
  std::string type;
  std::vector<std::string> allowed_origins;

  bool operator==(const NativeHostManifest&) const = default;
};

json::ordered to_json(const NativeHostManifest& manifest);
// All five keys required, others ignored, a known key twice refused; the five
// values as an array in key order are read too.
json::Expected<NativeHostManifest> read_native_host_manifest(const json::Value& v);
// The file's content: two-space indented JSON and a final line feed.
Result<std::string> manifest_file_text(const NativeHostManifest& manifest);

// The host's answer to our ping, as we read it.
struct NativeHostPong {
  std::string type;
  std::string request_id;
  bool ok = false;
  std::string app;
  std::string version;
  std::uint64_t protocol_version = 0;
  std::uint64_t minimum_protocol_version = 0;
  bool compatible = false;
};

json::Expected<NativeHostPong> read_native_host_pong(const json::Value& v);

struct BrowserHostStatus;

// The reply of `native_host_status`.
struct NativeHostStatus {
  bool ready = false;
  std::string label;
  std::optional<std::string> description;  // left out of the JSON when absent
  // Only when more than one browser is checked: each one's own status, in
  // the order of kBrowsers. The fields above are then the first browser's
  // that is not ready, or ready when all are. Left out of the JSON when empty.
  std::vector<BrowserHostStatus> browsers;

  bool operator==(const NativeHostStatus&) const;
};

struct BrowserHostStatus {
  std::string browser;
  NativeHostStatus status;  // without browsers of its own

  bool operator==(const BrowserHostStatus&) const = default;
};

inline bool NativeHostStatus::operator==(const NativeHostStatus&) const = default;

// {"ready":…,"label":…,"description":…,"browsers":[{"browser":…,"ready":…,…},…]}
json::ordered to_json(const NativeHostStatus& status);
NativeHostStatus not_ready(std::string description);
NativeHostStatus ready();

// --- errors --------------------------------------------------------------------

class NativeHostProbeError {
 public:
  enum class Kind : std::uint8_t {
    Launch,
    Exchange,
    Oversized,
    Corrupt,
    Timeout,
    InvalidHandshake,
    VersionIncompatible,
    ProtocolIncompatible,
  };

  NativeHostProbeError(Kind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // The I/O or JSON error's text, or the handshake reason; empty otherwise.
  const std::string& detail() const { return detail_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

class NativeHostInstallError {
 public:
  enum class Kind : std::uint8_t { HomeNotSet, Missing, NotExecutable, Write, Serialize };

  NativeHostInstallError(Kind kind, std::string detail = {}, std::string_view browser = "Chrome")
      : kind_(kind), detail_(std::move(detail)), browser_(browser) {}

  Kind kind() const { return kind_; }
  // The host path, or the I/O or JSON error's text; empty for HomeNotSet.
  const std::string& detail() const { return detail_; }
  // The browser whose manifest a Write failed for.
  std::string_view browser() const { return browser_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
  std::string_view browser_;
};

template <class T>
using ProbeResult = BasicResult<T, NativeHostProbeError>;
template <class T>
using InstallResult = BasicResult<T, NativeHostInstallError>;

// --- operations ----------------------------------------------------------------

// $HOME, when it names a folder: unset, empty and relative values count as
// unset, so nothing is ever written relative to the working directory.
std::optional<std::filesystem::path> home_folder();
// The browsers whose configuration folder is present below `home`, in the
// order of kBrowsers; Chrome alone when none is.
std::vector<Browser> browsers_present(const std::filesystem::path& home);
// Where that browser's manifest lives for that home.
std::filesystem::path manifest_path(const std::filesystem::path& home, const Browser& browser);

// The folder of the running executable, which ships nibbet-host beside it.
Result<std::filesystem::path> application_resource_folder();

// One browser's manifest as an installation left it.
struct ManifestWrite {
  Browser browser;
  std::filesystem::path path;
  InstallResult<void> written;
};

// Writes the manifest naming `resource_folder`/nibbet-host for each browser
// of browsers_present(), the same text for each. A browser whose manifest
// cannot be written does not keep the others from theirs; the error is
// that browser's outcome. Each file is replaced whole by a rename and its
// folder synced, so a browser never reads half of one. Without a home or a
// usable host nothing is written.
InstallResult<std::vector<ManifestWrite>> install_bundled_native_host(
    const std::filesystem::path& resource_folder);

// The start-up step: installs unless NIBBET_APP_DATA_DIR is set, logging each
// manifest written; a failure is logged as a warning and nothing more.
void install_at_start_up();

// The readiness of the integration for the host in `resource_folder`. A
// problem of any kind is a not-ready status with its reason.
NativeHostStatus native_host_status(const std::filesystem::path& resource_folder);

// What the `native_host_status` command answers: the check of the running
// application's own host, never an error.
NativeHostStatus status_of_this_application();

// The compact body of our ping, members in this order.
std::string ping_body();

// Reads one framed answer from `fd` (the host's standard output), which it
// owns and closes in every case.
ProbeResult<NativeHostPong> read_probe_response(int fd);
ProbeResult<void> validate_probe_response(const NativeHostPong& pong);

// One handshake with the host at `host`: ping, at most three seconds for the
// pong, then the process group killed and the host reaped (inline, or by a
// reaper thread when it has not ended yet).
ProbeResult<void> probe_native_host_process(const std::filesystem::path& host);

// Whether two paths name the same components: "/a//b/" and "/a/./b" are "/a/b".
bool same_components(std::string_view a, std::string_view b);

}  // namespace nibbet::desktop::native_host
