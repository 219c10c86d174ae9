#pragma once

#include <string>
#include <string_view>

namespace nibbet::shell::detail {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kWindowMessageHandler = "nibbet";

// The script that defines window.__NIBBET__ in the window. Native code
// delivers events and channel messages by calling the function stored under
// `receiver`, a name made fresh for every run.
std::string window_bridge_script(std::string_view receiver);

}  // namespace nibbet::shell::detail
