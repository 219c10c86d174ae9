#pragma once

#include <string_view>

namespace nibbet::shell::detail {

// Served as /__nibbet/bridge.js and loaded by every HTML page before its own
// scripts: defines window.__NIBBET__ over the shell's HTTP routes.
extern const std::string_view kBridgeScript;

}  // namespace nibbet::shell::detail
