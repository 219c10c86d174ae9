#pragma once
// The private SVG render worker role of nibbet-host (`nibbet-host --render-svg`):
// one request on standard input, one reply on standard output.

#include <expected>
#include <string>

namespace nibbet::svg_worker {

// Runs the whole worker role. The error text is what the process shows after
// "Error: " before it ends with status 1.
std::expected<void, std::string> run_private_worker();

}  // namespace nibbet::svg_worker
