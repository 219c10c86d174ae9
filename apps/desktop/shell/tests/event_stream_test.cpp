// The event stream: channel messages, channel ends and events as the page's
// EventSource receives them.

#include <sys/socket.h>
#include <sys/time.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_test_support.hpp"

namespace nibbet::shell {
namespace {

using nlohmann::json;
using testing::EventReader;
using testing::kToken;

// Adds nothing to the fixture; it only gives these tests their own suite name.
class EventStreamTest : public testing::ShellFixture {};

TEST_F(EventStreamTest, MessagesArriveAsTheirJsonRecords) {
  start();
  EventReader events(shell->port());
  // Events aren't replayed to later subscribers, so the stream must be open before the first emit
  // or the count below would never be reached.
  ASSERT_TRUE(events.wait_open());
  shell->send_channel(7, R"({"kind":"queued","requestId":"r1"})");
  shell->emit("palette-changed", R"(["a1","a2"])");
  // An empty message is expected to travel as null and still take the next index, 1.
  shell->send_channel(7, "");
  // Pretty-printed JSON still travels as one message.
  shell->emit("pretty", "{\n  \"a\": 1,\r\n  \"b\": \"two\"\r}");
  // Of the eight calls in this test six leave a record: the send and the second end that follow
  // this one are dropped. Had either got through, it would stand at data[5] in place of "done".
  shell->end_channel(7);
  shell->send_channel(7, R"("after the end")");
  shell->end_channel(7);
  shell->emit("done", "null");
  ASSERT_TRUE(events.wait_for(6));

  auto data = events.data();
  ASSERT_EQ(data.size(), 6u);
  EXPECT_EQ(
      data[0],
      R"({"kind":"channel","channel":7,"index":0,"message":{"kind":"queued","requestId":"r1"}})");
  EXPECT_EQ(data[1], R"({"kind":"event","event":"palette-changed","payload":["a1","a2"]})");
  EXPECT_EQ(data[2], R"({"kind":"channel","channel":7,"index":1,"message":null})");
  // Compared as parsed JSON, so the whitespace left in the payload doesn't matter, only that the
  // line breaks didn't split it.
  EXPECT_EQ(events.messages()[3],
            json::parse(R"({"kind":"event","event":"pretty","payload":{"a":1,"b":"two"}})"));
  EXPECT_EQ(data[4], R"({"kind":"channel-end","channel":7})");
  EXPECT_EQ(data[5], R"({"kind":"event","event":"done","payload":null})");
}

TEST_F(EventStreamTest, EachChannelIsNumberedInSendOrderAcrossThreads) {
  start();
  EventReader first(shell->port());
  EventReader second(shell->port());
  ASSERT_TRUE(first.wait_open());
  ASSERT_TRUE(second.wait_open());

  constexpr int kThreads = 6;
  constexpr int kEach = 300;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every thread on the shared channel 1 and on a channel of its own.
        shell->send_channel(1, json{{"thread", t}, {"seq", i}}.dump());
        shell->send_channel(100 + t, std::to_string(i));
      }
      shell->end_channel(100 + t);
    });
  }
  // Joined before channel 1 is ended, since a message sent after the end would be dropped and the
  // total missed.
  for (auto& s : senders) s.join();
  shell->end_channel(1);

  // Two messages per step, one end for each thread's own channel and one for channel 1: 2 * 6 *
  // 300 + 6 + 1 = 3607.
  const std::size_t total = 2 * kThreads * kEach + kThreads + 1;
  for (EventReader* reader : {&first, &second}) {
    ASSERT_TRUE(reader->wait_for(total));
    auto messages = reader->messages();
    ASSERT_EQ(messages.size(), total);
    std::map<std::uint64_t, std::uint64_t> next_index;
    std::map<int, int> next_seq;
    std::map<std::uint64_t, bool> ended;
    for (const auto& m : messages) {
      auto channel = m["channel"].get<std::uint64_t>();
      // The lookup adds an entry for a channel not met before, so ended.size() below counts the
      // channels seen: 1 and 100 to 105, seven in all.
      ASSERT_FALSE(ended[channel]) << "a message after the end of channel " << channel;
      if (m["kind"] == "channel-end") {
        ended[channel] = true;
        continue;
      }
      // Indexes must run from 0 without gap or repeat. The increment happens here, so afterwards
      // next_index is one past this message's index.
      ASSERT_EQ(m["index"].get<std::uint64_t>(), next_index[channel]++);
      if (channel == 1) {
        // The shared numbering keeps each sender's own order.
        int t = m["message"]["thread"];
        EXPECT_EQ(m["message"]["seq"].get<int>(), next_seq[t]++);
      } else {
        // Only one thread sends on this channel, so the value it sent equals the index; the - 1
        // undoes the increment above.
        EXPECT_EQ(m["message"].get<int>(), static_cast<int>(next_index[channel] - 1));
      }
    }
    EXPECT_EQ(next_index[1], static_cast<std::uint64_t>(kThreads * kEach));
    EXPECT_EQ(ended.size(), static_cast<std::size_t>(kThreads + 1));
  }
  // Both subscribers see one common order across all channels, not just the same order within
  // each.
  EXPECT_EQ(first.messages(), second.messages());
}

TEST_F(EventStreamTest, ASubscriberLateForItsChannelGetsTheBacklogButNotPastEvents) {
  start();
  // Sent before anyone subscribes, so it must be missing from what the late reader gets, unlike
  // the channel records that follow.
  shell->emit("palette-changed", "[]");
  shell->send_channel(3, R"("queued")");
  shell->send_channel(3, R"("finished")");
  shell->end_channel(3);

  EventReader late(shell->port());
  ASSERT_TRUE(late.wait_open());
  shell->emit("live", "1");
  // Three records from the backlog and the live event.
  ASSERT_TRUE(late.wait_for(4));
  EXPECT_THAT(late.data(), ::testing::ElementsAre(
                               R"({"kind":"channel","channel":3,"index":0,"message":"queued"})",
                               R"({"kind":"channel","channel":3,"index":1,"message":"finished"})",
                               R"({"kind":"channel-end","channel":3})",
                               R"({"kind":"event","event":"live","payload":1})"));

  // Reconnecting with the last id seen replays only what came after it.
  std::vector<std::string> ids = late.ids();
  ASSERT_EQ(ids.size(), 4u);
  // Sent before the second reader connects, so that reader can get it only from the backlog.
  shell->send_channel(4, R"("new")");
  // ids[1] belongs to "finished", so the replay starts at the end of channel 3. "live" also came
  // later than that id but is an event, and is not replayed.
  EventReader resumed(shell->port(), {{"Last-Event-ID", ids[1]}});
  ASSERT_TRUE(resumed.wait_open());
  shell->emit("marker", "0");
  ASSERT_TRUE(resumed.wait_for(3));
  EXPECT_THAT(resumed.data(),
              ::testing::ElementsAre(R"({"kind":"channel-end","channel":3})",
                                     R"({"kind":"channel","channel":4,"index":0,"message":"new"})",
                                     R"({"kind":"event","event":"marker","payload":0})"));
}

TEST_F(EventStreamTest, TheBacklogKeepsOnlyTheNewestMessages) {
  start();
  // Ten more than the backlog holds, so indexes 0 to 9 fall out and the oldest kept is 10.
  // Messages keep the index they were sent with.
  const std::size_t sent = LoopbackShell::kBacklogMessages + 10;
  for (std::size_t i = 0; i < sent; ++i) shell->send_channel(5, std::to_string(i));
  EventReader late(shell->port());
  ASSERT_TRUE(late.wait_open());
  shell->emit("marker", "0");
  // One more than the backlog, for the marker that shows where the replay has ended.
  ASSERT_TRUE(late.wait_for(LoopbackShell::kBacklogMessages + 1));
  auto messages = late.messages();
  ASSERT_EQ(messages.size(), LoopbackShell::kBacklogMessages + 1);
  EXPECT_EQ(messages.front()["index"], 10);
  // The marker is last, so the newest channel message is the one before it.
  EXPECT_EQ(messages[messages.size() - 2]["index"], sent - 1);
  EXPECT_EQ(messages.back()["event"], "marker");
}

// A raw connection that subscribes and then reads nothing.
class SilentSubscriber {
 public:
  explicit SilentSubscriber(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small window, so the stream backs up quickly.
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // Only so that a shell that never lets go fails the test instead of hanging it.
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The receive buffer is set before this, because the window scale is agreed while connecting.
    // EXPECT, as an ASSERT can't return from a constructor.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::string request =
        "GET /__nibbet/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nX-Nibbet-Token: " + std::string(kToken) + "\r\n\r\n";
    EXPECT_EQ(::send(fd_, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // Up to the greeting: from here on the shell queues for this subscriber.
    while (received_.find("retry: 1000") == std::string::npos && read_some()) {
    }
  }
  ~SilentSubscriber() { ::close(fd_); }

  // Until the shell closes the connection, or `done` says enough came.
  std::string read_until_closed(const std::function<bool(const std::string&)>& done) {
    // done is asked first, since the bytes read with the greeting may already be enough.
    while (!done(received_) && read_some()) {
    }
    return received_;
  }

 private:
  bool read_some() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    // Zero is an orderly close, a negative value an error or the 30 second limit; all of them end
    // the reading.
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  // Kept across calls, so stream data that arrived together with the greeting still counts.
  std::string received_;
};

TEST_F(EventStreamTest, ASubscriberThatFallsBehindIsDroppedWithoutHoldingUpSenders) {
  auto o = options();
  // Room for fewer than four of the 16 KiB messages below, so the limit is reached soon after the
  // socket backs up.
  o.subscriber_queue_bytes = 64 * 1024;
  start(std::move(o));
  SilentSubscriber silent(shell->port());

  // Far more than the queue and the socket buffers hold; every send returns.
  const std::string message = json(std::string(16 * 1024, 'x')).dump();
  // 2048 messages of 16 KiB come to about 32 MiB.
  constexpr int kMessages = 2048;
  for (int i = 0; i < kMessages; ++i) shell->send_channel(9, message);

  // The shell lets it go: its stream ends, short of what was sent.
  auto delivered = [](const std::string& received) {
    // Counts records by a marker that the message, nothing but x, can't contain. A record cut off
    // after its marker counts too.
    std::size_t count = 0;
    for (auto at = received.find("\"kind\":\"channel\""); at != std::string::npos;
         at = received.find("\"kind\":\"channel\"", at + 1)) {
      ++count;
    }
    return count;
  };
  // Stops early if all 2048 arrive, in which case the check below fails at once instead of waiting
  // for a close that may not come.
  std::string received = silent.read_until_closed(
      [&](const std::string& r) { return delivered(r) >= static_cast<std::size_t>(kMessages); });
  EXPECT_LT(delivered(received), static_cast<std::size_t>(kMessages));

  // The stream stays open for everyone else.
  EventReader healthy(shell->port());
  ASSERT_TRUE(healthy.wait_open());
  shell->emit("still-here", "true");
  // Waits for the event itself and not for a count, because the new reader is first sent the
  // backlog of channel 9. Those records have no "event" key, hence the default.
  EXPECT_TRUE(
      healthy.wait_until([](const json& m) { return m.value("event", "") == "still-here"; }));
}

TEST_F(EventStreamTest, StoppingTheShellEndsTheStream) {
  start();
  EventReader events(shell->port());
  ASSERT_TRUE(events.wait_open());
  shell->stop();
  // The reader must see the stream end by itself; nothing on this side closes it.
  EXPECT_TRUE(events.wait_ended());
  // Nothing is sent any more, and nothing fails for trying.
  shell->send_channel(1, "1");
  shell->emit("x", "1");
}

}  // namespace
}  // namespace nibbet::shell
