/*
 * Carries a command to its handler and the outcome back, and builds the JSON texts the page
 * receives. invoke_detached() wraps each call in a shared PendingCall, and dispatch() hands the
 * handler a Reply that holds it, so the handler may answer at once or keep the Reply for later. A
 * Reply that is destroyed or overwritten abandons its call.
 */
#include "nibbet/shell/bridge.hpp"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "nibbet/base/json.hpp"
#include "pending_call.hpp"

namespace nibbet::shell {

namespace detail {

Outcome PendingCall::unanswered() const {
  return Outcome::error(fmt::format("command {} ended without a reply", command));
}

// Without a handler the dispatch is ended first and the call is then answered as not a command.
// Otherwise an exception thrown by the handler becomes a failure text for end_dispatch() and does
// not reach the caller.
void PendingCall::dispatch(const InvokeHandler& handler, const std::shared_ptr<PendingCall>& call,
                           std::string args_json) {
  if (!handler) {
    call->end_dispatch(std::nullopt);
    call->deliver(Outcome::not_a_command());
    return;
  }
  const std::string& command = call->command;
  std::optional<std::string> failure;
  try {
    handler(command, std::move(args_json), Reply(call));
  } catch (const std::exception& e) {
    failure = fmt::format("command {} failed: {}", command, e.what());
  } catch (...) {
    failure = fmt::format("command {} failed", command);
  }
  call->end_dispatch(std::move(failure));
}

void invoke_detached(const InvokeHandler& handler, std::string command, std::string args_json,
                     std::function<void(Outcome)> deliver) {
  auto call = std::make_shared<PendingCall>();
  call->command = std::move(command);
  call->on_outcome = std::move(deliver);
  PendingCall::dispatch(handler, call, std::move(args_json));
}

}  // namespace detail

// --- Reply ---------------------------------------------------------------

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    abandon();
    call_ = std::move(other.call_);
  }
  return *this;
}

Reply::~Reply() {
  abandon();
}

void Reply::operator()(Outcome outcome) {
  if (call_) call_->deliver(std::move(outcome));
}

void Reply::abandon() {
  if (!call_) return;
  // Emptied before the call is told, so a second abandon() finds nothing. An answered Reply still
  // holds its call and passes here too when destroyed.
  std::exchange(call_, nullptr)->abandon();
}

// --- channels --------------------------------------------------------------

std::optional<ChannelId> channel_from_json(const nlohmann::json& value) {
  // Accepts just the form to which the page's channel objects serialise: {"__nibbetChannel":7}
  // gives 7, while a second key, -7 or 7.0 gives none.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find("__nibbetChannel");
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<ChannelId>();
}

std::optional<ChannelId> channel_from_json(const json::Value& value) {
  // Through the DOM, so that both forms follow the one rule.
  return channel_from_json(json::to_dom(value));
}

// --- what the page receives ------------------------------------------------

namespace {
std::string_view json_or_null(std::string_view text) {
  // Empty text would leave a key without a value in the envelope, which is not JSON.
  return text.empty() ? "null" : text;
}
}  // namespace

std::string channel_envelope(ChannelId channel, std::uint64_t index,
                             std::string_view message_json) {
  return fmt::format(R"({{"kind":"channel","channel":{},"index":{},"message":{}}})", channel, index,
                     json_or_null(message_json));
}

std::string channel_end_envelope(ChannelId channel) {
  return fmt::format(R"({{"kind":"channel-end","channel":{}}})", channel);
}

std::string event_envelope(std::string_view event, std::string_view payload_json) {
  // The name is plain text and needs quoting and escaping. The payload must already be JSON, as it
  // is pasted in unchanged.
  return fmt::format(R"({{"kind":"event","event":{},"payload":{}}})",
                     json::dump(json::ordered(std::string(event))), json_or_null(payload_json));
}

std::string file_drop_payload(const std::vector<std::string>& paths) {
  json::ordered payload;
  payload["type"] = "drop";
  payload["paths"] = paths;
  return json::dump(payload);
}

}  // namespace nibbet::shell
