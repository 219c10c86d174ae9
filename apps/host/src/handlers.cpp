/*
 * Turns one parsed message into one JSON reply. handle_message takes out the request id and the
 * type, then hands over to the ping, folder list or capture branch; a missing or unknown type gets
 * an error reply. Failures the core returns become error replies too, and exceptions thrown while
 * a capture reply is turned into JSON are caught. Nothing is kept here between messages.
 */
#include "nibbet/host/handlers.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "nibbet/capture/records.hpp"
#include "nibbet/store/models.hpp"

#ifndef NIBBET_VERSION
#error "NIBBET_VERSION must come from the core's build"
#endif

namespace nibbet::host::handlers {

namespace {

// A protocol number counts only as a JSON integer that is not negative and
// was written without fraction or exponent; the reader keeps exactly those as
// unsigned numbers.
std::optional<std::uint64_t> protocol_number(const json::sorted& request, std::string_view key) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find(key);
  // 2 passes, while -1, 2.0 and "2" give nothing, just as an absent key does.
  if (it == request.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Replies built on this carry an empty string when the request had no id, whereas error_response
// writes null.
json::sorted request_id_or_empty(const std::optional<std::string>& request_id) {
  return request_id.value_or(std::string());
}

}  // namespace

std::optional<std::string> string_member(const json::sorted& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string type_or_unknown(const json::sorted& value) {
  return string_member(value, "type").value_or("unknown");
}

json::sorted error_response(const std::optional<std::string>& request_id, std::string_view code,
                            std::string_view message) {
  json::sorted reply = json::sorted::object();
  reply["type"] = "error";
  // Both arms are spelled out as JSON values because a conditional expression needs one common
  // type for the string and the null.
  reply["requestId"] = request_id ? json::sorted(*request_id) : json::sorted(nullptr);
  reply["ok"] = false;
  // The nested braces become an object, not an array, because each inner pair starts with a
  // string.
  reply["error"] = {{"code", code}, {"message", message}};
  return reply;
}

json::sorted ping_response(const json::sorted& request) {
  auto version = protocol_number(request, "protocolVersion");
  auto minimum = protocol_number(request, "minimumProtocolVersion");
  // A caller giving only its version is taken to speak just that one. The test below asks whether
  // two ranges overlap, the host's being 1 to 2: a caller with version 3 and minimum 2 is
  // compatible, but version 3 alone becomes 3 to 3 and is not. It also ensures `minimum` is set
  // whenever `version` is, as the dereference below requires.
  if (!minimum) minimum = version;
  // A caller that names no protocol is taken as compatible.
  bool compatible =
      !version || (*version >= kMinimumProtocolVersion && *minimum <= kProtocolVersion);

  json::sorted reply = json::sorted::object();
  reply["type"] = "pong";
  reply["requestId"] = request_id_or_empty(string_member(request, "requestId"));
  // The handshake succeeds even for an incompatible caller; `compatible` alone carries the
  // verdict.
  reply["ok"] = true;
  reply["app"] = "Nibbet";
  reply["version"] = NIBBET_VERSION;
  reply["protocolVersion"] = kProtocolVersion;
  reply["minimumProtocolVersion"] = kMinimumProtocolVersion;
  reply["capabilities"] = json::sorted::array({"svg", "color_palette"});
  reply["compatible"] = compatible;
  return reply;
}

json::sorted frames_list_response(const NibbetCore& core,
                                  const std::optional<std::string>& request_id) {
  auto frames = core.list_frames();
  if (!frames) return error_response(request_id, "frames_list_failed", frames.error().message());

  json::sorted list = json::sorted::array();
  for (const Frame& frame : *frames) list.push_back(json::sorted(to_json(frame)));

  json::sorted reply = json::sorted::object();
  reply["type"] = "frames.list.result";
  reply["requestId"] = request_id_or_empty(request_id);
  reply["ok"] = true;
  reply["frames"] = std::move(list);
  return reply;
}

json::sorted capture_response(const NibbetCore& core, json::sorted request,
                              const std::optional<std::string>& request_id) {
  auto read = read_capture_request(request);
  if (!read) return error_response(request_id, "invalid_message", read.error().message);

  // `read` is used up here; the replies below depend only on the result and on `request_id`, which
  // the caller holds apart from the request.
  auto captured = core.capture_nibbet(std::move(*read));
  if (captured) {
    try {
      return to_json(*captured);
    } catch (const std::exception& e) {
      // The core has already reported success by now, so this code means that the reply could not
      // be built, not that the capture failed.
      return error_response(request_id, "encode_failed", e.what());
    }
  }
  const CoreError& error = captured.error();
  // SVG failures keep their specific code and their own message; every other kind shares
  // "capture_failed" with the error's general message.
  std::string code = error.kind() == CoreError::Kind::Svg
                         ? std::string(svg_error_code_text(error.svg().code))
                         : std::string("capture_failed");
  std::string message =
      error.kind() == CoreError::Kind::Svg ? error.svg().message : error.message();
  try {
    return to_json(NibbetCore::capture_error_response(request_id.value_or(std::string()),
                                                      std::move(code), std::move(message)));
  } catch (const std::exception& e) {
    // The last resort when even the error reply cannot be built: a plain error whose requestId is
    // null, whether or not the caller sent one.
    return error_response(std::nullopt, "encode_failed", e.what());
  }
}

json::sorted handle_message(const NibbetCore& core, json::sorted request) {
  // Copied out before the capture branch moves the request away, so that its error replies can
  // still name the id.
  std::optional<std::string> request_id = string_member(request, "requestId");
  std::optional<std::string> type = string_member(request, "type");
  // A type that is not a string, or a message that is not an object, ends here as well, since
  // string_member gives nothing for either.
  if (!type) return error_response(request_id, "invalid_message", "Native message is missing type");
  if (*type == "frames.list") return frames_list_response(core, request_id);
  if (*type == "ping") return ping_response(request);
  if (*type == "capture.nibbet") return capture_response(core, std::move(request), request_id);
  return error_response(request_id, "unknown_message_type", "Unknown native message type");
}

}  // namespace nibbet::host::handlers
