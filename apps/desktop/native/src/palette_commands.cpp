/*
 * Runs palette indexing in the background on one detached thread and answers the page's palette
 * commands. The commands write the item asked about into a shared priority slot, and the loop
 * reads that slot and the Frame slot before each batch, so a request steers the next batch and not
 * the one under way. A started flag in the state lets one caller at a time start the loop, and the
 * thread itself comes from a replaceable, process-wide starter function.
 */
#include "nibbet/desktop/palette_commands.hpp"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "nibbet/base/logging.hpp"
#include "nibbet/store/palette_jobs.hpp"

namespace nibbet::desktop::palette_commands {

namespace {

// A poisoned slot reads as no priority.
std::optional<std::string> read_slot(PrioritySlot& slot) {
  // Copied out, so that the slot is not held while a batch runs.
  std::optional<std::string> value;
  if (!slot.with([&](std::optional<std::string>& v) { value = v; })) return std::nullopt;
  return value;
}

// The item the page asks about goes first in the next batch; a poisoned
// slot keeps what it had.
void prioritise_item(NibbetState& state, const std::string& id) {
  state.palette_priority_nibbet->with([&](std::optional<std::string>& v) { v = id; });
}

// Guards the starter behind current_starter(); take it before touching that reference.
std::mutex& starter_mutex() {
  static std::mutex m;
  return m;
}
ThreadStarter& current_starter() {
  static ThreadStarter starter = detached_thread_starter();
  return starter;
}

}  // namespace

// The stop flag is looked at between batches, so a stop waits for the running batch and its pause
// to end. A failed structure build is logged and indexing goes on.
void palette_indexing_loop(IndexingContext context) {
  // What the opening of a large library left missing of the page query's
  // structures is built first, in short steps; reads answer meanwhile.
  Status built = context.core.build_query_structures([](const nibbets::BuildStep& step) {
    if (step.search_indexed_to == 0 && step.colours_filled == 0 && step.items_filled == 0) {
      logging::info("page query structure built", {{"structure", step.structure}});
    }
  });
  if (!built) {
    logging::warn("page query structures could not be built", {{"error", built.error().message()}});
  }
  while (!context.stop->load(std::memory_order_acquire)) {
    std::optional<std::string> nibbet_id = read_slot(*context.priority_nibbet);
    std::optional<std::string> frame_id = read_slot(*context.priority_frame);
    auto changed =
        context.core.process_palette_batch_in_frame(nibbet_id, frame_id, kIndexingBatchSize);
    if (!changed) {
      logging::warn("Palette indexing batch failed", {{"error", changed.error().message()}});
    } else if (!changed->empty()) {
      try {
        context.shell->emit(kPaletteChangedEvent, json::dump(json::ordered(*changed)));
      } catch (...) {
        // Nobody to tell; the palettes are stored all the same.
      }
    }
    // Failed batches pause too, so a lasting error does not spin the thread.
    std::this_thread::sleep_for(kIndexingPause);
  }
}

ThreadStarter detached_thread_starter() {
  return [](std::function<void()> body) -> Answer<void> {
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  };
}

// The swap leaves the old starter in the parameter, which is returned so that the caller can put
// it back.
ThreadStarter replace_thread_starter(ThreadStarter starter) {
  std::lock_guard lock(starter_mutex());
  std::swap(current_starter(), starter);
  return starter;
}

bool start_palette_indexing(NibbetState& state) {
  // exchange sets the flag and reads its old value in one step, so of two calls at once only one
  // goes on.
  if (state.palette_indexing_started.exchange(true, std::memory_order_acq_rel)) return false;
  IndexingContext context{state.core, state.palette_stop, state.palette_priority_nibbet,
                          state.palette_priority_frame, state.shell};
  ThreadStarter starter;
  {
    // Copied under the lock but called after it: a starter that runs the body on the calling
    // thread would otherwise hold the mutex for the whole loop.
    std::lock_guard lock(starter_mutex());
    starter = current_starter();
  }
  // An exception that left a thread's body would end the process, so all are caught and logged
  // here.
  auto started = starter([context = std::move(context)]() mutable {
    try {
      palette_indexing_loop(std::move(context));
    } catch (const std::exception& e) {
      logging::error("palette indexing stopped", {{"error", e.what()}});
    } catch (...) {
      logging::error("palette indexing stopped");
    }
  });
  if (!started) {
    // Ending the whole application for want of background palettes would
    // lose more than it saves: palettes simply wait for a later start.
    state.palette_indexing_started.store(false, std::memory_order_release);
    logging::warn("palette indexing could not start", {{"error", started.error()}});
    return false;
  }
  return true;
}

// The item is prioritised before the read, so even a read that fails steers the next batch.
Answer<std::string> get_nibbet_palette(NibbetState& state, const Args& args) {
  NIBBET_ASSIGN(auto id, args.string("id"));
  prioritise_item(state, id);
  auto palette = state.core.get_nibbet_palette(id);
  if (!palette) return std::unexpected(commands::safe_error(palette.error()));
  return json::dump(to_json(*palette));
}

Answer<std::string> retry_nibbet_palette(NibbetState& state, const Args& args) {
  NIBBET_ASSIGN(auto id, args.string("id"));
  prioritise_item(state, id);
  auto retried = state.core.retry_nibbet_palette(id);
  if (!retried) return std::unexpected(commands::safe_error(retried.error()));
  return std::string("null");
}

Answer<std::string> get_palette_index_status(NibbetState& state, const Args&) {
  auto status = state.core.palette_index_status();
  if (!status) return std::unexpected(commands::safe_error(status.error()));
  return json::dump(to_json(*status));
}

}  // namespace nibbet::desktop::palette_commands
