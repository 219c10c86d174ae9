/*
 * Runs one epoll thread that holds each client connection until its request head is complete.
 * try_head() then asks decide_, and the connection is refused, turned into an event stream fed by
 * the hub, or handed out through serve_. resume() brings a connection back from another thread by
 * way of resumed_, guarded by mutex_, and the wake descriptor. Slots and their counters belong to
 * the gate's thread until stop() has joined it. Many steps can close a connection and destroy its
 * Slot, so callers look the descriptor up again. ConnectionStream gives a served connection reads
 * and writes that wait.
 */
#include "connection_gate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "admission.hpp"
#include "http_replies.hpp"
#include "nibbet/base/logging.hpp"

namespace nibbet::shell::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Both the longest wait of the loop and the least time between two sweeps, so a deadline is
// noticed at the next sweep and not at its exact moment.
constexpr auto kTick = std::chrono::milliseconds(250);
// A refused peer may still be sending; its bytes are read and dropped for a
// moment so that closing does not reset the connection before it reads the answer.
constexpr auto kDrainTime = std::chrono::seconds(2);

// A slot starts as kHead and moves once at most: refuse() makes it kDraining, start_stream() makes
// it kStream. A served connection leaves the slots altogether. heads_ counts the first two states
// together, streams_ the last.
enum State : int { kHead, kDraining, kStream };

int from_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes valid escapes and keeps everything else as it stands: "a%2Fb" becomes "a/b", while
// "100%", "%2" and "%zz" stay unchanged. A plus sign is not turned into a space.
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = from_hex(s[i + 1]);
      const int lo = from_hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string_view reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

}  // namespace

// The first match wins. parse_head() stores names in lower case, so the name asked for must be in
// lower case too; count() tells whether there were several.
std::optional<std::string> RequestHead::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

std::size_t RequestHead::count(std::string_view lower_name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower_name; }));
}

// Only the value is decoded, the name is compared as sent. With "a=1&ticket=x%2Dy", asking for
// "ticket" gives "x-y"; a bare "ticket" gives an empty string, which differs from none. The first
// of several wins.
std::optional<std::string> RequestHead::query_value(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string{} : percent_decoded(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Expects the request line and header lines, each with its line break, but without the blank line
// that ends a head: an empty line is refused like a malformed one. try_head() cuts the text to
// fit.
std::optional<RequestHead> parse_head(std::string_view head) {
  RequestHead out;
  auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so that method, target and version can be split in one way
  // only. If there is no first space, sp2 is npos as well and the line is refused here.
  if (sp1 == 0 || sp2 == std::string_view::npos ||
      line.find(' ', sp2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  // The query is split off before decoding, so an escaped question mark (%3F) stays part of the
  // path. The query itself is kept raw for query_value() to decode.
  const auto q = out.target.find('?');
  out.path = percent_decoded(std::string_view(out.target).substr(0, q));
  if (q != std::string::npos) out.query = out.target.substr(q + 1);

  std::string_view rest = head.substr(line_end + 2);
  while (!rest.empty()) {
    line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    // Folded lines are obsolete and a known way to smuggle a header past one reader.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return std::nullopt;
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    // A blank before the colon is refused. try_head() relies on this when it finds Range lines by
    // their first six characters.
    if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.headers.emplace_back(ascii_lower(name), std::string(value));
  }
  return out;
}

// --- the gate ------------------------------------------------------------------

struct Gate::Slot {
  Connection conn;
  int state = kHead;
  // When the slot took up its present role: reset when a head becomes a stream, and the age by
  // which evict_oldest() chooses.
  Clock::time_point since;
  // Applies to heads and draining connections; sweep() does not hold streams to it.
  Clock::time_point deadline;
  std::string out;
  // How much of out has gone to the socket. The text is not shortened as it is sent, only cleared
  // once all of it is out, so the unsent part is the difference of the two sizes.
  std::size_t out_sent = 0;
  bool close_after_flush = false;
  bool watching_out = false;
  std::shared_ptr<EventHub::Subscriber> subscriber;
  // The backlog a new stream starts with has a bound of its own and does not
  // count against the stream's.
  std::size_t backlog_bytes = 0;
  // Set by the first pump(), after which whatever is added counts against the stream's own limit.
  bool primed = false;
  Clock::time_point last_write;
};

Gate::Gate(UniqueFd listening, EventHub& hub, GateLimits limits, Decide decide, Serve serve)
    : listen_fd_(std::move(listening)),
      hub_(hub),
      limits_(limits),
      decide_(std::move(decide)),
      serve_(std::move(serve)) {}

Gate::~Gate() {
  stop();
}

// The descriptors are made and registered before the thread starts, since that thread uses them
// without a lock.
void Gate::start() {
  epoll_fd_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  wake_fd_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_.get();
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, listen_fd_.get(), &ev);
  ev.data.fd = wake_fd_.get();
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev);
  // Every message of the hub wakes the gate, which hands it to the streams.
  hub_.set_waker([fd = wake_fd_.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof(one));
  });
  last_sweep_ = Clock::now();
  thread_ = std::thread([this] {
    // An exception leaving a thread's function would end the whole process; here it ends only the
    // gate's loop and is logged.
    try {
      run();
    } catch (const std::exception& e) {
      logging::error("loopback shell gate failed", {{"error", e.what()}});
    }
  });
}

// Raises the flag, wakes the loop and joins it, and only then touches the slots, which have no
// lock. It must not be called on the gate's own thread, which cannot join itself. A later call
// returns at once.
void Gate::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (wake_fd_.get() >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
  // The waker holds just the number of the wake descriptor, so it is taken back before that
  // descriptor is closed and its number can be reused.
  hub_.set_waker({});
  for (auto& [fd, slot] : slots_) {
    if (slot->subscriber) hub_.unsubscribe(slot->subscriber);
  }
  slots_.clear();
  // Swapped out under the lock but closed outside it, so that resume() is not held up meanwhile.
  std::deque<Connection> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(resumed_);
  }
  left.clear();
  listen_fd_.reset();
  epoll_fd_.reset();
  wake_fd_.reset();
}

// May be called from any thread. The wake is written under the same lock that guards stopping_, so
// it cannot reach a descriptor that stop() has already closed.
void Gate::resume(Connection connection) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      resumed_.push_back(std::move(connection));
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof(one));
      return;
    }
  }
  // Stopped: the connection closes here.
}

void Gate::run() {
  std::array<epoll_event, 256> events{};
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    int n = ::epoll_wait(epoll_fd_.get(), events.data(), static_cast<int>(events.size()),
                         static_cast<int>(kTick.count()));
    if (n < 0 && errno != EINTR) {
      logging::error("loopback shell gate cannot wait", {{"error", std::to_string(errno)}});
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listen_fd_.get()) {
        accept_all();
      } else if (fd == wake_fd_.get()) {
        // Reading resets the counter, so several wakes can arrive as one and on_wake() has to
        // handle everything that is queued. It is read before the work: a wake that comes during
        // on_wake() then leaves the counter set and is seen in the next round.
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(wake_fd_.get(), &count, sizeof(count));
        on_wake();
      } else {
        on_io(fd, events[static_cast<std::size_t>(i)].events);
      }
    }
    if (Clock::now() - last_sweep_ >= kTick) sweep();
  }
}

// Accepts until the socket has nothing more to give, which ends the loop through the last return.
void Gate::accept_all() {
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    UniqueFd accepted(::accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
    const int fd = accepted.get();
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: the oldest waiting connection makes room; with
        // none to let go, new ones wait in the backlog until the next sweep.
        if (heads_ > 0) {
          evict_oldest(kHead, heads_ - 1);
          continue;
        }
        // The events stay zero, which mutes the listening socket. epoll would otherwise report the
        // waiting connection again at once and the loop would spin; sweep() turns it back on.
        epoll_event ev{};
        ev.data.fd = listen_fd_.get();
        ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, listen_fd_.get(), &ev);
        accepting_ = false;
      }
      return;
    }
    Connection c;
    c.fd = std::move(accepted);
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (addr.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
      c.peer_port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
      c.peer_port = ntohs(in6->sin6_port);
    }
    // For any other address family the text is still empty, which the loopback check below
    // refuses.
    c.peer = text.data();
    sockaddr_in local{};
    socklen_t local_len = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
      c.local_port = ntohs(local.sin_port);
    }
    if (!is_loopback_peer(c.peer)) continue;
    // Replies go out as headers and then body in separate writes: without this
    // a reply on a kept-alive connection can wait for the peer's delayed
    // acknowledgement.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    add_head(std::move(c));
  }
}

// Takes new and returning connections alike, and each gets a fresh deadline for its next head. If
// epoll will not take the descriptor, the slot is dropped and the connection closes with it.
void Gate::add_head(Connection connection) {
  const int fd = connection.fd.get();
  auto slot = std::make_unique<Slot>();
  slot->conn = std::move(connection);
  slot->state = kHead;
  slot->since = Clock::now();
  slot->deadline = slot->since + limits_.head_deadline;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return;
  Slot& s = *slot;
  slots_[fd] = std::move(slot);
  ++heads_;
  // Making room may close this very connection, so its descriptor is looked up again before s is
  // used. Bytes already in its buffer raise no epoll event; without the direct call they would
  // wait until the peer sent more.
  if (heads_ > limits_.max_heads) evict_oldest(kHead, limits_.max_heads);
  // A kept-alive connection may hold its next request already.
  if (slots_.contains(fd) && !s.conn.buffer.empty()) try_head(s);
}

// Closes the slots longest in the given state until their count is within the bound. With three
// streams since 10:00, 10:05 and 10:07 and a bound of two, the first goes.
void Gate::evict_oldest(int state, std::size_t bound) {
  std::size_t& count = state == kHead ? heads_ : streams_;
  while (count > bound) {
    int oldest = -1;
    Clock::time_point when = Clock::time_point::max();
    for (const auto& [fd, slot] : slots_) {
      if (slot->state == state && slot->since < when) {
        when = slot->since;
        oldest = fd;
      }
    }
    // heads_ also counts draining slots, which a search for kHead passes over, so the count can
    // stay above the bound with nothing left to close.
    if (oldest < 0) return;
    close_slot(oldest);
  }
}

// Corrects the counter of the slot's state, lets go of its subscription and destroys the slot,
// which closes the socket. A reference to the slot is dead afterwards; an unknown descriptor is
// ignored.
void Gate::close_slot(int fd) {
  auto it = slots_.find(fd);
  if (it == slots_.end()) return;
  Slot& slot = *it->second;
  if (slot.state == kStream) {
    --streams_;
    if (slot.subscriber) hub_.unsubscribe(slot.subscriber);
  } else {
    --heads_;
  }
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
  slots_.erase(it);
}

void Gate::watch(int fd, bool out) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (out ? EPOLLOUT : 0u);
  ev.data.fd = fd;
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, fd, &ev);
}

void Gate::on_wake() {
  std::deque<Connection> back;
  {
    std::lock_guard lock(mutex_);
    back.swap(resumed_);
  }
  for (Connection& c : back) add_head(std::move(c));
  // Descriptors are collected first because pump() may erase slots, which would break a loop
  // running over slots_ itself.
  std::vector<int> streams;
  for (const auto& [fd, slot] : slots_) {
    if (slot->state == kStream) streams.push_back(fd);
  }
  for (int fd : streams) {
    auto it = slots_.find(fd);
    if (it != slots_.end()) pump(*it->second);
  }
}

void Gate::on_io(int fd, std::uint32_t events) {
  auto it = slots_.find(fd);
  // An earlier event of the same batch may have closed this connection.
  if (it == slots_.end()) return;
  Slot& slot = *it->second;
  if (events & EPOLLERR) return close_slot(fd);
  if (events & EPOLLOUT) {
    flush(slot);
    if (!slots_.contains(fd)) return;
  }
  if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) return;
  if (slot.state == kHead) return read_head(slot);
  // Draining or streaming: nothing more is read from the peer; its end ends us.
  std::array<char, 4096> sink{};
  for (;;) {
    ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    return close_slot(fd);
  }
}

// Reads until the blank line has come or the buffer reaches its limit. Reading in chunks can also
// bring in the start of a body or of a further request; those bytes stay in the buffer and are
// passed on by try_head().
void Gate::read_head(Slot& slot) {
  const int fd = slot.conn.fd.get();
  std::array<char, 16 * 1024> chunk{};
  while (slot.conn.buffer.find("\r\n\r\n") == std::string::npos &&
         slot.conn.buffer.size() < limits_.max_head_bytes) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n > 0) {
      slot.conn.buffer.append(chunk.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // A peer that sent its whole request and then closed its side still
    // gets the answer.
    if (n == 0 && slot.conn.buffer.find("\r\n\r\n") != std::string::npos) break;
    return close_slot(fd);
  }
  try_head(slot);
}

// Does nothing while the head is incomplete and still within the limit. Once it can be judged, the
// slot is refused, becomes a stream or is handed out, so the caller must not rely on it
// afterwards. decide_ and serve_ run on the gate's thread: whatever blocks in them holds up all
// other connections.
void Gate::try_head(Slot& slot) {
  const std::size_t end = slot.conn.buffer.find("\r\n\r\n");
  if (end == std::string::npos || end + 4 > limits_.max_head_bytes) {
    if (slot.conn.buffer.size() >= limits_.max_head_bytes) {
      refuse(slot, 431, "the request head is too large");
    }
    return;
  }
  // Includes the line break of the last header line but not the blank line after it, as
  // parse_head() expects.
  auto head = parse_head(std::string_view(slot.conn.buffer).substr(0, end + 2));
  if (!head) return refuse(slot, 400, "the request could not be read");
  if (head->count("host") > 1) return refuse(slot, 400, "the request names its host twice");
  Decision decision;
  try {
    decision = decide_(*head, slot.conn);
  } catch (const std::exception& e) {
    logging::error("loopback shell could not judge a request", {{"error", e.what()}});
    return refuse(slot, 400, "the request could not be read");
  }
  switch (decision.kind) {
    case Decision::Kind::Refuse:
      return refuse(slot, decision.status, decision.message);
    case Decision::Kind::Stream:
      slot.conn.buffer.erase(0, end + 4);
      return start_stream(slot, decision.last_event_id);
    case Decision::Kind::Serve:
      break;
  }
  // Ranges are the asset route's business alone; httplib must not act on them.
  std::optional<std::string> range;
  // A Range header sent more than once is passed on as none, though every copy is still removed
  // below.
  if (head->count("range") == 1) range = head->header("range");
  std::string kept;
  std::string_view lines = std::string_view(slot.conn.buffer).substr(0, end + 2);
  while (!lines.empty()) {
    const auto eol = lines.find("\r\n");
    std::string_view line = lines.substr(0, eol + 2);
    lines.remove_prefix(eol + 2);
    if (ascii_lower(line.substr(0, 6)) == "range:") continue;
    kept.append(line);
  }
  // Puts back the blank line, then whatever followed the head, such as the first bytes of a body.
  kept.append("\r\n");
  kept.append(std::string_view(slot.conn.buffer).substr(end + 4));
  // From here the connection belongs to c, and slot dies with the erase. The descriptor leaves
  // epoll before serve_ gets it, so that the gate no longer reads from a socket in use elsewhere.
  Connection c = std::move(slot.conn);
  c.buffer = std::move(kept);
  const int fd = c.fd.get();
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
  slots_.erase(fd);
  --heads_;
  serve_(std::move(c), std::move(range));
}

// Turns a slot still in kHead into a draining one, so heads_ stays as it is. The new deadline
// covers both sending the answer and reading off the rest. The slot may be gone on return, since
// flush() closes it when sending fails.
void Gate::refuse(Slot& slot, int status, std::string_view message) {
  const std::string body = json_string(message);
  slot.out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{}",
      status, reason(status), body.size(), body);
  slot.out_sent = 0;
  slot.state = kDraining;
  slot.conn.buffer.clear();
  slot.close_after_flush = true;
  slot.deadline = Clock::now() + kDrainTime;
  flush(slot);
}

// Subscribes before the counters move: if the hub gives no subscriber, the slot is still a head
// and refuse() can treat it as one. The epoll registration made by add_head() stays in use.
void Gate::start_stream(Slot& slot, std::optional<std::uint64_t> last_event_id) {
  auto subscriber = hub_.subscribe(last_event_id);
  if (!subscriber) return refuse(slot, 503, "the application is shutting down");
  --heads_;
  ++streams_;
  slot.state = kStream;
  slot.since = Clock::now();
  slot.subscriber = std::move(subscriber);
  // Written at once, so the page knows the stream is open.
  slot.out =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 1000\n\n";
  slot.out_sent = 0;
  const int fd = slot.conn.fd.get();
  if (streams_ > limits_.max_streams) evict_oldest(kStream, limits_.max_streams);
  auto it = slots_.find(fd);
  if (it != slots_.end()) pump(*it->second);
}

// Moves everything the hub has for this subscriber into out and then sends what the socket takes.
// A closed subscription still gets its remaining text before the connection ends, a dropped one is
// cut off at once. The slot may be destroyed on return.
void Gate::pump(Slot& slot) {
  std::string data;
  for (bool more = true; more;) {
    switch (hub_.take(*slot.subscriber, data)) {
      case EventHub::Next::Data:
        slot.out.append(data);
        break;
      case EventHub::Next::Closed:
        slot.close_after_flush = true;
        more = false;
        break;
      case EventHub::Next::Dropped:
        return close_slot(slot.conn.fd.get());
      case EventHub::Next::Idle:
        more = false;
        break;
    }
  }
  // What the first round gathers, response head included, is added to the limit until out has been
  // sent completely. With a limit of 1000 bytes and a first round of 3000, up to 4000 may wait;
  // after that first complete flush, 1000.
  if (!slot.primed) {
    slot.primed = true;
    slot.backlog_bytes = slot.out.size();
  }
  if (slot.out.size() - slot.out_sent > limits_.stream_buffer_bytes + slot.backlog_bytes) {
    logging::warn("event stream subscriber dropped: it fell behind", {{"subscribers", "1"}});
    return close_slot(slot.conn.fd.get());
  }
  flush(slot);
}

// Sends until out is empty or the socket is full. When it is full, EPOLLOUT is watched so that
// on_io() carries on here, and the watch is lifted once all is sent, as a writable socket would
// otherwise wake the loop constantly. A failed send closes and destroys the slot.
void Gate::flush(Slot& slot) {
  const int fd = slot.conn.fd.get();
  while (slot.out_sent < slot.out.size()) {
    ssize_t n = ::send(fd, slot.out.data() + slot.out_sent, slot.out.size() - slot.out_sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      slot.out_sent += static_cast<std::size_t>(n);
      slot.last_write = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!slot.watching_out) watch(fd, slot.watching_out = true);
      return;
    }
    return close_slot(fd);
  }
  slot.out.clear();
  slot.backlog_bytes = 0;
  slot.out_sent = 0;
  if (slot.watching_out) watch(fd, slot.watching_out = false);
  if (slot.close_after_flush) {
    // Only the sending side is shut, which tells the peer the answer is complete. on_io() closes
    // the slot when the peer ends, or sweep() does so at the deadline.
    if (slot.state == kDraining) {
      // Read what the peer still sends until it closes or the moment is over.
      ::shutdown(fd, SHUT_WR);
      slot.close_after_flush = false;
      return;
    }
    close_slot(fd);
  }
}

void Gate::sweep() {
  const auto now = Clock::now();
  last_sweep_ = now;
  if (!accepting_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_.get();
    ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, listen_fd_.get(), &ev);
    accepting_ = true;
  }
  // Collected first, as closing a slot erases it from the map being walked.
  std::vector<int> expired;
  std::vector<int> idle_streams;
  for (const auto& [fd, slot] : slots_) {
    if (slot->state != kStream && now >= slot->deadline) expired.push_back(fd);
    // Only a stream with nothing unsent qualifies, so assigning the keep-alive text to out below
    // cannot cut a message short. The text is a comment line in the event stream format and raises
    // no event on the page.
    if (slot->state == kStream && slot->out.empty() &&
        now - slot->last_write >= limits_.heartbeat) {
      idle_streams.push_back(fd);
    }
  }
  for (int fd : expired) close_slot(fd);
  for (int fd : idle_streams) {
    auto it = slots_.find(fd);
    if (it == slots_.end()) continue;
    // Also how a page that went away is noticed.
    it->second->out = ": keep-alive\n\n";
    flush(*it->second);
  }
}

// --- the stream of one request -----------------------------------------------------

namespace {

// A hang-up or error also counts as ready, so that the next recv or send reports it instead of the
// caller waiting for the timeout.
bool wait_for(int fd, short what, std::chrono::milliseconds timeout) {
  pollfd p{fd, what, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & (what | POLLHUP | POLLERR)) != 0;
}

}  // namespace

bool ConnectionStream::is_readable() const {
  // Bytes the gate has already read no longer show on the socket, so polling alone would wait for
  // data that is here.
  return used_ < c_.buffer.size() || wait_for(c_.fd.get(), POLLIN, timeout_);
}

bool ConnectionStream::is_writable() const {
  return wait_for(c_.fd.get(), POLLOUT, timeout_);
}

// Gives out the gate's buffered bytes first and turns to the socket only once they are used up.
// With 10 bytes buffered and 100 asked for, the first call returns 10. The socket does not block,
// so an empty one is polled for up to the timeout; 0 means the peer has ended, -1 an error or a
// timeout.
ssize_t ConnectionStream::read(char* ptr, std::size_t size) {
  if (used_ < c_.buffer.size()) {
    const std::size_t n = std::min(size, c_.buffer.size() - used_);
    std::copy_n(c_.buffer.data() + used_, n, ptr);
    used_ += n;
    return static_cast<ssize_t>(n);
  }
  for (;;) {
    ssize_t n = ::recv(c_.fd.get(), ptr, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !wait_for(c_.fd.get(), POLLIN, timeout_)) return -1;
  }
}

// May send less than asked; the count returned says how much, and the caller has to send the rest.
ssize_t ConnectionStream::write(const char* ptr, std::size_t size) {
  for (;;) {
    ssize_t n = ::send(c_.fd.get(), ptr, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !wait_for(c_.fd.get(), POLLOUT, timeout_)) return -1;
  }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = c_.peer;
  port = c_.peer_port;
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = "127.0.0.1";
  port = c_.local_port;
}

// Removes the bytes already read, so that the buffer begins with the next request if part of it
// came early. A connection given back to the gate without this would have its old request read
// again.
void ConnectionStream::keep_unread() {
  c_.buffer.erase(0, used_);
  used_ = 0;
}

}  // namespace nibbet::shell::detail
