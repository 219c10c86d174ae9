// The application root: the one state and every operation on it. A plain
// class so that loaders started by timers and events always read the newest
// values, and so that it can be tested without React; the hooks in hooks.ts
// read it. The managers own their timers and listeners; the operations live
// per domain in actions/, and the methods here forward to them.
import * as api from "../api/client";
import { DEMO_FRAMES, DEMO_NIBBETS } from "../api/demo";
import { buildFilterArgument, filterKeyCount } from "../api/filter";
import type {
  DeletePolicy,
  FilterArgument,
  FilterDraft,
  Frame,
  IntegrationStatus,
  Nibbet,
  SortMode,
  SourceChoice,
  ThemePreference,
  TrashSort,
  View,
} from "../api/types";
import * as folders from "./actions/folders";
import * as items from "./actions/items";
import * as navigation from "./actions/navigation";
import * as selection from "./actions/selection";
import * as trash from "./actions/trash";
import { derive, type Derived } from "./derive";
import type { ImportEntry } from "./importQueue";
import { ImportController } from "./managers/imports";
import { PaletteTracker } from "./managers/paletteTracker";
import { PreferencesController } from "./managers/preferencesController";
import { DebouncedReload } from "./managers/reloadDebounce";
import { TrashRowFeedback } from "./managers/trashRow";
import { UndoToasts } from "./managers/undoToasts";
import { WindowFocus } from "./managers/windowFocus";
import { browserDeps, clearedForDemo, initialState, type StoreDeps } from "./initialState";
import { libraryListKey, libraryPageAsk, loadPage, PageLoads, RELOAD_PAGE_SIZE, reloadLoaded, trashPageAsk } from "./pagedList";
import { mergePages, sanitizeCounts, sanitizeTotal } from "./pages";
import type { BrowsingMode, NavigatorState, Settings } from "./preferences";
import * as sel from "./selection";
import type { ContextMenuState, LibraryState } from "./types";

export { TRASH_SUCCESS_MS } from "./managers/trashRow";
export { UNDO_TOAST_MS } from "./managers/undoToasts";

export type { StoreDeps } from "./initialState";

export { RELOAD_DEBOUNCE_MS } from "./managers/reloadDebounce";
export const ALREADY_REFRESHING = "The library is already refreshing. Try again.";

type Listener = () => void;

export class AppStore {
  private current: LibraryState;
  private listeners = new Set<Listener>();
  private derivedCache: { state: LibraryState; value: Derived } | null = null;
  readonly deps: StoreDeps;

  readonly palette = new PaletteTracker(this);
  readonly undoToasts = new UndoToasts(this);
  readonly imports = new ImportController(this);
  readonly preferences = new PreferencesController(this);
  readonly trashRow = new TrashRowFeedback(this);
  readonly focus = new WindowFocus(this);
  readonly reload = new DebouncedReload(this);

  // Side bookkeeping that never drives rendering: each list's request
  // counter, in-flight flag and the query its pages answer.
  readonly libraryLoads = new PageLoads();
  readonly trashLoads = new PageLoads();
  // Counts the first-page loads (resets) of the library's pages.
  private pageResets = 0;
  private refreshRun: Promise<void> | null = null;
  private followUpRefresh: Promise<void> | null = null;
  private started = 0;

  constructor(deps: Partial<StoreDeps> = {}) {
    this.deps = { ...browserDeps, ...deps };
    this.current = initialState(this.deps);
  }

  // --- store plumbing --------------------------------------------------------------

  get state(): LibraryState {
    return this.current;
  }

  get derived(): Derived {
    const cache = this.derivedCache;
    if (cache && cache.state === this.current) return cache.value;
    const value = derive(this.current);
    this.derivedCache = { state: this.current, value };
    return value;
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): LibraryState => this.current;

  // For the managers and actions: every change of state goes through here.
  set(patch: Partial<LibraryState> | ((s: LibraryState) => Partial<LibraryState>)): void {
    const prev = this.current;
    const change = typeof patch === "function" ? patch(prev) : patch;
    const next = { ...prev, ...change };
    this.current = next;
    this.afterChange(prev);
    for (const listener of [...this.listeners]) listener();
  }

  // A change made while a change is followed up, before the listeners hear of it.
  amend(change: Partial<LibraryState>): void {
    this.current = { ...this.current, ...change };
  }

  get desktop(): boolean {
    return api.isDesktopMode();
  }

  // --- lifecycle ---------------------------------------------------------------------

  // Called once when the interface mounts; the returned function undoes it.
  start(): () => void {
    this.started += 1;
    if (this.started > 1) return () => this.stopOnce();
    this.preferences.start();
    this.focus.listen();
    if (this.desktop) this.imports.listenForDrops();
    if ((window as unknown as Record<string, unknown>).__NIBBET_EXPOSE_STORE__ === true) {
      (window as unknown as Record<string, unknown>).__nibbetStore = this;
    }
    void this.refreshLibrary();
    void this.checkIntegration();
    this.reload.schedule();
    return () => this.stopOnce();
  }

  private stopOnce(): void {
    this.started -= 1;
    if (this.started > 0) return;
    this.preferences.dispose();
    this.focus.dispose();
    this.imports.dispose();
    this.palette.dispose();
    this.reload.dispose();
    this.undoToasts.dispose();
    this.trashRow.dispose();
  }

  // Effects that follow state changes: selection reconcile, the palette
  // tracker, indexer priority, the stale-colour check, the shown item's palette.
  private afterChange(prev: LibraryState): void {
    const next = this.current;
    // What the user looks at changed: reload after the debounce (a change of
    // the folder alone loads at once instead, in selectFolder).
    if (
      this.started > 0 &&
      (prev.activeView !== next.activeView ||
        prev.filter !== next.filter ||
        prev.query !== next.query ||
        prev.sortMode !== next.sortMode ||
        prev.sourceFilter !== next.sourceFilter)
    ) {
      this.reload.schedule();
    }
    const d = this.derived;
    const reconciled = sel.reconcile(next.selection, d.scopeKey, d.matchingIds);
    if (reconciled !== next.selection) this.amend({ selection: reconciled });

    this.palette.follow(next);

    if (
      prev.activeView !== next.activeView ||
      prev.filter.color !== next.filter.color ||
      prev.paletteIndex?.revision !== next.paletteIndex?.revision
    ) {
      this.checkStaleColors();
    }

    this.palette.followShown(prev, next);

    // The trash page asks for its first page once.
    const s = this.current;
    if (
      s.activeView === "trash" &&
      !s.trashLoaded &&
      !s.trash.loading &&
      !s.trashFirstLoadRequested &&
      this.desktop
    ) {
      this.amend({ trashFirstLoadRequested: true });
      queueMicrotask(() => void this.loadTrashPage(true));
    }
  }

  private checkStaleColors(): void {
    const s = this.current;
    if (!s.filter.color) return;
    const stored = s.activeView === "trash" ? s.trash.paletteRevision : s.library.paletteRevision;
    const revision = s.paletteIndex?.revision ?? null;
    if (stored !== null && revision !== null && stored !== revision && !s.colorResultsChanged) {
      this.amend({ colorResultsChanged: true });
    }
  }

  retryItemPalette(): Promise<void> {
    return this.palette.retryItemPalette();
  }

  onWindowFocus(): Promise<void> {
    return this.focus.check();
  }

  // --- refresh ---------------------------------------------------------------------------------

  // A refresh asked for while one runs is queued (one follow-up shared by every
  // such caller), so a change made meanwhile is always shown.
  refreshLibrary(throwOnFailure = false): Promise<void> {
    if (!this.desktop) {
      this.set(clearedForDemo(this.current));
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

  private runRefresh(): Promise<void> {
    const run = (async () => {
      this.set({ refreshing: true, errorNotice: null });
      // A first page loaded after the snapshot was asked for shows a library
      // at least as new: it and the pages loaded after it stay, the
      // snapshot's first page must not replace them.
      const resetsBefore = this.pageResets;
      try {
        const [snapshot, tags] = await Promise.all([api.loadLibrarySnapshot(api.PAGE_SIZE), api.listTags()]);
        const frameCounts = sanitizeCounts(snapshot.frameCounts);
        this.set({
          defaultFrameId: snapshot.defaultFrame?.id ?? null,
          frames: Array.isArray(snapshot.frames) ? snapshot.frames : [],
          recentItems: Array.isArray(snapshot.nibbets) ? snapshot.nibbets : [],
          frameCounts,
          trash: { ...this.current.trash, total: sanitizeTotal(snapshot.trashTotal) },
          assetRoot: snapshot.assetRoot ?? "",
          knownTags: Array.isArray(tags) ? tags : [],
          revision: snapshot.revision,
          snapshotRevision: snapshot.revision,
        });
        if (this.pageResets !== resetsBefore) {
          // The newer first page stands.
        } else if (this.isDefaultView() && this.current.library.nextOffset <= this.current.recentItems.length) {
          const items = mergePages([], this.current.recentItems);
          const total = sanitizeTotal(snapshot.nibbetTotal);
          this.libraryLoads.listKey = libraryListKey(this, null, false);
          this.set({
            library: {
              ...this.current.library,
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
        if (this.current.trashLoaded) await this.reloadTrashInPlace(true);
      } catch (error) {
        this.set({ errorNotice: api.errorText(error) });
        throw error;
      } finally {
        this.set({ refreshing: false });
      }
    })();
    this.refreshRun = run;
    const clear = () => {
      if (this.refreshRun === run) this.refreshRun = null;
    };
    run.then(clear, clear);
    return run;
  }

  normalizedFilter(): FilterArgument {
    const s = this.current;
    return buildFilterArgument(s.filter, s.query, s.sourceFilter);
  }

  isDefaultView(): boolean {
    const s = this.current;
    return (
      s.selectedFrameId === null &&
      s.query.trim() === "" &&
      s.sourceFilter === "all" &&
      s.sortMode === "newest" &&
      filterKeyCount(this.normalizedFilter()) === 0
    );
  }

  // --- pages -------------------------------------------------------------------------------------

  loadLibraryPage(
    frameId: string | null,
    reset: boolean,
    includeDescendants: boolean = this.current.navigator.includeDescendants,
    throwOnFailure = false,
  ): Promise<void> {
    if (!this.desktop) return Promise.resolve();
    if (reset) this.pageResets += 1;
    const ask = libraryPageAsk(this, frameId, includeDescendants);
    return loadPage(this, "library", this.libraryLoads, reset, ask, throwOnFailure);
  }

  // The library's loaded range again, as one list at one revision; a reset
  // load when the loaded pages answer another query than the one now shown
  // (a reload waiting out its debounce).
  reloadLibraryInPlace(throwOnFailure = false): Promise<void> {
    if (!this.desktop) return Promise.resolve();
    const frameId = this.current.selectedFrameId;
    const ask = libraryPageAsk(this, frameId, this.current.navigator.includeDescendants);
    if (this.libraryLoads.listKey !== ask.listKey) return this.loadLibraryPage(frameId, true, undefined, throwOnFailure);
    return reloadLoaded(this, "library", this.libraryLoads, ask, throwOnFailure);
  }

  reloadTrashInPlace(throwOnFailure = false): Promise<void> {
    if (!this.desktop) return Promise.resolve();
    const ask = trashPageAsk(this, this.current.trashSort, true);
    if (this.trashLoads.listKey !== ask.listKey) return this.loadTrashPage(true, throwOnFailure);
    return reloadLoaded(this, "trash", this.trashLoads, ask, throwOnFailure);
  }

  // Loads every page left, in the largest pages there are (End in the gallery).
  async loadLibraryToEnd(): Promise<void> {
    if (!this.desktop) return;
    for (;;) {
      const list = this.current.library;
      if (!list.hasMore || this.libraryLoads.inFlight) return;
      const before = list.nextOffset;
      const frameId = this.current.selectedFrameId;
      const ask = libraryPageAsk(this, frameId, this.current.navigator.includeDescendants);
      await loadPage(this, "library", this.libraryLoads, false, ask, false, RELOAD_PAGE_SIZE);
      if (this.current.library.nextOffset <= before) return;
    }
  }

  loadTrashPage(reset: boolean, throwOnFailure = false, trashSort: TrashSort = this.current.trashSort): Promise<void> {
    if (!this.desktop) return Promise.resolve();
    return loadPage(this, "trash", this.trashLoads, reset, trashPageAsk(this, trashSort, reset), throwOnFailure);
  }

  // The pagination footer's callbacks. "auto" (the gallery's own trigger)
  // does nothing while paused after a failed or dropped load; "user" always asks.
  // Nor does "auto" run while a reload waits out its debounce: what the
  // footer sees then (a list emptied by the typed search) is not yet the list.
  loadMoreLibrary(source: "auto" | "user" = "user"): Promise<void> {
    if (source === "auto" && (this.current.library.autoLoadPaused || this.reload.waiting)) {
      return Promise.resolve();
    }
    return this.loadLibraryPage(this.current.selectedFrameId, false);
  }

  loadMoreTrash(source: "auto" | "user" = "user"): Promise<void> {
    if (source === "auto" && (this.current.trash.autoLoadPaused || this.reload.waiting)) return Promise.resolve();
    return this.loadTrashPage(false);
  }

  setRevision(revision: string): void {
    if (revision !== this.current.revision) this.set({ revision });
  }
  // --- navigation and filters -----------------------------------------------------------------------

  selectFolder(frameId: string | null): void {
    navigation.selectFolder(this, frameId);
  }

  changeView(view: View): void {
    navigation.changeView(this, view);
  }

  applyFilter(draft: FilterDraft): void {
    navigation.applyFilter(this, draft);
  }

  changeSourceFilter(choice: SourceChoice): void {
    navigation.changeSourceFilter(this, choice);
  }

  clearFilters(): void {
    navigation.clearFilters(this);
  }

  refreshColors(): void {
    navigation.refreshColors(this);
  }

  setQuery(query: string): void {
    navigation.setQuery(this, query);
  }

  setSortMode(sortMode: SortMode): void {
    navigation.setSortMode(this, sortMode);
  }

  setTrashSort(trashSort: TrashSort): void {
    navigation.setTrashSort(this, trashSort);
  }

  // --- overlays the operations open and close -------------------------------------------------------

  openDetail(item: Nibbet | null): void {
    this.set({ openItem: item, previewItem: null });
  }

  closeDetail(): void {
    this.set({ openItem: null });
  }

  openPreview(item: Nibbet | null): void {
    this.set({ previewItem: item });
  }

  closePreview(): void {
    this.set({ previewItem: null });
  }

  openContextMenu(menu: ContextMenuState | null): void {
    this.set({ contextMenu: menu });
  }

  closeContextMenu(): void {
    if (this.current.contextMenu !== null) this.set({ contextMenu: null });
  }

  openFolderModal(parentId: string | null): void {
    this.set({ folderModal: { parentId } });
  }

  closeFolderModal(): void {
    this.set({ folderModal: null });
  }

  setErrorNotice(text: string | null): void {
    this.set({ errorNotice: text });
  }

  dismissError(): void {
    this.set({ errorNotice: null });
  }

  replaceItem(item: Nibbet): void {
    items.replaceItem(this, item);
  }

  setTitleOverride(id: string, title: string): void {
    items.setTitleOverride(this, id, title);
  }

  // --- selection ------------------------------------------------------------------------------------

  clearSelection(): void {
    selection.clearSelection(this);
  }

  toggleSelection(id: string): void {
    selection.toggleSelection(this, id);
  }

  replaceSelection(ids: readonly string[], matching: readonly string[] = this.derived.matchingIds): void {
    selection.replaceSelection(this, ids, matching);
  }

  contextTargetIds(cardId: string): string[] {
    return selection.contextTargetIds(this, cardId);
  }

  detailNavigationList(shownId: string | null): Nibbet[] {
    return selection.detailNavigationList(this, shownId);
  }

  selectAllMatching(): Promise<void> {
    return selection.selectAllMatching(this);
  }

  // --- undo toast ---------------------------------------------------------------------------------------

  dismissUndo(): void {
    this.undoToasts.dismiss();
  }

  undoLastAction(): Promise<void> {
    return this.undoToasts.undoLast();
  }

  // --- items and folders ---------------------------------------------------------------------------------

  deleteItems(ids: readonly string[]): Promise<boolean> {
    return items.deleteItems(this, ids);
  }

  isProtectedFolder(frame: Frame): boolean {
    return folders.isProtectedFolder(this, frame);
  }

  deleteFolder(frameId: string): Promise<boolean> {
    return folders.deleteFolder(this, frameId);
  }

  dropOnTarget(
    payload: { kind: "items"; ids: string[] } | { kind: "folder"; frameId: string },
    target: string,
  ): Promise<void> {
    return folders.dropOnTarget(this, payload, target);
  }

  setTrashRowHover(over: boolean): void {
    this.trashRow.hover(over);
  }

  addItemsToFolder(ids: readonly string[], frameId: string): Promise<void> {
    return items.addItemsToFolder(this, ids, frameId);
  }

  moveItemsToFolder(ids: readonly string[], frameId: string): Promise<void> {
    return items.moveItemsToFolder(this, ids, frameId);
  }

  moveItemToFolder(item: Nibbet, frameId: string): Promise<void> {
    return items.moveItemToFolder(this, item, frameId);
  }

  tagSelection(tag: string): Promise<void> {
    return items.tagSelection(this, tag);
  }

  loadItemTags(id: string): Promise<void> {
    return items.loadItemTags(this, id);
  }

  setItemTags(id: string, tags: readonly string[]): Promise<void> {
    return items.setItemTags(this, id, tags);
  }

  // --- trash page ------------------------------------------------------------------------------------------

  restoreItem(id: string): Promise<void> {
    return trash.restoreItem(this, id);
  }

  restoreFolder(id: string): Promise<void> {
    return trash.restoreFolder(this, id);
  }

  emptyTrash(): Promise<void> {
    return trash.emptyTrash(this);
  }

  // --- imports -------------------------------------------------------------------------------------------------

  importFromPicker(): Promise<void> {
    return this.imports.importFromPicker();
  }

  importPaths(paths: readonly string[]): Promise<void> {
    return this.imports.importPaths(paths);
  }

  retryImport(entry: ImportEntry): Promise<void> {
    return this.imports.retryImport(entry);
  }

  dismissImport(entry: ImportEntry): void {
    this.imports.dismissImport(entry);
  }

  dismissAllImports(): void {
    this.imports.dismissAllImports();
  }

  checkIntegration(): Promise<IntegrationStatus> {
    return api.checkIntegrationStatus((status) => this.set({ integrationStatus: status }));
  }

  // --- preferences -------------------------------------------------------------------------------------------------

  setTheme(theme: ThemePreference): void {
    this.preferences.setTheme(theme);
  }

  setDeletePolicy(policy: DeletePolicy): void {
    this.preferences.setDeletePolicy(policy);
  }

  setNavigator(update: Partial<NavigatorState>): void {
    this.preferences.setNavigator(update);
  }

  setExpanded(frameId: string, expanded: boolean): void {
    this.preferences.setExpanded(frameId, expanded);
  }

  setBrowsingMode(update: Partial<BrowsingMode>): void {
    this.preferences.setBrowsingMode(update);
  }

  updateSettings(changes: Partial<Settings>): void {
    this.preferences.updateSettings(changes);
  }

  resetToDefaults(): void {
    this.preferences.resetToDefaults();
  }
}

export { DEMO_FRAMES, DEMO_NIBBETS };
