#pragma once
// The worker end of the SVG render exchange: what `nibbet-host --render-svg`
// runs.

#include "nibbet/base/errors.hpp"

namespace nibbet::svg_worker {

// The worker role: one request on standard input, one reply on standard
// output. An error means no complete reply was written; its text goes to
// standard error and the process exits with status 1.
Status run_private_worker();

}  // namespace nibbet::svg_worker
