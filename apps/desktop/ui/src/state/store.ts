// The application root: the one state and every operation on it. A plain
// class so that loaders started by timers and events always read the newest
// values, and so that it can be tested without React; the hooks in hooks.ts
// read it. The managers own their timers and listeners; the operations live
// per domain in actions/, and the methods here forward to them.
import * as api from "../api/client";
import { DEMO_FRAMES, DEMO_NIBBETS } from "../api/demo";
import { buildFilterArgument, filterKeyCount, INITIAL_FILTER_DRAFT } from "../api/filter";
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
import { initialPreferences, PreferencesController } from "./managers/preferencesController";
import { TrashRowFeedback } from "./managers/trashRow";
import { UndoToasts } from "./managers/undoToasts";
import { emptyPagedList, loadPage, PageLoads } from "./pagedList";
import { mergePages, sanitizeCounts, sanitizeTotal } from "./pages";
import * as prefs from "./preferences";
import type { BrowsingMode, NavigatorState, Settings } from "./preferences";
import * as sel from "./selection";
import type { ContextMenuState, LibraryState } from "./types";

export { TRASH_SUCCESS_MS } from "./managers/trashRow";
export { UNDO_TOAST_MS } from "./managers/undoToasts";

export const RELOAD_DEBOUNCE_MS = 180;
export const ALREADY_REFRESHING = "The library is already refreshing. Try again.";

export interface StoreDeps {
  confirm(message: string): boolean;
  systemPrefersDark(): boolean;
  watchSystemTheme(onChange: (dark: boolean) => void): () => void;
}

const browserDeps: StoreDeps = {
  confirm: (message) => {
    try {
      return window.confirm(message);
    } catch {
      return false;
    }
  },
  systemPrefersDark: prefs.systemPrefersDark,
  watchSystemTheme: (onChange) => {
    try {
      const mq = window.matchMedia("(prefers-color-scheme: dark)");
      const handler = (e: MediaQueryListEvent) => onChange(e.matches);
      mq.addEventListener("change", handler);
      return () => mq.removeEventListener("change", handler);
    } catch {
      return () => undefined;
    }
  },
};

function initialState(deps: StoreDeps): LibraryState {
  return {
    activeView: "home",
    selectedFrameId: null,
    assetRoot: "",
    defaultFrameId: null,
    frames: [],
    recentItems: [],
    frameCounts: {},
    revision: "",
    snapshotRevision: "",
    library: emptyPagedList(),
    trash: emptyPagedList(),
    trashedFrames: [],
    trashLoaded: false,
    trashFirstLoadRequested: false,
    trashSort: "newest",
    colorResultsChanged: false,
    paletteIndex: null,
    query: "",
    sortMode: "newest",
    sourceFilter: "all",
    filter: INITIAL_FILTER_DRAFT,
    knownTags: [],
    refreshing: false,
    errorNotice: null,
    openItem: null,
    previewItem: null,
    contextMenu: null,
    folderModal: null,
    demo: { marks: {}, folderOverrides: {}, titleOverrides: {} },
    selection: sel.clearedSelection(),
    tagStore: {},
    tagStatus: {},
    undo: null,
    undoPending: false,
    trashRowState: "idle",
    importQueue: [],
    integrationStatus: api.initialIntegrationStatus(),
    itemPalette: { nibbetId: null, palette: null, error: null },
    ...initialPreferences(deps),
  };
}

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

  // Side bookkeeping that never drives rendering: each list's request
  // counter, in-flight flag and the query its pages answer.
  readonly libraryLoads = new PageLoads();
  readonly trashLoads = new PageLoads();
  // Counts the first-page loads (resets) of the library's pages.
  private pageResets = 0;
  private refreshRun: Promise<void> | null = null;
  private followUpRefresh: Promise<void> | null = null;
  private reloadTimer: ReturnType<typeof setTimeout> | null = null;
  private started = 0;
  private stopFns: Array<() => void> = [];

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
    const onFocus = () => void this.onWindowFocus();
    window.addEventListener("focus", onFocus);
    this.stopFns.push(() => window.removeEventListener("focus", onFocus));
    if (this.desktop) this.imports.listenForDrops();
    if ((window as unknown as Record<string, unknown>).__NIBBET_EXPOSE_STORE__ === true) {
      (window as unknown as Record<string, unknown>).__nibbetStore = this;
    }
    void this.refreshLibrary();
    void this.checkIntegration();
    this.scheduleReload();
    return () => this.stopOnce();
  }

  private stopOnce(): void {
    this.started -= 1;
    if (this.started > 0) return;
    this.preferences.dispose();
    for (const stop of this.stopFns.splice(0)) stop();
    this.imports.dispose();
    this.palette.dispose();
    if (this.reloadTimer !== null) clearTimeout(this.reloadTimer);
    this.reloadTimer = null;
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
      this.scheduleReload();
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

  // --- focus ---------------------------------------------------------------------------------

  async onWindowFocus(): Promise<void> {
    if (!this.desktop) return;
    this.palette.onWindowFocus();
    if (!this.current.settings.refreshOnFocus || this.current.refreshing) return;
    try {
      const revision = await api.getLibraryRevision();
      // Compared with what folders, counts and tags were loaded at: a page
      // load in between moves `revision` but reloads none of those.
      if (revision !== this.current.snapshotRevision || revision !== this.current.revision) {
        await this.refreshLibrary();
      }
    } catch (error) {
      this.set({ errorNotice: api.errorText(error) });
    }
  }

  // --- refresh ---------------------------------------------------------------------------------

  // A refresh asked for while one runs is queued (one follow-up shared by every
  // such caller), so a change made meanwhile is always shown.
  refreshLibrary(throwOnFailure = false): Promise<void> {
    if (!this.desktop) {
      this.clearForDemo();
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

  private clearForDemo(): void {
    const s = this.current;
    this.set({
      frames: [],
      library: { ...s.library, items: [], total: 0, hasMore: false },
      recentItems: [],
      frameCounts: {},
      trash: { ...s.trash, items: [], total: 0, hasMore: false },
      trashedFrames: [],
      assetRoot: "",
      defaultFrameId: null,
      errorNotice: null,
      trashLoaded: false,
      trashFirstLoadRequested: false,
    });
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
        } else if (this.isDefaultView()) {
          const items = mergePages([], this.current.recentItems);
          const total = sanitizeTotal(snapshot.nibbetTotal);
          this.libraryLoads.listKey = this.libraryListKey(null, false);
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
          await this.loadLibraryPage(this.current.selectedFrameId, true, undefined, true);
        }
        if (this.current.trashLoaded) await this.loadTrashPage(true, true);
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

  private libraryListKey(frameId: string | null, includeDescendants: boolean): string {
    const filter = this.normalizedFilter();
    return JSON.stringify([frameId, frameId !== null && includeDescendants, filter, this.current.sortMode]);
  }

  private trashListKey(trashSort: TrashSort): string {
    return JSON.stringify([this.normalizedFilter(), trashSort]);
  }

  loadLibraryPage(
    frameId: string | null,
    reset: boolean,
    includeDescendants: boolean = this.current.navigator.includeDescendants,
    throwOnFailure = false,
  ): Promise<void> {
    if (!this.desktop) return Promise.resolve();
    if (reset) this.pageResets += 1;
    return loadPage(
      this,
      "library",
      this.libraryLoads,
      reset,
      {
        listKey: this.libraryListKey(frameId, includeDescendants),
        fetch: async (offset) => ({
          page: await api.listNibbetPage({
            frameId,
            includeDescendants: frameId !== null && includeDescendants,
            offset,
            limit: api.PAGE_SIZE,
            filter: this.normalizedFilter(),
            sortMode: this.current.sortMode,
          }),
          extra: {},
        }),
        stillShown: (s) => s.selectedFrameId === frameId && s.navigator.includeDescendants === includeDescendants,
        landed: (first) => (first ? { colorResultsChanged: false } : {}),
      },
      throwOnFailure,
    );
  }

  loadTrashPage(reset: boolean, throwOnFailure = false, trashSort: TrashSort = this.current.trashSort): Promise<void> {
    if (!this.desktop) return Promise.resolve();
    return loadPage(
      this,
      "trash",
      this.trashLoads,
      reset,
      {
        listKey: this.trashListKey(trashSort),
        fetch: async (offset) => {
          const [page, folders] = await Promise.all([
            api.listNibbetPage({
              trashed: true,
              offset,
              limit: api.PAGE_SIZE,
              filter: this.normalizedFilter(),
              sortMode: trashSort === "oldest" ? "deleted-oldest" : "deleted",
            }),
            reset ? api.listTrashedFrames() : Promise.resolve(null),
          ]);
          return { page, extra: folders ? { trashedFrames: folders } : {} };
        },
        stillShown: () => true,
        landed: () => ({ trashLoaded: true }),
      },
      throwOnFailure,
    );
  }

  // The pagination footer's callbacks. "auto" (the gallery's own trigger)
  // does nothing while paused after a failed or dropped load; "user" always asks.
  // Nor does "auto" run while a reload waits out its debounce: what the
  // footer sees then (a list emptied by the typed search) is not yet the list.
  loadMoreLibrary(source: "auto" | "user" = "user"): Promise<void> {
    if (source === "auto" && (this.current.library.autoLoadPaused || this.reloadTimer !== null)) {
      return Promise.resolve();
    }
    return this.loadLibraryPage(this.current.selectedFrameId, false);
  }

  loadMoreTrash(source: "auto" | "user" = "user"): Promise<void> {
    if (source === "auto" && (this.current.trash.autoLoadPaused || this.reloadTimer !== null)) return Promise.resolve();
    return this.loadTrashPage(false);
  }

  setRevision(revision: string): void {
    if (revision !== this.current.revision) this.set({ revision });
  }
  // --- debounced reload ---------------------------------------------------------------------------

  private scheduleReload(): void {
    if (this.reloadTimer !== null) clearTimeout(this.reloadTimer);
    this.reloadTimer = setTimeout(() => {
      this.reloadTimer = null;
      if (!this.desktop) return;
      const s = this.current;
      if (s.activeView === "home" || s.activeView === "frames") {
        void this.loadLibraryPage(s.selectedFrameId, true);
      } else if (s.activeView === "trash" && s.trashLoaded) {
        void this.loadTrashPage(true);
      }
    }, RELOAD_DEBOUNCE_MS);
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

  // --- browser integration --------------------------------------------------------------------------------------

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
