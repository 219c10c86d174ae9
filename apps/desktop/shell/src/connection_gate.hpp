#pragma once
// The front of the loopback shell. One thread holds every connection that is
// not being answered: it reads request heads without blocking and against a
// deadline, refuses what the admission rules refuse before any worker sees
// it, and writes the event streams itself. Only a complete, admitted request
// takes a worker thread, and only while it is answered; the connection then
// comes back here for its next request. So idle, slow, unauthorised and
// listening connections cost a few bytes each, never a thread, and each kind
// is bounded (the oldest goes first when a bound is reached).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <httplib.h>

#include "event_hub.hpp"
#include "nibbet/base/unique_fd.hpp"

namespace nibbet::shell::detail {

// An accepted socket (non-blocking) and what was read from it but not yet used.
struct Connection {
  UniqueFd fd;
  std::string peer;
  int peer_port = 0;
  std::uint16_t local_port = 0;
  std::string buffer;
};

// A request head as the gate reads it: header names lower-cased, the path
// percent-decoded.
struct RequestHead {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> header(std::string_view lower_name) const;
  std::size_t count(std::string_view lower_name) const;
  std::optional<std::string> query_value(std::string_view name) const;
};

// `head` ends with the CRLF of its last header line. None: not a request head.
std::optional<RequestHead> parse_head(std::string_view head);

struct GateLimits {
  std::size_t max_heads = 1024;    // connections reading or waiting for a request
  std::size_t max_streams = 4096;  // event streams
  std::size_t max_head_bytes = 64 * 1024;
  std::chrono::milliseconds head_deadline{10'000};  // for a whole head, from its first wait
  std::size_t stream_buffer_bytes = std::size_t{16} << 20;
  std::chrono::milliseconds heartbeat{15'000};
};

class Gate {
 public:
  struct Decision {
    enum class Kind : std::uint8_t { Serve, Stream, Refuse };
    Kind kind = Kind::Serve;
    int status = 0;                              // Refuse
    std::string message;                         // Refuse
    std::optional<std::uint64_t> last_event_id;  // Stream
  };
  using Decide = std::function<Decision(const RequestHead&, const Connection&)>;
  // Runs on the gate's thread; hands the connection to a worker. The Range
  // header was taken out of the head and comes separately.
  using Serve = std::function<void(Connection, std::optional<std::string> range)>;

  Gate(UniqueFd listening, EventHub& hub, GateLimits limits, Decide decide, Serve serve);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void start();
  // Closes the listening socket and every connection the gate holds.
  void stop();
  // From a worker: the connection waits here for its next request. After
  // stop() it is closed.
  void resume(Connection connection);

 private:
  struct Slot;
  void run();
  void accept_all();
  void on_wake();
  void on_io(int fd, std::uint32_t events);
  void add_head(Connection connection);
  void read_head(Slot& slot);
  void try_head(Slot& slot);
  void refuse(Slot& slot, int status, std::string_view message);
  void start_stream(Slot& slot, std::optional<std::uint64_t> last_event_id);
  void pump(Slot& slot);
  void flush(Slot& slot);
  void close_slot(int fd);
  void sweep();
  void evict_oldest(int state, std::size_t bound);
  void watch(int fd, bool out);

  UniqueFd listen_fd_;
  EventHub& hub_;
  const GateLimits limits_;
  Decide decide_;
  Serve serve_;
  UniqueFd epoll_fd_;
  UniqueFd wake_fd_;
  std::thread thread_;

  std::mutex mutex_;
  bool stopping_ = false;
  std::deque<Connection> resumed_;

  // Gate thread only.
  std::unordered_map<int, std::unique_ptr<Slot>> slots_;
  std::size_t heads_ = 0;
  std::size_t streams_ = 0;
  bool accepting_ = true;
  std::chrono::steady_clock::time_point last_sweep_;
};

// The stream httplib reads a request from and writes its reply to: the bytes
// the gate read first, then the socket, each wait bounded.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, std::chrono::milliseconds timeout)
      : c_(connection), timeout_(timeout) {}

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, std::size_t size) override;
  ssize_t write(const char* ptr, std::size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return c_.fd.get(); }

  // What the reply left unread: the start of the next request.
  void keep_unread();

 private:
  Connection& c_;
  std::size_t used_ = 0;
  std::chrono::milliseconds timeout_;
};

}  // namespace nibbet::shell::detail
