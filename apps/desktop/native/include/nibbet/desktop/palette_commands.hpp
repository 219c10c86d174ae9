#pragma once
// Palettes for the page: reading one item's palette, asking for a retry, the
// indexing status; and the one background thread per process that computes
// missing palettes in small batches and tells the page which assets changed
// with the event "palette-changed". The page steers it with the two priority
// slots of NibbetState (the item on screen first, then the frame browsed).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nibbet/core.hpp"
#include "nibbet/desktop/args.hpp"
#include "nibbet/desktop/commands.hpp"
#include "nibbet/desktop/shell_services.hpp"
#include "nibbet/desktop/state.hpp"

namespace nibbet::desktop::palette_commands {

inline constexpr std::string_view kPaletteChangedEvent = "palette-changed";
inline constexpr std::uint64_t kIndexingBatchSize = 25;
inline constexpr std::chrono::milliseconds kIndexingPause{500};

// What the indexing thread owns for its whole life.
struct IndexingContext {
  NibbetCore core;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<PrioritySlot> priority_nibbet;
  std::shared_ptr<PrioritySlot> priority_frame;
  std::shared_ptr<ShellServices> shell;
};

// Until `stop` reads true at the top of a pass: one batch with the current
// priorities, its event when it wrote anything, a warning when it failed,
// then the pause.
void palette_indexing_loop(IndexingContext context);

// Starts a thread of its own running `body`; the system's text when it
// refuses. The standard one detaches: the application never joins it.
using ThreadStarter = std::function<Answer<void>(std::function<void()> body)>;
ThreadStarter detached_thread_starter();
// The starter `start_palette_indexing` uses from now on; the previous one is
// returned. Tests keep the thread so they can stop and join it.
ThreadStarter replace_thread_starter(ThreadStarter starter);

// Starts the indexing thread on the first call of the process; later calls do
// nothing. When the thread cannot be started the started flag is cleared
// again (a later call may try anew) and a warning is logged. True when this
// call started it.
bool start_palette_indexing(NibbetState& state);

// The command bodies.
Answer<std::string> get_nibbet_palette(NibbetState& state, const Args& args);
Answer<std::string> retry_nibbet_palette(NibbetState& state, const Args& args);
Answer<std::string> get_palette_index_status(NibbetState& state, const Args& args);

}  // namespace nibbet::desktop::palette_commands
