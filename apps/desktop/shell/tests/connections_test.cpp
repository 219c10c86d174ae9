// Connections that cost the shell nothing it needs: idle, slow and
// unauthorised sockets and open event streams never keep the page or the
// commands from being answered.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_test_support.hpp"

namespace nibbet::shell {
namespace {

using testing::host_line;
using testing::RawSocket;

constexpr std::size_t kCrowd = 1000;

class ConnectionsTest : public testing::ShellFixture {
 protected:
  // Answered at all: the generous limit only ends a broken build.
  void expect_page_and_commands_answer() {
    auto page = client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto echo = invoke("echo", R"({"still":"here"})");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->status, 200);
    EXPECT_EQ(echo->body, R"({"still":"here"})");
  }
};

TEST_F(ConnectionsTest, ThePageAnswersBesideSlowSockets) {
  start();
  const std::uint16_t port = shell->port();
  // Half send a head a line at a time and never finish it, as slowly as the
  // shell lets them; half carry no token and never get past the head either.
  std::vector<std::unique_ptr<RawSocket>> slow;
  for (std::size_t i = 0; i < kCrowd; ++i) {
    slow.push_back(std::make_unique<RawSocket>(port));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send(i % 2 == 0 ? "GET / HTTP/1.1\r\n"
                                 : "POST /__nibbet/invoke/echo HTTP/1.1\r\n");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& s : slow) s->send(host_line(port));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  expect_page_and_commands_answer();
  done = true;
  trickle.join();
}

TEST_F(ConnectionsTest, ThePageAnswersBesideOpenEventStreamsThatAllHearEvents) {
  start();
  const std::uint16_t port = shell->port();
  std::vector<std::unique_ptr<RawSocket>> streams;
  for (std::size_t i = 0; i < kCrowd; ++i) {
    streams.push_back(std::make_unique<RawSocket>(port));
    ASSERT_TRUE(streams.back()->connected());
    ASSERT_TRUE(streams.back()->send("GET /__nibbet/events HTTP/1.1\r\n" + host_line(port) +
                                     "X-Nibbet-Token: " + std::string(testing::kToken) +
                                     "\r\n\r\n"));
  }
  for (auto& s : streams) {
    ASSERT_THAT(s->read_until("retry: 1000"), ::testing::HasSubstr("retry: 1000"));
  }
  expect_page_and_commands_answer();
  shell->emit("palette-changed", R"({"to":"everyone"})");
  for (auto& s : streams) {
    ASSERT_THAT(s->read_until(R"("to":"everyone")"), ::testing::HasSubstr(R"("to":"everyone")"));
  }
}

TEST_F(ConnectionsTest, AHeadNotFinishedInTimeIsClosedAndRefusedPeersAreAnswered) {
  ShellOptions o = options();
  o.head_deadline = std::chrono::milliseconds(300);
  start(std::move(o));
  const std::uint16_t port = shell->port();

  RawSocket slow(port);
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
  // The shell ends it: the read sees the close, not the limit of the test.
  EXPECT_EQ(slow.read_until("never sent"), "");

  RawSocket unauthorised(port);
  ASSERT_TRUE(unauthorised.send("POST /__nibbet/invoke/echo HTTP/1.1\r\n" + host_line(port) +
                                "Content-Length: 2\r\n\r\n{}"));
  std::string refused = unauthorised.read_until("\"missing or wrong token\"");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
  EXPECT_EQ(call_count(), 0u);

  RawSocket oversized(port);
  ASSERT_TRUE(oversized.send("GET / HTTP/1.1\r\nX-Long: " + std::string(70 * 1024, 'a')));
  EXPECT_TRUE(oversized.read_until("\r\n\r\n").starts_with("HTTP/1.1 431"));

  // Kept alive, a connection comes back for its next request.
  RawSocket kept(port);
  const std::string get = "GET /__nibbet/bridge.js HTTP/1.1\r\n" + host_line(port) + "\r\n";
  ASSERT_TRUE(kept.send(get + get));
  std::string two = kept.read_until("never sent");
  std::size_t answers = 0;
  for (auto at = two.find("HTTP/1.1 200"); at != std::string::npos;
       at = two.find("HTTP/1.1 200", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 2u) << two.substr(0, 400);
}

}  // namespace
}  // namespace nibbet::shell
