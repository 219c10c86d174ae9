/*
 * Decides by exact lookup in the compiled-in list whether a page may run a shell command, keeping
 * no state between calls.
 */
#include "nibbet/config/permissions.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace nibbet::config {

std::span<const PermissionEntry> allow_list() {
  return kAllowList;
}

bool is_shell_command(std::string_view command) {
  return command.starts_with(kShellCommandPrefix);
}

Status check_shell_command(std::string_view window_label, bool local_content,
                           std::string_view command) {
  // Both strings compare whole, so a trailing space or another letter case matches no entry;
  // non-local content is refused before the list is searched.
  bool allowed = local_content && std::ranges::any_of(kAllowList, [&](const PermissionEntry& e) {
                   return e.command == command && e.window_label == window_label;
                 });
  if (allowed) return {};
  return fail(CoreError::invalid_input(fmt::format("{} not allowed", command)));
}

}  // namespace nibbet::config
