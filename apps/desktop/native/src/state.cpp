/*
 * Opens the core, at its default place or under a given root, and wraps it in the state that the
 * desktop commands share. Both create functions go through build, which also logs how long the
 * opening took.
 */
#include "nibbet/desktop/state.hpp"

#include <chrono>

#include "nibbet/base/logging.hpp"
#include "nibbet/store/app_paths.hpp"

namespace nibbet::desktop {

Status NullShellServices::set_clipboard_image(ClipboardImage) {
  return std::unexpected(CoreError(IoError{0, "no clipboard is available"}));
}

namespace {
Result<std::unique_ptr<NibbetState>> build(const std::optional<std::filesystem::path>& root) {
  auto started = std::chrono::steady_clock::now();
  // A failure inside returns from the lambda only; the check after it passes the error on.
  Result<NibbetCore> core = [&]() -> Result<NibbetCore> {
    if (!root) return NibbetCore::open();
    AppPaths paths(*root);
    // The folders are made before the core opens on them.
    NIBBET_TRY(paths.create_all());
    return NibbetCore::from_paths(std::move(paths));
  }();
  NIBBET_TRY(core);
  auto state = std::make_unique<NibbetState>(std::move(*core));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  logging::info("initialized Nibbet core", {{"elapsed_ms", std::to_string(elapsed.count())}});
  return state;
}
}  // namespace

Result<std::unique_ptr<NibbetState>> NibbetState::create() {
  return build(std::nullopt);
}

Result<std::unique_ptr<NibbetState>> NibbetState::create_at(const std::filesystem::path& root) {
  return build(root);
}

}  // namespace nibbet::desktop
