/*
 * Performs one blocking GET through libcurl and streams the answer into a ResponseSink.
 * Client::get creates a handle and a Transfer, and libcurl's callbacks pass header lines and body
 * bytes to that Transfer, which holds back the heads of interim responses and followed redirects.
 * When the sink refuses something, the error is stored in Transfer::stop and the callback aborts
 * the transfer; get then returns that error ahead of libcurl's own.
 */
#include "nibbet/capture/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "nibbet/base/text.hpp"

namespace nibbet::http {

namespace {

// Only text is lower-cased, so prefix must be given in lower case.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Line ends are stripped from the back only, which is enough to make a bare CR LF line empty. The
// result points into the argument's characters.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A substring search, so a list such as "gzip, chunked" counts too.
bool contains_chunked(std::string_view value) {
  return text::ascii_lower(value).find("chunked") != std::string::npos;
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  // Borrowed from Client::get, which frees the handle.
  CURL* curl = nullptr;
  ResponseSink* sink = nullptr;
  // The header block being received; reset at each status line, because
  // every redirect and interim response brings a block of its own.
  bool block_has_location = false;
  bool block_chunked = false;
  std::optional<std::uint64_t> block_length;
  bool head_delivered = false;
  // Set when our side stopped the transfer; it is the request's result.
  std::optional<CoreError> stop;

  void start_block() {
    block_has_location = false;
    block_chunked = false;
    block_length.reset();
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  Status deliver_head() {
    // Set before anything can fail, so a head is handed over at most once.
    head_delivered = true;
    ResponseHead head;
    head.status = status();
    // A chunked body is not framed by Content-Length, so any such value is withheld from the sink.
    if (!block_chunked) head.content_length = block_length;
    const char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      head.url = effective;
    }
    // Error statuses never reach the sink: a 404 becomes "HTTP status 404 (client error) for url
    // ...", and its body is not read as an image.
    if (head.status >= 400 && head.status <= 599) {
      return fail(
          HttpError{fmt::format("HTTP status {} ({}) for url {}", head.status,
                                head.status < 500 ? "client error" : "server error", head.url)});
    }
    return sink->on_head(head);
  }

  // One header line. The blank line closes a block; the block is the final
  // head unless libcurl goes on past it (an interim 1xx, or a redirect it follows).
  bool header_line(std::string_view line) {
    std::string_view bare = trim_ows(line);
    // A status line starts a new block, so the length and location of an earlier hop cannot leak
    // into this one.
    if (iequals_prefix(line, "http/")) {
      start_block();
      return true;
    }
    if (!bare.empty()) {
      if (iequals_prefix(line, "location:")) {
        // An empty Location gives libcurl nothing to follow, so it does not count as a redirect.
        block_has_location = !trim_ows(line.substr(9)).empty();
      } else if (iequals_prefix(line, "transfer-encoding:")) {
        // The header may be repeated, so an earlier "chunked" is kept.
        block_chunked = block_chunked || contains_chunked(line.substr(18));
      } else if (iequals_prefix(line, "content-length:")) {
        std::string_view value = trim_ows(line.substr(15));
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The whole value must be one number. "12, 12" or "-1" leaves no length, even if an
        // earlier line gave one.
        if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) {
          block_length = n;
        } else {
          block_length.reset();
        }
      }
      return true;
    }
    long code = status();
    if (code < 200) return true;
    // If libcurl does not go on after all, body or Client::get delivers this head later.
    if (code >= 300 && code < 400 && block_has_location) return true;
    // Trailers after a chunked body also arrive as header lines ending in a blank one, and must
    // not deliver a second head.
    if (head_delivered) return true;
    return keep(deliver_head());
  }

  bool body(std::string_view bytes) {
    // Makes sure the sink sees a head before its first byte, even one that header_line held back.
    if (!head_delivered && !keep(deliver_head())) return false;
    return keep(sink->on_body(bytes));
  }

  // Turns a Status into the callbacks' yes or no and saves the error, which libcurl has no way to
  // carry.
  bool keep(Status s) {
    if (s) return true;
    stop = std::move(s).error();
    return false;
  }
};

// Any return other than n makes libcurl abort. Running out of memory is turned into a stored
// error, because an exception must not unwind through libcurl's C code.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  try {
    return t->header_line(std::string_view(data, n)) ? n : 0;
  } catch (const std::bad_alloc&) {
    t->stop = IoError{ENOMEM, "out of memory while receiving a response"};
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  try {
    // The special error value is needed because 0 would read as success for an empty chunk.
    return t->body(std::string_view(data, n)) ? n : CURL_WRITEFUNC_ERROR;
  } catch (const std::bad_alloc&) {
    t->stop = IoError{ENOMEM, "out of memory while receiving a response"};
    return CURL_WRITEFUNC_ERROR;
  }
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

// Rounds up and never gives less than 1 ms, because libcurl takes a timeout of 0 as no limit. So
// 0.4 ms left becomes 1 ms, and so does a deadline already past.
std::chrono::milliseconds request_timeout(std::chrono::steady_clock::duration remaining) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining);
  return std::max(ms, std::chrono::milliseconds(1));
}

Result<Client> Client::build(std::chrono::milliseconds total_timeout) {
  // The global setup runs once per process, and its result is kept so that later builds report the
  // same failure.
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return fail(HttpError{curl_easy_strerror(global)});
  return Client(request_timeout(total_timeout));
}

Status Client::get(const url::Url& target, std::optional<std::chrono::milliseconds> timeout,
                   ResponseSink& sink) const {
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return fail(HttpError{"the HTTP client could not start a request"});
  char errors[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.curl = curl.get();
  t.sink = &sink;

  auto limit = request_timeout(timeout.value_or(total_timeout_));
  // The option takes a long, which can be narrower than the millisecond count.
  auto limit_ms = static_cast<long>(
      std::min<std::chrono::milliseconds::rep>(limit.count(), std::numeric_limits<long>::max()));
  CURL* c = curl.get();
  // The chain stops at the first option that fails. The timeout spans the whole transfer,
  // redirects included, and suppressing CONNECT headers keeps a proxy's own reply from being taken
  // for the response head.
  bool set = curl_easy_setopt(c, CURLOPT_URL, target.href().c_str()) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors) == CURLE_OK &&
             // Only the web's own schemes, on every hop: a redirect must not
             // turn a page's image into a local file or another protocol.
             curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (!set) return fail(HttpError{"the HTTP client could not be set up for this request"});

  CURLcode rc = curl_easy_perform(c);
  // Checked before rc, since libcurl reports our own abort only as a generic callback failure.
  if (t.stop) return fail(std::move(*t.stop));
  if (rc != CURLE_OK) {
    std::string text =
        errors[0] != '\0' ? std::string(errors) : std::string(curl_easy_strerror(rc));
    // The error type tells the stages apart: IoError once a head had been delivered, HttpError
    // before that.
    if (t.head_delivered) return fail(IoError{0, std::move(text)});
    return fail(HttpError{std::move(text)});
  }
  // A response that ended without a body and without a head we noticed.
  if (!t.head_delivered) {
    if (Status s = t.deliver_head(); !s) return s;
  }
  return {};
}

}  // namespace nibbet::http
