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

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "nibbet/shell/loopback_shell.hpp"
#include "nibbet/testing/event_stream.hpp"
#include "nibbet/testing/http_invoke.hpp"
#include "nibbet/testing/percent_encoding.hpp"
#include "nibbet/testing/temp_dir.hpp"

namespace nibbet::shell::testing {

inline constexpr std::string_view kToken = "test-token-0123456789abcdef";

using nibbet::testing::encode_component;
using nibbet::testing::raw_exchange;
using nibbet::testing::TempDir;

// Waits on a condition that another thread brings about. The limit only keeps
// a broken build from hanging; no test depends on how long anything takes.
template <class Pred>
bool eventually(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) {
  return cv.wait_for(lock, std::chrono::seconds(30), pred);
}

// A connection the test drives byte by byte.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only keeps a broken build from hanging.
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket() { ::close(fd_); }

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // What arrived until `marker` did, or until the peer closed.
  std::string read_until(std::string_view marker) {
    char buf[4096];
    while (received_.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return received_;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

inline std::string host_line(std::uint16_t port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

// The event stream with the token, and, by the caller's choice, more headers.
class EventReader : public nibbet::testing::EventStreamReader<nlohmann::json> {
 public:
  explicit EventReader(std::uint16_t port, httplib::Headers headers = {})
      : EventStreamReader(port, with_token(std::move(headers))) {}

  bool wait_for(std::size_t count) {
    return wait([&](const Messages& m) { return m.size() >= count; });
  }
  // Until a message satisfies `pred`.
  bool wait_until(const std::function<bool(const nlohmann::json&)>& pred) {
    return wait([&](const Messages& m) { return std::any_of(m.begin(), m.end(), pred); });
  }

 private:
  static httplib::Headers with_token(httplib::Headers headers) {
    headers.emplace("X-Nibbet-Token", std::string(kToken));
    return headers;
  }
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
    std::filesystem::create_directories(library.path() / "originals");
    std::filesystem::create_directories(library.path() / "thumbnails");
    std::filesystem::create_directories(library.path() / "previews");
  }
  void TearDown() override {
    if (shell) shell->stop();
  }

  ShellOptions options() {
    ShellOptions o;
    o.token = std::string(kToken);
    o.library_root = library.path();
    o.invoke = [this](std::string command, std::string args, Reply reply) {
      on_invoke(std::move(command), std::move(args), std::move(reply));
    };
    o.assets = [](std::string_view key) -> std::optional<EmbeddedAsset> {
      if (key == "/index.html") {
        return EmbeddedAsset{
            "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><script>boot()</script>"
            "</head><body><div id=\"root\"></div></body></html>",
            "text/html",
            {{"Content-Security-Policy", "default-src 'self'; img-src 'self' data:;"},
             {"X-Content-Type-Options", "nosniff"},
             {"X-Frame-Options", "DENY"}}};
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
    httplib::Client c = client();
    return nibbet::testing::post_invoke(c, command, std::move(body), headers);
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

  TempDir library{"nibbet-shell"};
  std::unique_ptr<LoopbackShell> shell;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<Reply> held;
};

}  // namespace nibbet::shell::testing
