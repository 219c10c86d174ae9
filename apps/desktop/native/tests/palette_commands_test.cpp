// Palettes for the page: the commands through the loopback shell, the
// indexing thread's "palette-changed" events read back from the event stream,
// and the thread's start and stop.

#include <gtest/gtest.h>

#include <barrier>
#include <condition_variable>
#include <thread>

#include "desktop_test_support.hpp"
#include "nibbet/base/logging.hpp"
#include "nibbet/desktop/palette_commands.hpp"
#include "nibbet/store/palette_jobs.hpp"
#include "nibbet/testing/media_pictures.hpp"

namespace nibbet::desktop::testing {
namespace {

namespace pc = palette_commands;
using nibbet::testing::Encoding;
using nibbet::testing::ItemSpec;

// Copies the value out inside the callback, so the checks work on their own copy and not on the
// slot's string. The result stays nullopt if the slot holds nothing or the callback does not run.
std::optional<std::string> slot_value(PrioritySlot& slot) {
  std::optional<std::string> v;
  slot.with([&](std::optional<std::string>& s) { v = s; });
  return v;
}

// An item whose palette is still to be computed, with a real thumbnail.
Nibbet pending_item(nibbet::testing::Library& lib, const std::string& frame_id = "",
                    std::uint16_t red = 200) {
  // The spec sets neither colours nor a status, which leaves the palette pending. The picture can
  // only be written after `add`, because the path comes from the item it returns.
  ItemSpec spec;
  spec.frame_id = frame_id;
  Nibbet n = lib.add(spec);
  nibbet::testing::write_file(
      lib.file(n.thumbnail_path),
      nibbet::testing::encode(nibbet::testing::solid(32, 16, {red, 40, 90}), Encoding::Png));
  return n;
}

// Asks the core directly instead of going through `get_nibbet_palette`, whose command also writes
// the priority slot. A failed read is recorded as a test failure and gives "", so the caller's
// comparison fails as well.
std::string palette_json(const nibbet::testing::Library& lib, const std::string& nibbet_id) {
  auto p = lib.core().get_nibbet_palette(nibbet_id);
  EXPECT_TRUE(p) << p.error().message();
  return p ? json::dump(to_json(*p)) : "";
}

class PaletteCommands : public DesktopFixture {};

TEST_F(PaletteCommands, IndexingEventsFollowThePrioritySlotsAndTheThreadStartsOnce) {
  const std::string browsing = lib_.frame("Browsing");
  Nibbet a = pending_item(lib_, "", 10);
  Nibbet b = pending_item(lib_, "", 20);
  Nibbet in_frame = pending_item(lib_, browsing, 30);
  // Left alone the batch goes by asset id; the slots reorder it.
  const Nibbet& late = *a.asset_id > *b.asset_id ? a : b;
  // Whichever id sorts later gets the item slot, so the expected order cannot come about by
  // chance. With ids "a1", "b2" and "c3" for the item in the frame, the plain order is a1, b2, c3;
  // the slots turn it into b2, c3, a1.
  const Nibbet& early = *a.asset_id > *b.asset_id ? b : a;
  // Both slots are filled before the thread starts, so its first pass already sees them.
  EXPECT_EQ(ok("set_palette_priority",
               nlohmann::json{{"nibbetId", late.id}, {"frameId", browsing}}.dump()),
            "null");

  // The stream has to be open before indexing starts, or the first event could go out with nobody
  // listening.
  EventStream events(shell_->port());
  ASSERT_TRUE(events.wait_open());
  EXPECT_EQ(ok("start_palette_indexing"), "null");
  EXPECT_EQ(ok("start_palette_indexing"), "null");
  // Builds a predicate over the messages received so far. It asks for at least n events, so an
  // extra one cannot make the wait hang; the exact number is checked at the end of the test.
  auto changed = [](std::size_t n) {
    return [n](const EventStream::Messages& messages) {
      return std::count_if(messages.begin(), messages.end(), [](const auto& m) {
               return m["kind"] == "event" && m["event"] == "palette-changed";
             }) >= static_cast<long>(n);
    };
  };
  // Fatal on failure, because the next check indexes the first event.
  ASSERT_TRUE(events.wait(changed(1)));
  // One event covers the whole batch and lists the asset ids in the order they were worked
  // through.
  EXPECT_EQ(events.events("palette-changed")[0].dump(),
            nlohmann::json::array({*late.asset_id, *in_frame.asset_id, *early.asset_id}).dump());
  EXPECT_EQ(palette_threads_.started(), 1u);

  auto status = lib_.core().palette_index_status();
  ASSERT_TRUE(status);
  // Compared as text, so key order counts too. The revision is taken from the core because the
  // test cannot predict it.
  EXPECT_EQ(
      ok("get_palette_index_status"),
      R"({"ready":3,"empty":0,"pending":0,"failed":0,"revision":")" + status->revision + R"("})");
  EXPECT_EQ(ok("get_nibbet_palette", nlohmann::json{{"id", late.id}}.dump()),
            palette_json(lib_, late.id));
  EXPECT_NE(palette_json(lib_, late.id).find(R"("status":"ready")"), std::string::npos);

  // The loop goes on: an item added later gets its own event.
  Nibbet later = pending_item(lib_, "", 40);
  ASSERT_TRUE(events.wait(changed(2)));
  EXPECT_EQ(events.events("palette-changed")[1].dump(),
            nlohmann::json::array({*later.asset_id}).dump());
  EXPECT_EQ(events.events("palette-changed").size(), 2u);
}

TEST_F(PaletteCommands, PaletteReadsAndRetriesPutTheItemFirstInLine) {
  Nibbet pending = pending_item(lib_);
  EXPECT_EQ(ok("get_nibbet_palette", nlohmann::json{{"id", pending.id}}.dump()),
            R"({"assetId":")" + *pending.asset_id +
                R"(","status":"pending","algorithmVersion":1,"colors":[],"errorCode":null})");
  EXPECT_EQ(slot_value(*state_->palette_priority_nibbet), pending.id);

  // The slot is written before the lookup fails, and kept when the argument
  // is refused; the frame slot is never touched.
  ok("set_palette_priority", R"({"frameId":"f"})");
  EXPECT_EQ(error("get_nibbet_palette", R"({"id":"no-such-item"})"), "Nibbet was not found");
  EXPECT_EQ(slot_value(*state_->palette_priority_nibbet), "no-such-item");
  // A missing key, a null and a number are each refused with the same message prefix.
  for (const char* args : {"{}", R"({"id":null})", R"({"id":7})"}) {
    EXPECT_TRUE(error("retry_nibbet_palette", args)
                    .starts_with("invalid args `id` for command `retry_nibbet_palette`: "))
        << args;
  }
  EXPECT_EQ(slot_value(*state_->palette_priority_nibbet), "no-such-item");
  EXPECT_EQ(slot_value(*state_->palette_priority_frame), "f");

  // A retry of a ready palette changes nothing; of a failed one, makes it due.
  ItemSpec ready_spec;
  // Giving colours without a status makes the item ready; the failed item below reuses the spec
  // and overrides only the status.
  ready_spec.palette = {{200, 10, 10, 1.0}};
  Nibbet ready = lib_.add(ready_spec);
  ItemSpec failed_spec = ready_spec;
  failed_spec.palette_status = "failed";
  Nibbet failed = lib_.add(failed_spec);
  const std::string ready_before = palette_json(lib_, ready.id);
  EXPECT_EQ(ok("retry_nibbet_palette", nlohmann::json{{"id", ready.id}}.dump()), "null");
  EXPECT_EQ(palette_json(lib_, ready.id), ready_before);
  EXPECT_EQ(ok("retry_nibbet_palette", nlohmann::json{{"id", failed.id}}.dump()), "null");
  EXPECT_NE(palette_json(lib_, failed.id).find(R"("status":"pending")"), std::string::npos);
  EXPECT_EQ(slot_value(*state_->palette_priority_nibbet), failed.id);

  // A poisoned slot is left as it is; the command still answers.
  state_->palette_priority_nibbet->poison_for_test();
  EXPECT_EQ(ok("get_nibbet_palette", nlohmann::json{{"id", ready.id}}.dump()), ready_before);

  // Revisions cross as decimal text, never as numbers.
  auto status = nlohmann::json::parse(ok("get_palette_index_status"));
  EXPECT_TRUE(status["revision"].is_string());
  // Three items exist and no indexing thread runs in this test: the first is still pending, the
  // retried one is pending again, which leaves one ready.
  EXPECT_EQ(status["ready"], 1);
}

TEST_F(PaletteCommands, AThreadTheSystemRefusesLeavesTheFlagClearAndTheAppRunning) {
  logging::install(logging::Target::Stdout);
  // The replacement returns an error without running the function it is given. The starter it
  // displaces is kept, to be put back for the second attempt.
  auto kept = pc::replace_thread_starter([](std::function<void()>) -> desktop::Answer<void> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  });
  ::testing::internal::CaptureStdout();
  std::string reply = ok("start_palette_indexing");
  // Flushed before the capture is taken, so that lines still held by the logger end up in `log`.
  logging::flush();
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply, "null");
  EXPECT_FALSE(state_->palette_indexing_started.load());
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("palette indexing could not start"), std::string::npos) << log;
  EXPECT_NE(log.find("Resource temporarily unavailable"), std::string::npos) << log;

  // A later call may try again.
  pc::replace_thread_starter(std::move(kept));
  EXPECT_EQ(ok("start_palette_indexing"), "null");
  EXPECT_TRUE(state_->palette_indexing_started.load());
  // The refused attempt is not counted; the one thread belongs to the second call.
  EXPECT_EQ(palette_threads_.started(), 1u);
}

TEST_F(PaletteCommands, RacingStartsStartOneThread) {
  constexpr int kCallers = 8;
  // Holds every caller until the eighth arrives, so that the starts really overlap.
  std::barrier gate(kCallers);
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      gate.arrive_and_wait();
      if (pc::start_palette_indexing(*state_)) ++started;
    });
  }
  for (auto& c : callers) c.join();
  // The direct call tells its caller whether it was the one that started the thread, whereas the
  // command answers "null" either way.
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(palette_threads_.started(), 1u);
}

// --- the loop on its own thread, with a shell that records its events -----

class RecordingEvents final : public ShellServices {
 public:
  // Both views are copied into one owned string, "event payload", since they need not outlive the
  // call. The loop's thread writes here while the test reads, hence the lock.
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event) + " " + std::string(payload));
    changed_.notify_all();
  }
  void send_channel(shell::ChannelId, std::string_view) override {}
  void end_channel(shell::ChannelId) override {}
  Status set_clipboard_image(ClipboardImage) override { return {}; }

  // Events recorded before the wait count too, as the predicate is checked first. Returns false if
  // fewer than n have come after 30 seconds.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class IndexingLoop : public ::testing::Test {
 protected:
  // The slots are new and empty on each call, so batches built from this context go by asset id.
  pc::IndexingContext context() {
    return {lib_.core(), stop_, std::make_shared<PrioritySlot>(), std::make_shared<PrioritySlot>(),
            events_};
  }
  std::uint64_t pending() {
    auto s = lib_.core().palette_index_status();
    EXPECT_TRUE(s);
    return s ? s->pending : 0;
  }

  nibbet::testing::Library lib_;
  // Shared with the loop's context, so raising it here is seen on the other thread.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
};

TEST_F(IndexingLoop, AStopRaisedBeforeTheStartEndsItWithoutAPass) {
  pending_item(lib_);
  stop_->store(true);
  std::thread loop(pc::palette_indexing_loop, context());
  loop.join();
  // The item is still pending and no event was sent, so the flag is read before the first pass.
  EXPECT_EQ(pending(), 1u);
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(IndexingLoop, AStopDuringThePauseEndsItWithoutAnotherPass) {
  Nibbet first = pending_item(lib_, "", 50);
  Nibbet second = pending_item(lib_, "", 60);
  std::thread loop(pc::palette_indexing_loop, context());
  ASSERT_TRUE(events_->wait_for(1));
  // The loop pauses after its event; what arrives now waits for a pass that
  // never comes.
  pending_item(lib_, "", 70);
  stop_->store(true);
  loop.join();
  // The first two items are done and the third is not. Another pass would have brought this to 0
  // and added a second event.
  EXPECT_EQ(pending(), 1u);
  // `minmax` returns references into the two items, which live until the test ends. Ids "b2" and
  // "a1" would give the event `palette-changed ["a1","b2"]`.
  const auto& [low, high] = std::minmax(*first.asset_id, *second.asset_id);
  EXPECT_EQ(events_->events(), std::vector<std::string>{"palette-changed " +
                                                        nlohmann::json::array({low, high}).dump()});
}

}  // namespace
}  // namespace nibbet::desktop::testing
