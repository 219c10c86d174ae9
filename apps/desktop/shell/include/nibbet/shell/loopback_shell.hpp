#pragma once
// The loopback shell: nibbet-desktop's page and command bridge served over
// HTTP on 127.0.0.1, for machines without a display and for browser tests.
//
// The desktop program plugs in its command dispatcher (`invoke`) and its
// embedded assets (`assets`); the shell owns everything between them and the
// browser: authentication, the page bridge script, the event stream that
// carries streaming channels and events, library files, and the test hooks.
//
// Every request names this server in its Host header (127.0.0.1 or localhost
// with our port), comes from no other origin or site (Origin, Sec-Fetch-Site)
// and from a loopback peer, else 403; and it carries the token, as the header
// X-Nibbet-Token or the cookie "nibbet-token-PORT" that opening a page with
// ?token=TOKEN sets (HttpOnly, SameSite=Strict), else 401. A refused request
// runs nothing.
//
// Routes:
//   GET  /, any page path          embedded page, with the bridge script injected into HTML
//   GET  /__nibbet/bridge.js       the script that defines window.__NIBBET__
//   POST /__nibbet/invoke/NAME     200 JSON reply, 400 JSON error string, 404 not a command
//   GET  /__nibbet/events          server-sent events, each `data:` one JSON object:
//                                  {"kind":"channel","channel":ID,"index":N,"message":...}
//                                  {"kind":"channel-end","channel":ID}
//                                  {"kind":"event","event":NAME,"payload":...}
//   GET  /__nibbet/asset/PATH      a file of the library, see nibbet/shell/library_files.hpp
//   POST /__nibbet/dialog/open     the page's openDialog: the result the test hook set, else null
//   with test hooks only:
//   POST /__nibbet/test/dialog     body: JSON list of paths or null, the next openDialog result
//   POST /__nibbet/test/drop       body: JSON list of paths, delivered as a file drop
//   GET  /__nibbet/test/clipboard  the last clipboard image as PNG, 404 when none

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nibbet/errors.hpp"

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
// thread later. `args_json` is always a JSON object ("{}" for an empty body).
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
  friend class LoopbackShell;
  friend void detail::invoke_detached(const InvokeHandler&, std::string, std::string,
                                      std::function<void(Outcome)>);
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
// {"__nibbetChannel": ID}. Anything else is not a channel.
std::optional<ChannelId> channel_from_json(const nlohmann::json& value);

// The event a file drop raises, with the payload {"type":"drop","paths":[...]}.
inline constexpr std::string_view kFileDropEvent = "file-drop";

struct ShellOptions {
  std::uint16_t port = 0;  // 0: any free port
  // Empty: 32 random characters. Otherwise 16 to 256 of [A-Za-z0-9._~-], so that
  // it travels unchanged in a URL and a cookie.
  std::string token;
  bool test_hooks = false;
  std::filesystem::path library_root;  // the asset endpoint serves files below it
  InvokeHandler invoke;                // absent: every name is not a command
  AssetLookup assets;                  // absent: no page
  // Called for every file drop of the test hook, before the page hears of it.
  std::function<void(const std::vector<std::string>& paths)> on_file_drop;
  // Request bodies above this are refused with 413.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // A subscriber of the event stream whose unsent messages exceed this is
  // dropped rather than let it hold up the senders.
  std::size_t subscriber_queue_bytes = std::size_t{16} << 20;
};

// Fills port, token and test hooks from NIBBET_SHELL_PORT, NIBBET_SHELL_TOKEN
// and NIBBET_SHELL_TEST_HOOKS (=1); a port that is not one is an error, and
// start() refuses a token that breaks the rules above.
Status read_shell_environment(ShellOptions& options);

class LoopbackShell {
 public:
  // Channel messages (and channel ends) are also kept in a backlog that every
  // new subscriber of the event stream receives first, so a page that
  // subscribes just after invoking still sees the whole channel: the last
  // kBacklogMessages messages, within kBacklogBytes in all. Events are not kept.
  static constexpr std::size_t kBacklogMessages = 1024;
  static constexpr std::size_t kBacklogBytes = std::size_t{8} << 20;

  explicit LoopbackShell(ShellOptions options);
  ~LoopbackShell();  // stops
  LoopbackShell(const LoopbackShell&) = delete;
  LoopbackShell& operator=(const LoopbackShell&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own; logs INFO "loopback
  // shell listening" with the page's `url`. Once per shell.
  Status start();
  // Answers calls still waiting with an error, ends the event streams and
  // waits for the server's threads. Safe to call more than once.
  void stop();

  std::uint16_t port() const;
  const std::string& token() const;
  // http://127.0.0.1:PORT/?token=TOKEN
  std::string url() const;

  // Safe from any thread. Each channel numbers its messages 0, 1, 2, ... in
  // the order they are sent; messages after its end are dropped.
  void send_channel(ChannelId channel, std::string_view message_json);
  void end_channel(ChannelId channel);
  void emit(std::string_view event, std::string_view payload_json);

  // The open-dialog result the test hook set, consumed; none: cancelled.
  std::optional<std::vector<std::string>> take_dialog_result();
  // The image the clipboard holds now, as PNG; the test hook serves it.
  void set_clipboard_png(std::string png);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nibbet::shell
