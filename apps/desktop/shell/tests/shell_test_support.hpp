#pragma once
// A real shell on 127.0.0.1 with a fake command set and a fake asset table,
// and the clients the tests talk to it with.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "nibbet/ids.hpp"
#include "nibbet/shell/loopback_shell.hpp"

namespace nibbet::shell::testing {

inline constexpr std::string_view kToken = "test-token-0123456789abcdef";

// A folder of its own under the system's temporary folder, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() / ("nibbet-shell-" + ids::random_alnum(12));
    std::filesystem::create_directories(path);
    path = std::filesystem::canonical(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Like the page's encodeURIComponent: everything but the unreserved characters.
inline std::string encode_component(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Sends `request` as it is on a fresh connection and reads the answer until
// the shell closes it (the request should ask for "Connection: close").
inline std::string raw_exchange(std::uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// Waits on a condition that another thread brings about. The limit only keeps
// a broken build from hanging; no test depends on how long anything takes.
template <class Pred>
bool eventually(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) {
  return cv.wait_for(lock, std::chrono::seconds(30), pred);
}

// Reads /__nibbet/events on a thread of its own and collects the JSON of
// every `data:` as the page's parser would see it.
class EventReader {
 public:
  explicit EventReader(std::uint16_t port, httplib::Headers headers = {})
      : client_("127.0.0.1", port) {
    headers.emplace("X-Nibbet-Token", std::string(kToken));
    client_.set_read_timeout(60, 0);
    thread_ = std::thread([this, headers] {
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
  ~EventReader() {
    stop_ = true;
    client_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The stream is open once the shell's greeting arrived: from then on
  // nothing sent is missed.
  bool wait_open() {
    std::unique_lock lock(mutex_);
    return eventually(lock, changed_, [&] { return greeted_ || ended_; }) && greeted_;
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return eventually(lock, changed_, [&] { return messages_.size() >= count || ended_; }) &&
           messages_.size() >= count;
  }
  // Until a message satisfies `pred`.
  bool wait_until(const std::function<bool(const nlohmann::json&)>& pred) {
    std::unique_lock lock(mutex_);
    auto seen = [&] { return std::any_of(messages_.begin(), messages_.end(), pred); };
    return eventually(lock, changed_, [&] { return seen() || ended_; }) && seen();
  }
  bool wait_ended() {
    std::unique_lock lock(mutex_);
    return eventually(lock, changed_, [&] { return ended_; });
  }
  std::vector<nlohmann::json> messages() {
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
        messages_.push_back(nlohmann::json::parse(data));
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
  std::vector<nlohmann::json> messages_;
  std::vector<std::string> data_;
  std::vector<std::string> ids_;
  int status_ = 0;
  bool greeted_ = false;
  bool ended_ = false;
};

// The commands of the fake dispatcher:
//   echo      answers its arguments
//   fail      answers an error
//   throw     throws
//   forget    drops its Reply unanswered
//   hold      keeps its Reply for the test to answer (`held`)
//   anything else is not a command
class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(library.path / "originals");
    std::filesystem::create_directories(library.path / "thumbnails");
    std::filesystem::create_directories(library.path / "previews");
  }
  void TearDown() override {
    if (shell) shell->stop();
  }

  ShellOptions options() {
    ShellOptions o;
    o.token = std::string(kToken);
    o.library_root = library.path;
    o.invoke = [this](std::string command, std::string args, Reply reply) {
      on_invoke(std::move(command), std::move(args), std::move(reply));
    };
    o.assets = [](std::string_view key) -> std::optional<EmbeddedAsset> {
      if (key == "/index.html") {
        return EmbeddedAsset{
            "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><script>boot()</script>"
            "</head><body><div id=\"root\"></div></body></html>",
            "text/html",
            {{"Content-Security-Policy", "default-src 'self'; img-src 'self' data:;"}}};
      }
      if (key == "/assets/app.js") return EmbeddedAsset{"console.log(1)", "text/javascript", {}};
      if (key == "/settings.html") return EmbeddedAsset{"<p>settings</p>", "text/html", {}};
      if (key == "/docs/index.html") return EmbeddedAsset{"<p>docs</p>", "text/html", {}};
      return std::nullopt;
    };
    return o;
  }

  void start(ShellOptions o) {
    shell = std::make_unique<LoopbackShell>(std::move(o));
    auto started = shell->start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }
  void start() { start(options()); }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", shell->port());
    c.set_url_encode(false);
    c.set_read_timeout(60, 0);
    return c;
  }
  httplib::Headers auth() { return {{"X-Nibbet-Token", std::string(kToken)}}; }

  httplib::Result invoke(std::string_view command, std::string body,
                         httplib::Headers headers = {}) {
    if (headers.empty()) headers = auth();
    return client().Post(std::string("/__nibbet/invoke/") + std::string(command), headers, body,
                         "application/json");
  }

  // The next held Reply, once the command reached the fake dispatcher.
  Reply take_held() {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(eventually(lock, changed, [&] { return !held.empty(); }));
    Reply r = std::move(held.front());
    held.erase(held.begin());
    return r;
  }

  void on_invoke(std::string command, std::string args, Reply reply) {
    {
      std::lock_guard lock(mutex);
      calls.push_back(command);
    }
    if (command == "echo") return reply.ok(args);
    if (command == "fail") return reply.error("it failed: \"quoted\"");
    if (command == "throw") throw std::runtime_error("boom");
    if (command == "forget") return;
    if (command == "hold") {
      std::lock_guard lock(mutex);
      held.push_back(std::move(reply));
      changed.notify_all();
      return;
    }
    reply.not_a_command();
  }

  std::size_t call_count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }

  TempDir library;
  std::unique_ptr<LoopbackShell> shell;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<Reply> held;
};

}  // namespace nibbet::shell::testing
