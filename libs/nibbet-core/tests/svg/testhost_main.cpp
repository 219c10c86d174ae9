// Stands in for nibbet-host in the worker role, exactly as its entry runs it,
// so the worker can be tested as a process without the rest of the host.

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "nibbet/svg/worker_mode.hpp"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "--render-svg") == 0) {
    auto r = nibbet::svg_worker::run_private_worker(argc, argv);
    if (!r) {
      std::fprintf(stderr, "Error: %s\n", r.error().message().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "Error: only the worker role is built into this test host\n");
  return 2;
}
