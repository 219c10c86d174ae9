/*
 * Imports images for the page, either one at a time or as a batch that reports its progress over a
 * channel. A batch passes its argument checks, announces its items as queued, then works through
 * them in chunks of at most two, one thread per item. Each worker writes to a slot of its own, and
 * the calling thread joins the workers in item order, turning each slot into a message and a
 * result record. The set of cancelled job IDs is shared state, read under its lock between chunks,
 * so a chunk already started runs to its end.
 */
#include "nibbet/desktop/import_commands.hpp"

#include <exception>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "nibbet/base/text.hpp"

namespace nibbet::desktop::import_commands {

namespace {

// An absent value becomes JSON null, so the key is still written and the page can tell "none" from
// a missing field.
template <class T>
json::ordered or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json::ordered(*v);
}

// The first keys of every message but "finished".
json::ordered head(std::string_view kind, const std::string& job_id,
                   const std::string& request_id) {
  json::ordered j = json::ordered::object();
  j["event"] = kind;
  j["jobId"] = job_id;
  j["requestId"] = request_id;
  return j;
}

// Fills only the error side of the record; ok, nibbet and outcome keep their defaults. Without
// details, the error code and the existing-nibbet fields stay empty too, as for a cancelled item.
ImportBatchResult failed_result(const std::string& request_id, std::string error,
                                ImportErrorDetails details = {}) {
  ImportBatchResult r;
  r.request_id = request_id;
  r.error = std::move(error);
  r.error_code = std::move(details.error_code);
  r.existing_nibbet_id = std::move(details.existing_nibbet_id);
  r.existing_trashed = details.existing_trashed;
  return r;
}

// One started worker: its thread and the slot it leaves its result in. An
// empty slot after the join means the worker ended without a result.
struct Worker {
  std::string request_id;
  std::thread thread;
  // Shared with the thread's body, so the slot stays at one address while the Worker is moved into
  // and out of vectors. A filled slot holds either an outcome or the import's own error.
  std::shared_ptr<std::optional<Result<ImportOutcome>>> result;
};

// Needed before a vector of running workers is dropped, since destroying a joinable std::thread
// terminates the process. The joinable test matters because joining a thread twice throws.
void join_all(std::vector<Worker>& workers) {
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

// Starts one worker per item of the chunk, all before waiting for any, so the
// two files of a chunk import side by side. On a refused thread the workers
// already started are waited for (they own nothing of the caller's) and the
// refusal's text is returned.
Answer<std::vector<Worker>> spawn_import_workers(const std::vector<ImportBatchItem>& items,
                                                 std::size_t first, std::size_t count,
                                                 const std::string& job_id, const NibbetCore& core,
                                                 const ImportEventChannel& channel,
                                                 const BatchHooks& hooks) {
  std::vector<Worker> workers;
  // With the room set aside, push_back cannot reallocate, and so cannot throw while it holds a
  // thread that is already running.
  workers.reserve(count);
  for (std::size_t i = first; i < first + count; ++i) {
    auto slot = std::make_shared<std::optional<Result<ImportOutcome>>>();
    // Everything is captured by value, including the import hook alone rather than a reference to
    // hooks, so the body does not depend on this call's locals. The slot's shared_ptr also keeps
    // the lambda copyable, which std::function requires.
    auto body = [item = items[i], job_id, core, channel, slot, import = hooks.import] {
      try {
        // Sent from the worker's thread, so the two "preparing" messages of a chunk can arrive in
        // either order.
        channel.send({ImportBatchEvent::Preparing{job_id, item.request_id}});
        slot->emplace(import(core, item));
      } catch (...) {
        // The batch reports the item as a worker that stopped unexpectedly.
      }
    };
    try {
      workers.push_back(Worker{items[i].request_id, hooks.start_thread(std::move(body)), slot});
    } catch (const std::system_error& e) {
      join_all(workers);
      return std::unexpected(fmt::format("failed to spawn thread: {}", e.what()));
    }
  }
  return workers;
}

// Each item adds to exactly one counter, so when "finished" is sent the five add up to the number
// of items.
struct Counts {
  std::uint64_t completed = 0, linked = 0, skipped = 0, failed = 0, cancelled = 0;
};

// Turns one worker's result into its message and its result record.
ImportBatchResult settle(const std::string& job_id, Worker& worker,
                         const ImportEventChannel& channel, Counts& counts) {
  // The join comes before any look at the slot: it makes the worker's write visible here, which is
  // why the slot needs no lock.
  worker.thread.join();
  const std::string& request_id = worker.request_id;
  if (!worker.result->has_value()) {
    channel.send({ImportBatchEvent::Failed{job_id, request_id, std::string(kWorkerStopped), {}}});
    ++counts.failed;
    return failed_result(request_id, std::string(kWorkerStopped));
  }
  // The first star goes through the shared_ptr, the second through the optional checked above;
  // what remains is the import's own success or error.
  Result<ImportOutcome>& outcome = **worker.result;
  if (!outcome) {
    ImportErrorDetails details = import_error_details(outcome.error());
    std::string text = commands::safe_error(outcome.error());
    // The message takes copies of text and details, so it has to be sent before both are moved
    // into the result record.
    channel.send({ImportBatchEvent::Failed{job_id, request_id, text, details}});
    ++counts.failed;
    return failed_result(request_id, std::move(text), std::move(details));
  }
  ImportBatchResult r;
  r.request_id = request_id;
  // Holds for both outcomes below: an image that already exists is an ok result with outcome
  // "skipped", not a failure.
  r.ok = true;
  if (auto* imported = std::get_if<ImportOutcome::Imported>(&outcome->value)) {
    channel.send(
        {ImportBatchEvent::Complete{job_id, request_id, imported->nibbet, imported->linked}});
    // A linked import counts as linked only. Three successful imports, one of them linked, give
    // completed 2 and linked 1.
    ++(imported->linked ? counts.linked : counts.completed);
    r.outcome = imported->linked ? "linked" : "new";
    // Moved only after the message above has been sent, since that message is built from the same
    // nibbet.
    r.nibbet = std::move(imported->nibbet);
    return r;
  }
  auto& existing = std::get<ImportOutcome::Existing>(outcome->value);
  channel.send(
      {ImportBatchEvent::Skipped{job_id, request_id, existing.nibbet_id, existing.trashed}});
  ++counts.skipped;
  r.existing_nibbet_id = existing.nibbet_id;
  r.existing_trashed = existing.trashed;
  r.outcome = "skipped";
  return r;
}

std::string write_results(const std::vector<ImportBatchResult>& results) {
  json::ordered out = json::ordered::array();
  for (const auto& r : results) out.push_back(to_json(r));
  return json::dump(out);
}

}  // namespace

// Only the two kinds that read membership() can name the existing nibbet; a plain duplicate gives
// just its code. Other kinds leave all three fields empty, which reach the page as nulls beside
// the error text.
ImportErrorDetails import_error_details(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::DuplicateNibbet:
      return {"duplicate_nibbet", std::nullopt, std::nullopt};
    case CoreError::Kind::DuplicateMembership:
      return {"duplicate_membership", error.membership().nibbet_id, error.membership().trashed};
    case CoreError::Kind::ExistingAsset:
      return {"duplicate_asset_elsewhere", error.membership().nibbet_id,
              error.membership().trashed};
    default:
      return {};
  }
}

json::ordered to_json(const ImportBatchResult& r) {
  json::ordered j = json::ordered::object();
  j["requestId"] = r.request_id;
  j["ok"] = r.ok;
  // or_null does not fit here because the nibbet needs its own to_json; the null is wrapped so
  // that both arms have the same type.
  j["nibbet"] = r.nibbet ? to_json(*r.nibbet) : json::ordered(nullptr);
  j["error"] = or_null(r.error);
  j["errorCode"] = or_null(r.error_code);
  j["existingNibbetId"] = or_null(r.existing_nibbet_id);
  j["existingTrashed"] = or_null(r.existing_trashed);
  j["outcome"] = or_null(r.outcome);
  return j;
}

json::ordered to_json(const ImportBatchEvent& event) {
  using E = ImportBatchEvent;
  // The lambda is compiled once per event type, and if constexpr drops the branches whose fields
  // that type lacks. The last branch takes whatever is not named before it, so a new event type
  // needs its own branch above.
  return std::visit(
      [](const auto& e) -> json::ordered {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Queued>) {
          return head("queued", e.job_id, e.request_id);
        } else if constexpr (std::is_same_v<T, E::Preparing>) {
          return head("preparing", e.job_id, e.request_id);
        } else if constexpr (std::is_same_v<T, E::Complete>) {
          json::ordered j = head("complete", e.job_id, e.request_id);
          j["nibbet"] = to_json(e.nibbet);
          j["linked"] = e.linked;
          return j;
        } else if constexpr (std::is_same_v<T, E::Skipped>) {
          json::ordered j = head("skipped", e.job_id, e.request_id);
          j["existingNibbetId"] = e.existing_nibbet_id;
          j["existingTrashed"] = e.existing_trashed;
          return j;
        } else if constexpr (std::is_same_v<T, E::Failed>) {
          json::ordered j = head("failed", e.job_id, e.request_id);
          j["error"] = e.error;
          j["errorCode"] = or_null(e.details.error_code);
          j["existingNibbetId"] = or_null(e.details.existing_nibbet_id);
          j["existingTrashed"] = or_null(e.details.existing_trashed);
          return j;
        } else if constexpr (std::is_same_v<T, E::Cancelled>) {
          return head("cancelled", e.job_id, e.request_id);
        } else {
          json::ordered j = json::ordered::object();
          j["event"] = "finished";
          j["jobId"] = e.job_id;
          j["completed"] = e.completed;
          j["linked"] = e.linked;
          j["skipped"] = e.skipped;
          j["failed"] = e.failed;
          j["cancelled"] = e.cancelled;
          return j;
        }
      },
      event.value);
}

// Called from the worker threads as well as the batch's own. The conversion to JSON is inside the
// try too, so a message that cannot be built is dropped and the import goes on.
void ImportEventChannel::send(const ImportBatchEvent& event) const noexcept {
  try {
    shell_->send_channel(id_, json::dump(to_json(event)));
  } catch (...) {
    // A page that went away must not stop the batch.
  }
}

// Runs from a destructor in import_image_batch_with, where an escaping exception would end the
// process.
void ImportEventChannel::end() const noexcept {
  try {
    shell_->end_channel(id_);
  } catch (...) {
  }
}

BatchHooks BatchHooks::standard() {
  BatchHooks hooks;
  hooks.import = [](const NibbetCore& core, const ImportBatchItem& item) {
    return core.import_image_outcome(item.frame_id, item.file_path, item.title_override);
  };
  // std::thread throws std::system_error when it cannot start, the exception spawn_import_workers
  // catches. A replacement hook has to report a refusal the same way.
  hooks.start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
  return hooks;
}

// An item that fails becomes a record in the results and the batch goes on; only a lock that
// cannot be taken or a refused thread makes the whole call an error. Results keep the order of
// items.
Answer<std::vector<ImportBatchResult>> run_import_batch(const NibbetCore& core,
                                                        std::shared_ptr<JobSet> cancelled,
                                                        const std::string& job_id,
                                                        const std::vector<ImportBatchItem>& items,
                                                        const ImportEventChannel& channel,
                                                        const BatchHooks& hooks) {
  for (const auto& item : items) channel.send({ImportBatchEvent::Queued{job_id, item.request_id}});

  std::vector<ImportBatchResult> results;
  results.reserve(items.size());
  Counts counts;
  for (std::size_t next = 0; next < items.size();) {
    bool cancel = false;
    // The flag is copied out so the lock is not held while importing.
    if (!cancelled->with([&](std::set<std::string>& jobs) { cancel = jobs.contains(job_id); })) {
      return std::unexpected(std::string(kPoisonedLock));
    }
    if (cancel) {
      // Covers only items not yet started. With five items and a cancellation seen at next = 2,
      // the first two keep their results and the other three are reported as cancelled.
      for (std::size_t i = next; i < items.size(); ++i) {
        channel.send({ImportBatchEvent::Cancelled{job_id, items[i].request_id}});
        results.push_back(failed_result(items[i].request_id, std::string(kImportCancelled)));
        ++counts.cancelled;
      }
      break;
    }
    // Five items give chunks of 2, 2 and 1; the minimum keeps the last chunk inside the vector.
    std::size_t count = std::min<std::size_t>(2, items.size() - next);
    NIBBET_ASSIGN(auto workers,
                  spawn_import_workers(items, next, count, job_id, core, channel, hooks));
    // If the second worker ends first, its message still waits until the first has been settled.
    for (Worker& w : workers) results.push_back(settle(job_id, w, channel, counts));
    next += count;
  }

  // Also clears a request that came during the last chunk, too late to cancel anything, so it does
  // not linger in the shared set.
  if (!cancelled->with([&](std::set<std::string>& jobs) { jobs.erase(job_id); })) {
    return std::unexpected(std::string(kPoisonedLock));
  }
  channel.send({ImportBatchEvent::Finished{job_id, counts.completed, counts.linked, counts.skipped,
                                           counts.failed, counts.cancelled}});
  return results;
}

Answer<std::string> import_image(NibbetState& state, const Args& args) {
  NIBBET_ASSIGN(auto frame_id, args.optional_string("frameId"));
  NIBBET_ASSIGN(auto file_path, args.string("filePath"));
  NIBBET_ASSIGN(auto title_override, args.optional_string("titleOverride"));
  NibbetCore core = state.core;
  auto stored = core.import_image(frame_id, file_path, title_override);
  if (!stored) return std::unexpected(commands::safe_error(stored.error()));
  return json::dump(to_json(*stored));
}

Answer<std::string> import_image_batch(NibbetState& state, const Args& args) {
  return import_image_batch_with(state, args, BatchHooks::standard());
}

Answer<std::string> import_image_batch_with(NibbetState& state, const Args& args,
                                            const BatchHooks& hooks) {
  NIBBET_ASSIGN(auto job_id, args.string("jobId"));
  NIBBET_ASSIGN(auto items, args.import_items("items"));
  NIBBET_ASSIGN(auto channel_id, args.channel("onEvent"));
  ImportEventChannel channel(state.shell, channel_id);
  // Whatever the outcome, the page's channel has heard its last message.
  struct EndChannel {
    // The guard is declared after the channel and so is destroyed before it, keeping this
    // reference valid. By then run_import_batch has joined its workers, so none of them can send
    // after the end.
    const ImportEventChannel& channel;
    ~EndChannel() { channel.end(); }
  } end_channel{channel};

  // Trimming serves this test only; the ID is used elsewhere exactly as given.
  if (text::trim(job_id).empty())
    return std::unexpected(std::string("Import job ID cannot be empty"));
  if (items.size() > kMaxBatchItems) {
    return std::unexpected(fmt::format("Import batch exceeds the {}-image limit", kMaxBatchItems));
  }
  // The views point into items, which stays unchanged while the set is in use. Messages and
  // results are told apart by request ID, so a repeated one would make them ambiguous.
  std::set<std::string_view> request_ids;
  for (const auto& item : items) {
    if (!request_ids.insert(item.request_id).second) {
      return std::unexpected(std::string("Import batch request IDs must be unique"));
    }
  }
  // A cancellation asked for before the job started is not this run's.
  std::shared_ptr<JobSet> cancelled = state.cancelled_import_jobs;
  if (!cancelled->with([&](std::set<std::string>& jobs) { jobs.erase(job_id); })) {
    return std::unexpected(std::string(kPoisonedLock));
  }

  NibbetCore core = state.core;
  NIBBET_ASSIGN(auto results,
                run_import_batch(core, std::move(cancelled), job_id, items, channel, hooks));
  return write_results(results);
}

}  // namespace nibbet::desktop::import_commands
