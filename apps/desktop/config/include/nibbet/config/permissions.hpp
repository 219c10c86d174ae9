#pragma once
// Which of the shell's own commands the page may call. The application's own
// commands (names without the "plugin:" prefix) are not gated here; the
// shell's are admitted only when listed below for the calling window, and
// only for pages the application serves itself.
//
// The list holds what the page uses and nothing more: the open dialog, event
// listen and unlisten, and moving the window by its bar. Everything else the
// shell could do (resizing, closing, other dialogs, menus, ...) is refused.

#include <span>
#include <string_view>

#include "nibbet/base/errors.hpp"

namespace nibbet::config {

inline constexpr std::string_view kShellCommandPrefix = "plugin:";

struct PermissionEntry {
  std::string_view command;       // "plugin:MODULE|COMMAND"
  std::string_view window_label;  // exact label
};

inline constexpr PermissionEntry kAllowList[] = {
    {"plugin:dialog|open", "main"},
    {"plugin:event|listen", "main"},
    {"plugin:event|unlisten", "main"},
    {"plugin:window|start_dragging", "main"},
};

std::span<const PermissionEntry> allow_list();

bool is_shell_command(std::string_view command);

// Ok when `command`, a shell command, may run for a page in the window
// `window_label`; `local_content`: the page is the application's own.
// Otherwise InvalidInput with the text "COMMAND not allowed", and nothing may run.
Status check_shell_command(std::string_view window_label, bool local_content,
                           std::string_view command);

}  // namespace nibbet::config
