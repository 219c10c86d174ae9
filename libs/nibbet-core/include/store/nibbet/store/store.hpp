#pragma once
// Store: the open library, its one database connection and every operation
// on the database and the library's files. It is cheap to copy: copies share
// the one connection of the process, which sits behind one mutex taken once
// per operation. NibbetCore (core.hpp) is this handle with the layers above
// the store.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/store/app_paths.hpp"
#include "nibbet/store/db.hpp"
#include "nibbet/store/models.hpp"
#include "nibbet/store/page_query.hpp"
#include "nibbet/store/trash.hpp"

namespace nibbet {
struct NewNibbetAsset;
struct StoredAsset;
struct MembershipBatchResult;
struct ImportOutcome;
struct NibbetPalette;
struct PaletteIndexStatus;
struct SvgPreview;
struct MediaInfo;
class WriteGate;
}  // namespace nibbet

namespace nibbet {

namespace detail {
class ScopeMemo;
struct SharedConnection {
  // Declared before the connection, whose commit hook refers to it.
  std::shared_ptr<WriteGate> gate;
  std::mutex mutex;
  db::Connection conn;
  bool poisoned = false;
  bool closed = false;
  // What the page reads keep between them; used under the mutex.
  std::shared_ptr<ScopeMemo> memo;
};
}  // namespace detail

// Exclusive use of the connection until destroyed. Like a poisoning lock, a
// guard that unwinds through an exception marks the connection unusable, so
// no later caller works on a half-done transaction.
class ConnGuard {
 public:
  ConnGuard(ConnGuard&&) = default;
  ConnGuard& operator=(ConnGuard&&) = delete;
  ~ConnGuard();

  db::Connection& operator*() const { return shared_->conn; }
  db::Connection* operator->() const { return &shared_->conn; }

 private:
  friend class Store;
  ConnGuard(detail::SharedConnection* shared, std::unique_lock<std::mutex> lock);

  detail::SharedConnection* shared_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

// SQLite open flags: read-write, create, URI file names, no SQLite mutex.
inline constexpr int kOpenFlags = 0x8046;

class Store {
 public:
  // Opens the library below folders that exist: database, pragmas,
  // migrations and the write gate. The default frame and the purge of
  // expired trash are the caller's next steps (NibbetCore::from_paths).
  static Result<Store> open(AppPaths paths);

  const AppPaths& paths() const { return paths_; }

  // Locks the connection; fails when a holder failed while holding it, and
  // once the library was closed.
  Result<ConnGuard> conn() const;
  // Nothing while this process may write to the library; the error that says
  // the library is damaged once any statement (or the opening's check) found
  // its database damaged. For the write gates: cheap, from any thread, with
  // or without the connection lock.
  Status check() const { return shared_->conn.check(); }
  // A normal quit: waits for the operation in progress, checkpoints the WAL
  // into nibbet.db (not for a damaged library) and closes the connection,
  // which removes the WAL when no other process has the library open. Every
  // later operation of every copy fails. Closing twice does nothing more.
  Status close() const;
  Result<std::uint64_t> library_revision() const;

  // --- the write gate (store/write_gate.cpp) ---
  // Nothing while the library may be written; otherwise the refusal every
  // write answers from then on. Checked at the start of every write.
  Status check_writes() const;
  // The gate itself: its conditions, and the space kept for freeing writes.
  WriteGate& write_gate() const;

  // --- frame tree ---
  Result<std::vector<Frame>> list_frames() const;
  Result<std::vector<Frame>> list_child_frames(const std::optional<std::string>& parent_id) const;
  Result<Frame> get_frame(const std::string& frame_id) const;
  Result<Frame> create_frame(const std::optional<std::string>& parent_id,
                             std::string_view name) const;
  Result<Frame> rename_frame(const std::string& frame_id, std::string_view name) const;
  Result<Frame> move_frame(const std::string& frame_id,
                           const std::optional<std::string>& new_parent_id,
                           std::uint64_t position) const;
  Result<Frame> ensure_default_frame() const;
  Result<std::string> default_frame_id() const;
  Status ensure_frame_is_not_default(const std::string& frame_id) const;

  // --- smart frames ---
  Result<std::vector<SmartFrame>> list_smart_frames() const;
  Result<SmartFrame> create_smart_frame(std::string_view name, const NibbetFilter& filter) const;
  Result<SmartFrame> update_smart_frame(const std::string& id, std::string_view name,
                                        const NibbetFilter& filter) const;
  Status delete_smart_frame(const std::string& id) const;

  // --- items: reads, edits and memberships ---
  Result<Nibbet> get_nibbet_any(const std::string& id, bool include_deleted) const;
  // An active item in an active frame.
  Result<Nibbet> get_nibbet(const std::string& id) const;
  Result<Nibbet> get_nibbet_including_deleted(const std::string& id) const;
  Result<std::vector<std::string>> nibbet_tags(const std::string& id) const;
  Result<Nibbet> update_nibbet(const std::string& id, const std::optional<std::string>& title,
                               const std::optional<std::string>& note) const;
  Result<std::vector<std::string>> set_nibbet_tags(const std::string& id,
                                                   std::vector<std::string> tags) const;
  Result<Nibbet> move_nibbet_to_frame(const std::string& id, const std::string& frame_id) const;
  Result<Nibbet> add_existing_nibbet_to_frame(const std::string& existing_id,
                                              const std::optional<std::string>& frame_id) const;
  Result<std::uint64_t> nibbet_membership_count(const std::string& id) const;
  Result<std::map<std::string, std::uint64_t>> active_nibbet_counts_by_frame() const;
  Result<std::vector<std::string>> list_tags() const;
  // Absent or blank: the default frame; otherwise an active frame's id.
  Result<std::string> resolve_frame_id(const std::optional<std::string>& frame_id) const;

  // --- item lists and the filtered page query ---
  Result<std::vector<Nibbet>> list_nibbets(const std::string& frame_id) const;
  Result<std::vector<Nibbet>> list_all_nibbets() const;
  Result<std::vector<Nibbet>> list_trashed_nibbets() const;
  // One page of the scope with its total and the revisions it was read at,
  // all from one read transaction. The total, and for some scopes the whole
  // order, is kept for the next pages of the scope until the library
  // changes.
  Result<NibbetPageSnapshot> list_nibbet_page_snapshot(const PageScope& scope,
                                                       PageWindow window) const;
  // Drops what the page reads kept, so that the next read counts and orders
  // afresh (for measuring the reads themselves).
  void forget_kept_pages() const;
  // Every id of the scope in order. With a colour filter, an expected palette
  // revision other than the current one fails instead.
  Result<std::vector<std::string>> list_nibbet_ids_at_revision(
      const PageScope& scope, std::optional<std::string> expected_palette_revision) const;
  // Builds what the opening of a large library left missing of the page
  // query's structures, one short transaction at a time with the library
  // free between them; `progress` hears of every step. The reads answer
  // right meanwhile, through the plain forms.
  Status build_query_structures(
      const std::function<void(const nibbets::BuildStep&)>& progress = {}) const;

  // --- item trash and permanent deletion ---
  // Retention present and above 0: to the trash; otherwise for good. The
  // bulk operations below run in short transactions and report their
  // progress to `progress`, when given, after each.
  Status delete_nibbet_with_policy(const std::string& id,
                                   std::optional<std::uint32_t> retention_days) const;
  Result<std::uint64_t> delete_nibbets_with_policy(const std::vector<std::string>& ids,
                                                   std::optional<std::uint32_t> retention_days,
                                                   const BulkProgressFn& progress = {}) const;
  // Every membership of the item's asset, in every frame.
  Status delete_nibbet_everywhere_with_policy(const std::string& id,
                                              std::optional<std::uint32_t> retention_days) const;
  Status delete_nibbet_everywhere(const std::string& id) const;
  Result<Nibbet> restore_nibbet(const std::string& id) const;
  Result<std::uint64_t> restore_nibbets(const std::vector<std::string>& ids,
                                        const BulkProgressFn& progress = {}) const;
  Result<PurgeReport> empty_trash(const BulkProgressFn& progress = {}) const;
  Result<PurgeReport> purge_expired_trash(const BulkProgressFn& progress = {}) const;

  // --- frame trash and permanent deletion ---
  // Heads of trash groups, most recently trashed first.
  Result<std::vector<Frame>> list_trashed_frames() const;
  Status delete_frame_with_policy(const std::string& frame_id,
                                  std::optional<std::uint32_t> retention_days) const;
  Result<Frame> restore_frame(const std::string& frame_id) const;
  Status hard_delete_frame(const std::string& frame_id) const;

  // --- file clean-up queue ---
  Result<FileCleanupReport> retry_pending_file_cleanup() const;
  // The same; a failure is only logged.
  void retry_cleanup_best_effort() const;

  // --- import pipeline (store/import.cpp) ---
  // Stores the picture once (by content hash) and gives each destination
  // frame without it one item; a failure leaves the library as it was.
  Result<MembershipBatchResult> insert_nibbets_from_asset(const std::vector<std::string>& frame_ids,
                                                          NewNibbetAsset asset,
                                                          const std::vector<std::string>& tags,
                                                          bool allow_link) const;
  Result<Nibbet> import_image(const std::optional<std::string>& frame_id,
                              const std::filesystem::path& path,
                              const std::optional<std::string>& title_override) const;
  Result<ImportOutcome> import_image_outcome(
      const std::optional<std::string>& frame_id, const std::filesystem::path& path,
      const std::optional<std::string>& title_override) const;
  // Removes the files of a staged asset that never got its row; what cannot
  // be removed is logged and queued for the clean-up.
  void remove_uncommitted_asset_files(const StoredAsset& staged) const;

  // --- SVG previews and media information (store/svg_preview.cpp) ---
  // A PNG of the SVG item whose longer side covers `max_edge` (1 to 4096);
  // `repair` renders again even when a stored rendering is readable.
  Result<SvgPreview> ensure_svg_preview_with_repair(const std::string& id, std::uint32_t max_edge,
                                                    const std::string& request_id,
                                                    bool repair) const;
  Result<SvgPreview> ensure_svg_preview(const std::string& id, std::uint32_t max_edge,
                                        const std::string& request_id) const;
  Result<MediaInfo> nibbet_media_info(const std::string& id) const;

  // --- palettes (store/palette_jobs.cpp) ---
  Result<NibbetPalette> get_nibbet_palette(const std::string& nibbet_id) const;
  Status retry_nibbet_palette(const std::string& nibbet_id) const;
  Result<PaletteIndexStatus> palette_index_status() const;
  // One batch of at most 25 assets; the ids whose palette state it wrote.
  Result<std::vector<std::string>> process_palette_batch_in_frame(
      const std::optional<std::string>& priority_nibbet_id,
      const std::optional<std::string>& priority_frame_id, std::uint64_t limit) const;

 private:
  Store(AppPaths paths, std::shared_ptr<detail::SharedConnection> shared)
      : paths_(std::move(paths)), shared_(std::move(shared)) {}

  AppPaths paths_;
  std::shared_ptr<detail::SharedConnection> shared_;
};

}  // namespace nibbet
