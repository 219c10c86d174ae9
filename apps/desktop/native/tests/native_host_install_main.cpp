// Installs the manifest for the resource folder named by the one argument and
// prints the outcome; the tests run it under strace to see the file-system
// calls the installation makes, in their order.

#include <cstdio>

#include "nibbet/desktop/native_host.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto installed = nibbet::desktop::native_host::install_bundled_native_host(argv[1]);
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().message().c_str());
    return 1;
  }
  int status = 0;
  for (const auto& w : *installed) {
    if (!w.written) {
      std::fprintf(stderr, "%s\n", w.written.error().message().c_str());
      status = 1;
    } else {
      std::printf("%s\n", w.path.c_str());
    }
  }
  return status;
}
