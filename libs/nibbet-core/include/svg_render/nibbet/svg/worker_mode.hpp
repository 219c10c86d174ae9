#pragma once
// The worker end of the SVG render exchange: what `nibbet-host --render-svg`
// runs.

#include <chrono>

#include "nibbet/base/errors.hpp"

namespace nibbet::svg_worker {

// The worker's own time limits, past the client's five seconds: a worker
// whose client is gone, or stopped, ends by itself. Waiting for the request
// is bounded by the clock; a render by the processor time it uses, so a busy
// machine does not end a render that its client still waits for, with a far
// clock behind it for a render that stalls without working.
inline constexpr auto kWorkerOwnLimit = std::chrono::seconds(30);
inline constexpr auto kWorkerRenderCpuLimit = std::chrono::minutes(5);
inline constexpr auto kWorkerStalledLimit = std::chrono::minutes(10);

// The worker role: one request on standard input, one reply on standard
// output. An error means no complete reply was written; its text goes to
// standard error and the process exits with status 1. The arguments are the
// process's own: after "--render-svg" the client names its process id; the
// worker ends with the client, and does not start when it is already gone.
Status run_private_worker(int argc, char** argv);

}  // namespace nibbet::svg_worker
