#pragma once
// The page bridge as every shell shares it: what a command answers, the one
// Reply of an invoked command, the embedded page's files, the page's streaming
// channels and the file-drop event. The loopback shell serves it over HTTP,
// the window over WebKit's script messages; the command layer and the
// embedded assets see only this.
//
// Arguments and messages cross the bridge as JSON text and are parsed once,
// by the one who reads them. A shell hands a command the arguments as the
// very text the page sent (a key given twice stays twice, keys keep their
// order, numbers their spelling), and frames a channel message or an event
// payload around its text without reading it; the command layer's strict
// reader and the page are the only parsers on the way.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nibbet/base/json.hpp"

namespace nibbet::shell {

namespace detail {
struct PendingCall;
}

// What a command answered.
struct Outcome {
  enum class Kind : std::uint8_t { Ok, Error, NotACommand };
  Kind kind = Kind::Ok;
  std::string text;  // Ok: the reply as JSON text; Error: the message; NotACommand: unused

  static Outcome ok(std::string json) { return {Kind::Ok, std::move(json)}; }
  static Outcome error(std::string message) { return {Kind::Error, std::move(message)}; }
  static Outcome not_a_command() { return {Kind::NotACommand, {}}; }
};

class Reply;

// Called on a thread of the HTTP server, which waits for the Reply; the
// handler may answer at once or hand the Reply on and answer from another
// thread later. `args_json` is the page's text of the arguments, unread: it
// opens a JSON object ("{}" when the page sent none), and the handler's
// reader is what checks the rest.
using InvokeHandler = std::function<void(std::string command, std::string args_json, Reply reply)>;

namespace detail {
// For shells that answer the page asynchronously (the window): runs `handler`
// for one call and hands its outcome to `deliver` once, on whichever thread
// answers; a Reply dropped unanswered or a handler that throws answers with
// an error, as in the loopback shell.
void invoke_detached(const InvokeHandler& handler, std::string command, std::string args_json,
                     std::function<void(Outcome)> deliver);
}  // namespace detail

// The one answer of one invoked command. Move-only; may be called from any
// thread, and only the first outcome counts. A Reply dropped without an answer
// answers with an error, so the page never waits for a call that was lost.
class Reply {
 public:
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void operator()(Outcome outcome);
  void ok(std::string json) { (*this)(Outcome::ok(std::move(json))); }
  void error(std::string message) { (*this)(Outcome::error(std::move(message))); }
  void not_a_command() { (*this)(Outcome::not_a_command()); }

 private:
  friend struct detail::PendingCall;
  explicit Reply(std::shared_ptr<detail::PendingCall> call) : call_(std::move(call)) {}
  void abandon();
  std::shared_ptr<detail::PendingCall> call_;
};

struct EmbeddedAsset {
  std::string bytes;
  std::string content_type;
  // Security headers of this asset (the page's Content-Security-Policy, ...).
  std::vector<std::pair<std::string, std::string>> headers;
};
// Looks an embedded file up by its key: the path with a leading "/", "/index.html" for the page.
using AssetLookup = std::function<std::optional<EmbeddedAsset>(std::string_view key)>;

using ChannelId = std::uint64_t;

// The page's streaming channel as it travels inside command arguments:
// {"__nibbetChannel": ID}. Anything else is not a channel. A key given twice
// keeps its last value, as in a DOM.
std::optional<ChannelId> channel_from_json(const json::Value& value);
std::optional<ChannelId> channel_from_json(const nlohmann::json& value);

// Each channel numbers its messages 0, 1, 2, ... in the order they are sent;
// once it ends, its numbering is forgotten. Not synchronised: the caller's
// lock orders the numbers with the messages they go out with.
class ChannelNumbering {
 public:
  std::uint64_t next(ChannelId channel) { return next_[channel]++; }
  void end(ChannelId channel) { next_.erase(channel); }

 private:
  std::unordered_map<ChannelId, std::uint64_t> next_;
};

// What the page receives, as both shells frame it: one JSON object around
// the message's own text (empty: null).
//   {"kind":"channel","channel":ID,"index":N,"message":...}
//   {"kind":"channel-end","channel":ID}
//   {"kind":"event","event":NAME,"payload":...}
std::string channel_envelope(ChannelId channel, std::uint64_t index, std::string_view message_json);
std::string channel_end_envelope(ChannelId channel);
std::string event_envelope(std::string_view event, std::string_view payload_json);

// The event a file drop raises, with the payload {"type":"drop","paths":[...]}.
inline constexpr std::string_view kFileDropEvent = "file-drop";
std::string file_drop_payload(const std::vector<std::string>& paths);

}  // namespace nibbet::shell
