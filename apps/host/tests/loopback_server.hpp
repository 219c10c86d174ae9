#pragma once
// A small HTTP server on 127.0.0.1 for the capture tests, on raw sockets so
// that it can misbehave the way real servers do: stall before or inside a
// body, trickle bytes, announce a length it does not send, send chunked
// bodies, and redirect anywhere. Every connection gets a thread of its own;
// the server stops them all when it goes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nibbet::testing {

struct Request {
  std::string method;
  std::string target;  // the request target as sent ("/a.png?x=1")
  std::string head;    // the whole request head, for checks on headers
};

class LoopbackServer;

// What a handler may do with its connection.
class Peer {
 public:
  // False once the client has gone or the server is stopping.
  bool send(std::string_view bytes);
  // Waits until the client closes its end, the server stops, or `limit` passes.
  void wait_for_close(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits `pause` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds pause);

 private:
  friend class LoopbackServer;
  Peer(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  int fd_;
  int stop_fd_;
};

using Handler = std::function<void(Peer&, const Request&)>;

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path) const;
  // Requests to `path` (the target without its query) go to `handler`;
  // anything without a route is answered 404.
  void route(const std::string& path, Handler handler);
  // The targets requested so far, in the order they arrived.
  std::vector<std::string> targets() const;
  std::vector<Request> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<Request> seen_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// --- canned handlers -------------------------------------------------------

// A complete response with an honest Content-Length.
Handler respond(int status, std::string body,
                std::string content_type = "application/octet-stream");
// The head as given (status line and headers, without the blank line), then the body.
Handler raw(std::string head, std::string body);
// A chunked body, `chunk` bytes per chunk.
Handler chunked(std::string body, std::size_t chunk = 4096, std::string content_type = "image/png");
// A redirect to `location`, taken as written.
Handler redirect(std::string location, int status = 302);
// Reads the request and never answers.
Handler stall();
// The head, `sent` bytes of the body, then silence until the client gives up.
Handler stall_in_body(std::string head, std::string body, std::size_t sent);
// The head at once, then the body one byte per `interval`.
Handler trickle(std::string head, std::string body, std::chrono::milliseconds interval);

// --- fixtures ----------------------------------------------------------------

// A valid PNG of w x h pixels of one colour (stored deflate blocks), made
// `padding` bytes longer (0, or at least 13) with private ancillary chunks,
// so that a file of a chosen size still decodes.
std::string png_bytes(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                      std::uint8_t b, std::size_t padding = 0);
// The size png_bytes gives for that padding.
std::size_t png_size(std::uint32_t w, std::uint32_t h, std::size_t padding);
// A PNG of exactly `size` bytes (at least the size of the bare picture).
std::string png_of_size(std::size_t size, std::uint8_t shade);

}  // namespace nibbet::testing
