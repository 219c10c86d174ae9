#pragma once
// Imports from the desktop: one file (`import_image`), or a batch of up to 500
// files as one job (`import_image_batch`), two files at a time, with a
// progress message per step on the page's streaming channel and one result
// per file at the end. `cancel_import_job` (commands.hpp) stops a running
// batch before its next pair of files.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "nibbet/base/json.hpp"
#include "nibbet/core.hpp"
#include "nibbet/desktop/args.hpp"
#include "nibbet/desktop/commands.hpp"
#include "nibbet/desktop/shell_services.hpp"
#include "nibbet/desktop/state.hpp"
#include "nibbet/store/import.hpp"

namespace nibbet::desktop::import_commands {

inline constexpr std::size_t kMaxBatchItems = 500;
inline constexpr std::string_view kWorkerStopped = "Import worker stopped unexpectedly";
inline constexpr std::string_view kImportCancelled = "Import cancelled";

// The machine-readable side of an import failure.
struct ImportErrorDetails {
  std::optional<std::string> error_code;
  std::optional<std::string> existing_nibbet_id;
  std::optional<bool> existing_trashed;
  bool operator==(const ImportErrorDetails&) const = default;
};
ImportErrorDetails import_error_details(const CoreError& error);

// One file's result, in item order in the reply.
struct ImportBatchResult {
  std::string request_id;
  bool ok = false;
  std::optional<Nibbet> nibbet;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<std::string> existing_nibbet_id;
  std::optional<bool> existing_trashed;
  std::optional<std::string> outcome;  // "new", "linked", "skipped"
};
json::ordered to_json(const ImportBatchResult& result);

// The progress messages of a batch; `event` names the kind.
struct ImportBatchEvent {
  struct Queued {
    std::string job_id, request_id;
  };
  struct Preparing {
    std::string job_id, request_id;
  };
  struct Complete {
    std::string job_id, request_id;
    Nibbet nibbet;
    bool linked = false;
  };
  struct Skipped {
    std::string job_id, request_id;
    std::string existing_nibbet_id;
    bool existing_trashed = false;
  };
  struct Failed {
    std::string job_id, request_id;
    std::string error;
    ImportErrorDetails details;
  };
  struct Cancelled {
    std::string job_id, request_id;
  };
  struct Finished {
    std::string job_id;
    std::uint64_t completed = 0, linked = 0, skipped = 0, failed = 0, cancelled = 0;
  };
  std::variant<Queued, Preparing, Complete, Skipped, Failed, Cancelled, Finished> value;
};
json::ordered to_json(const ImportBatchEvent& event);

// The page's channel of one batch, shared by the batch and its workers. A
// message that cannot be written or delivered is dropped; the batch goes on.
class ImportEventChannel {
 public:
  ImportEventChannel(std::shared_ptr<ShellServices> shell, shell::ChannelId id)
      : shell_(std::move(shell)), id_(id) {}
  void send(const ImportBatchEvent& event) const noexcept;
  // Lets the page unregister the channel once the batch has answered.
  void end() const noexcept;
  shell::ChannelId id() const { return id_; }

 private:
  std::shared_ptr<ShellServices> shell_;
  shell::ChannelId id_;
};

// What a batch needs from outside, replaceable so that tests can make a
// worker fail in ways a real file cannot.
struct BatchHooks {
  // The import of one file on the worker's own library handle.
  std::function<Result<ImportOutcome>(const NibbetCore& core, const ImportBatchItem& item)> import;
  // Starts a worker thread; throws std::system_error when none can be started.
  std::function<std::thread(std::function<void()> body)> start_thread;

  static BatchHooks standard();
};

// The whole batch after its arguments were checked: "queued" for every item,
// then chunks of two with the cancellation test before each, then
// "finished". An error only when the cancellation set is poisoned or a worker
// cannot be started; then no "finished" is sent.
Answer<std::vector<ImportBatchResult>> run_import_batch(const NibbetCore& core,
                                                        std::shared_ptr<JobSet> cancelled,
                                                        const std::string& job_id,
                                                        const std::vector<ImportBatchItem>& items,
                                                        const ImportEventChannel& channel,
                                                        const BatchHooks& hooks);

// The command bodies (arguments read from `args`, on a pool thread).
Answer<std::string> import_image(NibbetState& state, const Args& args);
Answer<std::string> import_image_batch(NibbetState& state, const Args& args);
// The same with the batch's hooks given.
Answer<std::string> import_image_batch_with(NibbetState& state, const Args& args,
                                            const BatchHooks& hooks);

}  // namespace nibbet::desktop::import_commands
