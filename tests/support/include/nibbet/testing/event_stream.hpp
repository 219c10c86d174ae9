#pragma once
// Reads GET /__nibbet/events of a loopback shell on a thread of its own, as
// the page's EventSource does, and keeps every `data:` as text and as JSON
// (`Json` is nlohmann::json, or nlohmann::ordered_json to keep the keys in
// the order sent). The test target links cpp-httplib.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace nibbet::testing {

template <class Json>
class EventStreamReader {
 public:
  using Messages = std::vector<Json>;

  // `headers` go with the request as they are: the token among them.
  EventStreamReader(std::uint16_t port, httplib::Headers headers) : client_("127.0.0.1", port) {
    client_.set_read_timeout(60, 0);
    thread_ = std::thread([this, headers = std::move(headers)] {
      client_.Get(
          "/__nibbet/events", headers,
          [&](const httplib::Response& r) {
            std::lock_guard lock(mutex_);
            status_ = r.status;
            changed_.notify_all();
            return r.status == 200;
          },
          [&](const char* data, std::size_t n) {
            feed(std::string_view(data, n));
            return !stop_;
          });
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  EventStreamReader(const EventStreamReader&) = delete;
  EventStreamReader& operator=(const EventStreamReader&) = delete;
  ~EventStreamReader() {
    stop_ = true;
    client_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The stream is open once the shell's greeting arrived: from then on
  // nothing sent is missed.
  bool wait_open() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit, [&] { return greeted_ || ended_; }) && greeted_;
  }
  // Until `pred` holds for the messages so far.
  bool wait(const std::function<bool(const Messages&)>& pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit, [&] { return pred(messages_) || ended_; }) &&
           pred(messages_);
  }
  bool wait_ended() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit, [&] { return ended_; });
  }

  Messages messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The text of each message as sent, keys in the shell's order.
  std::vector<std::string> data() {
    std::lock_guard lock(mutex_);
    return data_;
  }
  std::vector<std::string> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  int status() {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  // Only keeps a broken build from hanging; no test depends on how long
  // anything takes.
  static constexpr std::chrono::seconds kLimit{30};

  void feed(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    buffer_ += chunk;
    for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
      std::string event = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      std::string data;
      bool has_data = false;
      std::size_t start = 0;
      while (start <= event.size()) {
        auto nl = event.find('\n', start);
        std::string line = event.substr(start, nl == std::string::npos ? nl : nl - start);
        if (line.starts_with("retry:")) greeted_ = true;
        if (line.starts_with("id: ")) ids_.push_back(line.substr(4));
        if (line.starts_with("data: ")) {
          if (has_data) data += '\n';
          data += line.substr(6);
          has_data = true;
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      if (has_data) {
        messages_.push_back(Json::parse(data));
        data_.push_back(std::move(data));
      }
    }
    changed_.notify_all();
  }

  httplib::Client client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string buffer_;
  Messages messages_;
  std::vector<std::string> data_;
  std::vector<std::string> ids_;
  int status_ = 0;
  bool greeted_ = false;
  bool ended_ = false;
};

}  // namespace nibbet::testing
