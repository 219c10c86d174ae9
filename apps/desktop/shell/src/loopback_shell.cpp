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
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "bridge_script.hpp"
#include "event_hub.hpp"
#include "nibbet/ids.hpp"
#include "nibbet/json.hpp"
#include "nibbet/logging.hpp"
#include "nibbet/shell/library_files.hpp"

namespace nibbet::shell {

namespace detail {

// One invoked command waiting for its outcome.
struct PendingCall {
  std::string command;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Outcome> outcome;
  // While the dispatcher runs, a Reply dropped unanswered only marks the call:
  // should the dispatcher then throw, its error is the better answer.
  bool dispatching = true;
  bool abandoned = false;
  // Set by invoke_detached: the outcome goes here instead of to a waiter.
  std::function<void(Outcome)> on_outcome;

  void deliver(Outcome o) {
    std::lock_guard lock(mutex);
    set(std::move(o));
  }

  void abandon() {
    std::lock_guard lock(mutex);
    if (dispatching) {
      abandoned = true;
    } else {
      set(unanswered());
    }
  }

  // `failure`: what the dispatcher threw, if it did.
  void end_dispatch(std::optional<std::string> failure) {
    std::lock_guard lock(mutex);
    dispatching = false;
    if (failure) {
      set(Outcome::error(std::move(*failure)));
    } else if (abandoned) {
      set(unanswered());
    }
  }

  Outcome wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return outcome.has_value(); });
    return *outcome;
  }

 private:
  // With mutex held; only the first outcome counts.
  void set(Outcome o) {
    if (outcome) return;
    outcome = std::move(o);
    done.notify_all();
    if (on_outcome) std::exchange(on_outcome, nullptr)(*outcome);
  }
  Outcome unanswered() const {
    return Outcome::error(fmt::format("command {} ended without a reply", command));
  }
};

void invoke_detached(const InvokeHandler& handler, std::string command, std::string args_json,
                     std::function<void(Outcome)> deliver) {
  auto call = std::make_shared<PendingCall>();
  call->command = command;
  call->on_outcome = std::move(deliver);
  if (!handler) {
    call->end_dispatch(std::nullopt);
    call->deliver(Outcome::not_a_command());
    return;
  }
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
  std::exchange(call_, nullptr)->abandon();
}

// --- helpers ---------------------------------------------------------------

std::optional<ChannelId> channel_from_json(const nlohmann::json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find("__nibbetChannel");
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<ChannelId>();
}

namespace {

using httplib::ContentReader;
using httplib::DataSink;
using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr std::string_view kApiPrefix = "/__nibbet/";
constexpr std::string_view kAssetPrefix = "/__nibbet/asset/";
constexpr std::size_t kMaxThreads = 128;
constexpr std::size_t kMinTokenLength = 16;
constexpr std::size_t kMaxTokenLength = 256;
constexpr auto kHeartbeat = std::chrono::seconds(15);

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool valid_token(std::string_view token) {
  return token.size() >= kMinTokenLength && token.size() <= kMaxTokenLength &&
         std::all_of(token.begin(), token.end(), is_token_char);
}

bool same_token(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// Header values and markup are matched in ASCII: full Unicode lower-casing
// could change the length of the text and so every offset into it.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_loopback_peer(std::string_view addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

// `host:port` naming this server: 127.0.0.1 or localhost, with our port.
bool names_this_server(std::string_view authority, std::uint16_t port) {
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host = ascii_lower(authority.substr(0, colon));
  if (host != "127.0.0.1" && host != "localhost") return false;
  return authority.substr(colon + 1) == std::to_string(port);
}

// The value of cookie `name` in any Cookie header.
std::vector<std::string> cookie_values(const Request& req, std::string_view name) {
  std::vector<std::string> out;
  std::size_t count = req.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < count; ++i) {
    std::string header = req.get_header_value("Cookie", i);
    std::string_view rest = header;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        out.emplace_back(pair.substr(eq + 1));
      }
    }
  }
  return out;
}

std::string json_string(std::string_view text) {
  return json::dump(json::ordered(std::string(text)));
}

void set_api_headers(Response& res) {
  res.set_header("Cache-Control", "no-store");
}

// A reply body sent as it is. httplib compresses a body set with set_content
// for every client that accepts it, with Brotli at its highest quality: most
// of a second for the page's script and tens of milliseconds for a page of
// items, on every request, to save bytes on a loopback connection. A body
// given through a provider of known length goes out untouched.
void set_body(Response& res, std::string body, const std::string& type) {
  if (body.empty()) return res.set_content("", type);
  auto shared = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(
      shared->size(), type, [shared](std::size_t offset, std::size_t length, DataSink& sink) {
        return sink.write(shared->data() + offset, std::min(length, shared->size() - offset));
      });
}

void send_json(Response& res, int status, std::string body) {
  res.status = status;
  set_api_headers(res);
  // Refusals keep a plain body: they are short, and the error handler tells
  // httplib's own bodiless refusals apart by an empty body.
  if (status >= 400) return res.set_content(std::move(body), "application/json");
  set_body(res, std::move(body), "application/json");
}

void send_error(Response& res, int status, std::string_view message) {
  send_json(res, status, json_string(message));
}

bool is_json_object(std::string_view body) {
  auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '{') return false;
  return nlohmann::json::accept(body);
}

bool is_blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// After the `<head>` tag, or at the very start when there is none, so that the
// bridge is defined before any script of the page runs.
std::string with_bridge(std::string html) {
  constexpr std::string_view kTag = R"(<script src="/__nibbet/bridge.js"></script>)";
  std::string lower = ascii_lower(html);
  std::size_t at = 0;
  for (std::size_t pos = lower.find("<head"); pos != std::string::npos;
       pos = lower.find("<head", pos + 1)) {
    char next = pos + 5 < lower.size() ? lower[pos + 5] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
      auto close = lower.find('>', pos);
      if (close != std::string::npos) at = close + 1;
      break;
    }
  }
  html.insert(at, kTag);
  return html;
}

// httplib hands each connection to its task queue; connections that wait
// long (an invoke in progress, an event stream) must not starve the rest, so
// the queue grows a thread whenever none is idle, up to a ceiling.
class GrowingPool final : public httplib::TaskQueue {
 public:
  explicit GrowingPool(std::size_t max_threads) : max_threads_(max_threads) {}

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::exception&) {
        // The threads already there take the job in time.
        if (threads_.empty()) logging::error("loopback shell could not start a thread");
      }
    }
    wake_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        logging::error("loopback shell connection failed", {{"error", e.what()}});
      } catch (...) {
        logging::error("loopback shell connection failed");
      }
    }
  }

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

enum class BodyRead { Ok, TooLarge, Failed };

BodyRead read_body(const Response& res, const ContentReader& reader, std::size_t limit,
                   std::string& out) {
  bool too_large = false;
  bool ok = reader([&](const char* data, std::size_t n) {
    if (n > limit - out.size()) {
      too_large = true;
      return false;
    }
    out.append(data, n);
    return true;
  });
  // httplib refuses a declared length above the limit itself, with 413.
  if (too_large || res.status == 413) return BodyRead::TooLarge;
  return ok ? BodyRead::Ok : BodyRead::Failed;
}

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

HandlerResponse LoopbackShell::Impl::admit(const Request& req, Response& res) const {
  if (!is_loopback_peer(req.remote_addr)) {
    send_error(res, 403, "only loopback peers are served");
    return HandlerResponse::Handled;
  }
  if (!names_this_server(req.get_header_value("Host"), port)) {
    send_error(res, 403, "the Host header does not name this server");
    return HandlerResponse::Handled;
  }
  // Pages of other origins on this machine (another port is the same site)
  // must not drive the application with the user's cookie.
  if (req.has_header("Origin")) {
    std::string origin = ascii_lower(req.get_header_value("Origin"));
    if (!origin.starts_with("http://") ||
        !names_this_server(std::string_view(origin).substr(7), port)) {
      send_error(res, 403, "requests from other origins are refused");
      return HandlerResponse::Handled;
    }
  }
  if (req.has_header("Sec-Fetch-Site")) {
    std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") {
      send_error(res, 403, "requests from other sites are refused");
      return HandlerResponse::Handled;
    }
  }
  bool authorised =
      req.has_header("X-Nibbet-Token") && same_token(req.get_header_value("X-Nibbet-Token"), token);
  if (!authorised) {
    for (const auto& value : cookie_values(req, cookie_name)) {
      if (same_token(value, token)) authorised = true;
    }
  }
  if (!authorised) authorised = query_token_valid(req);
  if (!authorised) {
    send_error(res, 401, "missing or wrong token");
    return HandlerResponse::Handled;
  }
  return HandlerResponse::Unhandled;
}

// Only a page is opened with the token in its URL; the routes of the bridge
// take it from the header or the cookie.
bool LoopbackShell::Impl::query_token_valid(const Request& req) const {
  return req.method == "GET" && !req.path.starts_with(kApiPrefix) && req.has_param("token") &&
         same_token(req.get_param_value("token"), token);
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
    set_body(res, std::string(detail::kBridgeScript), "text/javascript; charset=utf-8");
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
  if (!options.invoke) {
    call->end_dispatch(std::nullopt);
    call->deliver(Outcome::not_a_command());
  } else {
    std::optional<std::string> failure;
    try {
      options.invoke(command, std::move(body), Reply(call));
    } catch (const std::exception& e) {
      failure = fmt::format("command {} failed: {}", command, e.what());
    } catch (...) {
      failure = fmt::format("command {} failed", command);
    }
    call->end_dispatch(std::move(failure));
  }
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
  set_api_headers(res);
  res.set_header("Content-Security-Policy", std::string(kLibraryFileContentSecurityPolicy));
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
    set_body(res, with_bridge(std::move(asset->bytes)), asset->content_type);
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
  } else if (valid_token(s.options.token)) {
    s.token = s.options.token;
  } else {
    return fail(CoreError::invalid_input(
        fmt::format("the shell token must be {} to {} characters of A-Z, a-z, 0-9, '-', '.', '_' "
                    "and '~'",
                    kMinTokenLength, kMaxTokenLength)));
  }

  try {
    s.server.new_task_queue = [] { return new GrowingPool(kMaxThreads); };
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
