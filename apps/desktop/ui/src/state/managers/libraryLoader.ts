// Loads what the library shows: the snapshot of folders, counts and tags on a
// refresh, and the gallery's and the trash's pages, keeping the user's place
// when a refresh reloads what was loaded.
import * as api from "../../api/client";
import type { TrashSort } from "../../api/types";
import { selectIsDefaultView } from "../derive";
import { clearedForDemo } from "../initialState";
import { libraryListKey, libraryPageAsk, loadPage, PageLoads, RELOAD_PAGE_SIZE, reloadLoaded, trashPageAsk } from "../pagedList";
import { mergePages, sanitizeCounts, sanitizeTotal } from "../pages";
import type { AppStore } from "../store";

export class LibraryLoader {
  // Side bookkeeping that never drives rendering: each list's request
  // counter, in-flight flag and the query its pages answer.
  readonly libraryLoads = new PageLoads();
  readonly trashLoads = new PageLoads();
  // Counts the first-page loads (resets) of the library's pages.
  private pageResets = 0;
  private refreshRun: Promise<void> | null = null;
  private followUpRefresh: Promise<void> | null = null;

  constructor(private readonly store: AppStore) {}

  // A refresh asked for while one runs is queued (one follow-up shared by every
  // such caller), so a change made meanwhile is always shown.
  refreshLibrary(throwOnFailure = false): Promise<void> {
    const store = this.store;
    if (!store.desktop) {
      store.set(clearedForDemo(store.state));
      return Promise.resolve();
    }
    let run: Promise<void>;
    if (this.refreshRun) {
      if (!this.followUpRefresh) {
        const previous = this.refreshRun;
        this.followUpRefresh = previous
          .catch(() => undefined)
          .then(() => {
            this.followUpRefresh = null;
            return this.runRefresh();
          });
      }
      run = this.followUpRefresh;
    } else {
      run = this.runRefresh();
    }
    return throwOnFailure ? run : run.catch(() => undefined);
  }

  loadLibraryPage(
    frameId: string | null,
    reset: boolean,
    includeDescendants: boolean = this.store.state.navigator.includeDescendants,
    throwOnFailure = false,
  ): Promise<void> {
    const store = this.store;
    if (!store.desktop) return Promise.resolve();
    if (reset) this.pageResets += 1;
    const ask = libraryPageAsk(store, frameId, includeDescendants);
    return loadPage(store, "library", this.libraryLoads, reset, ask, throwOnFailure);
  }

  // The library's loaded range again, as one list at one revision; a reset
  // load when the loaded pages answer another query than the one now shown
  // (a reload waiting out its debounce).
  reloadLibraryInPlace(throwOnFailure = false): Promise<void> {
    const store = this.store;
    if (!store.desktop) return Promise.resolve();
    const frameId = store.state.selectedFrameId;
    const ask = libraryPageAsk(store, frameId, store.state.navigator.includeDescendants);
    if (this.libraryLoads.listKey !== ask.listKey) return this.loadLibraryPage(frameId, true, undefined, throwOnFailure);
    return reloadLoaded(store, "library", this.libraryLoads, ask, throwOnFailure);
  }

  reloadTrashInPlace(throwOnFailure = false): Promise<void> {
    const store = this.store;
    if (!store.desktop) return Promise.resolve();
    const ask = trashPageAsk(store, store.state.trashSort, true);
    if (this.trashLoads.listKey !== ask.listKey) return this.loadTrashPage(true, throwOnFailure);
    return reloadLoaded(store, "trash", this.trashLoads, ask, throwOnFailure);
  }

  // Loads every page left, in the largest pages there are (End in the gallery).
  async loadLibraryToEnd(): Promise<void> {
    const store = this.store;
    if (!store.desktop) return;
    for (;;) {
      const list = store.state.library;
      if (!list.hasMore || this.libraryLoads.inFlight) return;
      const before = list.nextOffset;
      const frameId = store.state.selectedFrameId;
      const ask = libraryPageAsk(store, frameId, store.state.navigator.includeDescendants);
      await loadPage(store, "library", this.libraryLoads, false, ask, false, RELOAD_PAGE_SIZE);
      if (store.state.library.nextOffset <= before) return;
    }
  }

  loadTrashPage(reset: boolean, throwOnFailure = false, trashSort: TrashSort = this.store.state.trashSort): Promise<void> {
    const store = this.store;
    if (!store.desktop) return Promise.resolve();
    return loadPage(store, "trash", this.trashLoads, reset, trashPageAsk(store, trashSort, reset), throwOnFailure);
  }

  // The pagination footer's callbacks. "auto" (the gallery's own trigger)
  // does nothing while paused after a failed or dropped load; "user" always asks.
  // Nor does "auto" run while a reload waits out its debounce: what the
  // footer sees then (a list emptied by the typed search) is not yet the list.
  loadMoreLibrary(source: "auto" | "user" = "user"): Promise<void> {
    const store = this.store;
    if (source === "auto" && (store.state.library.autoLoadPaused || store.reload.waiting)) {
      return Promise.resolve();
    }
    return this.loadLibraryPage(store.state.selectedFrameId, false);
  }

  loadMoreTrash(source: "auto" | "user" = "user"): Promise<void> {
    const store = this.store;
    if (source === "auto" && (store.state.trash.autoLoadPaused || store.reload.waiting)) return Promise.resolve();
    return this.loadTrashPage(false);
  }

  private runRefresh(): Promise<void> {
    const store = this.store;
    const run = (async () => {
      store.set({ refreshing: true, errorNotice: null });
      // A first page loaded after the snapshot was asked for shows a library
      // at least as new: it and the pages loaded after it stay, the
      // snapshot's first page must not replace them.
      const resetsBefore = this.pageResets;
      try {
        const [snapshot, tags] = await Promise.all([api.loadLibrarySnapshot(api.PAGE_SIZE), api.listTags()]);
        const frameCounts = sanitizeCounts(snapshot.frameCounts);
        store.set({
          defaultFrameId: snapshot.defaultFrame?.id ?? null,
          frames: Array.isArray(snapshot.frames) ? snapshot.frames : [],
          recentItems: Array.isArray(snapshot.nibbets) ? snapshot.nibbets : [],
          frameCounts,
          trash: { ...store.state.trash, total: sanitizeTotal(snapshot.trashTotal) },
          assetRoot: snapshot.assetRoot ?? "",
          knownTags: Array.isArray(tags) ? tags : [],
          revision: snapshot.revision,
          snapshotRevision: snapshot.revision,
        });
        if (this.pageResets !== resetsBefore) {
          // The newer first page stands.
        } else if (selectIsDefaultView(store.state) && store.state.library.nextOffset <= store.state.recentItems.length) {
          const items = mergePages([], store.state.recentItems);
          const total = sanitizeTotal(snapshot.nibbetTotal);
          this.libraryLoads.listKey = libraryListKey(store, null, false);
          store.set({
            library: {
              ...store.state.library,
              items,
              nextOffset: items.length,
              total,
              hasMore: items.length < total,
              autoLoadPaused: false,
            },
          });
        } else {
          // More than the snapshot's first page is loaded, or another query
          // is shown: the loaded range is reloaded in place, so the gallery
          // keeps the user's place instead of dropping back to page one.
          await this.reloadLibraryInPlace(true);
        }
        if (store.state.trashLoaded) await this.reloadTrashInPlace(true);
      } catch (error) {
        store.set({ errorNotice: api.errorText(error) });
        throw error;
      } finally {
        store.set({ refreshing: false });
      }
    })();
    this.refreshRun = run;
    const clear = () => {
      if (this.refreshRun === run) this.refreshRun = null;
    };
    run.then(clear, clear);
    return run;
  }
}
