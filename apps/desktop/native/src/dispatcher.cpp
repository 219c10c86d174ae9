/*
 * Carries out the commands the page invokes: it finds the name in a fixed table, reads the JSON
 * arguments, runs the command's body and replies with JSON text or an error text. Plain sync
 * commands run on the thread that delivers them, while async commands and shell actions go to the
 * pool and reply later. The bodies written here read their arguments first, then call the core or
 * a command function, and pass the outcome through the answer helpers, so a bad argument stops a
 * command before it has changed anything.
 */
#include "nibbet/desktop/dispatcher.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "nibbet/base/logging.hpp"
#include "nibbet/desktop/args.hpp"
#include "nibbet/desktop/commands.hpp"
#include "nibbet/desktop/import_commands.hpp"
#include "nibbet/desktop/media_commands.hpp"
#include "nibbet/desktop/native_host.hpp"
#include "nibbet/desktop/palette_commands.hpp"
#include "nibbet/desktop/replies.hpp"
#include "nibbet/store/page_query.hpp"
#include "nibbet/store/svg_preview.hpp"

namespace nibbet::desktop {

namespace {

using commands::safe_error;
using Body = Answer<std::string> (*)(NibbetState&, const Args&);

// Applies when delete_frame is called without retentionDays. The commands that delete items have
// no default here and pass the missing value on to the core.
constexpr std::uint32_t kDefaultFrameRetentionDays = 31;
// The bound batch_limit puts on delete_nibbets and restore_nibbets.
constexpr std::size_t kMaxBatchIds = 50000;

// --- reply writers ---------------------------------------------------------

std::string write(const json::ordered& j) {
  return json::dump(j);
}

template <class T>
std::string write_list(const std::vector<T>& values) {
  // Starting from an array rather than an empty value makes a list without elements come out as
  // [].
  json::ordered out = json::ordered::array();
  for (const auto& v : values) out.push_back(to_json(v));
  return write(out);
}

std::string write_strings(const std::vector<std::string>& values) {
  return write(json::ordered(values));
}

// The reply of commands that have nothing to return. It has to be JSON text, so it is the word
// null and not an empty string.
const std::string kNull = "null";

// The value of a library call as its reply, or the error's text.
template <class T, class W>
Answer<std::string> answer(Result<T> result, W&& writer) {
  if (!result) return std::unexpected(safe_error(result.error()));
  return writer(*result);
}

Answer<std::string> answer_null(Status status) {
  if (!status) return std::unexpected(safe_error(status.error()));
  return kNull;
}

// The error of this overload is already the text for the page, while the Status overload has to
// get it from safe_error first.
Answer<std::string> answer_null(Answer<void> done) {
  NIBBET_TRY(done);
  return kNull;
}

// These are the writers passed to answer. The generic ones fit any type that has a to_json, so one
// name serves frames, items and reports alike.
auto record = [](const auto& r) { return write(to_json(r)); };
auto record_list = [](const auto& list) { return write_list(list); };
auto strings = [](const std::vector<std::string>& list) { return write_strings(list); };
// Written as a bare JSON number: a count of 12 is sent as 12, without quotes.
auto number = [](std::uint64_t n) { return std::to_string(n); };

// --- the commands of the table -----------------------------------------------

Answer<std::string> list_nibbet_page(NibbetState& s, const Args& a) {
  // The first read that fails leaves the function with its error, so when several arguments are
  // wrong the page hears about the first one in this order.
  NIBBET_ASSIGN(auto frame_id, a.optional_string("frameId"));
  NIBBET_ASSIGN(auto include_descendants, a.optional_bool("includeDescendants"));
  NIBBET_ASSIGN(auto trashed, a.optional_bool("trashed"));
  NIBBET_ASSIGN(auto offset, a.optional_u32("offset"));
  NIBBET_ASSIGN(auto limit, a.optional_u32("limit"));
  NIBBET_ASSIGN(auto filter, a.optional_filter("filter"));
  NIBBET_ASSIGN(auto sort_mode, a.optional_string("sortMode"));
  std::uint64_t effective_offset = offset.value_or(0);
  // effective_page_limit also settles a missing limit. The query and make_nibbet_page below must
  // get the same two values, or the page would describe a range other than the one that was read.
  std::uint64_t effective_limit = effective_page_limit(limit);
  auto snapshot =
      s.core.list_nibbet_page_snapshot({.frame_id = std::move(frame_id),
                                        .include_descendants = include_descendants.value_or(false),
                                        .trashed = trashed.value_or(false),
                                        .filter = filter.value_or(NibbetFilter{}),
                                        .sort_mode = std::move(sort_mode)},
                                       {.offset = effective_offset, .limit = effective_limit});
  if (!snapshot) return std::unexpected(safe_error(snapshot.error()));
  return write(to_json(make_nibbet_page(std::move(*snapshot), effective_offset, effective_limit)));
}

Answer<std::string> list_nibbet_ids(NibbetState& s, const Args& a) {
  NIBBET_ASSIGN(auto frame_id, a.optional_string("frameId"));
  NIBBET_ASSIGN(auto include_descendants, a.optional_bool("includeDescendants"));
  NIBBET_ASSIGN(auto trashed, a.optional_bool("trashed"));
  NIBBET_ASSIGN(auto query, a.optional_string("query"));
  NIBBET_ASSIGN(auto source_filter, a.optional_string("sourceFilter"));
  NIBBET_ASSIGN(auto filter, a.optional_filter("filter"));
  NIBBET_ASSIGN(auto sort_mode, a.optional_string("sortMode"));
  NIBBET_ASSIGN(auto expected, a.optional_string("expectedPaletteRevision"));
  // A filter replaces the two older arguments completely and is not merged with them: a call with
  // both "query" and "filter" uses the filter and drops the query.
  NibbetFilter chosen;
  if (filter) {
    chosen = std::move(*filter);
  } else {
    chosen.query = std::move(query);
    chosen.source_kind = std::move(source_filter);
  }
  return answer(s.core.list_nibbet_ids_at_revision(
                    {.frame_id = std::move(frame_id),
                     .include_descendants = include_descendants.value_or(false),
                     .trashed = trashed.value_or(false),
                     .filter = std::move(chosen),
                     .sort_mode = std::move(sort_mode)},
                    std::move(expected)),
                strings);
}

Answer<std::string> load_library_snapshot(NibbetState& s, const Args& a) {
  NIBBET_ASSIGN(auto limit, a.optional_u32("limit"));
  std::uint64_t effective_limit = effective_page_limit(limit);
  // A steady clock, so a change of the system time during the load cannot distort the logged
  // duration.
  auto started = std::chrono::steady_clock::now();
  // The lambda returns a Result, so the early exits of NIBBET_ASSIGN can carry the core's own
  // error. It is turned into text once, after the call.
  auto run = [&]() -> Result<LibrarySnapshot> {
    LibrarySnapshot snap;
    // Comes before list_frames, so that the default frame is already there when the list is read.
    NIBBET_ASSIGN(snap.default_frame, s.core.ensure_default_frame());
    NIBBET_ASSIGN(snap.frames, s.core.list_frames());
    NIBBET_ASSIGN(NibbetPageSnapshot page,
                  s.core.list_nibbet_page_snapshot({}, {.limit = effective_limit}));
    snap.nibbets = std::move(page.items);
    snap.nibbet_total = page.total;
    // The total is all that is wanted of the trash, so the query asks for a single item and drops
    // it.
    NIBBET_ASSIGN(NibbetPageSnapshot trash,
                  s.core.list_nibbet_page_snapshot({.trashed = true}, {.limit = 1}));
    snap.trash_total = trash.total;
    NIBBET_ASSIGN(snap.frame_counts, s.core.active_nibbet_counts_by_frame());
    NIBBET_ASSIGN(std::uint64_t revision, s.core.library_revision());
    // Text keeps all the digits. As a JSON number a 64-bit value above 2^53 would be rounded by a
    // script: 9007199254740993 would arrive as 9007199254740992.
    snap.revision = std::to_string(revision);
    return snap;
  };
  auto snap = run();
  if (!snap) return std::unexpected(safe_error(snap.error()));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  logging::info("loaded initial library snapshot",
                {{"elapsed_ms", std::to_string(elapsed.count())},
                 {"frame_count", std::to_string(snap->frames.size())},
                 {"nibbet_total", std::to_string(snap->nibbet_total)},
                 {"returned_nibbets", std::to_string(snap->nibbets.size())}});
  // Filled in outside the lambda, since it needs no query and has no error to pass on.
  snap->asset_root = commands::asset_root(s);
  return write(to_json(*snap));
}

// Exactly 50000 ids pass and 50001 are refused. The null reply just means "go on": callers test
// for the error and return it unchanged, which is why the type is that of a command body.
Answer<std::string> batch_limit(const std::vector<std::string>& ids) {
  if (ids.size() > kMaxBatchIds) {
    return std::unexpected(fmt::format("A batch can contain at most {} Nibbets", kMaxBatchIds));
  }
  return kNull;
}

// The progress of a bulk command, sent on the page's channel when it gave
// one: {"done":N,"total":M} after each of its transactions. The channel
// ends with the command, whatever its outcome.
class ProgressChannel {
 public:
  // Keeps its own share of the shell, so the shell stays alive until the destructor has ended the
  // channel.
  ProgressChannel(const NibbetState& s, std::optional<shell::ChannelId> id)
      : shell_(s.shell), id_(id) {}
  // A copy would end the channel a second time, and early, when the first of the two is destroyed.
  ProgressChannel(const ProgressChannel&) = delete;
  ProgressChannel& operator=(const ProgressChannel&) = delete;
  // Runs as the command body returns, before dispatch hands the result to the reply, so the
  // channel is ended before the command is answered. An exception from the core takes the same way
  // out.
  ~ProgressChannel() {
    if (id_) shell_->end_channel(*id_);
  }
  // The function returned points back at this object, so the object must outlive the core call
  // that uses it. The commands below keep it in a local variable for that reason. Without a
  // channel the result is an empty function.
  BulkProgressFn fn() const {
    if (!id_) return {};
    return [this](const BulkProgress& p) {
      json::ordered message;
      message["done"] = p.done;
      message["total"] = p.total;
      shell_->send_channel(*id_, json::dump(message));
    };
  }

 private:
  std::shared_ptr<ShellServices> shell_;
  std::optional<shell::ChannelId> id_;
};

// One row of the table. The body is a plain function pointer, which lets the table be a constant.
// A lambda used as a body can therefore capture nothing and gets all it needs from the state and
// the arguments.
struct Command {
  CommandInfo info;
  Body body;
  // Shell actions wait for a child process: never on the delivering thread.
  bool on_pool = false;
};

// For work short enough to be done on the delivering thread, which is held up until the body
// returns.
constexpr Command sync(std::string_view name, Body body) {
  return {{name, CommandKind::Sync}, body};
}
// Still listed as Sync in command_table, yet queued by dispatch because of the last value. Kind
// and thread are thus separate matters for these rows.
constexpr Command action(std::string_view name, Body body) {
  return {{name, CommandKind::Sync}, body, true};
}
// Queued on the pool because of its kind, so on_pool keeps its default and is not consulted.
constexpr Command async(std::string_view name, Body body) {
  return {{name, CommandKind::Async}, body};
}

// Every command the page may invoke, in table order.
constexpr Command kCommands[] = {
    sync("list_tags",
         [](NibbetState& s, const Args&) { return answer(s.core.list_tags(), strings); }),
    sync("move_frame",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto id, a.string("id"));
           // An absent parentId and a null one both reach the core as an empty value, whereas
           // position has to be given.
           NIBBET_ASSIGN(auto parent_id, a.optional_string("parentId"));
           NIBBET_ASSIGN(auto position, a.u32("position"));
           return answer(s.core.move_frame(id, parent_id, position), record);
         }),
    sync("asset_root",
         [](NibbetState& s, const Args&) -> Answer<std::string> {
           // Going through a JSON value adds the quotes and escapes the path needs. The bare
           // string would not be valid JSON.
           return write(json::ordered(commands::asset_root(s)));
         }),
    sync("list_frames",
         [](NibbetState& s, const Args&) { return answer(s.core.list_frames(), record_list); }),
    sync("create_frame",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto parent_id, a.optional_string("parentId"));
           NIBBET_ASSIGN(auto name, a.string("name"));
           return answer(s.core.create_frame(parent_id, name), record);
         }),
    sync("restore_frame",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto id, a.string("id"));
           return answer(s.core.restore_frame(id), record);
         }),
    sync("list_nibbets",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto frame_id, a.string("frameId"));
           return answer(s.core.list_nibbets(frame_id), record_list);
         }),
    sync("update_nibbet",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto id, a.string("id"));
           // A title left out and a title sent as null look the same from here on, and so does the
           // note. An empty string is different: it reaches the core as a value.
           NIBBET_ASSIGN(auto title, a.optional_string("title"));
           NIBBET_ASSIGN(auto note, a.optional_string("note"));
           return answer(s.core.update_nibbet(id, title, note), record);
         }),
    sync("get_nibbet_any",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto id, a.string("id"));
           return answer(s.core.get_nibbet_any(id, true), record);
         }),
    sync("list_child_frames",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto parent_id, a.optional_string("parentId"));
           return answer(s.core.list_child_frames(parent_id), record_list);
         }),
    sync("list_trashed_frames",
         [](NibbetState& s, const Args&) {
           return answer(s.core.list_trashed_frames(), record_list);
         }),
    sync("delete_nibbet_everywhere",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto id, a.string("id"));
           // No default is filled in, so the core sees whether the page chose a retention.
           NIBBET_ASSIGN(auto retention, a.optional_u32("retentionDays"));
           return answer_null(s.core.delete_nibbet_everywhere_with_policy(id, retention));
         }),
    sync("rename_frame",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto id, a.string("id"));
           NIBBET_ASSIGN(auto name, a.string("name"));
           return answer(s.core.rename_frame(id, name), record);
         }),
    sync("delete_frame",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto id, a.string("id"));
           NIBBET_ASSIGN(auto retention, a.optional_u32("retentionDays"));
           // The default replaces a missing or null value alone: without retentionDays the core
           // gets 31, and with 0 it gets 0.
           return answer_null(
               s.core.delete_frame_with_policy(id, retention.value_or(kDefaultFrameRetentionDays)));
         }),
    sync("get_nibbet",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto id, a.string("id"));
           // Shares its core call with get_nibbet_any and differs from it in the flag alone, so a
           // change to that call affects both commands.
           return answer(s.core.get_nibbet_any(id, false), record);
         }),
    sync("delete_nibbet",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto id, a.string("id"));
           NIBBET_ASSIGN(auto retention, a.optional_u32("retentionDays"));
           return answer_null(s.core.delete_nibbet_with_policy(id, retention));
         }),
    sync("restore_nibbet",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto id, a.string("id"));
           return answer(s.core.restore_nibbet(id), record);
         }),
    sync("hard_delete_frame",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto id, a.string("id"));
           return answer_null(s.core.hard_delete_frame(id));
         }),
    sync("list_smart_frames",
         [](NibbetState& s, const Args&) {
           return answer(s.core.list_smart_frames(), record_list);
         }),
    sync("get_nibbet_tags",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto id, a.string("id"));
           return answer(s.core.nibbet_tags(id), strings);
         }),
    sync("set_nibbet_tags",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto id, a.string("id"));
           NIBBET_ASSIGN(auto tags, a.string_list("tags"));
           // The reply is the tag list the core returns, which need not equal the list that was
           // sent.
           return answer(s.core.set_nibbet_tags(id, std::move(tags)), strings);
         }),
    sync("cancel_import_job",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto job_id, a.string("jobId"));
           // A null reply confirms that the id was recorded, not that the import has stopped.
           return answer_null(commands::cancel_import_job(s, job_id));
         }),
    sync("cancel_svg_preview",
         [](NibbetState&, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto request_id, a.string("requestId"));
           // Nothing is reported back, so the page gets the same null whether or not there was a
           // preview to cancel.
           previews::cancel_preview(request_id);
           return kNull;
         }),
    sync(
        "list_all_nibbets",
        [](NibbetState& s, const Args&) { return answer(s.core.list_all_nibbets(), record_list); }),
    sync("create_smart_frame",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto name, a.string("name"));
           // Required here, while the listing commands can do without a filter.
           NIBBET_ASSIGN(auto filter, a.filter("filter"));
           return answer(s.core.create_smart_frame(name, filter), record);
         }),
    sync("update_smart_frame",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto id, a.string("id"));
           NIBBET_ASSIGN(auto name, a.string("name"));
           // Name and filter are both required, so the page sends the complete definition again
           // even to change one of them.
           NIBBET_ASSIGN(auto filter, a.filter("filter"));
           return answer(s.core.update_smart_frame(id, name, filter), record);
         }),
    sync("delete_smart_frame",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto id, a.string("id"));
           return answer_null(s.core.delete_smart_frame(id));
         }),
    sync("set_palette_priority",
         [](NibbetState& s, const Args& a) -> Answer<std::string> {
           NIBBET_ASSIGN(auto nibbet_id, a.optional_string("nibbetId"));
           NIBBET_ASSIGN(auto frame_id, a.optional_string("frameId"));
           commands::set_palette_priority(s, std::move(nibbet_id), std::move(frame_id));
           return kNull;
         }),
    sync("ensure_default_frame",
         [](NibbetState& s, const Args&) { return answer(s.core.ensure_default_frame(), record); }),
    action("open_nibbet_source",
           [](NibbetState& s, const Args& a) -> Answer<std::string> {
             NIBBET_ASSIGN(auto id, a.string("id"));
             // May take as long as xdg-open runs, which is why this row is an action and not a
             // plain sync command.
             return answer_null(commands::open_nibbet_source(s, id));
           }),
    sync("start_palette_indexing",
         [](NibbetState& s, const Args&) -> Answer<std::string> {
           // The result is dropped on purpose of the reply: null does not tell whether this call
           // started the thread, it was already running or it could not be started.
           palette_commands::start_palette_indexing(s);
           return kNull;
         }),
    sync("list_trashed_nibbets",
         [](NibbetState& s, const Args&) {
           return answer(s.core.list_trashed_nibbets(), record_list);
         }),
    action("reveal_vault_in_finder",
           [](NibbetState& s, const Args&) -> Answer<std::string> {
             // With false the folder itself is opened. With true it would be selected inside its
             // parent folder.
             return answer_null(commands::open_in_file_manager(s.core.paths().root(), false));
           }),
    action("reveal_nibbet_in_finder",
           [](NibbetState& s, const Args& a) -> Answer<std::string> {
             NIBBET_ASSIGN(auto id, a.string("id"));
             // Can run two programs in turn, gdbus and then xdg-open, and waits for both.
             return answer_null(commands::reveal_nibbet_in_finder(s, id));
           }),
    async("empty_trash",
          [](NibbetState& s, const Args& a) -> Answer<std::string> {
            NIBBET_ASSIGN(auto channel, a.optional_channel("onProgress"));
            ProgressChannel progress(s, channel);
            // The progress object lives until the body returns, so its callback stays valid for
            // the whole of empty_trash.
            return answer(s.core.empty_trash(progress.fn()), record);
          }),
    async("import_image", import_commands::import_image),
    async("asset_data_url", media_commands::asset_data_url),
    async("delete_nibbets",
          [](NibbetState& s, const Args& a) -> Answer<std::string> {
            NIBBET_ASSIGN(auto ids, a.string_list("ids"));
            NIBBET_ASSIGN(auto retention, a.optional_u32("retentionDays"));
            NIBBET_ASSIGN(auto channel, a.optional_channel("onProgress"));
            ProgressChannel progress(s, channel);
            // Tested once the progress object exists, so a refused batch ends its channel too. The
            // core is not called at all in that case, and no part of the batch is processed.
            if (auto limit = batch_limit(ids); !limit) return limit;
            // The reply is the number the core returns, which need not be the number of ids sent.
            return answer(s.core.delete_nibbets_with_policy(ids, retention, progress.fn()), number);
          }),
    async("list_nibbet_ids", list_nibbet_ids),
    async("restore_nibbets",
          [](NibbetState& s, const Args& a) -> Answer<std::string> {
            NIBBET_ASSIGN(auto ids, a.string_list("ids"));
            NIBBET_ASSIGN(auto channel, a.optional_channel("onProgress"));
            ProgressChannel progress(s, channel);
            if (auto limit = batch_limit(ids); !limit) return limit;
            return answer(s.core.restore_nibbets(ids, progress.fn()), number);
          }),
    async("ensure_svg_preview", media_commands::ensure_svg_preview),
    async("list_nibbet_page", list_nibbet_page),
    async("import_image_batch", import_commands::import_image_batch),
    async("native_host_status",
          [](NibbetState&, const Args&) -> Answer<std::string> {
            return write(native_host::to_json(native_host::status_of_this_application()));
          }),
    async("purge_expired_trash",
          [](NibbetState& s, const Args&) { return answer(s.core.purge_expired_trash(), record); }),
    async("copy_nibbet_image", media_commands::copy_nibbet_image),
    async("get_nibbet_palette", palette_commands::get_nibbet_palette),
    async("get_library_revision",
          [](NibbetState& s, const Args&) {
            // Sent as a quoted string, unlike the counts written by number, and so in the same
            // form as the revision in the library snapshot.
            return answer(s.core.library_revision(),
                          [](std::uint64_t r) { return write(json::ordered(std::to_string(r))); });
          }),
    async("retry_nibbet_palette", palette_commands::retry_nibbet_palette),
    async("move_nibbet_to_frame",
          [](NibbetState& s, const Args& a) -> Answer<std::string> {
            NIBBET_ASSIGN(auto id, a.string("id"));
            // A move needs its target frame, whereas add_existing_nibbet_to_frame also takes a
            // call without one.
            NIBBET_ASSIGN(auto frame_id, a.string("frameId"));
            return answer(s.core.move_nibbet_to_frame(id, frame_id), record);
          }),
    async("get_nibbet_media_info", media_commands::get_nibbet_media_info),
    async("get_palette_index_status", palette_commands::get_palette_index_status),
    async("nibbet_membership_count",
          [](NibbetState& s, const Args& a) -> Answer<std::string> {
            NIBBET_ASSIGN(auto id, a.string("id"));
            return answer(s.core.nibbet_membership_count(id), number);
          }),
    async("load_library_snapshot", load_library_snapshot),
    async("add_existing_nibbet_to_frame",
          [](NibbetState& s, const Args& a) -> Answer<std::string> {
            NIBBET_ASSIGN(auto existing_id, a.string("existingNibbetId"));
            // An absent frame is passed on as an empty value, and the core decides what that
            // means.
            NIBBET_ASSIGN(auto frame_id, a.optional_string("frameId"));
            return answer(s.core.add_existing_nibbet_to_frame(existing_id, frame_id), record);
          }),
};

const std::unordered_map<std::string_view, const Command*>& commands_by_name() {
  // Built on the first call. The language guarantees that this happens once even when several
  // threads arrive together, and afterwards the map is only read, so lookups need no lock.
  static const auto by_name = [] {
    std::unordered_map<std::string_view, const Command*> map;
    // Keys and pointers refer into the constant table, which lasts as long as the process. emplace
    // keeps the first entry, so a second row with the same name would never be reached.
    for (const Command& command : kCommands) map.emplace(command.info.name, &command);
    return map;
  }();
  return by_name;
}

// Reads the arguments and runs the body; the answer text either way.
shell::Outcome run_body(Body body, NibbetState& state, std::string_view command,
                        const std::string& args_json) {
  // Arguments that are not a JSON object are answered here and the body does not run. Exceptions
  // pass through to dispatch, which words them differently for the two kinds of thread.
  auto args = Args::parse(command, args_json);
  if (!args) return shell::Outcome::error(std::move(args).error());
  auto result = body(state, *args);
  if (!result) return shell::Outcome::error(std::move(result).error());
  return shell::Outcome::ok(std::move(*result));
}

}  // namespace

std::span<const CommandInfo> command_table() {
  // Copied once from the same table that dispatch uses, so a row added there shows up in both.
  // Being static, the vector stays valid behind the span that is returned.
  static const std::vector<CommandInfo> infos = [] {
    std::vector<CommandInfo> out;
    for (const Command& command : kCommands) out.push_back(command.info);
    return out;
  }();
  return infos;
}

// False means the name is unknown and the reply is untouched, so the caller can still use it.
// After true the reply has been used or moved into a job, and the caller must leave it alone. A
// queued job keeps a pointer to this dispatcher, which therefore has to outlive it, and its own
// copy of the name, since the caller's text may be gone by then.
bool Dispatcher::dispatch(std::string_view command, std::string args_json, shell::Reply& reply) {
  auto found = commands_by_name().find(command);
  if (found == commands_by_name().end()) return false;
  const Command& entry = *found->second;
  // Both tests are needed: an action has the kind Sync but waits for another program, so it must
  // take the queued path.
  if (entry.info.kind == CommandKind::Sync && !entry.on_pool) {
    // An exception from a body becomes an error reply and does not reach the thread that delivers
    // commands.
    try {
      reply(run_body(entry.body, state_, command, args_json));
    } catch (const std::exception& e) {
      reply.error(fmt::format("command {} failed: {}", command, e.what()));
    } catch (...) {
      reply.error(fmt::format("command {} failed", command));
    }
    return true;
  }
  // The reply travels with the job; a job that is never run answers through
  // the reply's own destructor.
  pool_.submit([this, body = entry.body, name = std::string(command), args = std::move(args_json),
                owned = std::make_shared<shell::Reply>(std::move(reply))](std::uint64_t job) {
    // Same protection as on the delivering thread, but worded with the job's number in place of
    // the command's name. The reply sits behind a shared pointer because the job's own captures
    // are constant while answering changes the reply.
    try {
      (*owned)(run_body(body, state_, name, args));
    } catch (const std::exception& e) {
      // For job 7 and an exception saying "disk full" the page gets: task 7 panicked with message
      // "disk full".
      owned->error(fmt::format("task {} panicked with message \"{}\"", job, e.what()));
    } catch (...) {
      owned->error(fmt::format("task {} panicked", job));
    }
  });
  // True says that the command was taken on. Its outcome, good or bad, comes later through the
  // reply.
  return true;
}

// The entry point for a shell that hands over the reply for good. An unknown name is answered with
// not_a_command, which is distinct from an error of a command that exists.
void Dispatcher::operator()(std::string command, std::string args_json, shell::Reply reply) {
  if (!dispatch(command, std::move(args_json), reply)) reply.not_a_command();
}

}  // namespace nibbet::desktop
