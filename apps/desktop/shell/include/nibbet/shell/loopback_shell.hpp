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
// and from a loopback peer, else 403. The token never leaves our origin: it
// travels only as the header X-Nibbet-Token, never in a cookie, since
// cookies ignore the port and would reach every other server on 127.0.0.1.
// The page is opened with ?token=TOKEN; its bridge keeps the token in the
// tab's session storage (which is per origin) and takes it out of the
// address bar. The page and its embedded files carry no library data and are
// served without the token, so that the page can be reloaded; everything
// else needs the token, except the event stream (a ticket, since an
// EventSource cannot send headers) and library files (the run's asset key in
// the path, since an image cannot either). A refused request runs nothing.
//
// Connections: one thread reads every request head without blocking, with a
// deadline, and refuses what is refused there; it also writes the event
// streams. A worker thread is taken only while an admitted request is
// answered, so idle, slow or unauthorised sockets and open event streams
// never keep the page from being answered.
//
// Routes:
//   GET  /, any page path          embedded page, with the bridge script injected into HTML
//   GET  /__nibbet/bridge.js       the script that defines window.__NIBBET__
//   POST /__nibbet/session         {"eventTicket": T, "assetKey": K} for the page's bridge
//   POST /__nibbet/invoke/NAME     200 JSON reply, 400 JSON error string, 404 not a command
//   GET  /__nibbet/events          server-sent events (?ticket=T, or the token header),
//                                  each `data:` one JSON object:
//                                  {"kind":"channel","channel":ID,"index":N,"message":...}
//                                  {"kind":"channel-end","channel":ID}
//                                  {"kind":"event","event":NAME,"payload":...}
//   GET  /__nibbet/asset/K/PATH    a file of the library, see nibbet/shell/library_files.hpp;
//                                  the only route that answers Range requests
//   POST /__nibbet/dialog/open     the page's openDialog: the result the test hook set, else null
//   with test hooks only:
//   POST /__nibbet/test/dialog     body: JSON list of paths or null, the next openDialog result
//   POST /__nibbet/test/drop       body: JSON list of paths, delivered as a file drop
//   GET  /__nibbet/test/clipboard  the last clipboard image as PNG, 404 when none

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/shell/bridge.hpp"

namespace nibbet::shell {

struct ShellOptions {
  std::uint16_t port = 0;  // 0: any free port
  // Empty: 32 random characters. Otherwise 16 to 256 of [A-Za-z0-9._~-], so that
  // it travels unchanged in a URL and a header.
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
  // A connection that has not sent a whole request head this long after it
  // began waiting for one is closed. 0: ten seconds.
  std::chrono::milliseconds head_deadline{0};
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
  // The key in the path of this run's asset URLs.
  const std::string& asset_key() const;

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
