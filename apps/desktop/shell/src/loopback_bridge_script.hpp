#pragma once

#include <string>

namespace nibbet::shell::detail {

// Served as /__nibbet/bridge.js and loaded by every HTML page before its own
// scripts: defines window.__NIBBET__ over the shell's HTTP routes.
const std::string& loopback_bridge_script();

// The page with the tag that loads the bridge script: after the `<head>` tag,
// or at the very start when there is none, so that the bridge is defined
// before any script of the page runs.
std::string with_bridge(std::string html);

}  // namespace nibbet::shell::detail
