#pragma once
// The real dispatcher behind a real loopback shell on 127.0.0.1, on a library
// in a temporary folder, and a client that invokes commands as the page does.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "nibbet/base/blocking_pool.hpp"
#include "nibbet/desktop/dispatcher.hpp"
#include "nibbet/desktop/palette_commands.hpp"
#include "nibbet/desktop/shell_services.hpp"
#include "nibbet/desktop/state.hpp"
#include "nibbet/shell/loopback_shell.hpp"
#include "nibbet/testing/event_stream.hpp"
#include "nibbet/testing/http_invoke.hpp"
#include "nibbet/testing/library_fixture.hpp"
#include "nibbet/testing/loopback_test_services.hpp"
#include "nibbet/testing/percent_encoding.hpp"

namespace nibbet::desktop::testing {

inline constexpr std::string_view kToken = "desktop-test-token-0123456789";

using nibbet::testing::Answer;
using nibbet::testing::encode_component;
using nibbet::testing::LoopbackTestServices;
using nibbet::testing::raw_exchange;

// Sends POST /__nibbet/invoke/NAME with the token, as the bridge does.
inline Answer invoke_at(std::uint16_t port, std::string_view command, std::string_view args,
                        std::string_view token = kToken) {
  return nibbet::testing::invoke_at(port, command, args, token);
}

// The JSON string of an error text, as the shell answers it.
inline std::string json_text(std::string_view text) {
  return json::dump(json::ordered(std::string(text)));
}

// The event stream with the token, each message with its keys in the order
// sent.
class EventStream : public nibbet::testing::EventStreamReader<nlohmann::ordered_json> {
 public:
  explicit EventStream(std::uint16_t port)
      : EventStreamReader(port, {{"X-Nibbet-Token", std::string(kToken)}}) {}

  // Messages of one channel, in their index order, once the channel ended;
  // the indexes must run 0, 1, 2, ... without a gap.
  std::vector<nlohmann::ordered_json> channel(shell::ChannelId id) {
    std::vector<nlohmann::ordered_json> out;
    auto ended = [&](const Messages& messages) {
      return std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
        return m["kind"] == "channel-end" && m["channel"] == id;
      });
    };
    EXPECT_TRUE(wait(ended)) << "channel " << id << " never ended";
    for (const auto& m : messages()) {
      if (m["kind"] != "channel" || m["channel"] != id) continue;
      EXPECT_EQ(m["index"], out.size());
      out.push_back(m["message"]);
    }
    return out;
  }
  // Payloads of the events of that name so far.
  std::vector<nlohmann::ordered_json> events(std::string_view name) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& m : messages()) {
      if (m["kind"] == "event" && m["event"] == name) out.push_back(m["payload"]);
    }
    return out;
  }
};

// Keeps the palette indexing threads that commands start, so that a test can
// stop and join them before its library goes away.
class KeptThreads {
 public:
  KeptThreads()
      : previous_(palette_commands::replace_thread_starter(
            [this](std::function<void()> body) -> desktop::Answer<void> {
              std::lock_guard lock(mutex_);
              threads_.emplace_back(std::move(body));
              ++started_;
              return {};
            })) {}
  ~KeptThreads() { palette_commands::replace_thread_starter(std::move(previous_)); }
  void join(std::atomic<bool>& stop) {
    stop.store(true);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  palette_commands::ThreadStarter previous_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::size_t started_ = 0;
};

class DesktopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_unique<NibbetState>(lib_.core());
    pool_ = std::make_unique<BlockingPool>();
    dispatcher_ = std::make_unique<Dispatcher>(*state_, *pool_);
    shell::ShellOptions options;
    options.token = std::string(kToken);
    options.library_root = lib_.root();
    options.invoke = [this](std::string c, std::string a, shell::Reply r) {
      (*dispatcher_)(std::move(c), std::move(a), std::move(r));
    };
    shell_ = std::make_unique<shell::LoopbackShell>(std::move(options));
    state_->shell = std::make_shared<LoopbackTestServices>(*shell_);
    ASSERT_TRUE(shell_->start());
  }
  void TearDown() override {
    palette_threads_.join(*state_->palette_stop);
    shell_->stop();
    pool_.reset();
  }

  Answer invoke(std::string_view command, std::string_view args = "{}") {
    return invoke_at(shell_->port(), command, args);
  }
  // The reply of a call that must succeed.
  std::string ok(std::string_view command, std::string_view args = "{}") {
    Answer a = invoke(command, args);
    EXPECT_EQ(a.status, 200) << command << " " << args << ": " << a.body;
    return a.body;
  }
  // The error text of a call that must fail.
  std::string error(std::string_view command, std::string_view args = "{}") {
    Answer a = invoke(command, args);
    EXPECT_EQ(a.status, 400) << command << " " << args << ": " << a.body;
    auto parsed = nlohmann::json::parse(a.body, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : a.body;
  }

  nibbet::testing::Library lib_;
  KeptThreads palette_threads_;
  std::unique_ptr<NibbetState> state_;
  std::unique_ptr<BlockingPool> pool_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<shell::LoopbackShell> shell_;
};

// A folder of stub programs put first on PATH: each records its arguments,
// one per line, in `calls` and exits with the status in its `.status` file.
class StubPrograms {
 public:
  explicit StubPrograms(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const char* path = std::getenv("PATH");
    saved_ = path ? path : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~StubPrograms() { ::setenv("PATH", saved_.c_str(), 1); }

  void add(const std::string& name, int status = 0) {
    auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n"
                     << "{ echo \"" << name
                     << "\"; for a in \"$@\"; do echo \"$a\"; done; echo --; } >> '"
                     << (dir_ / "calls").string() << "'\n"
                     << "exit " << status << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  std::string calls() const { return nibbet::testing::read_file(dir_ / "calls"); }

 private:
  std::filesystem::path dir_;
  std::string saved_;
};

}  // namespace nibbet::desktop::testing
