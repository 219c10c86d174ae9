// Arbitrary bytes as the output of a probed native host, and as the content
// of the browser's manifest file: both readers answer a value or an error and
// never crash, whatever the bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nibbet/desktop/native_host.hpp"

namespace nh = nibbet::desktop::native_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // A memory file stands in for the host's standard output: it ends where the bytes do.
  int fd = ::memfd_create("native-host-answer", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return 0;
  }
  auto answer = nh::read_probe_response(fd);  // closes fd
  if (answer) {
    (void)nh::validate_probe_response(*answer);
  } else if (answer.error().message().empty()) {
    __builtin_trap();
  }

  auto manifest =
      nibbet::json::from_text<nh::NativeHostManifest>(bytes, nh::read_native_host_manifest);
  if (manifest) {
    // What was read writes again, and reads back as the same record.
    auto text = nh::manifest_file_text(*manifest);
    if (text) {
      auto again =
          nibbet::json::from_text<nh::NativeHostManifest>(*text, nh::read_native_host_manifest);
      if (!again || !(*again == *manifest)) __builtin_trap();
    }
  }
  return 0;
}
