// The capture request reader and the URL ranking, on arbitrary message bodies.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nibbet/capture/capture.hpp"
#include "nibbet/capture/records.hpp"
#include "nibbet/host/native_messaging.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto message = nibbet::host::native_messaging::decode_body(body);
  if (!message) return 0;
  auto request = nibbet::read_capture_request(*message);
  if (!request) return 0;
  // Whatever was read ranks without failing in any way but the one error.
  if (auto ranked = nibbet::capture::ranked_capture_urls(request->candidate)) {
    if (ranked->empty()) __builtin_trap();
  }
  nibbet::CaptureNibbetResponse reply;
  reply.request_id = request->request_id;
  (void)nibbet::json::dump(nibbet::to_json(reply));
  return 0;
}
