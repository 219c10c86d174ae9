/*
 * Turns each message into one immutable server-sent-event frame and shares it by pointer between a
 * bounded backlog and every subscriber's queue. The senders take the hub's mutex, number or wrap
 * the message and call publish, which queues the frame, wakes waiters and runs the waker. Readers
 * drain their queue through next, which blocks, or take, which does not. Channel messages and
 * channel ends enter the backlog for later subscribers; emitted events reach current subscribers
 * only.
 */
#include "event_hub.hpp"

#include <fmt/format.h>

#include "nibbet/base/logging.hpp"

namespace nibbet::shell::detail {

namespace {

constexpr std::size_t kEndedChannelsKept = 4096;

// One server-sent event. A JSON text holds line breaks only as white space,
// so each line becomes its own `data:` line and the page's parser joins them
// back into the same value.
std::string frame(std::uint64_t id, std::string_view data) {
  std::string out = fmt::format("id: {}\n", id);
  out.reserve(out.size() + data.size() + 16);
  std::size_t start = 0;
  // The bound includes data.size(), so empty data, or data ending in a line break, still yields a
  // final empty data line.
  while (start <= data.size()) {
    std::size_t end = data.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = data.size();
    out += "data: ";
    out.append(data.substr(start, end - start));
    out += '\n';
    if (end == data.size()) break;
    start = end + 1;
    // CRLF counts as one break: "a\r\nb" gives two data lines, not three.
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  out += '\n';
  return out;
}

// The senders call this after releasing the mutex, so logging never holds up the hub.
void report_dropped(std::size_t count) {
  if (count == 0) return;
  logging::warn("event stream subscriber dropped: it fell behind",
                {{"subscribers", std::to_string(count)}});
}

}  // namespace

// Every field is guarded by the hub's mutex, which wake also waits on. A dropped subscriber is
// already out of the hub's list, but its holder's shared pointer keeps it alive to learn of the
// drop.
struct EventHub::Subscriber {
  std::condition_variable wake;
  std::deque<Frame> queue;
  std::size_t queued_bytes = 0;
  bool closed = false;
  bool dropped = false;
};

EventHub::EventHub(std::size_t subscriber_queue_bytes, std::size_t backlog_messages,
                   std::size_t backlog_bytes)
    : subscriber_queue_bytes_(subscriber_queue_bytes),
      backlog_messages_(backlog_messages),
      backlog_bytes_(backlog_bytes) {}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe(
    std::optional<std::uint64_t> last_event_id) {
  auto subscriber = std::make_shared<Subscriber>();
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  // The backlog has its own bound; only what arrives live counts against the
  // subscriber's, so a large backlog cannot get a new subscriber dropped.
  for (const Kept& kept : backlog_) {
    // With a last id of 7, frames 8 and up are queued. Priming and joining the list share one
    // lock, so no message falls between them.
    if (last_event_id && kept.id <= *last_event_id) continue;
    subscriber->queue.push_back(kept.frame);
  }
  subscribers_.push_back(subscriber);
  return subscriber;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, subscriber);
}

EventHub::Next EventHub::next(Subscriber& subscriber, std::string& out,
                              std::chrono::milliseconds idle) {
  std::unique_lock lock(mutex_);
  subscriber.wake.wait_for(lock, idle, [&] {
    return !subscriber.queue.empty() || subscriber.closed || subscriber.dropped;
  });
  return take_locked(subscriber, out);
}

EventHub::Next EventHub::take(Subscriber& subscriber, std::string& out) {
  std::lock_guard lock(mutex_);
  return take_locked(subscriber, out);
}

void EventHub::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

// Needs the mutex held. Queued frames are handed out before Closed is reported, so a closing
// stream still delivers its remainder; a drop wins over everything, its queue being gone already.
EventHub::Next EventHub::take_locked(Subscriber& subscriber, std::string& out) {
  if (subscriber.dropped) return Next::Dropped;
  if (!subscriber.queue.empty()) {
    out.clear();
    for (const Frame& f : subscriber.queue) out += *f;
    subscriber.queue.clear();
    subscriber.queued_bytes = 0;
    return Next::Data;
  }
  return subscriber.closed ? Next::Closed : Next::Idle;
}

std::size_t EventHub::publish(std::string_view data_json, bool keep) {
  // Events that are not kept use up ids too, so ids in the backlog rise but may have gaps.
  std::uint64_t id = ++last_id_;
  auto f = std::make_shared<const std::string>(frame(id, data_json));
  if (keep) {
    backlog_.push_back({id, f});
    backlog_size_ += f->size();
    // Oldest frames go first until both bounds hold. A frame larger than the byte bound empties
    // the backlog, itself included, yet still goes to the live subscribers below.
    while (backlog_.size() > backlog_messages_ || backlog_size_ > backlog_bytes_) {
      backlog_size_ -= backlog_.front().frame->size();
      backlog_.pop_front();
    }
  }
  std::size_t dropped = 0;
  std::erase_if(subscribers_, [&](const std::shared_ptr<Subscriber>& s) {
    // One frame always fits an empty queue, however large; beyond that a
    // subscriber that cannot keep up is let go instead of holding the sender.
    if (!s->queue.empty() && s->queued_bytes + f->size() > subscriber_queue_bytes_) {
      s->dropped = true;
      s->queue.clear();
      s->queued_bytes = 0;
      s->wake.notify_all();
      ++dropped;
      return true;
    }
    s->queue.push_back(f);
    s->queued_bytes += f->size();
    s->wake.notify_all();
    return false;
  });
  if (waker_) waker_();
  return dropped;
}

void EventHub::send_channel(ChannelId channel, std::string_view message_json) {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || ended_.contains(channel)) return;
    // Numbering and publishing under one lock keeps indices in queue order.
    std::uint64_t index = numbering_.next(channel);
    dropped = publish(channel_envelope(channel, index, message_json), true);
  }
  report_dropped(dropped);
}

void EventHub::end_channel(ChannelId channel) {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || ended_.contains(channel)) return;
    numbering_.end(channel);
    ended_.insert(channel);
    ended_order_.push_back(channel);
    // The oldest ended channel is forgotten past the cap, which keeps this memory bounded.
    if (ended_order_.size() > kEndedChannelsKept) {
      ended_.erase(ended_order_.front());
      ended_order_.pop_front();
    }
    dropped = publish(channel_end_envelope(channel), true);
  }
  report_dropped(dropped);
}

void EventHub::emit(std::string_view event, std::string_view payload_json) {
  std::string data = event_envelope(event, payload_json);
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    dropped = publish(data, false);
  }
  report_dropped(dropped);
}

void EventHub::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Queues are left intact so that readers can drain them before they see Closed.
  for (const auto& s : subscribers_) {
    s->closed = true;
    s->wake.notify_all();
  }
  if (waker_) waker_();
}

}  // namespace nibbet::shell::detail
