#pragma once
// The whole life of nibbet-desktop.

#include <memory>
#include <optional>
#include <string_view>

#include "nibbet/desktop/shell_services.hpp"

namespace nibbet::shell {
class LoopbackShell;
}

namespace nibbet::desktop {

// Start-up, the shell, and the exit on SIGINT or SIGTERM; never returns.
[[noreturn]] void run();

// The page's files, looked up by key ("/index.html" for the page): the
// front end embedded in the executable at build time.
std::optional<shell::EmbeddedAsset> embedded_asset(std::string_view key);

// The shell services of the loopback shell (its clipboard is what the test
// hook serves).
std::shared_ptr<ShellServices> make_loopback_services(shell::LoopbackShell& shell);

}  // namespace nibbet::desktop
