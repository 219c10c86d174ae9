// Imports one file into a library and reports how it went and the peak
// memory of the whole process, for the tests that bound an import's memory
// from outside. Usage: nibbet-import-probe LIBRARY FILE
// Prints "peak_kib=N" and then "ok" or "error=<message>".

#include <cstdio>
#include <fstream>
#include <string>

#include "nibbet/core.hpp"

namespace {

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: nibbet-import-probe LIBRARY FILE\n");
    return 2;
  }
  nibbet::AppPaths paths{std::filesystem::path(argv[1])};
  if (auto made = paths.create_all(); !made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 2;
  }
  auto core = nibbet::NibbetCore::from_paths(paths);
  if (!core) {
    std::fprintf(stderr, "%s\n", core.error().message().c_str());
    return 2;
  }
  auto imported = core->import_image(std::nullopt, argv[2], std::nullopt);
  std::printf("peak_kib=%ld\n", peak_kib());
  if (imported) {
    std::printf("ok\n");
  } else {
    std::printf("error=%s\n", imported.error().message().c_str());
  }
  std::fflush(stdout);
  std::_Exit(0);
}
