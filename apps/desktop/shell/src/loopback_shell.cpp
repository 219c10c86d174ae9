#include "nibbet/shell/loopback_shell.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "admission.hpp"
#include "event_hub.hpp"
#include "growing_pool.hpp"
#include "http_replies.hpp"
#include "loopback_bridge_script.hpp"
#include "nibbet/base/ids.hpp"
#include "nibbet/base/json.hpp"
#include "nibbet/base/logging.hpp"
#include "nibbet/shell/library_files.hpp"
#include "pending_call.hpp"

namespace nibbet::shell {

namespace {

using httplib::ContentReader;
using httplib::DataSink;
using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

// The admission rules, the replies and the pieces of the event stream.
using namespace detail;

constexpr std::string_view kAssetPrefix = "/__nibbet/asset/";
constexpr std::size_t kMaxThreads = 128;
constexpr auto kHeartbeat = std::chrono::seconds(15);

}  // namespace

// --- the shell -------------------------------------------------------------

struct LoopbackShell::Impl {
  explicit Impl(ShellOptions o)
      : options(std::move(o)),
        hub(options.subscriber_queue_bytes, kBacklogMessages, kBacklogBytes) {}

  ShellOptions options;
  detail::EventHub hub;
  httplib::Server server;
  std::thread listener;
  std::atomic<bool> listening_ended{false};
  std::uint16_t port = 0;
  std::string token;
  std::string cookie_name;
  int listening_socket = -1;
  bool started = false;
  bool stopped = false;
  std::mutex lifecycle;

  std::mutex calls_mutex;
  bool refusing_calls = false;
  std::vector<std::shared_ptr<detail::PendingCall>> calls;

  std::mutex hooks_mutex;
  std::optional<std::vector<std::string>> dialog_result;
  std::optional<std::string> clipboard_png;

  void install_routes();
  detail::AdmissionRequest admission_request(const Request& req) const;
  detail::AdmissionPolicy admission_policy() const;
  HandlerResponse admit(const Request& req, Response& res) const;
  bool query_token_valid(const Request& req) const;

  void handle_invoke(const Request& req, Response& res, const ContentReader& reader);
  void handle_events(const Request& req, Response& res);
  bool stream_events(detail::EventHub::Subscriber& subscriber, bool& greeted, DataSink& sink);
  void handle_asset(const Request& req, Response& res) const;
  void handle_page(const Request& req, Response& res) const;
  void handle_dialog_open(Response& res, const ContentReader& reader);
  void handle_test_dialog(Response& res, const ContentReader& reader);
  void handle_test_drop(Response& res, const ContentReader& reader);
  void handle_test_clipboard(Response& res);

  // The body within the limit, or none with the request answered (413, 400).
  std::optional<std::string> read_bounded_body(Response& res, const ContentReader& reader);
  std::optional<json::Value> read_json_body(Response& res, const ContentReader& reader);
  void fail_pending_calls();
};

detail::AdmissionRequest LoopbackShell::Impl::admission_request(const Request& req) const {
  auto header = [&](const char* name) -> std::optional<std::string> {
    if (!req.has_header(name)) return std::nullopt;
    return req.get_header_value(name);
  };
  detail::AdmissionRequest out{
      .method = req.method,
      .path = req.path,
      .peer = req.remote_addr,
      .host = req.get_header_value("Host"),
      .origin = header("Origin"),
      .fetch_site = header("Sec-Fetch-Site"),
      .token_header = header("X-Nibbet-Token"),
  };
  for (std::size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    out.cookie_headers.push_back(req.get_header_value("Cookie", i));
  }
  if (req.has_param("token")) out.query_token = req.get_param_value("token");
  return out;
}

detail::AdmissionPolicy LoopbackShell::Impl::admission_policy() const {
  return {.port = port, .token = token, .cookie_name = cookie_name};
}

HandlerResponse LoopbackShell::Impl::admit(const Request& req, Response& res) const {
  auto refusal = detail::admit(admission_request(req), admission_policy());
  if (!refusal) return HandlerResponse::Unhandled;
  send_error(res, refusal->status, refusal->message);
  return HandlerResponse::Handled;
}

bool LoopbackShell::Impl::query_token_valid(const Request& req) const {
  return detail::query_token_valid(admission_request(req), admission_policy());
}

void LoopbackShell::Impl::install_routes() {
  server.set_pre_routing_handler(
      [this](const Request& req, Response& res) { return admit(req, res); });

  // httplib's own refusals (no route, unreadable request) come without a body.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (!res.body.empty()) return HandlerResponse::Unhandled;
    const char* reason = res.status == 404   ? "not found"
                         : res.status == 413 ? "the request body is too large"
                                             : "the request could not be served";
    send_error(res, res.status, reason);
    return HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logging::error("loopback shell request failed", {{"error", what}});
    send_error(res, 500, "internal error");
  });

  server.Post(R"(/__nibbet/invoke/([\s\S]+))",
              [this](const Request& req, Response& res, const ContentReader& reader) {
                handle_invoke(req, res, reader);
              });
  server.Get("/__nibbet/events",
             [this](const Request& req, Response& res) { handle_events(req, res); });
  server.Get("/__nibbet/bridge.js", [](const Request&, Response& res) {
    set_api_headers(res);
    set_body(res, detail::loopback_bridge_script(), "text/javascript; charset=utf-8");
  });
  server.Get(R"(/__nibbet/asset/[\s\S]*)",
             [this](const Request& req, Response& res) { handle_asset(req, res); });
  server.Post("/__nibbet/dialog/open",
              [this](const Request&, Response& res, const ContentReader& reader) {
                handle_dialog_open(res, reader);
              });
  if (options.test_hooks) {
    server.Post("/__nibbet/test/dialog",
                [this](const Request&, Response& res, const ContentReader& reader) {
                  handle_test_dialog(res, reader);
                });
    server.Post("/__nibbet/test/drop",
                [this](const Request&, Response& res, const ContentReader& reader) {
                  handle_test_drop(res, reader);
                });
    server.Get("/__nibbet/test/clipboard",
               [this](const Request&, Response& res) { handle_test_clipboard(res); });
  }
  // Last: every other path is a page of the embedded front end.
  server.Get(R"([\s\S]*)", [this](const Request& req, Response& res) { handle_page(req, res); });
}

void LoopbackShell::Impl::handle_invoke(const Request& req, Response& res,
                                        const ContentReader& reader) {
  std::string command = req.matches[1];
  auto read = read_bounded_body(res, reader);
  if (!read) return;
  std::string body = std::move(*read);
  if (is_blank(body)) {
    body = "{}";
  } else if (!is_json_object(body)) {
    return send_error(
        res, 400,
        fmt::format("invalid args for command {}: the body must be a JSON object", command));
  }

  auto call = std::make_shared<detail::PendingCall>();
  call->command = command;
  {
    std::lock_guard lock(calls_mutex);
    if (refusing_calls) return send_error(res, 503, "the application is shutting down");
    calls.push_back(call);
  }
  detail::PendingCall::dispatch(options.invoke, call, std::move(body));
  Outcome outcome = call->wait();
  {
    std::lock_guard lock(calls_mutex);
    std::erase(calls, call);
  }

  switch (outcome.kind) {
    case Outcome::Kind::Ok:
      return send_json(res, 200, outcome.text.empty() ? "null" : std::move(outcome.text));
    case Outcome::Kind::Error:
      return send_error(res, 400, outcome.text);
    case Outcome::Kind::NotACommand:
      return send_error(res, 404, fmt::format("command {} not found", command));
  }
}

void LoopbackShell::Impl::handle_events(const Request& req, Response& res) {
  // A stream that reconnects names the last message it saw; only the backlog
  // after it is sent again.
  std::optional<std::uint64_t> last_seen;
  if (req.has_header("Last-Event-ID")) {
    std::string value = req.get_header_value("Last-Event-ID");
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
    if (ec == std::errc() && end == value.data() + value.size()) last_seen = id;
  }
  auto subscriber = hub.subscribe(last_seen);
  if (!subscriber) return send_error(res, 503, "the application is shutting down");

  set_api_headers(res);
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, subscriber, greeted = false](std::size_t, DataSink& sink) mutable {
        try {
          return stream_events(*subscriber, greeted, sink);
        } catch (const std::exception& e) {
          logging::error("event stream failed", {{"error", e.what()}});
          return false;
        }
      },
      [this, subscriber](bool) { hub.unsubscribe(subscriber); });
}

bool LoopbackShell::Impl::stream_events(detail::EventHub::Subscriber& subscriber, bool& greeted,
                                        DataSink& sink) {
  std::string out;
  if (!greeted) {
    // Written at once, so the page knows the stream is open.
    greeted = true;
    out = "retry: 1000\n\n";
    return sink.write(out.data(), out.size());
  }
  switch (hub.next(subscriber, out, kHeartbeat)) {
    case detail::EventHub::Next::Data:
      return sink.write(out.data(), out.size());
    case detail::EventHub::Next::Idle:
      // Also how a page that went away is noticed.
      out = ": keep-alive\n\n";
      return sink.write(out.data(), out.size());
    case detail::EventHub::Next::Closed:
      sink.done();
      return true;
    case detail::EventHub::Next::Dropped:
      return false;
  }
  return false;
}

void LoopbackShell::Impl::handle_asset(const Request& req, Response& res) const {
  std::string_view requested = std::string_view(req.path).substr(kAssetPrefix.size());
  auto file = open_library_file(options.library_root, requested);
  if (!file) {
    switch (file.error().kind()) {
      case CoreError::Kind::InvalidInput:
        return send_error(res, 400, "an asset path must be an absolute path");
      case CoreError::Kind::UnsafePath:
        return send_error(res, 403, "only the library's image files are served");
      case CoreError::Kind::NotFound:
        return send_error(res, 404, "not found");
      default:
        if (file.error().kind() == CoreError::Kind::Io &&
            (file.error().io().os_errno == EACCES || file.error().io().os_errno == EPERM)) {
          return send_error(res, 403, "the file cannot be read");
        }
        logging::warn("loopback shell could not open a library file",
                      {{"error", file.error().message()}});
        return send_error(res, 500, "the file could not be opened");
    }
  }
  const std::string_view target = req.target;
  const std::size_t query = target.find('?');
  const bool versioned =
      query != std::string_view::npos && asset_query_is_versioned(target.substr(query + 1));
  std::optional<std::string> if_none_match;
  if (req.has_header("If-None-Match")) if_none_match = req.get_header_value("If-None-Match");
  AssetCaching caching = asset_caching(*file, versioned, if_none_match);
  for (auto& [name, value] : caching.headers) res.set_header(name, value);
  res.set_header("Content-Security-Policy", std::string(kLibraryFileContentSecurityPolicy));
  if (caching.not_modified) {
    res.status = 304;
    return;
  }
  std::string type(library_file_content_type(file->path()));
  if (file->size() == 0) return res.set_content("", type);

  auto shared = std::make_shared<LibraryFile>(std::move(*file));
  res.set_content_provider(static_cast<std::size_t>(shared->size()), type,
                           [shared](std::size_t offset, std::size_t length, DataSink& sink) {
                             std::array<char, 64 * 1024> buffer;
                             ssize_t n;
                             do {
                               n = ::pread(shared->fd(), buffer.data(),
                                           std::min(length, buffer.size()),
                                           static_cast<off_t>(offset));
                             } while (n < 0 && errno == EINTR);
                             // A file cut short while it is sent ends the response early.
                             if (n <= 0) return false;
                             return sink.write(buffer.data(), static_cast<std::size_t>(n));
                           });
}

void LoopbackShell::Impl::handle_page(const Request& req, Response& res) const {
  if (req.path.starts_with(kApiPrefix) || !options.assets) return send_error(res, 404, "not found");

  // "/" is the page; a deep link into the interface falls back to it too.
  std::vector<std::string> keys;
  std::string path = req.path;
  if (path.empty() || path == "/") {
    keys = {"/index.html"};
  } else {
    if (path.back() == '/') path.pop_back();
    keys = {path, path + ".html", path + "/index.html", "/index.html"};
  }
  std::optional<EmbeddedAsset> asset;
  for (const auto& key : keys) {
    asset = options.assets(key);
    if (asset) break;
  }
  if (!asset) return send_error(res, 404, "not found");

  for (auto& [name, value] : asset->headers) res.set_header(name, value);
  res.set_header("X-Frame-Options", "DENY");
  if (query_token_valid(req)) {
    res.set_header("Set-Cookie",
                   fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name, token));
  }
  if (ascii_lower(asset->content_type).starts_with("text/html")) {
    set_body(res, detail::with_bridge(std::move(asset->bytes)), asset->content_type);
  } else {
    set_body(res, std::move(asset->bytes), asset->content_type);
  }
}

std::optional<std::string> LoopbackShell::Impl::read_bounded_body(Response& res,
                                                                  const ContentReader& reader) {
  std::string body;
  switch (read_body(res, reader, options.max_body_bytes, body)) {
    case BodyRead::TooLarge:
      send_error(res, 413,
                 fmt::format("the request body exceeds {} bytes", options.max_body_bytes));
      return std::nullopt;
    case BodyRead::Failed:
      send_error(res, 400, "the request body could not be read");
      return std::nullopt;
    case BodyRead::Ok:
      break;
  }
  return body;
}

std::optional<json::Value> LoopbackShell::Impl::read_json_body(Response& res,
                                                               const ContentReader& reader) {
  auto body = read_bounded_body(res, reader);
  if (!body) return std::nullopt;
  auto value = json::parse(*body);
  if (!value) {
    send_error(res, 400, value.error().message);
    return std::nullopt;
  }
  return std::move(*value);
}

void LoopbackShell::Impl::handle_dialog_open(Response& res, const ContentReader& reader) {
  // The options only shape a native dialog; there is none here.
  if (!read_json_body(res, reader)) return;
  std::optional<std::vector<std::string>> result;
  {
    std::lock_guard lock(hooks_mutex);
    result = std::exchange(dialog_result, std::nullopt);
  }
  send_json(res, 200, result ? json::dump(json::ordered(*result)) : "null");
}

void LoopbackShell::Impl::handle_test_dialog(Response& res, const ContentReader& reader) {
  auto value = read_json_body(res, reader);
  if (!value) return;
  auto paths = json::read_optional<std::vector<std::string>>(*value, json::read_string_list);
  if (!paths) return send_error(res, 400, paths.error().message);
  {
    std::lock_guard lock(hooks_mutex);
    dialog_result = std::move(*paths);
  }
  send_json(res, 200, "null");
}

void LoopbackShell::Impl::handle_test_drop(Response& res, const ContentReader& reader) {
  auto value = read_json_body(res, reader);
  if (!value) return;
  auto paths = json::read_string_list(*value);
  if (!paths) return send_error(res, 400, paths.error().message);
  if (options.on_file_drop) options.on_file_drop(*paths);
  json::ordered payload;
  payload["type"] = "drop";
  payload["paths"] = *paths;
  hub.emit(kFileDropEvent, json::dump(payload));
  send_json(res, 200, "null");
}

void LoopbackShell::Impl::handle_test_clipboard(Response& res) {
  std::optional<std::string> png;
  {
    std::lock_guard lock(hooks_mutex);
    png = clipboard_png;
  }
  if (!png) return send_error(res, 404, "the clipboard holds no image");
  set_api_headers(res);
  set_body(res, std::move(*png), "image/png");
}

void LoopbackShell::Impl::fail_pending_calls() {
  std::vector<std::shared_ptr<detail::PendingCall>> waiting;
  {
    std::lock_guard lock(calls_mutex);
    refusing_calls = true;
    waiting = calls;
  }
  for (const auto& call : waiting) {
    call->deliver(Outcome::error("the application is shutting down"));
  }
}

// --- public face -------------------------------------------------------------

Status read_shell_environment(ShellOptions& options) {
  if (const char* port = std::getenv("NIBBET_SHELL_PORT"); port != nullptr && *port != '\0') {
    std::string_view text(port);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
      return fail(CoreError::invalid_input(fmt::format(
          "NIBBET_SHELL_PORT must be a port number from 0 to 65535, not {}", json_string(text))));
    }
    options.port = static_cast<std::uint16_t>(value);
  }
  if (const char* token = std::getenv("NIBBET_SHELL_TOKEN"); token != nullptr && *token != '\0') {
    options.token = token;
  }
  const char* hooks = std::getenv("NIBBET_SHELL_TEST_HOOKS");
  options.test_hooks = hooks != nullptr && std::string_view(hooks) == "1";
  return {};
}

LoopbackShell::LoopbackShell(ShellOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

LoopbackShell::~LoopbackShell() {
  stop();
}

Status LoopbackShell::start() {
  Impl& s = *impl_;
  std::lock_guard lifecycle(s.lifecycle);
  if (s.started) return fail(CoreError::invalid_input("the loopback shell was started already"));
  s.started = true;
  if (s.options.token.empty()) {
    s.token = ids::random_alnum(32);
  } else if (detail::valid_token(s.options.token)) {
    s.token = s.options.token;
  } else {
    return fail(CoreError::invalid_input(
        fmt::format("the shell token must be {} to {} characters of A-Z, a-z, 0-9, '-', '.', '_' "
                    "and '~'",
                    detail::kMinTokenLength, detail::kMaxTokenLength)));
  }

  try {
    s.server.new_task_queue = [] { return new detail::GrowingPool(kMaxThreads); };
    // Without httplib's SO_REUSEPORT: no other socket may share the port.
    s.server.set_socket_options([&s](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      ::fcntl(sock, F_SETFD, FD_CLOEXEC);
      s.listening_socket = sock;
    });
    s.server.set_address_family(AF_INET);
    // Replies go out as headers and then body in separate writes: without this
    // a reply on a kept-alive connection can wait for the peer's delayed
    // acknowledgement.
    s.server.set_tcp_nodelay(true);
    // Idle connections are closed soon, so that stopping does not wait on them.
    s.server.set_keep_alive_timeout(1);
    s.server.set_keep_alive_max_count(1000);
    s.server.set_payload_max_length(s.options.max_body_bytes);
    s.server.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
    s.install_routes();

    int bound = s.options.port == 0
                    ? s.server.bind_to_any_port("127.0.0.1")
                    : (s.server.bind_to_port("127.0.0.1", s.options.port) ? s.options.port : -1);
    if (bound <= 0) {
      int err = errno;
      return fail(IoError{
          err, fmt::format("the loopback shell could not listen on 127.0.0.1:{}", s.options.port)});
    }
    // httplib listens with a backlog of 5: a page opening its connections at
    // once would have the rest wait a second for the SYN to be sent again.
    if (s.listening_socket >= 0) ::listen(s.listening_socket, SOMAXCONN);
    s.port = static_cast<std::uint16_t>(bound);
    s.cookie_name = fmt::format("nibbet-token-{}", s.port);
    s.listener = std::thread([&s] {
      try {
        s.server.listen_after_bind();
      } catch (const std::exception& e) {
        logging::error("loopback shell stopped serving", {{"error", e.what()}});
      } catch (...) {
        logging::error("loopback shell stopped serving");
      }
      s.listening_ended = true;
    });
  } catch (const std::exception& e) {
    return fail(IoError{0, fmt::format("the loopback shell could not start: {}", e.what())});
  }
  // httplib's stop() only takes effect once the server runs.
  while (!s.server.is_running() && !s.listening_ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  logging::info("loopback shell listening", {{"url", url()}});
  return {};
}

void LoopbackShell::stop() {
  Impl& s = *impl_;
  std::lock_guard lifecycle(s.lifecycle);
  if (!s.started || s.stopped) return;
  s.stopped = true;
  s.hub.close();
  s.fail_pending_calls();
  s.server.stop();
  if (s.listener.joinable()) s.listener.join();
}

std::uint16_t LoopbackShell::port() const {
  return impl_->port;
}

const std::string& LoopbackShell::token() const {
  return impl_->token;
}

std::string LoopbackShell::url() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, impl_->token);
}

void LoopbackShell::send_channel(ChannelId channel, std::string_view message_json) {
  impl_->hub.send_channel(channel, message_json);
}

void LoopbackShell::end_channel(ChannelId channel) {
  impl_->hub.end_channel(channel);
}

void LoopbackShell::emit(std::string_view event, std::string_view payload_json) {
  impl_->hub.emit(event, payload_json);
}

std::optional<std::vector<std::string>> LoopbackShell::take_dialog_result() {
  std::lock_guard lock(impl_->hooks_mutex);
  return std::exchange(impl_->dialog_result, std::nullopt);
}

void LoopbackShell::set_clipboard_png(std::string png) {
  std::lock_guard lock(impl_->hooks_mutex);
  impl_->clipboard_png = std::move(png);
}

}  // namespace nibbet::shell
