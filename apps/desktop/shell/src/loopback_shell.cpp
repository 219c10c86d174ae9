/*
 * Runs the desktop shell as an HTTP server on the loopback address, serving the page, its
 * commands, library files and an event stream. The gate accepts connections and asks decide()
 * about each request head: it is refused, turned into an event stream, or handed to serve(), which
 * answers it on a pool worker through httplib and gives a connection that stays open back to the
 * gate. The routes check admission again before they run. Commands block their worker until
 * answered, so stop() first fails the waiting calls and then shuts the pool down. Mutexes guard
 * the calls, tickets, active descriptors and test values; the port, token and asset key are set
 * before the gate starts.
 */
#include "nibbet/shell/loopback_shell.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "admission.hpp"
#include "connection_gate.hpp"
#include "event_hub.hpp"
#include "http_replies.hpp"
#include "loopback_bridge_script.hpp"
#include "nibbet/base/blocking_pool.hpp"
#include "nibbet/base/ids.hpp"
#include "nibbet/base/json.hpp"
#include "nibbet/base/logging.hpp"
#include "nibbet/shell/library_files.hpp"
#include "pending_call.hpp"
#include "range_requests.hpp"

namespace nibbet::shell {

namespace {

using httplib::ContentReader;
using httplib::DataSink;
using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

// The admission rules, the replies and the pieces of the event stream.
using namespace detail;

// Size of the worker pool. A request holds its worker until it is answered, including the whole
// wait of an invoke, while a connection between requests is back with the gate and holds none.
constexpr std::size_t kMaxThreads = 128;
// A worker waits this long at most for each piece of a request or a reply.
constexpr auto kIoTimeout = std::chrono::seconds(5);
// Event tickets handed out and still honoured; older ones lapse.
constexpr std::size_t kTicketsKept = 1024;

// httplib's request handling, fed by the gate one request at a time.
class RequestEngine final : public httplib::Server {
 public:
  // Any valid socket number: httplib sends no body while it holds none.
  void open(int listening_fd) { svr_sock_ = listening_fd; }
  // Replies being sent stop at their next piece.
  void close() { svr_sock_ = INVALID_SOCKET; }
  // Answers one request on a stream the gate's connection supplies. httplib keeps process_request
  // protected, which is why this class derives from the server.
  bool serve_one(httplib::Stream& stream, bool& connection_closed,
                 const std::function<void(httplib::Request&)>& setup) {
    // The false says that the connection need not be closed after this reply; connection_closed
    // comes back true when httplib decided to close it.
    return process_request(stream, false, connection_closed, setup);
  }
};

// Lets the shell hold as many idle and streaming sockets as the system allows.
void raise_descriptor_limit() {
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without privileges. If either call
  // fails, the shell goes on with the limit it has.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

// --- the shell -------------------------------------------------------------

struct LoopbackShell::Impl {
  explicit Impl(ShellOptions o)
      : options(std::move(o)),
        hub(options.subscriber_queue_bytes, kBacklogMessages, kBacklogBytes) {}

  // Must stay declared before the hub: members are initialised in order of declaration, and the
  // hub's constructor arguments read these options.
  ShellOptions options;
  detail::EventHub hub;
  RequestEngine server;
  // The pool and the gate come after the hub and the server, which their threads use, so they are
  // destroyed before them.
  std::unique_ptr<BlockingPool> pool;
  std::unique_ptr<detail::Gate> gate;
  // Zero until start() has bound the socket; afterwards the real port, also when the options asked
  // for port 0.
  std::uint16_t port = 0;
  std::string token;
  // In the path of every asset URL of this run: a page of another origin
  // cannot build one, and nothing the browser kept from an earlier run
  // matches a URL of this one.
  std::string asset_key;
  // Set by the first call of start() even when that call fails, so a shell is never started twice.
  bool started = false;
  bool stopped = false;
  // Held through the whole of start() and stop(), so neither can see the other half done.
  std::mutex lifecycle;

  // Guards refusing_calls and calls together: whether a new call may join the list depends on
  // both.
  std::mutex calls_mutex;
  bool refusing_calls = false;
  std::vector<std::shared_ptr<detail::PendingCall>> calls;

  // Guards the tickets, which are checked from the gate's decide() and added to by workers.
  std::mutex tickets_mutex;
  std::deque<std::string> tickets;

  // Descriptors being answered, shut down on stop so that no worker waits on them.
  std::mutex active_mutex;
  std::unordered_set<int> active;

  // Guards the two values below, which are reached both from HTTP routes and from the public
  // methods.
  std::mutex hooks_mutex;
  // The answer for the next dialog, used up by whoever takes it first.
  std::optional<std::vector<std::string>> dialog_result;
  // Unlike the dialog result, reading it leaves it in place.
  std::optional<std::string> clipboard_png;

  void install_routes();
  detail::AdmissionRequest admission_request(const Request& req) const;
  detail::AdmissionPolicy admission_policy() const;
  HandlerResponse admit(const Request& req, Response& res) const;
  bool ticket_valid(std::string_view ticket);
  std::string new_ticket();
  detail::Gate::Decision decide(const detail::RequestHead& head, const detail::Connection& c);
  void serve(detail::Connection connection, std::optional<std::string> range);

  void handle_invoke(const Request& req, Response& res, const ContentReader& reader);
  void handle_session(Response& res);
  void handle_asset(const Request& req, Response& res) const;
  void handle_page(const Request& req, Response& res) const;
  void handle_dialog_open(Response& res, const ContentReader& reader);
  void handle_test_dialog(Response& res, const ContentReader& reader);
  void handle_test_drop(Response& res, const ContentReader& reader);
  void handle_test_clipboard(Response& res);

  // The body within the limit, or none with the request answered (413, 400).
  std::optional<std::string> read_bounded_body(Response& res, const ContentReader& reader);
  // The parsed body, or none with the request already answered; a caller that gets none must
  // simply return.
  std::optional<json::Value> read_json_body(Response& res, const ContentReader& reader);
  void fail_pending_calls();
};

// Fills the same structure from httplib's request that decide() fills from the gate's request
// head, so one set of rules judges both.
detail::AdmissionRequest LoopbackShell::Impl::admission_request(const Request& req) const {
  // Tells a missing header (none) from one that is present but empty, a difference
  // get_header_value alone does not show.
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
  if (req.has_param("ticket")) out.ticket = req.get_param_value("ticket");
  return out;
}

// Put together anew for each check. The ticket test is a callback, so the ticket lock is taken
// only if the rules come to ask about a ticket.
detail::AdmissionPolicy LoopbackShell::Impl::admission_policy() const {
  return {.port = port,
          .token = token,
          .asset_key = asset_key,
          .ticket_valid = [this](std::string_view t) {
            // The const comes from admit(), which is const; ticket_valid() changes no ticket but
            // has to lock a mutex that is not mutable.
            return const_cast<Impl*>(this)->ticket_valid(t);
          }};
}

// Runs ahead of routing. Unhandled lets httplib go on to the matching route; Handled ends the
// request with the refusal written here.
HandlerResponse LoopbackShell::Impl::admit(const Request& req, Response& res) const {
  auto refusal = detail::admit(admission_request(req), admission_policy());
  if (!refusal) return HandlerResponse::Unhandled;
  send_error(res, refusal->status, refusal->message);
  return HandlerResponse::Handled;
}

// A match does not use the ticket up: an EventSource reconnects with the same address, so its
// ticket has to work again until newer ones push it out.
bool LoopbackShell::Impl::ticket_valid(std::string_view ticket) {
  std::lock_guard lock(tickets_mutex);
  return std::any_of(tickets.begin(), tickets.end(),
                     [&](const std::string& t) { return detail::same_token(ticket, t); });
}

std::string LoopbackShell::Impl::new_ticket() {
  std::string ticket = ids::random_alnum(32);
  std::lock_guard lock(tickets_mutex);
  tickets.push_back(ticket);
  // With 1024 tickets held, the next one makes 1025 and the oldest is dropped, so the list cannot
  // grow with the number of page loads.
  if (tickets.size() > kTicketsKept) tickets.pop_front();
  return ticket;
}

// Judges a request from its head alone, before httplib sees it. A refusal carries its status and
// message back to the gate, and a request for the event stream never takes up a worker.
detail::Gate::Decision LoopbackShell::Impl::decide(const detail::RequestHead& head,
                                                   const detail::Connection& c) {
  using Decision = detail::Gate::Decision;
  const detail::AdmissionRequest req{
      .method = head.method,
      .path = head.path,
      .peer = c.peer,
      .host = head.header("host").value_or(""),
      .origin = head.header("origin"),
      .fetch_site = head.header("sec-fetch-site"),
      .token_header = head.header("x-nibbet-token"),
      .ticket = head.query_value("ticket"),
  };
  if (auto refusal = detail::admit(req, admission_policy())) {
    return {.kind = Decision::Kind::Refuse,
            .status = refusal->status,
            .message = std::string(refusal->message)};
  }
  // Everything else that was admitted gets the default decision, and so does another method on the
  // events path.
  if (head.method != "GET" || head.path != detail::kEventsPath) return {};
  // A stream that reconnects names the last message it saw; only the backlog
  // after it is sent again.
  Decision stream{.kind = Decision::Kind::Stream};
  if (auto value = head.header("last-event-id")) {
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), id);
    // The whole value must be a decimal number that fits 64 bits: "42" is taken as 42, while
    // "42x", an empty value or one too large is ignored and the stream opens as if no message had
    // been named.
    if (ec == std::errc() && end == value->data() + value->size()) stream.last_event_id = id;
  }
  return stream;
}

// Answers one request on a worker. The connection moves into a shared pointer, so the task that
// holds it stays copyable, and leaves it again only if it goes back to the gate.
void LoopbackShell::Impl::serve(detail::Connection connection, std::optional<std::string> range) {
  auto shared = std::make_shared<detail::Connection>(std::move(connection));
  pool->submit([this, shared, range = std::move(range)](std::uint64_t) {
    detail::Connection& c = *shared;
    {
      std::lock_guard lock(active_mutex);
      // From here on stop() can end this worker's reads by shutting the descriptor down.
      active.insert(c.fd.get());
    }
    detail::ConnectionStream stream(c, kIoTimeout);
    bool closed = false;
    bool ok = false;
    try {
      // The gate hands the Range value over apart from the request. httplib runs this callback
      // after its own look at the headers, so it cuts no ranges itself and handle_asset() does the
      // work.
      ok = server.serve_one(stream, closed, [&](Request& req) {
        if (range) req.headers.emplace("Range", *range);
      });
    } catch (const std::exception& e) {
      // ok stays false after an exception, so the connection is closed below and not used for
      // another request.
      logging::error("loopback shell request failed", {{"error", e.what()}});
    }
    {
      std::lock_guard lock(active_mutex);
      // Must come before the descriptor is closed or handed back. Otherwise stop() could shut down
      // a number the system has since given to another connection.
      active.erase(c.fd.get());
    }
    // Done while c still holds the connection, since the next line may move it away.
    stream.keep_unread();
    // A connection that stays open waits for its next request at the gate and frees this worker.
    if (ok && !closed) return gate->resume(std::move(c));
    c.fd.reset();
  });
}

// httplib tries the patterns of a method in the order they were added, so the catch-all for pages
// has to come after the other GET routes.
void LoopbackShell::Impl::install_routes() {
  server.set_pre_routing_handler(
      [this](const Request& req, Response& res) { return admit(req, res); });

  // httplib's own refusals (no route, unreadable request) come without a body.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    // A reply with a body was written by one of the routes and goes out unchanged.
    if (!res.body.empty()) return HandlerResponse::Unhandled;
    const char* reason = res.status == 404   ? "not found"
                         : res.status == 413 ? "the request body is too large"
                                             : "the request could not be served";
    send_error(res, res.status, reason);
    return HandlerResponse::Handled;
  }));
  // The exception's text goes to the log, and the client gets a fixed message. An exception_ptr
  // can only be looked into by throwing it again; what is not a std::exception is logged as
  // "unknown error".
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

  // httplib matches the decoded path, which may hold a line break; [\s\S] matches one where a dot
  // would not. The plus asks for at least one character of command name.
  server.Post(R"(/__nibbet/invoke/([\s\S]+))",
              [this](const Request& req, Response& res, const ContentReader& reader) {
                handle_invoke(req, res, reader);
              });
  server.Post("/__nibbet/session", [this](const Request&, Response& res) { handle_session(res); });
  server.Get("/__nibbet/bridge.js", [](const Request&, Response& res) {
    // The script is copied into set_body's by-value parameter, so the shared static text stays
    // whole.
    set_api_headers(res);
    set_body(res, detail::loopback_bridge_script(), "text/javascript; charset=utf-8");
  });
  server.Get(R"(/__nibbet/asset/[\s\S]*)",
             [this](const Request& req, Response& res) { handle_asset(req, res); });
  server.Post("/__nibbet/dialog/open",
              [this](const Request&, Response& res, const ContentReader& reader) {
                handle_dialog_open(res, reader);
              });
  // Without the option these routes do not exist, and a POST to them ends in the error handler's
  // 404.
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

// Turns one POST into a command call and holds the worker until the outcome is there. The call is
// listed in calls for as long as it waits, which is how fail_pending_calls() can end it.
void LoopbackShell::Impl::handle_invoke(const Request& req, Response& res,
                                        const ContentReader& reader) {
  std::string command = req.matches[1];
  auto read = read_bounded_body(res, reader);
  if (!read) return;
  std::string body = std::move(*read);
  // A command without arguments may send nothing: an empty or all-whitespace body becomes "{}",
  // while "[1]" is refused with 400.
  if (is_blank(body)) {
    body = "{}";
  } else if (!opens_object(body)) {
    return send_error(
        res, 400,
        fmt::format("invalid args for command {}: the body must be a JSON object", command));
  }

  auto call = std::make_shared<detail::PendingCall>();
  call->command = command;
  {
    // The test and the insertion share one lock with fail_pending_calls(). A call is therefore
    // either in the list it copies or refused here; in between, it could wait through a stop with
    // nobody to end it.
    std::lock_guard lock(calls_mutex);
    if (refusing_calls) return send_error(res, 503, "the application is shutting down");
    calls.push_back(call);
  }
  // Dispatched after it was listed, so a stop that comes at this moment still finds the call.
  detail::PendingCall::dispatch(options.invoke, call, std::move(body));
  // Blocks until the command's outcome is delivered or fail_pending_calls() delivers the shutdown
  // error.
  Outcome outcome = call->wait();
  {
    std::lock_guard lock(calls_mutex);
    std::erase(calls, call);
  }

  switch (outcome.kind) {
    case Outcome::Kind::Ok:
      // The text of an Ok outcome is sent as JSON as it stands, with an empty one becoming null,
      // so that the reply is still a JSON value.
      return send_json(res, 200, outcome.text.empty() ? "null" : std::move(outcome.text));
    case Outcome::Kind::Error:
      // The message goes out as a JSON string with an error status, which makes the bridge
      // script's post() reject with that very string.
      return send_error(res, 400, outcome.text);
    case Outcome::Kind::NotACommand:
      return send_error(res, 404, fmt::format("command {} not found", command));
  }
}

void LoopbackShell::Impl::handle_session(Response& res) {
  // What a page needs besides the token: a ticket for its event stream,
  // which cannot send a header, and the key of this run's asset URLs.
  json::ordered session;
  // Each session gets a ticket of its own, while the asset key is the same for the whole run.
  session["eventTicket"] = new_ticket();
  session["assetKey"] = asset_key;
  send_json(res, 200, json::dump(session));
}

// Opens the file once and uses that one descriptor for everything after: the cache headers, the
// size, the ranges and the bytes sent. The reply body is described as a list of pieces that a
// provider reads as httplib asks for them.
void LoopbackShell::Impl::handle_asset(const Request& req, Response& res) const {
  // /__nibbet/asset/KEY/PATH, admitted by the key; a client that sends the
  // token header may leave the key out.
  std::string_view requested = std::string_view(req.path).substr(detail::kAssetPrefix.size());
  // After the prefix, "KEY//home/a.png" loses everything up to its first slash and leaves
  // "/home/a.png"; "/home/a.png" without a key is kept whole. A key with no slash after it leaves
  // an empty path, which open_library_file() refuses as invalid.
  if (!requested.starts_with('/')) {
    const std::size_t slash = requested.find('/');
    requested = slash == std::string_view::npos ? std::string_view{} : requested.substr(slash + 1);
  }
  auto file = open_library_file(options.library_root, requested);
  if (!file) {
    // The first three kinds are expected answers and are not logged.
    switch (file.error().kind()) {
      case CoreError::Kind::InvalidInput:
        return send_error(res, 400, "an asset path must be an absolute path");
      case CoreError::Kind::UnsafePath:
        return send_error(res, 403, "only the library's image files are served");
      case CoreError::Kind::NotFound:
        return send_error(res, 404, "not found");
      default:
        // A file the process has no permission to open is a refusal; other failures are logged and
        // answered with 500.
        if (file.error().kind() == CoreError::Kind::Io &&
            (file.error().io().os_errno == EACCES || file.error().io().os_errno == EPERM)) {
          return send_error(res, 403, "the file cannot be read");
        }
        logging::warn("loopback shell could not open a library file",
                      {{"error", file.error().message()}});
        return send_error(res, 500, "the file could not be opened");
    }
  }
  // The query is read from the raw target, because req.path has none.
  const std::string_view target = req.target;
  const std::size_t query = target.find('?');
  const bool versioned =
      query != std::string_view::npos && asset_query_is_versioned(target.substr(query + 1));
  std::optional<std::string> if_none_match;
  if (req.has_header("If-None-Match")) if_none_match = req.get_header_value("If-None-Match");
  AssetCaching caching = asset_caching(*file, versioned, if_none_match);
  for (auto& [name, value] : caching.headers) put_header(res, name, value);
  put_header(res, "Content-Security-Policy", std::string(kLibraryFileContentSecurityPolicy));
  put_header(res, "Accept-Ranges", "bytes");
  // Answered before any range is considered. asset_caching() sets this only for versioned URLs,
  // since the others carry no ETag to compare.
  if (caching.not_modified) {
    res.status = 304;
    return;
  }
  const std::string type(library_file_content_type(file->path()));
  const std::uint64_t size = file->size();

  // A range is honoured only for the state of the file it was asked against.
  std::optional<std::string> range;
  if (req.has_header("Range")) range = req.get_header_value("Range");
  // If-Range must equal the current tag exactly. An older tag, or a date, drops the range, and the
  // client gets the whole file instead of a part that may not fit what it holds.
  if (range && req.has_header("If-Range") &&
      req.get_header_value("If-Range") != library_file_etag(file->identity())) {
    range.reset();
  }
  detail::RangePlan plan = detail::plan_ranges(range, size);
  if (plan.kind == detail::RangePlan::Kind::Unsatisfiable) {
    put_header(res, "Content-Range", fmt::format("bytes */{}", size));
    return send_error(res, 416, "the range lies outside the file");
  }

  std::vector<detail::BodyPiece> pieces;
  std::string content_type = type;
  if (plan.kind == detail::RangePlan::Kind::Whole) {
    // An empty file has no piece to send, and the provider below refuses any offset of an empty
    // body.
    if (size == 0) return res.set_content("", type);
    pieces.push_back({.file_offset = 0, .file_length = size, .from_file = true});
  } else if (plan.ranges.size() == 1) {
    const detail::ByteRange r = plan.ranges.front();
    res.status = 206;
    put_header(res, "Content-Range", fmt::format("bytes {}-{}/{}", r.first, r.last, size));
    // Both ends of a range are inclusive: 0 to 99 of a 1000-byte file is 100 bytes and is
    // announced as "bytes 0-99/1000".
    pieces.push_back(
        {.file_offset = r.first, .file_length = r.last - r.first + 1, .from_file = true});
  } else {
    // Random for each reply, so that it is very unlikely to occur in the file's own bytes.
    const std::string boundary = ids::random_alnum(24);
    res.status = 206;
    content_type = fmt::format("multipart/byteranges; boundary={}", boundary);
    pieces = detail::multipart_pieces(plan.ranges, size, type, boundary);
  }
  // Becomes the announced length of the body, so it has to count the text pieces as well as the
  // file's bytes.
  std::uint64_t total = 0;
  for (const auto& piece : pieces) total += piece.size();

  // The provider runs after this handler has returned, so it shares ownership of the open file and
  // the pieces. Shared pointers also keep the lambda copyable, as std::function requires.
  auto shared = std::make_shared<LibraryFile>(std::move(*file));
  auto body = std::make_shared<const std::vector<detail::BodyPiece>>(std::move(pieces));
  res.set_content_provider(
      static_cast<std::size_t>(total), content_type,
      [shared, body, total](std::size_t offset, std::size_t length, DataSink& sink) {
        // Never a byte from outside the body, whatever httplib asks for.
        if (offset >= total || length == 0) return false;
        // Finds the piece that holds the offset. With pieces of 80 and 100 bytes, offset 130
        // passes the first, ending at 80, and lands 50 bytes into the second.
        std::uint64_t at = 0;
        for (const detail::BodyPiece& piece : *body) {
          const std::uint64_t end = at + piece.size();
          if (offset >= end) {
            at = end;
            continue;
          }
          const std::uint64_t skip = offset - at;
          // Never reaches past the current piece. Less than was asked for is enough, as httplib
          // calls again with the offset moved on.
          const std::uint64_t want = std::min<std::uint64_t>(length, piece.size() - skip);
          if (!piece.from_file) return sink.write(piece.text.data() + skip, want);
          std::array<char, 64 * 1024> buffer;
          ssize_t n;
          do {
            // Reads at an explicit position, so nothing depends on the descriptor's own offset. At
            // most 64 KiB go out per call, and a read broken off by a signal is repeated.
            n = ::pread(shared->fd(), buffer.data(), std::min<std::uint64_t>(want, buffer.size()),
                        static_cast<off_t>(piece.file_offset + skip));
          } while (n < 0 && errno == EINTR);
          // A file cut short while it is sent ends the response early.
          if (n <= 0) return false;
          return sink.write(buffer.data(), static_cast<std::size_t>(n));
        }
        return false;
      });
}

// Serves the embedded front end, trying several keys for one path and adding the bridge tag to
// HTML.
void LoopbackShell::Impl::handle_page(const Request& req, Response& res) const {
  // Without this test an unknown path under the API prefix would fall back to index.html and look
  // like a success.
  if (req.path.starts_with(kApiPrefix) || !options.assets) return send_error(res, 404, "not found");

  // "/" is the page; a deep link into the interface falls back to it too.
  std::vector<std::string> keys;
  std::string path = req.path;
  if (path.empty() || path == "/") {
    keys = {"/index.html"};
  } else {
    if (path.back() == '/') path.pop_back();
    // Tried in order: "/albums/7/" first loses its last slash, then "/albums/7", "/albums/7.html"
    // and "/albums/7/index.html" are looked up before the main page.
    keys = {path, path + ".html", path + "/index.html", "/index.html"};
  }
  std::optional<EmbeddedAsset> asset;
  for (const auto& key : keys) {
    asset = options.assets(key);
    if (asset) break;
  }
  if (!asset) return send_error(res, 404, "not found");

  // The asset's own headers go first, because put_header replaces: the two set below win over any
  // the asset brings.
  for (auto& [name, value] : asset->headers) put_header(res, name, value);
  put_header(res, "X-Frame-Options", "DENY");
  // The page's URL carries the token until the bridge takes it out of the
  // address bar; no link of the page may pass it on.
  put_header(res, "Referrer-Policy", "no-referrer");
  // Media types ignore case, and the prefix test also admits parameters such as "; charset=utf-8".
  if (ascii_lower(asset->content_type).starts_with("text/html")) {
    set_body(res, detail::with_bridge(std::move(asset->bytes)), asset->content_type);
  } else {
    set_body(res, std::move(asset->bytes), asset->content_type);
  }
}

std::optional<std::string> LoopbackShell::Impl::read_bounded_body(Response& res,
                                                                  const ContentReader& reader) {
  // Has to start empty, as read_body() counts what is already in it towards the limit.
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
  // Text that does not parse is answered with 400 and the parser's message.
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
    // Taken and cleared in one step under the lock, so one prepared answer serves one dialog. With
    // none prepared the reply is null.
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
    // Replaces an earlier answer that no dialog has taken yet.
    dialog_result = std::move(*paths);
  }
  send_json(res, 200, "null");
}

// Plays a file drop from outside: the application's callback runs first, and the event goes out to
// the pages after it has returned.
void LoopbackShell::Impl::handle_test_drop(Response& res, const ContentReader& reader) {
  auto value = read_json_body(res, reader);
  if (!value) return;
  auto paths = json::read_string_list(*value);
  if (!paths) return send_error(res, 400, paths.error().message);
  if (options.on_file_drop) options.on_file_drop(*paths);
  hub.emit(kFileDropEvent, file_drop_payload(*paths));
  send_json(res, 200, "null");
}

void LoopbackShell::Impl::handle_test_clipboard(Response& res) {
  std::optional<std::string> png;
  {
    std::lock_guard lock(hooks_mutex);
    // Copied under the lock and sent outside it, so a slow client does not hold up the other users
    // of the mutex.
    png = clipboard_png;
  }
  if (!png) return send_error(res, 404, "the clipboard holds no image");
  set_api_headers(res);
  set_body(res, std::move(*png), "image/png");
}

// Ends the calls that still wait, so that their workers can finish. The flag is never cleared:
// later invokes get 503.
void LoopbackShell::Impl::fail_pending_calls() {
  std::vector<std::shared_ptr<detail::PendingCall>> waiting;
  {
    std::lock_guard lock(calls_mutex);
    refusing_calls = true;
    waiting = calls;
  }
  // Delivered outside the lock, which the woken workers need to take their calls off the list. The
  // copied pointers keep each call alive meanwhile.
  for (const auto& call : waiting) {
    call->deliver(Outcome::error("the application is shutting down"));
  }
}

// --- public face -------------------------------------------------------------

Status read_shell_environment(ShellOptions& options) {
  // An unset or empty variable leaves the option as the caller set it.
  if (const char* port = std::getenv("NIBBET_SHELL_PORT"); port != nullptr && *port != '\0') {
    std::string_view text(port);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "8080x" and " 8080" are refused, as is 70000 for being above
    // 65535. 0 is allowed and lets the system pick a port.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
      return fail(CoreError::invalid_input(fmt::format(
          "NIBBET_SHELL_PORT must be a port number from 0 to 65535, not {}", json_string(text))));
    }
    options.port = static_cast<std::uint16_t>(value);
  }
  if (const char* token = std::getenv("NIBBET_SHELL_TOKEN"); token != nullptr && *token != '\0') {
    // Taken as it is here; start() checks its form.
    options.token = token;
  }
  const char* hooks = std::getenv("NIBBET_SHELL_TEST_HOOKS");
  // Always overwrites the option, unlike the two above: any value but exactly "1" turns the hooks
  // off.
  options.test_hooks = hooks != nullptr && std::string_view(hooks) == "1";
  return {};
}

LoopbackShell::LoopbackShell(ShellOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// The gate's and the pool's threads use the members of Impl, so they are stopped before those are
// destroyed.
LoopbackShell::~LoopbackShell() {
  stop();
}

// Works once per object. It settles the token, binds the socket and builds the routes, the pool
// and the gate, with the gate's start as the last step.
Status LoopbackShell::start() {
  Impl& s = *impl_;
  std::lock_guard lifecycle(s.lifecycle);
  if (s.started) return fail(CoreError::invalid_input("the loopback shell was started already"));
  s.started = true;
  // An empty token asks for a random one of this run; a given one must pass valid_token().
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

  s.asset_key = ids::random_alnum(32);
  raise_descriptor_limit();

  // Our own socket: the gate accepts on it, httplib only reads the requests
  // the gate admitted.
  UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // The plain number is kept because ownership moves into the gate below, while httplib still
  // needs a valid socket number.
  const int sock = listening.get();
  if (sock < 0) return fail(IoError{errno, "the loopback shell could not make a socket"});
  // No SO_REUSEPORT: no other socket may share the port.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(s.options.port);
  socklen_t len = sizeof(addr);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(sock, SOMAXCONN) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved at once, since building the message may change errno.
    int err = errno;
    return fail(IoError{
        err, fmt::format("the loopback shell could not listen on 127.0.0.1:{}", s.options.port)});
  }
  // getsockname() has put the bound address into addr, so a request for port 0 ends here with the
  // port the system chose.
  s.port = ntohs(addr.sin_port);

  try {
    s.server.set_keep_alive_timeout(5);
    s.server.set_keep_alive_max_count(1000);
    // The same limit read_bounded_body() applies, so httplib can refuse a longer declared length
    // before the body is read.
    s.server.set_payload_max_length(s.options.max_body_bytes);
    s.server.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
    s.install_routes();
    s.server.open(sock);
    s.pool = std::make_unique<BlockingPool>(kMaxThreads);
    detail::GateLimits limits;
    limits.stream_buffer_bytes = s.options.subscriber_queue_bytes;
    // Zero or a negative deadline keeps the gate's own default.
    if (s.options.head_deadline.count() > 0) limits.head_deadline = s.options.head_deadline;
    // The callbacks hold a reference to Impl. It lives on the heap and owns the gate, so it
    // neither moves nor goes away before it.
    s.gate = std::make_unique<detail::Gate>(
        std::move(listening), s.hub, limits,
        [&s](const detail::RequestHead& head, const detail::Connection& c) {
          return s.decide(head, c);
        },
        [&s](detail::Connection c, std::optional<std::string> range) {
          s.serve(std::move(c), std::move(range));
        });
    // From here on requests come in on other threads, which read the port, token, asset key and
    // routes without a lock; all of them must be in place by now.
    s.gate->start();
  } catch (const std::exception& e) {
    return fail(IoError{0, fmt::format("the loopback shell could not start: {}", e.what())});
  }
  logging::info("loopback shell listening", {{"url", url()}});
  return {};
}

// Does nothing before a start or on a second call. The order matters: the waiting calls are failed
// before the pool is shut down, because their workers would otherwise stay blocked in wait().
void LoopbackShell::stop() {
  Impl& s = *impl_;
  std::lock_guard lifecycle(s.lifecycle);
  if (!s.started || s.stopped) return;
  s.stopped = true;
  s.hub.close();
  s.fail_pending_calls();
  // The gate and the pool may be missing when start() failed early.
  if (s.gate) s.gate->stop();
  // Workers still reading a request stop at once; replies being written,
  // the calls just failed among them, still go out.
  {
    std::lock_guard lock(s.active_mutex);
    // Shuts the reading side only, so replies can still be written. The numbers are still open,
    // because serve() takes each off the set under this lock before closing it.
    for (int fd : s.active) ::shutdown(fd, SHUT_RD);
  }
  if (s.pool) s.pool->shutdown();
  // Comes after the pool's shutdown, because without a valid socket httplib would break off
  // replies still being sent.
  s.server.close();
}

std::uint16_t LoopbackShell::port() const {
  return impl_->port;
}

// The token in use, random or given; empty until start() has settled it.
const std::string& LoopbackShell::token() const {
  return impl_->token;
}

const std::string& LoopbackShell::asset_key() const {
  return impl_->asset_key;
}

// The address to open in a browser. It is complete once start() has succeeded, as the port and
// token are unset before.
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

// Draws on the same value as the dialog route, so an answer taken here is no longer there for a
// page.
std::optional<std::vector<std::string>> LoopbackShell::take_dialog_result() {
  std::lock_guard lock(impl_->hooks_mutex);
  return std::exchange(impl_->dialog_result, std::nullopt);
}

void LoopbackShell::set_clipboard_png(std::string png) {
  std::lock_guard lock(impl_->hooks_mutex);
  impl_->clipboard_png = std::move(png);
}

}  // namespace nibbet::shell
