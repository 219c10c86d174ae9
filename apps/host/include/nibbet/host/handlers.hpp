#pragma once
// One reply for every message the browser extension sends: the handshake,
// the folder list, the capture, and error replies for everything else. No
// failure leaves here; each becomes a reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nibbet/base/json.hpp"
#include "nibbet/core.hpp"

namespace nibbet::host::handlers {

// The native-messaging protocol this host speaks, and the oldest it accepts.
inline constexpr std::uint64_t kProtocolVersion = 2;
inline constexpr std::uint64_t kMinimumProtocolVersion = 1;

// Takes the request by value: the capture branch consumes it.
json::sorted handle_message(const NibbetCore& core, json::sorted request);

// {"error":{"code","message"},"ok":false,"requestId":id or null,"type":"error"}
json::sorted error_response(const std::optional<std::string>& request_id, std::string_view code,
                            std::string_view message);

json::sorted ping_response(const json::sorted& request);
json::sorted frames_list_response(const NibbetCore& core,
                                  const std::optional<std::string>& request_id);
json::sorted capture_response(const NibbetCore& core, json::sorted request,
                              const std::optional<std::string>& request_id);

// The string member `key` of an object, else nothing.
std::optional<std::string> string_member(const json::sorted& value, std::string_view key);
// A message's or reply's `type` for the trace, or "unknown".
std::string type_or_unknown(const json::sorted& value);

}  // namespace nibbet::host::handlers
