#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace nibbet::testing {

namespace {

bool stop_requested(int stop_fd) {
  // A timeout of 0 only looks and does not wait, so send can ask this before each piece.
  pollfd p{stop_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Reads the request head; empty when the client went away first.
std::string read_head(int fd, int stop_fd) {
  std::string head;
  char buffer[4096];
  // Reading stops at the blank line or once 64 KiB have come in, and in the second case the
  // incomplete head is returned. Ten silent seconds or a shutdown also give an empty result.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, 10'000) <= 0 || fds[1].revents != 0) return {};
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

}  // namespace

// Repeats short writes until everything is out. False means that the client is gone or the server
// is stopping, and handlers that send in steps should then return. MSG_NOSIGNAL makes a closed
// connection an error here instead of a signal that would end the test program.
bool Peer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stop_requested(stop_fd_)) return false;
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Peer::wait_for_close(std::chrono::milliseconds limit) {
  // The deadline is fixed once, so a client that keeps sending cannot extend the wait. Whatever it
  // sends is thrown away.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0 || fds[1].revents != 0) return;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return;
  }
}

bool Peer::pause(std::chrono::milliseconds pause) {
  pollfd p{stop_fd_, POLLIN, 0};
  // The sleep is a poll on the stop pipe, so shutdown cuts it short. True means that the full time
  // has passed.
  return ::poll(&p, 1, static_cast<int>(pause.count())) == 0;
}

LoopbackServer::LoopbackServer() {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, so servers in parallel tests do not collide;
  // getsockname then tells which it was.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error(std::string("bind/listen failed: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because accept_loop uses the listening socket and the stop pipe at once. The
  // socket already listens, so clients may connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  char one = 1;
  (void)!::write(stop_pipe_[1], &one, 1);
  // The acceptor has to end first, since it adds to the connection list. After that the list is
  // final.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out and joined without the lock, because serve takes the same mutex
    // and would otherwise deadlock with the join. The descriptors are closed only when no thread
    // uses them any more.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string LoopbackServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void LoopbackServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // The key is the path without a query, since serve cuts the target at '?'. Registering a path
  // again replaces its handler for later requests.
  routes_[path] = std::move(handler);
}

// Returns the targets in the order in which they were recorded, with their query strings, which
// the route keys do not have.
std::vector<std::string> LoopbackServer::targets() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const Request& r : seen_) out.push_back(r.target);
  return out;
}

std::vector<Request> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void LoopbackServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a waiting client cannot delay the shutdown.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  std::string head = read_head(fd, stop_pipe_[0]);
  if (!head.empty()) {
    Request request;
    request.head = head;
    std::size_t sp1 = head.find(' ');
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4, "/a?x=1", and the path looked up below is "/a".
    std::size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      request.method = head.substr(0, sp1);
      request.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    std::string path = request.target.substr(0, request.target.find('?'));
    Handler handler;
    {
      // The handler is copied out and runs without the lock, so one that stalls does not hold up
      // other connections. The request is recorded before the lookup, even if no route matches.
      std::lock_guard lock(mutex_);
      seen_.push_back(request);
      if (auto it = routes_.find(path); it != routes_.end()) handler = it->second;
    }
    if (!handler) handler = respond(404, "not here", "text/plain");
    Peer peer(fd, stop_pipe_[0]);
    handler(peer, request);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

Handler respond(int status, std::string body, std::string content_type) {
  // The lambda captures copies, because it runs later, on a connection's thread, when the
  // arguments are long gone.
  return [=](Peer& peer, const Request&) {
    peer.send(
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                    "Connection: close\r\n\r\n",
                    status, reason(status), content_type, body.size()));
    peer.send(body);
  };
}

// The head is given without its closing blank line. Nothing is checked or added, so a test can
// send a Content-Length that does not fit the body.
Handler raw(std::string head, std::string body) {
  return [=](Peer& peer, const Request&) {
    peer.send(head + "\r\n\r\n");
    peer.send(body);
  };
}

Handler chunked(std::string body, std::size_t chunk, std::string content_type) {
  return [=](Peer& peer, const Request&) {
    if (!peer.send(
            fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n"
                        "Connection: close\r\n\r\n",
                        content_type))) {
      return;
    }
    // A body of 10 bytes with a chunk of 4 goes out as pieces of 4, 4 and 2, each led by its size
    // in hexadecimal. The chunk must be at least 1, since the loop advances by it.
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      std::string_view slice = std::string_view(body).substr(at, chunk);
      if (!peer.send(fmt::format("{:x}\r\n", slice.size())) || !peer.send(slice) ||
          !peer.send("\r\n")) {
        return;
      }
    }
    peer.send("0\r\n\r\n");
  };
}

Handler redirect(std::string location, int status) {
  return [=](Peer& peer, const Request&) {
    peer.send(
        fmt::format("HTTP/1.1 {} {}\r\nLocation: {}\r\nContent-Length: 0\r\n"
                    "Connection: close\r\n\r\n",
                    status, reason(status), location));
  };
}

Handler stall() {
  return [](Peer& peer, const Request&) { peer.wait_for_close(); };
}

Handler stall_in_body(std::string head, std::string body, std::size_t sent) {
  return [=](Peer& peer, const Request&) {
    // substr clamps, so a `sent` beyond the body's length sends all of it. The connection then
    // stays open, and the client waits for whatever the head still promises.
    if (peer.send(head + "\r\n\r\n") && peer.send(std::string_view(body).substr(0, sent))) {
      peer.wait_for_close();
    }
  };
}

Handler trickle(std::string head, std::string body, std::chrono::milliseconds interval) {
  return [=](Peer& peer, const Request&) {
    if (!peer.send(head + "\r\n\r\n")) return;
    // The pause comes before each byte, so 10 bytes at 100 ms take at least a second, and shutdown
    // can end it between any two.
    for (char c : body) {
      if (!peer.pause(interval) || !peer.send(std::string_view(&c, 1))) return;
    }
  };
}

namespace {

// The checksum PNG requires for each chunk. The table is built on the first call, and
// initialization of a static local is safe across threads.
std::uint32_t crc32(std::string_view data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char byte : data) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, std::uint32_t v) {
  // Most significant byte first, as PNG wants its numbers: 258 becomes 00 00 01 02.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
  // The length counts the data alone, while the checksum covers the type and the data together.
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string typed(type);
  typed.append(data);
  out.append(typed);
  put32(out, crc32(typed));
}

std::size_t raw_size(std::uint32_t w, std::uint32_t h) {
  // Each row is one filter byte plus three bytes per pixel, so 8 by 8 gives 8 * 25 = 200.
  return std::size_t{h} * (1 + 3 * std::size_t{w});
}

std::size_t zlib_size(std::size_t raw) {
  // Stored blocks hold at most 65535 bytes and cost 5 more each; the stream adds 2 bytes in front
  // and a 4-byte checksum behind. 200 raw bytes give 2 + 200 + 5 + 4 = 211. Empty input still
  // needs one block.
  std::size_t blocks = raw == 0 ? 1 : (raw + 65534) / 65535;
  return 2 + raw + 5 * blocks + 4;
}

}  // namespace

// Padding goes into private chunks of at most 1 MiB each: decoders skip
// unknown ancillary chunks, but some refuse a single huge one.
constexpr std::size_t kPadChunk = 1 << 20;

static std::vector<std::size_t> pad_chunks(std::size_t extra) {
  std::vector<std::size_t> sizes;
  if (extra == 0) return sizes;
  // Each chunk costs 12 bytes besides its data, so this rounds up the division by a full chunk's
  // size. An extra of 2'000'000 gives 2 chunks and 1'999'976 data bytes, 999'988 in each. An extra
  // from 1 to 11 cannot be met and would make the subtraction wrap.
  std::size_t count = (extra + kPadChunk + 11) / (kPadChunk + 12);
  std::size_t data = extra - 12 * count;
  for (std::size_t i = 0; i < count; ++i) {
    // The remainder is spread one byte at a time over the first chunks, so the shares add up to
    // exactly `data`.
    std::size_t share = data / count + (i < data % count ? 1 : 0);
    sizes.push_back(share);
  }
  return sizes;
}

std::size_t png_size(std::uint32_t w, std::uint32_t h, std::size_t padding) {
  // Signature, IHDR, IDAT, IEND and padding, in step with what png_bytes writes. A bare 8 by 8
  // image takes 8 + 25 + 223 + 12 = 268 bytes.
  return 8 + (12 + 13) + (12 + zlib_size(raw_size(w, h))) + 12 + padding;
}

std::string png_bytes(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                      std::uint8_t b, std::size_t padding) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  chunk(out, "IHDR", ihdr);

  std::string pixels;
  for (std::uint32_t y = 0; y < h; ++y) {
    pixels.push_back('\0');  // filter: none
    for (std::uint32_t x = 0; x < w; ++x) {
      pixels.push_back(static_cast<char>(r));
      pixels.push_back(static_cast<char>(g));
      pixels.push_back(static_cast<char>(b));
    }
  }
  // The pixels are stored uncompressed, so the size depends on the dimensions alone and not on the
  // colour. png_size could not predict it otherwise.
  std::string z("\x78\x01", 2);
  std::size_t at = 0;
  do {
    std::size_t n = std::min<std::size_t>(65535, pixels.size() - at);
    bool last = at + n == pixels.size();
    // Each block starts with the last-block flag, then its length and the length's complement, low
    // byte first. A length of 200 is written as C8 00 37 FF.
    z.push_back(last ? '\x01' : '\x00');
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(pixels, at, n);
    at += n;
  } while (at < pixels.size());
  // Adler-32 over the raw pixels, not over the stored blocks. `s` sums the running values of `a`,
  // so `a` has to be updated first.
  std::uint32_t a = 1, s = 0;
  for (unsigned char c : pixels) {
    a = (a + c) % 65521;
    s = (s + a) % 65521;
  }
  put32(z, (s << 16) | a);
  chunk(out, "IDAT", z);
  // Private, safe-to-copy ancillary chunks: decoders skip them.
  for (std::size_t size : pad_chunks(padding)) chunk(out, "nbPd", std::string(size, 'p'));
  chunk(out, "IEND", "");
  return out;
}

std::string png_of_size(std::size_t size, std::uint8_t shade) {
  std::size_t bare = png_size(8, 8, 0);
  // Any difference from the bare size has to fit a whole padding chunk. With 268 bare bytes, 268
  // itself works and so does 281 or more; 1000 gives one chunk with 720 bytes of data.
  if (size != bare && size < bare + 13) throw std::invalid_argument("png_of_size: too small");
  return png_bytes(8, 8, shade, shade, shade, size - bare);
}

}  // namespace nibbet::testing
