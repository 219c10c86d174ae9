// SVG previews: the tier of a request, the stored and cached renderings, the
// job registry that shares one rendering among concurrent requests, the cache
// bound, and the media information of an item.

#include "nibbet/store/svg_preview.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "nibbet/base/hashing.hpp"
#include "nibbet/base/ids.hpp"
#include "nibbet/base/storage.hpp"
#include "nibbet/base/text.hpp"
#include "nibbet/base/unique_fd.hpp"
#include "nibbet/media/media.hpp"
#include "nibbet/media/processing.hpp"
#include "nibbet/media/thumbnails.hpp"
#include "nibbet/store/cleanup.hpp"
#include "nibbet/store/store.hpp"
#include "nibbet/svg/fonts.hpp"
#include "nibbet/svg/worker.hpp"

namespace fs = std::filesystem;

namespace nibbet {

json::ordered to_json(const SvgPreview& p) {
  json::ordered j = json::ordered::object();
  j["relativePath"] = p.relative_path;
  j["tier"] = p.tier;
  return j;
}

json::ordered to_json(const MediaInfo& m) {
  json::ordered j = json::ordered::object();
  j["kind"] = m.kind;
  // A missing width or height is written as an explicit null, so the key is present in the object
  // either way.
  j["width"] = m.width ? json::ordered(*m.width) : json::ordered(nullptr);
  j["height"] = m.height ? json::ordered(*m.height) : json::ordered(nullptr);
  j["warnings"] = to_json(m.warnings);
  return j;
}

namespace {

constexpr std::string_view kSvgMime = "image/svg+xml";
// The upsert in store_rendering conflicts on these same three columns, so at most one row can
// match and a single step reads the answer.
constexpr std::string_view kCachedPathSelect =
    "SELECT relative_path FROM asset_preview_cache WHERE asset_id=?1 AND fingerprint=?2 AND "
    "tier=?3";

CoreError svg_failure(SvgErrorCode code, std::string message) {
  return CoreError(SvgError::make(code, std::move(message)));
}
CoreError queue_unavailable() {
  return svg_failure(SvgErrorCode::SvgWorkerUnavailable, "Preview queue unavailable");
}
CoreError result_unavailable() {
  return svg_failure(SvgErrorCode::SvgWorkerUnavailable, "Preview result unavailable");
}
CoreError cancelled() {
  return svg_failure(SvgErrorCode::SvgCancelled, "SVG preview was cancelled");
}

// Wall-clock time, because last_access is stored in the database and compared across runs; the
// cancel marks live only in memory and use the steady clock instead.
std::int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// --- the job registry ----------------------------------------------------------

using JobResult = std::variant<SvgPreview, SvgError>;

// One rendering shared by the requests that want the same picture. The waiters and the result have
// separate mutexes: joining, leaving and cancelling take the registry's mutex first and then
// waiters_mutex, while publishing and waiting take result_mutex alone, so a long rendering never
// holds up the registry.
struct Job {
  std::mutex waiters_mutex;
  std::set<std::string> waiters;
  bool waiters_poisoned = false;

  std::mutex result_mutex;
  std::optional<JobResult> result;
  bool result_poisoned = false;
  std::condition_variable signal;

  // Shared with the renderer, which gets this pointer through render_preview; cancel_preview
  // raises it once the last waiter is gone.
  svg_worker::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

// `jobs` maps a rendering's key to its job, and `requests` maps an active request ID to the key it
// waits on. A joined request stands both in `requests` and in its job's waiters, and the two are
// changed together under `mutex`. `cancel_marks` remembers cancelled IDs, whether or not they were
// active at the time.
struct Registry {
  std::mutex mutex;
  // Set when bookkeeping failed half-way (out of memory): like a poisoned
  // lock, the registry then refuses further use rather than lie.
  bool poisoned = false;
  std::map<std::string, std::shared_ptr<Job>> jobs;
  std::map<std::string, std::string> requests;
  std::map<std::string, std::chrono::steady_clock::time_point> cancel_marks;
};

// Never destroyed: requests may still run while the process exits.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

bool valid_request_id(std::string_view id) {
  return !id.empty() && id.size() <= previews::kMaxRequestIdBytes;
}

// Runs `fn` on the registry under its lock; the registry's poisoning error
// when it is poisoned or `fn` throws.
template <class F>
auto with_registry(F&& fn) -> decltype(fn(registry())) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.poisoned) return fail(queue_unavailable());
  try {
    return fn(r);
  } catch (...) {
    r.poisoned = true;
    return fail(queue_unavailable());
  }
}

struct Joined {
  std::shared_ptr<Job> job;
  bool created = false;
};

// Adds the request to the job under `key`, making the job when there is none. `created` tells the
// caller that it must render and publish; everyone else only waits. The checks come before any
// change, so a refused request leaves nothing behind.
Result<Joined> join_job(const std::string& key, const std::string& request_id) {
  return with_registry([&](Registry& r) -> Result<Joined> {
    // A cancel may arrive before the request it names, or between the caller's first check and
    // this one; the mark catches both. Its age is not looked at here: it counts until a later
    // cancel_preview sweeps it out.
    if (r.cancel_marks.contains(request_id)) return fail(cancelled());
    if (r.requests.contains(request_id)) {
      return fail(CoreError::invalid_input("Preview request ID is already active"));
    }
    auto found = r.jobs.find(key);
    // Joining a job that already runs needs only a free request slot; the job limit applies just
    // when a new job would be made.
    if (r.requests.size() >= previews::kMaxActiveRequests ||
        (found == r.jobs.end() && r.jobs.size() >= previews::kMaxJobs)) {
      return fail(svg_failure(SvgErrorCode::SvgBusy, "SVG preview queue is full"));
    }
    Joined joined;
    if (found == r.jobs.end()) {
      joined.job = std::make_shared<Job>();
      joined.created = true;
      r.jobs.emplace(key, joined.job);
    } else {
      joined.job = found->second;
    }
    {
      std::lock_guard waiters(joined.job->waiters_mutex);
      if (joined.job->waiters_poisoned) {
        // The job made a moment ago has no waiter, so nobody would ever take it out of the map
        // again.
        if (joined.created) r.jobs.erase(key);
        return fail(queue_unavailable());
      }
      joined.job->waiters.insert(request_id);
    }
    r.requests.emplace(request_id, key);
    return joined;
  });
}

// Takes the request off the registry; whether it still waited on the job
// (false: it was cancelled meanwhile).
Result<bool> leave_job(const std::string& key, const std::string& request_id,
                       const std::shared_ptr<Job>& job) {
  return with_registry([&](Registry& r) -> Result<bool> {
    // After a cancel the entry is already gone and this erases nothing; the waiters' set below is
    // what tells the two cases apart.
    r.requests.erase(request_id);
    std::lock_guard waiters(job->waiters_mutex);
    if (job->waiters_poisoned) return fail(queue_unavailable());
    const bool was_waiting = job->waiters.erase(request_id) > 0;
    // The job stays registered until its last waiter leaves, so a request joining after the result
    // was published still gets it at once. With A and B waiting, A's leaving keeps the job; when B
    // leaves, it goes.
    if (job->waiters.empty()) {
      auto found = r.jobs.find(key);
      // The pointer is compared because cancel_preview may have removed this job already and a
      // later request may have put a new one under the same key; that one must stay.
      if (found != r.jobs.end() && found->second == job) r.jobs.erase(found);
    }
    return was_waiting;
  });
}

// Stores the result and wakes every waiter. A failure to store it is recorded as well, since
// waiters with neither a result nor the poisoned flag would sleep on.
void publish(Job& job, JobResult result) {
  {
    std::lock_guard lock(job.result_mutex);
    try {
      job.result = std::move(result);
    } catch (...) {
      job.result_poisoned = true;
    }
  }
  job.signal.notify_all();
}

Result<JobResult> await_result(Job& job) {
  std::unique_lock lock(job.result_mutex);
  // The condition looks at the stored state, so a thread that comes after publish does not sleep.
  // The job's creator relies on this: it publishes and then waits on the same thread. A cancel
  // does not signal here, so a cancelled request returns only when the job publishes.
  job.signal.wait(lock, [&] { return job.result.has_value() || job.result_poisoned; });
  if (job.result_poisoned) return fail(result_unavailable());
  // A copy, because the other waiters read the same result.
  return *job.result;
}

// --- stored and cached renderings --------------------------------------------

// Whether the file holds a picture of the format its extension names, judged
// from its header alone.
bool readable_image(const fs::path& path) {
  const std::string ext = text::ascii_lower(path.extension().string());
  std::optional<RasterFormat> expected;
  if (ext == ".png") expected = RasterFormat::Png;
  if (ext == ".jpg" || ext == ".jpeg") expected = RasterFormat::Jpeg;
  if (ext == ".gif") expected = RasterFormat::Gif;
  if (ext == ".webp") expected = RasterFormat::WebP;
  if (ext == ".bmp") expected = RasterFormat::Bmp;
  // Any other extension, or none, counts as unreadable.
  if (!expected) return false;
  // O_NONBLOCK keeps the open from hanging when the path turns out to be a FIFO with no writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  // Enough for every header but a JPEG's behind large metadata, and our
  // renderings are PNG.
  std::string head(64 * 1024, '\0');
  std::size_t filled = 0;
  // A read may return less than asked for, so it is repeated until the buffer is full, the file
  // ends or an error comes; a signal's interruption is no error. A short file leaves `filled`
  // below 64 KiB and the buffer is cut to it.
  while (filled < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + filled, head.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  head.resize(filled);
  return media::sniff_raster(head) == expected && media::read_image_size(head).has_value();
}

// Finds an existing rendering, or none when there is no path, no row or no readable picture behind
// it; the caller then renders anew. The kPreviewSide tier is the asset's own preview file and has
// no cache row, so `source_key` plays no part in it; the other tiers are looked up by asset,
// source key and tier.
Result<std::optional<SvgPreview>> cached_preview(const Store& core, const Nibbet& item,
                                                 const std::string& source_key,
                                                 std::uint32_t tier) {
  std::string relative;
  if (tier == thumbnails::kPreviewSide) {
    if (!item.preview_path) return std::optional<SvgPreview>{};
    relative = *item.preview_path;
  } else {
    // The guard holds the store's mutex only within this block. It must be released before the
    // access time is written below, where conn() locks the same non-recursive mutex again.
    NIBBET_ASSIGN(ConnGuard conn, core.conn());
    NIBBET_ASSIGN(db::Statement stmt, conn->prepare(kCachedPathSelect));
    NIBBET_TRY(
        stmt.bind_all(item.asset_id.value_or(""), source_key, static_cast<std::int64_t>(tier)));
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) return std::optional<SvgPreview>{};
    NIBBET_ASSIGN(relative, stmt.text_at(0));
  }
  NIBBET_ASSIGN(fs::path absolute, core.paths().resolve_relative_path(relative));
  // A stored path that leads to the database is not opened, not even to look.
  if (storage::is_database_file(core.paths().database(), absolute) || !readable_image(absolute)) {
    return std::optional<SvgPreview>{};
  }
  // The access time is bookkeeping: a library that refuses writes still serves its previews.
  if (tier != thumbnails::kPreviewSide && core.check_writes()) {
    NIBBET_ASSIGN(ConnGuard conn, core.conn());
    NIBBET_TRY(conn->run("UPDATE asset_preview_cache SET last_access=?1 WHERE relative_path=?2",
                         unix_millis_now(), relative));
  }
  return std::optional<SvgPreview>(SvgPreview{std::move(relative), tier});
}

constexpr std::string_view kStagedRendering = "rendering.png";
constexpr std::string_view kStagedThumbnail = "thumbnail.png";

// The rows and files of one finished rendering, in one transaction: the
// files, written into the staging area beforehand, move to their places while
// the transaction holds the write lock, so the rows and files appear together.
// `moved` tells the caller whether the new target was put in place.
Status store_rendering(const Store& core, const Nibbet& item, const std::string& source_key,
                       std::uint32_t tier, const std::string& target_relative,
                       const fs::path& target, storage::StagingArea& area, std::int64_t png_size,
                       bool& moved) {
  NIBBET_ASSIGN(ConnGuard conn, core.conn());
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
  // The rendering ran without the connection, so the asset may have been deleted or given other
  // content meanwhile; its files and rows are touched only if it still has the hash that was
  // rendered.
  NIBBET_ASSIGN(auto exists,
                conn->query_int64("SELECT EXISTS(SELECT 1 FROM assets WHERE id=?1 AND sha256=?2)",
                                  *item.asset_id, item.sha256.value_or("")));
  if (!exists || *exists == 0) return fail(CoreError::not_found("Asset"));
  // `moved` stays false in this branch even after the moves: the target is the asset's own
  // preview, which the caller must not remove when a later step fails.
  if (tier == thumbnails::kPreviewSide) {
    // The asset's own files, renamed over: a reader sees the old or the new.
    NIBBET_ASSIGN(fs::path thumb, core.paths().resolve_relative_path(item.thumbnail_path));
    NIBBET_TRY(area.move_into_place(area.file(kStagedRendering), target));
    NIBBET_TRY(area.move_into_place(area.file(kStagedThumbnail), thumb));
    return tx.commit();
  }
  NIBBET_TRY(area.move_into_place(area.file(kStagedRendering), target));
  moved = true;
  // The new file has a name of its own, so the row being replaced (after a repair, or when its
  // file was unreadable) holds the last mention of the old file. Its path is queued for cleanup
  // before the upsert overwrites it.
  std::optional<std::string> replaced;
  {
    NIBBET_ASSIGN(db::Statement stmt, conn->prepare(kCachedPathSelect));
    NIBBET_TRY(stmt.bind_all(*item.asset_id, source_key, static_cast<std::int64_t>(tier)));
    NIBBET_ASSIGN(bool row, stmt.step());
    if (row) {
      NIBBET_ASSIGN(std::string old, stmt.text_at(0));
      replaced = std::move(old);
    }
  }
  if (replaced) NIBBET_TRY(nibbets::enqueue_cleanup_paths(*conn, *replaced));
  NIBBET_TRY(conn->run(
      "INSERT INTO asset_preview_cache(asset_id,fingerprint,tier,relative_path,byte_size,"
      "last_access) VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(asset_id,fingerprint,tier) DO UPDATE "
      "SET relative_path=excluded.relative_path,byte_size=excluded.byte_size,last_access="
      "excluded.last_access",
      *item.asset_id, source_key, static_cast<std::int64_t>(tier), target_relative, png_size,
      unix_millis_now()));
  // Runs after the insert and in the same transaction, so the new row counts towards both limits,
  // and its fresh access time normally puts it among the two that are kept.
  NIBBET_TRY(previews::evict(*conn, *item.asset_id));
  return tx.commit();
}

// Renders one tier from the original and stores it. Everything slow happens before store_rendering
// takes the connection, so other users of the store are not blocked by the renderer.
Result<SvgPreview> render_preview(const Store& core, const Nibbet& item,
                                  const std::string& source_key, std::uint32_t tier,
                                  const svg_worker::CancelFlag& cancel) {
  NIBBET_TRY(core.check_writes());
  // Held until the function returns, so it covers reading, rendering and storing.
  processing::Permit permit = processing::acquire();
  NIBBET_ASSIGN(fs::path original, core.paths().resolve_relative_path(item.original_path));
  if (storage::is_database_file(core.paths().database(), original)) {
    return fail(CoreError::unsupported_image_source());
  }
  NIBBET_ASSIGN(media::Asset asset, media::read_asset(original));
  if (!asset.format.is_svg()) {
    return fail(CoreError::invalid_input("SVG original no longer matches its format"));
  }
  // The source key is built from the item's recorded hash. Bytes that no longer match it would be
  // stored under the key of a different picture.
  if (!item.sha256 || *item.sha256 != hashing::sha256_hex(asset.bytes)) {
    return fail(CoreError::invalid_input("SVG original has changed outside Nibbet"));
  }
  std::vector<std::uint32_t> tiers;
  // The base preview and the thumbnail are both the asset's own files, so they are rendered from
  // the same bytes and replaced together.
  if (tier == thumbnails::kPreviewSide) {
    tiers = {thumbnails::kThumbnailSide, thumbnails::kPreviewSide};
  } else {
    tiers = {tier};
  }
  // The area outlives the rendering, whose own staging folder lies inside it.
  NIBBET_ASSIGN(storage::StagingArea area, storage::StagingArea::create(core.paths().temp()));
  auto rendered = svg_worker::render_svg(asset.bytes, tiers, area.folder(), cancel);
  if (!rendered) return fail(rendered.error());
  // The flag may have been raised after the renderer last looked at it. A cancel later than this
  // no longer stops the storing; the request is then told of it through leave_job.
  if (cancel && cancel->load()) return fail(cancelled());
  if (!item.asset_id) return fail(CoreError::not_found("Asset"));

  std::string target_relative;
  if (tier == thumbnails::kPreviewSide) {
    if (!item.preview_path) return fail(CoreError::not_found("Base preview"));
    target_relative = *item.preview_path;
  } else {
    // The UUID gives each rendering its own file, so a new one never overwrites a cached file that
    // a reader was already handed.
    target_relative = fmt::format("{}/{}-{}-{}.png", previews::kCacheFolder, *item.asset_id, tier,
                                  ids::new_uuid_v4());
  }
  auto png = rendered->png(tier);
  if (!png) return fail(png.error());
  std::optional<std::string> thumbnail_png;
  if (tier == thumbnails::kPreviewSide) {
    auto thumb = rendered->png(thumbnails::kThumbnailSide);
    if (!thumb) return fail(thumb.error());
    thumbnail_png = std::move(*thumb);
  }
  NIBBET_ASSIGN(fs::path target, core.paths().resolve_relative_path(target_relative));

  std::vector<std::string> targets{target_relative};
  if (thumbnail_png) targets.push_back(item.thumbnail_path);
  NIBBET_TRY(area.record_targets(targets));
  NIBBET_TRY(storage::write_atomic(area.file(kStagedRendering), *png));
  if (thumbnail_png) NIBBET_TRY(storage::write_atomic(area.file(kStagedThumbnail), *thumbnail_png));
  bool moved = false;
  Status stored = store_rendering(core, item, source_key, tier, target_relative, target, area,
                                  static_cast<std::int64_t>(png->size()), moved);
  if (!stored) {
    // A new cache file whose row never came; nothing names it.
    if (moved) {
      std::error_code ec;
      fs::remove(target, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        // store_rendering has returned and released its guard, so the connection can be locked
        // again. A failure to queue the path is ignored, as the caller should get the error that
        // stopped the storing.
        if (auto conn = core.conn()) (void)nibbets::enqueue_cleanup_paths(**conn, target_relative);
      }
    }
    return fail(std::move(stored).error());
  }
  // Comes after the commit, when the paths queued by store_rendering and evict are final.
  core.retry_cleanup_best_effort();
  return SvgPreview{std::move(target_relative), tier};
}

// Waiters share SVG errors only, so any other failure becomes SvgWorkerUnavailable with its
// message kept. A missing asset found in store_rendering, for example, reaches the caller in that
// form and not as a not-found error.
JobResult to_job_result(Result<SvgPreview> r) {
  if (r) return std::move(*r);
  const CoreError& e = r.error();
  if (e.kind() == CoreError::Kind::Svg) return e.svg();
  return SvgError::make(SvgErrorCode::SvgWorkerUnavailable, e.message());
}

}  // namespace

namespace previews {

// Rounds the wanted edge up to a fixed size so that nearby sizes share a rendering: 1600 gives
// 1600, 1601 gives 3200 and 3201 gives 4096. Anything larger also gets 4096.
std::uint32_t tier_for_edge(std::uint32_t max_edge) {
  if (max_edge <= 1600) return 1600;
  if (max_edge <= 3200) return 3200;
  return 4096;
}

// Marks the ID as cancelled and, when the request is active, takes it off its job. The job itself
// is stopped only if nobody else waits on it. An invalid ID is ignored, and no error is reported.
void cancel_preview(std::string_view request_id) {
  if (!valid_request_id(request_id)) return;
  (void)with_registry([&](Registry& r) -> Status {
    const auto now = std::chrono::steady_clock::now();
    // Old marks are swept only here, on the next cancel. The size is checked before the new mark
    // goes in, so removing the single oldest one is enough to keep the map from growing further.
    std::erase_if(r.cancel_marks,
                  [&](const auto& mark) { return now - mark.second >= kCancelMarkLifetime; });
    if (r.cancel_marks.size() > kMaxCancelMarks) {
      auto oldest =
          std::min_element(r.cancel_marks.begin(), r.cancel_marks.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
      r.cancel_marks.erase(oldest);
    }
    const std::string id(request_id);
    // Set even when no such request is active, so that a request arriving after its own cancel is
    // still refused.
    r.cancel_marks.insert_or_assign(id, now);
    auto active = r.requests.find(id);
    if (active == r.requests.end()) return {};
    // Copied before the erase, which destroys the string it comes from.
    const std::string key = active->second;
    r.requests.erase(active);
    auto found = r.jobs.find(key);
    if (found == r.jobs.end()) return {};
    // This reference keeps the job, and the mutex locked next, alive after the map's own reference
    // is erased below. It is declared before the lock so that it is released after it.
    std::shared_ptr<Job> job = found->second;
    std::lock_guard waiters(job->waiters_mutex);
    if (job->waiters_poisoned) return {};
    job->waiters.erase(id);
    if (job->waiters.empty()) {
      // With the last waiter gone the rendering is told to stop, and the job leaves the map at
      // once: a new request for the same key must start a fresh job, not join one that is being
      // cancelled.
      job->cancel->store(true);
      r.jobs.erase(found);
    }
    return {};
  });
}

// Applies two limits: two cached renderings per asset, then kMaxCacheBytes over all assets. Only
// rows are deleted here; the files are queued on the same connection, so when the caller's
// transaction rolls back the rows return and their files are still there.
Status evict(db::Connection& conn, std::string_view asset_id) {
  std::vector<std::string> gone;
  {
    // In SQLite a negative LIMIT means no limit, so this reads everything after the two most
    // recently used. Access times 50, 40, 30 and 20 give the rows of 30 and 20; tiers and
    // fingerprints are not told apart.
    NIBBET_ASSIGN(db::Statement stmt,
                  conn.prepare("SELECT relative_path FROM asset_preview_cache WHERE asset_id=?1 "
                               "ORDER BY last_access DESC,relative_path LIMIT -1 OFFSET 2"));
    NIBBET_TRY(stmt.bind(1, asset_id));
    for (;;) {
      NIBBET_ASSIGN(bool row, stmt.step());
      if (!row) break;
      NIBBET_ASSIGN(std::string path, stmt.text_at(0));
      gone.push_back(std::move(path));
    }
  }
  for (const std::string& path : gone) {
    NIBBET_TRY(conn.run("DELETE FROM asset_preview_cache WHERE relative_path=?1", path));
  }
  NIBBET_ASSIGN(auto total_row,
                conn.query_int64("SELECT COALESCE(SUM(byte_size),0) FROM asset_preview_cache"));
  std::int64_t total = total_row.value_or(0);
  if (total > kMaxCacheBytes) {
    // The list is read in full before any row is deleted, so the query does not walk a table that
    // changes under it.
    std::vector<std::pair<std::string, std::int64_t>> oldest_first;
    {
      NIBBET_ASSIGN(db::Statement stmt,
                    conn.prepare("SELECT relative_path,byte_size FROM asset_preview_cache ORDER "
                                 "BY last_access,relative_path"));
      for (;;) {
        NIBBET_ASSIGN(bool row, stmt.step());
        if (!row) break;
        NIBBET_ASSIGN(std::string path, stmt.text_at(0));
        NIBBET_ASSIGN(std::int64_t size, stmt.int64_at(1));
        oldest_first.emplace_back(std::move(path), size);
      }
    }
    for (const auto& [path, size] : oldest_first) {
      // Stops as soon as the total fits. With a limit of 100 and sizes 30, 50 and 40, oldest
      // first, the total of 120 drops to 90 after the first and the other two stay.
      if (total <= kMaxCacheBytes) break;
      NIBBET_TRY(conn.run("DELETE FROM asset_preview_cache WHERE relative_path=?1", path));
      gone.push_back(path);
      total -= size;
    }
  }
  return nibbets::enqueue_cleanup_paths(conn, gone);
}

// Locks the registry directly, so unlike with_registry it answers for a poisoned registry too.
std::size_t job_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.jobs.size();
}

std::size_t active_request_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.requests.size();
}

}  // namespace previews

// Serves a stored rendering when there is one, else joins or starts the job for it. `repair` skips
// the stored one, though such a request may still share a job already running for the same key.
Result<SvgPreview> Store::ensure_svg_preview_with_repair(const std::string& id,
                                                         std::uint32_t max_edge,
                                                         const std::string& request_id,
                                                         bool repair) const {
  if (max_edge < 1 || max_edge > previews::kMaxEdge || !valid_request_id(request_id)) {
    return fail(CoreError::invalid_input("Invalid SVG preview request"));
  }
  // An early refusal that spares a cancelled request the database and file reads; join_job checks
  // again, as a cancel can come in between.
  NIBBET_TRY(with_registry([&](Registry& r) -> Status {
    if (r.cancel_marks.contains(request_id)) return fail(cancelled());
    return {};
  }));
  NIBBET_ASSIGN(Nibbet item, get_nibbet_any(id, true));
  if (item.mime_type != kSvgMime) return fail(CoreError::invalid_input("Nibbet is not an SVG"));
  if (!item.asset_id) return fail(CoreError::not_found("Asset"));
  const std::uint32_t tier = previews::tier_for_edge(max_edge);
  // Other content or other fonts give another key, so cached renderings made from the earlier ones
  // are no longer found.
  const std::string source_key = item.sha256.value_or("") + ":" + svg::font_fingerprint();
  if (!repair) {
    NIBBET_ASSIGN(std::optional<SvgPreview> cached, cached_preview(*this, item, source_key, tier));
    if (cached) return std::move(*cached);
  }
  // The registry serves the whole process, so the library's root is part of the key and two open
  // libraries do not share a job.
  const std::string key =
      fmt::format("{}:{}:{}:{}", display_path(paths_.root()), *item.asset_id, source_key, tier);
  NIBBET_ASSIGN(Joined joined, join_job(key, request_id));
  // The creator renders on its own thread while the others block in await_result. A failure is
  // published like a success; without that they would wait for good.
  if (joined.created) {
    publish(*joined.job,
            to_job_result(render_preview(*this, item, source_key, tier, joined.job->cancel)));
  }
  auto result = await_result(*joined.job);
  // Runs before the result is looked at, so the request leaves the registry on failure too;
  // otherwise its ID would stay active and hold a slot.
  NIBBET_ASSIGN(bool still_waiting, leave_job(key, request_id, joined.job));
  if (!result) return fail(std::move(result).error());
  // A request cancelled during the rendering gets the cancel error even if the picture was made;
  // the stored file remains for the next request.
  if (!still_waiting) return fail(cancelled());
  if (auto* preview = std::get_if<SvgPreview>(&*result)) return std::move(*preview);
  return fail(std::get<SvgError>(*result));
}

Result<SvgPreview> Store::ensure_svg_preview(const std::string& id, std::uint32_t max_edge,
                                             const std::string& request_id) const {
  return ensure_svg_preview_with_repair(id, max_edge, request_id, false);
}

Result<MediaInfo> Store::nibbet_media_info(const std::string& id) const {
  NIBBET_ASSIGN(Nibbet item, get_nibbet_any(id, true));
  std::optional<std::string> stored;
  if (item.asset_id) {
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_ASSIGN(db::Statement stmt,
                  conn->prepare("SELECT render_warnings_json FROM assets WHERE id=?1"));
    NIBBET_TRY(stmt.bind(1, *item.asset_id));
    NIBBET_ASSIGN(bool row, stmt.step());
    // No row or a NULL column leaves `stored` empty, which below means the default warnings.
    if (row && !stmt.is_null(0)) {
      // A stored value that is not text counts as damaged.
      if (auto t = stmt.text_at(0)) stored = std::move(*t);
    }
  }
  MediaInfo info;
  info.kind = item.mime_type == kSvgMime ? "vector" : "raster";
  info.width = item.width;
  info.height = item.height;
  if (stored) {
    // Warnings that cannot be parsed or read are left at their default, so a damaged value does
    // not cost the caller the kind and the size.
    auto parsed = json::parse(*stored);
    if (parsed) {
      if (auto warnings = read_render_warnings(*parsed)) info.warnings = std::move(*warnings);
    }
  }
  return info;
}

}  // namespace nibbet
