#pragma once
// The messages of the event stream: channel messages numbered per channel,
// channel ends and events, each framed once as a server-sent event and handed
// to every subscriber's own bounded queue. One mutex orders them all, so every
// subscriber sees the same order and a channel's indices in sequence.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "nibbet/shell/bridge.hpp"

namespace nibbet::shell::detail {

class EventHub {
 public:
  struct Subscriber;
  enum class Next : std::uint8_t { Data, Idle, Closed, Dropped };

  EventHub(std::size_t subscriber_queue_bytes, std::size_t backlog_messages,
           std::size_t backlog_bytes);

  // A new subscriber, its queue primed with the backlog after `last_event_id`
  // (all of it when none); null once the hub is closed.
  std::shared_ptr<Subscriber> subscribe(std::optional<std::uint64_t> last_event_id);
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  // Waits up to `idle` for frames; on Data, `out` holds all that were queued.
  Next next(Subscriber& subscriber, std::string& out, std::chrono::milliseconds idle);
  // The same without waiting: Idle when nothing is queued.
  Next take(Subscriber& subscriber, std::string& out);
  // Called, with the hub's lock held, whenever a subscriber may have something
  // new to take; it must only signal.
  void set_waker(std::function<void()> waker);

  void send_channel(ChannelId channel, std::string_view message_json);
  void end_channel(ChannelId channel);
  void emit(std::string_view event, std::string_view payload_json);
  // Ends every stream once its queue is written; later messages are dropped.
  void close();

 private:
  using Frame = std::shared_ptr<const std::string>;
  struct Kept {
    std::uint64_t id;
    Frame frame;
  };

  Next take_locked(Subscriber& subscriber, std::string& out);
  // With mutex_ held. Returns the subscribers dropped for overflowing.
  std::size_t publish(std::string_view data_json, bool keep);

  const std::size_t subscriber_queue_bytes_;
  const std::size_t backlog_messages_;
  const std::size_t backlog_bytes_;

  std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t last_id_ = 0;
  ChannelNumbering numbering_;
  // Recently ended channels, so that a late message is not numbered afresh.
  std::unordered_set<ChannelId> ended_;
  std::deque<ChannelId> ended_order_;
  std::deque<Kept> backlog_;
  std::size_t backlog_size_ = 0;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::function<void()> waker_;
};

}  // namespace nibbet::shell::detail
