#pragma once
// The helpers of the synchronous commands and the shell actions, which hand a
// URL or a file to the desktop: `xdg-open` for pages and folders, the file
// manager's D-Bus ShowItems to reveal a file (falling back to opening its
// folder). Programs are found on PATH and started without a shell, so a URL
// or path reaches them as one argument whatever characters it holds.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/spawn.hpp"
#include "nibbet/desktop/answer.hpp"
#include "nibbet/desktop/state.hpp"

namespace nibbet::desktop::commands {

inline std::string safe_error(const CoreError& e) {
  return e.message();
}
std::string safe_error(const IoError& e);

// The library root as text, invalid UTF-8 replaced.
std::string asset_root(const NibbetState& state);

Answer<void> cancel_import_job(NibbetState& state, const std::string& job_id);
// Both slots replaced; absent clears. A poisoned slot keeps its value.
void set_palette_priority(NibbetState& state, std::optional<std::string> nibbet_id,
                          std::optional<std::string> frame_id);

// The first executable file called `name` in the folders of PATH.
Result<std::filesystem::path> find_program(std::string_view name);
// Starts `program` (looked up on PATH) with standard input from /dev/null and
// waits for it.
Result<spawn::ExitStatus> run_program(std::string_view program,
                                      const std::vector<std::string>& args);

// "file://" and the path, percent-encoded but for unreserved characters and "/".
std::string file_uri(const std::filesystem::path& path);

Answer<void> open_nibbet_source(NibbetState& state, const std::string& id);
Answer<void> open_in_file_manager(const std::filesystem::path& path, bool reveal);
Answer<void> reveal_nibbet_in_finder(NibbetState& state, const std::string& id);

}  // namespace nibbet::desktop::commands
