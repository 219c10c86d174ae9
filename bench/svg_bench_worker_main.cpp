// The worker role exactly as nibbet-host's entry runs it.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "nibbet/svg_worker.hpp"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "--render-svg") == 0) {
    auto r = nibbet::svg_worker::run_private_worker();
    if (!r) {
      std::fprintf(stderr, "Error: %s\n", r.error().message().c_str());
      return 1;
    }
    return 0;
  }
  return 2;
}
