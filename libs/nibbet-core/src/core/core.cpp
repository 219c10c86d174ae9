/*
 * Opens the library and forwards capture requests to the capture module. NibbetCore::open
 * discovers the paths and hands them to from_paths, which opens the store, builds the HTTP client
 * and then runs the start-up steps on the assembled core. An error from the store, the client, the
 * default frame or the checkpoint setting is returned in place of a core.
 */
#include "nibbet/core.hpp"

#include "nibbet/base/logging.hpp"
#include "nibbet/capture/capture.hpp"
#include "nibbet/capture/http_client.hpp"
#include "nibbet/store/write_gate.hpp"

namespace nibbet {

Result<NibbetCore> NibbetCore::open() {
  NIBBET_ASSIGN(AppPaths paths, AppPaths::discover());
  return from_paths(std::move(paths));
}

Result<NibbetCore> NibbetCore::from_paths(AppPaths paths) {
  NIBBET_ASSIGN(Store store, Store::open(std::move(paths)));
  NIBBET_ASSIGN(http::Client client, http::Client::build(http::kDefaultTimeout));
  NibbetCore core(std::move(store), std::make_shared<const http::Client>(std::move(client)));
  NIBBET_TRY(core.ensure_default_frame());
  // Expired trash goes at every opening; a failure here must not keep the
  // library closed.
  if (auto purged = core.purge_expired_trash(); !purged) {
    logging::warn("expired Nibbet Trash could not be fully purged",
                  {{"error", purged.error().message()}});
  }
  {
    // The inner block ends the guard's life before the write gate is used and the core is
    // returned.
    NIBBET_ASSIGN(ConnGuard guard, core.conn());
    NIBBET_TRY(guard->set_checkpoint_on_close(true));
  }
  core.write_gate().replenish_reserve();
  return core;
}

Result<CaptureNibbetResponse> NibbetCore::capture_nibbet(CaptureNibbetRequest request) const {
  return capture::capture_nibbet(*this, http(), std::move(request));
}

CaptureNibbetResponse NibbetCore::capture_error_response(std::string request_id, std::string code,
                                                         std::string message) {
  return capture::capture_error_response(std::move(request_id), std::move(code),
                                         std::move(message));
}

}  // namespace nibbet
