#pragma once
// The blocking HTTP client of the library (libcurl underneath). Only http and
// https are spoken, on redirects too; at most ten redirects are followed; TLS
// peers are verified against the system's certificate store. The body is
// handed to the caller bit by bit as it arrives, so a caller can hold a
// size limit while receiving instead of trusting what the server announced.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/url.hpp"

namespace nibbet::http {

// What a request may take when its caller gives no time-out of its own.
inline constexpr std::chrono::milliseconds kDefaultTimeout{20'000};
inline constexpr long kMaxRedirects = 10;

// The final response's head, after any redirects were followed.
struct ResponseHead {
  long status = 0;
  // The announced Content-Length; absent for chunked or unframed bodies.
  std::optional<std::uint64_t> content_length;
  // Where the last request went.
  std::string url;
};

// Receives one response. An error returned from either call stops the
// transfer at once and becomes the result of the request, unchanged.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Called once, before any body byte, for a status below 400.
  virtual Status on_head(const ResponseHead& head) = 0;
  // Called for each run of body bytes, in order.
  virtual Status on_body(std::string_view bytes) = 0;
};

// A time-out for libcurl from the time left: whole milliseconds rounded up,
// never zero, because zero means no limit at all to libcurl.
std::chrono::milliseconds request_timeout(std::chrono::steady_clock::duration remaining);

class Client {
 public:
  static Result<Client> build(std::chrono::milliseconds total_timeout = kDefaultTimeout);

  // GET `target` with no headers of our own. `timeout` (default: the
  // client's) covers the whole request, redirects and body included.
  // Failures before the final head arrived (connection, TLS, redirect, time,
  // a status of 400 to 599) are the HTTP kind; failures while the body is
  // read, a time-out included, are the I/O kind.
  Status get(const url::Url& target, std::optional<std::chrono::milliseconds> timeout,
             ResponseSink& sink) const;

  std::chrono::milliseconds total_timeout() const { return total_timeout_; }

 private:
  explicit Client(std::chrono::milliseconds total_timeout) : total_timeout_(total_timeout) {}

  std::chrono::milliseconds total_timeout_;
};

}  // namespace nibbet::http
