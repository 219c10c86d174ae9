#pragma once
// NibbetCore: the handle through which both executables use the library. It
// is the store's handle (store/store.hpp: the one connection, the write gate
// and every operation on the database and the library's files) with what sits
// above the store: the HTTP client and browser capture. It is cheap to copy:
// copies share the one database connection of the process, which sits behind
// one mutex taken once per operation.

#include <memory>
#include <string>
#include <utility>

#include "nibbet/base/errors.hpp"
#include "nibbet/store/app_paths.hpp"
#include "nibbet/store/store.hpp"

namespace nibbet {
struct CaptureNibbetRequest;
struct CaptureNibbetResponse;
namespace http {
class Client;
}
}  // namespace nibbet

namespace nibbet {

class NibbetCore : public Store {
 public:
  // Finds the library folder (AppPaths::discover) and opens it.
  static Result<NibbetCore> open();
  // Opens the library below folders that exist: database, pragmas,
  // migrations, then the default frame.
  static Result<NibbetCore> from_paths(AppPaths paths);

  // The blocking HTTP client, shared by every copy; only capture uses it.
  const http::Client& http() const { return *http_; }

  // --- browser capture (capture/capture.cpp) ---
  // Ranks the candidate's URLs, downloads the first that works within one
  // time budget and the size limits, and files it into the requested frames.
  Result<CaptureNibbetResponse> capture_nibbet(CaptureNibbetRequest request) const;
  static CaptureNibbetResponse capture_error_response(std::string request_id, std::string code,
                                                      std::string message);

 private:
  NibbetCore(Store store, std::shared_ptr<const http::Client> http)
      : Store(std::move(store)), http_(std::move(http)) {}

  std::shared_ptr<const http::Client> http_;
};

}  // namespace nibbet
