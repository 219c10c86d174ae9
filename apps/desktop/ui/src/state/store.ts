// The application root's state and every operation on it. A plain class so
// that loaders started by timers and events always read the newest values,
// and so that it can be tested without React; the hooks in hooks.ts read it.
import * as api from "../api/client";
import { DEMO_FRAMES, DEMO_IMPORT_REFUSAL, DEMO_NIBBETS } from "../api/demo";
import { buildFilterArgument, filterKeyCount, INITIAL_FILTER_DRAFT, normalizeFilterDraft } from "../api/filter";
import type {
  FilterArgument,
  FilterDraft,
  Frame,
  ImportBatchEvent,
  ImportBatchResult,
  IntegrationStatus,
  Nibbet,
  NibbetPage,
  NibbetPalette,
  PaletteIndexStatus,
  SortMode,
  SourceChoice,
  ThemePreference,
  TrashSort,
  View,
  DeletePolicy,
  EffectiveTheme,
} from "../api/types";
import { derive, type Derived } from "./derive";
import type { DemoState } from "./queries";
import { ancestorIds } from "./queries";
import * as queue from "./importQueue";
import type { ImportEntry } from "./importQueue";
import { mergePages, putInFront, sanitizeCounts, sanitizeTotal } from "./pages";
import * as prefs from "./preferences";
import type { BrowsingMode, NavigatorState, Settings } from "./preferences";
import * as sel from "./selection";
import type { Selection } from "./selection";
import { addTag, normalizeTags, sortKnownTags } from "./tags";

export const RELOAD_DEBOUNCE_MS = 180;
export const UNDO_TOAST_MS = 6000;
export const TRASH_SUCCESS_MS = 620;
export const ALREADY_REFRESHING = "The library is already refreshing. Try again.";

export type UndoToast =
  | { kind: "nibbets"; ids: string[]; label: string }
  | { kind: "frame"; frameId: string; label: string }
  | { kind: "import-summary"; ids: string[]; label: string };

export type TagLoadState = "loading" | "ready" | "error";
export type TrashRowState = "idle" | "armed" | "success";

export interface ContextMenuState {
  x: number;
  y: number;
  nibbetIds: string[];
}

export interface ItemPaletteState {
  nibbetId: string | null;
  palette: NibbetPalette | null;
  error: string | null;
}

export interface LibraryState {
  activeView: View;
  selectedFrameId: string | null;
  assetRoot: string;
  defaultFrameId: string | null;
  frames: Frame[];
  recentItems: Nibbet[];
  pageItems: Nibbet[];
  frameCounts: Record<string, number>;
  revision: string;
  // The revision at which folders, counts and tags were last loaded.
  snapshotRevision: string;
  pageTotal: number;
  hasMore: boolean;
  nextOffset: number;
  loading: boolean;
  // Set when a load failed or was dropped: the gallery's automatic load-more
  // waits for the user then, instead of asking again and again.
  autoLoadPaused: boolean;
  trashItems: Nibbet[];
  trashedFrames: Frame[];
  trashTotal: number;
  trashHasMore: boolean;
  trashNextOffset: number;
  trashLoading: boolean;
  trashLoaded: boolean;
  trashFirstLoadRequested: boolean;
  trashAutoLoadPaused: boolean;
  trashSort: TrashSort;
  pagePaletteRevision: string | null;
  trashPaletteRevision: string | null;
  colorResultsChanged: boolean;
  paletteIndex: PaletteIndexStatus | null;
  query: string;
  sortMode: SortMode;
  sourceFilter: SourceChoice;
  filter: FilterDraft;
  knownTags: string[];
  refreshing: boolean;
  errorNotice: string | null;
  openItem: Nibbet | null;
  previewItem: Nibbet | null;
  contextMenu: ContextMenuState | null;
  folderModal: { parentId: string | null } | null;
  demo: DemoState;
  selection: Selection;
  tagStore: Record<string, string[]>;
  tagStatus: Record<string, TagLoadState>;
  undo: UndoToast | null;
  undoPending: boolean;
  trashRowState: TrashRowState;
  importQueue: ImportEntry[];
  integrationStatus: IntegrationStatus;
  itemPalette: ItemPaletteState;
  // Preferences
  theme: ThemePreference;
  effectiveTheme: EffectiveTheme;
  deletePolicy: DeletePolicy;
  navigator: NavigatorState;
  browsingMode: BrowsingMode;
  recentFrameId: string | null;
  settings: Settings;
}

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
  const p = prefs.readPreferences();
  return {
    activeView: "home",
    selectedFrameId: null,
    assetRoot: "",
    defaultFrameId: null,
    frames: [],
    recentItems: [],
    pageItems: [],
    frameCounts: {},
    revision: "",
    snapshotRevision: "",
    pageTotal: 0,
    hasMore: false,
    nextOffset: 0,
    loading: false,
    autoLoadPaused: false,
    trashItems: [],
    trashedFrames: [],
    trashTotal: 0,
    trashHasMore: false,
    trashNextOffset: 0,
    trashLoading: false,
    trashLoaded: false,
    trashFirstLoadRequested: false,
    trashAutoLoadPaused: false,
    trashSort: "newest",
    pagePaletteRevision: null,
    trashPaletteRevision: null,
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
    theme: p.theme,
    effectiveTheme: prefs.effectiveTheme(p.theme, deps.systemPrefersDark()),
    deletePolicy: p.deletePolicy,
    navigator: p.navigator,
    browsingMode: p.browsingMode,
    recentFrameId: p.recentFrameId,
    settings: p.settings,
  };
}

type Listener = () => void;

export class AppStore {
  private current: LibraryState;
  private listeners = new Set<Listener>();
  private derivedCache: { state: LibraryState; value: Derived } | null = null;
  private readonly deps: StoreDeps;

  // Side bookkeeping that never drives rendering.
  private pageCounter = 0;
  // Counts the first-page loads (resets) of the library's pages.
  private pageResets = 0;
  private pageInFlight = false;
  private trashCounter = 0;
  private trashInFlight = false;
  private refreshRun: Promise<void> | null = null;
  private followUpRefresh: Promise<void> | null = null;
  private reloadTimer: ReturnType<typeof setTimeout> | null = null;
  // The query the loaded pages answer (see listKey); a next page is only
  // asked for that same query, at the offset it left.
  private pageListKey: string | null = null;
  private trashListKey: string | null = null;
  private undoTimer: ReturnType<typeof setTimeout> | null = null;
  private trashRowTimer: ReturnType<typeof setTimeout> | null = null;
  private undoPendingNow = false;
  private appliedRequestIds = new Set<string>();
  private started = 0;
  private stopFns: Array<() => void> = [];
  private trackerActive = false;
  private trackerStop: (() => void) | null = null;
  private priorityKey = "";
  private paletteAssetId: string | null = null;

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

  private set(patch: Partial<LibraryState> | ((s: LibraryState) => Partial<LibraryState>)): void {
    const prev = this.current;
    const change = typeof patch === "function" ? patch(prev) : patch;
    const next = { ...prev, ...change };
    this.current = next;
    this.afterChange(prev);
    for (const listener of [...this.listeners]) listener();
  }

  private get desktop(): boolean {
    return api.isDesktopMode();
  }

  // --- lifecycle ---------------------------------------------------------------------

  // Called once when the interface mounts; the returned function undoes it.
  start(): () => void {
    this.started += 1;
    if (this.started > 1) return () => this.stopOnce();
    const s = this.current;
    prefs.writePreferences({
      theme: s.theme,
      deletePolicy: s.deletePolicy,
      navigator: s.navigator,
      browsingMode: s.browsingMode,
      recentFrameId: s.recentFrameId,
      settings: s.settings,
    });
    prefs.applyTheme(s.theme, s.effectiveTheme);
    prefs.applyReduceMotion(s.settings.reduceMotion);
    this.stopFns.push(
      this.deps.watchSystemTheme((dark) => {
        const effective = prefs.effectiveTheme(this.current.theme, dark);
        if (effective !== this.current.effectiveTheme) {
          this.set({ effectiveTheme: effective });
          prefs.applyTheme(this.current.theme, effective);
        }
      }),
    );
    const onFocus = () => void this.onWindowFocus();
    window.addEventListener("focus", onFocus);
    this.stopFns.push(() => window.removeEventListener("focus", onFocus));
    if (this.desktop) this.listenForDrops();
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
    for (const stop of this.stopFns.splice(0)) stop();
    this.stopTracker();
    for (const t of [this.reloadTimer, this.undoTimer, this.trashRowTimer]) {
      if (t !== null) clearTimeout(t);
    }
    this.reloadTimer = this.undoTimer = this.trashRowTimer = null;
  }

  private listenForDrops(): void {
    let unlisten: (() => void) | null = null;
    let stopped = false;
    api
      .listen(api.FILE_DROP_EVENT, (payload) => {
        const paths = (payload as { paths?: unknown } | null)?.paths;
        if (Array.isArray(paths)) {
          void this.importPaths(paths.filter((p): p is string => typeof p === "string"));
        }
      })
      .then((fn) => {
        if (stopped) fn();
        else unlisten = fn;
      })
      .catch(() => undefined);
    this.stopFns.push(() => {
      stopped = true;
      unlisten?.();
    });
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
    if (reconciled !== next.selection) this.current = { ...this.current, selection: reconciled };

    const active = this.desktop && next.assetRoot !== "";
    if (active !== this.trackerActive) {
      if (active) this.startTracker();
      else this.stopTracker();
    }

    const shown = next.openItem ?? next.previewItem;
    const key = JSON.stringify([next.assetRoot, shown?.id ?? null, next.selectedFrameId]);
    if (key !== this.priorityKey) {
      this.priorityKey = key;
      if (this.desktop && next.assetRoot !== "") {
        api.setPalettePriority(shown?.id ?? null, next.selectedFrameId).catch(() => undefined);
      }
    }

    if (
      prev.activeView !== next.activeView ||
      prev.filter.color !== next.filter.color ||
      prev.paletteIndex?.revision !== next.paletteIndex?.revision
    ) {
      this.checkStaleColors();
    }

    const shownId = shown?.id ?? null;
    const prevShown = (prev.openItem ?? prev.previewItem)?.id ?? null;
    if (shownId !== prevShown) {
      this.paletteAssetId = null;
      this.current = {
        ...this.current,
        itemPalette: { nibbetId: shownId, palette: null, error: null },
      };
      if (shownId !== null) void this.fetchItemPalette(shownId);
    }

    // The trash page asks for its first page once.
    const s = this.current;
    if (
      s.activeView === "trash" &&
      !s.trashLoaded &&
      !s.trashLoading &&
      !s.trashFirstLoadRequested &&
      this.desktop
    ) {
      this.current = { ...this.current, trashFirstLoadRequested: true };
      queueMicrotask(() => void this.loadTrashPage(true));
    }
  }

  private checkStaleColors(): void {
    const s = this.current;
    if (!s.filter.color) return;
    const stored = s.activeView === "trash" ? s.trashPaletteRevision : s.pagePaletteRevision;
    const revision = s.paletteIndex?.revision ?? null;
    if (stored !== null && revision !== null && stored !== revision && !s.colorResultsChanged) {
      this.current = { ...this.current, colorResultsChanged: true };
    }
  }

  // --- palette tracker -------------------------------------------------------------------

  private startTracker(): void {
    this.trackerActive = true;
    let stopped = false;
    let unlisten: (() => void) | null = null;
    void (async () => {
      try {
        await api.startPaletteIndexing();
      } catch {
        // The status fetch below still tells what there is.
      }
      if (!stopped) await this.fetchPaletteStatus();
    })();
    api
      .listen(api.PALETTE_CHANGED_EVENT, (payload) => {
        void this.fetchPaletteStatus();
        this.onPaletteChanged(payload);
      })
      .then((fn) => {
        if (stopped) fn();
        else unlisten = fn;
      })
      .catch(() => undefined);
    this.trackerStop = () => {
      stopped = true;
      unlisten?.();
    };
  }

  private stopTracker(): void {
    this.trackerActive = false;
    this.trackerStop?.();
    this.trackerStop = null;
  }

  private async fetchPaletteStatus(): Promise<void> {
    try {
      const status = await api.getPaletteIndexStatus();
      this.set({ paletteIndex: status });
    } catch {
      // The last status stays.
    }
  }

  private onPaletteChanged(payload: unknown): void {
    const shown = this.current.openItem ?? this.current.previewItem;
    if (!shown || api.isDemoId(shown.id)) return;
    const ids = Array.isArray(payload) ? payload : [];
    if (this.paletteAssetId === null || ids.includes(this.paletteAssetId)) {
      void this.fetchItemPalette(shown.id);
    }
  }

  private async fetchItemPalette(nibbetId: string): Promise<void> {
    if (!this.desktop || api.isDemoId(nibbetId)) return;
    try {
      const palette = await api.getNibbetPalette(nibbetId);
      if (this.current.itemPalette.nibbetId !== nibbetId) return;
      this.paletteAssetId = palette.assetId;
      this.set({ itemPalette: { nibbetId, palette, error: null } });
    } catch (error) {
      if (this.current.itemPalette.nibbetId !== nibbetId) return;
      this.set({ itemPalette: { ...this.current.itemPalette, error: api.errorText(error) } });
    }
  }

  async retryItemPalette(): Promise<void> {
    const nibbetId = this.current.itemPalette.nibbetId;
    if (nibbetId === null || !this.desktop || api.isDemoId(nibbetId)) return;
    try {
      await api.retryNibbetPalette(nibbetId);
    } catch (error) {
      if (this.current.itemPalette.nibbetId === nibbetId) {
        this.set({ itemPalette: { ...this.current.itemPalette, error: api.errorText(error) } });
      }
      return;
    }
    await this.fetchItemPalette(nibbetId);
  }

  // --- focus ---------------------------------------------------------------------------------

  async onWindowFocus(): Promise<void> {
    if (!this.desktop) return;
    if (this.trackerActive) void this.fetchPaletteStatus();
    const shown = this.current.openItem ?? this.current.previewItem;
    if (shown && !api.isDemoId(shown.id)) void this.fetchItemPalette(shown.id);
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
    this.set({
      frames: [],
      pageItems: [],
      recentItems: [],
      frameCounts: {},
      trashItems: [],
      trashedFrames: [],
      assetRoot: "",
      pageTotal: 0,
      trashTotal: 0,
      defaultFrameId: null,
      errorNotice: null,
      hasMore: false,
      trashHasMore: false,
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
          trashTotal: sanitizeTotal(snapshot.trashTotal),
          assetRoot: snapshot.assetRoot ?? "",
          knownTags: Array.isArray(tags) ? tags : [],
          revision: snapshot.revision,
          snapshotRevision: snapshot.revision,
        });
        if (this.pageResets !== resetsBefore) {
          // The newer first page stands.
        } else if (this.isDefaultView()) {
          const items = mergePages([], this.current.recentItems);
          this.pageListKey = this.libraryListKey(null, false);
          this.set({
            pageItems: items,
            nextOffset: items.length,
            pageTotal: sanitizeTotal(snapshot.nibbetTotal),
            hasMore: items.length < sanitizeTotal(snapshot.nibbetTotal),
            autoLoadPaused: false,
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

  private normalizedFilter(): FilterArgument {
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

  private trashListKeyOf(trashSort: TrashSort): string {
    return JSON.stringify([this.normalizedFilter(), trashSort]);
  }

  // A next page continues the list only for the query its loaded pages
  // answer: once the search, filters or order moved on, the offset belongs to
  // the old query and the reload for the new one comes first.
  private nextPageBlocked(listKey: string | null, wanted: string): boolean {
    return listKey !== wanted;
  }

  async loadLibraryPage(
    frameId: string | null,
    reset: boolean,
    includeDescendants: boolean = this.current.navigator.includeDescendants,
    throwOnFailure = false,
  ): Promise<void> {
    if (!this.desktop) return;
    const listKey = this.libraryListKey(frameId, includeDescendants);
    if (!reset && (!this.current.hasMore || this.pageInFlight || this.nextPageBlocked(this.pageListKey, listKey))) {
      return;
    }
    this.pageInFlight = true;
    const request = ++this.pageCounter;
    if (reset) this.pageResets += 1;
    const offset = reset ? 0 : this.current.nextOffset;
    this.set({ loading: true });
    try {
      const page: NibbetPage = await api.listNibbetPage({
        frameId,
        includeDescendants: frameId !== null && includeDescendants,
        offset,
        limit: api.PAGE_SIZE,
        filter: this.normalizedFilter(),
        sortMode: this.current.sortMode,
      });
      const s = this.current;
      if (
        request !== this.pageCounter ||
        s.selectedFrameId !== frameId ||
        s.navigator.includeDescendants !== includeDescendants
      ) {
        if (request === this.pageCounter) this.set({ autoLoadPaused: true });
        return;
      }
      const merged = mergePages(reset ? [] : s.pageItems, page.items);
      if (s.filter.color && !reset && s.pagePaletteRevision !== page.paletteRevision) {
        this.set({ colorResultsChanged: true, autoLoadPaused: true });
        return;
      }
      this.pageListKey = listKey;
      this.set({
        pagePaletteRevision: page.paletteRevision ?? null,
        ...(reset ? { colorResultsChanged: false } : {}),
        pageItems: merged,
        nextOffset: page.offset + page.items.length,
        pageTotal: page.total,
        hasMore: page.hasMore,
        autoLoadPaused: false,
      });
      this.setRevision(page.revision);
    } catch (error) {
      this.set({ errorNotice: api.errorText(error), autoLoadPaused: true });
      if (throwOnFailure) throw error;
    } finally {
      if (request === this.pageCounter) {
        this.pageInFlight = false;
        this.set({ loading: false });
      }
    }
  }

  async loadTrashPage(
    reset: boolean,
    throwOnFailure = false,
    trashSort: TrashSort = this.current.trashSort,
  ): Promise<void> {
    if (!this.desktop) return;
    const listKey = this.trashListKeyOf(trashSort);
    if (!reset && (!this.current.trashHasMore || this.trashInFlight || this.nextPageBlocked(this.trashListKey, listKey))) {
      return;
    }
    this.trashInFlight = true;
    const request = ++this.trashCounter;
    const offset = reset ? 0 : this.current.trashNextOffset;
    this.set({ trashLoading: true });
    try {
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
      const s = this.current;
      if (request !== this.trashCounter) return;
      if (s.filter.color && !reset && s.trashPaletteRevision !== page.paletteRevision) {
        this.set({ colorResultsChanged: true, trashAutoLoadPaused: true });
        return;
      }
      this.trashListKey = listKey;
      this.set({
        trashPaletteRevision: page.paletteRevision ?? null,
        trashItems: mergePages(reset ? [] : s.trashItems, page.items),
        trashNextOffset: page.offset + page.items.length,
        trashTotal: page.total,
        trashHasMore: page.hasMore,
        trashLoaded: true,
        trashAutoLoadPaused: false,
        ...(folders ? { trashedFrames: folders } : {}),
      });
      this.setRevision(page.revision);
    } catch (error) {
      this.set({ errorNotice: api.errorText(error), trashAutoLoadPaused: true });
      if (throwOnFailure) throw error;
    } finally {
      if (request === this.trashCounter) {
        this.trashInFlight = false;
        this.set({ trashLoading: false });
      }
    }
  }

  // The pagination footer's callbacks. "auto" (the gallery's own trigger)
  // does nothing while paused after a failed or dropped load; "user" always asks.
  // Nor does "auto" run while a reload waits out its debounce: what the
  // footer sees then (a list emptied by the typed search) is not yet the list.
  loadMoreLibrary(source: "auto" | "user" = "user"): Promise<void> {
    if (source === "auto" && (this.current.autoLoadPaused || this.reloadTimer !== null)) return Promise.resolve();
    return this.loadLibraryPage(this.current.selectedFrameId, false);
  }

  loadMoreTrash(source: "auto" | "user" = "user"): Promise<void> {
    if (source === "auto" && (this.current.trashAutoLoadPaused || this.reloadTimer !== null)) return Promise.resolve();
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
    const s = this.current;
    let navigator = s.navigator;
    if (frameId !== null) {
      const folders = this.derived.foldersShown;
      const ancestors = ancestorIds(folders, frameId);
      const expanded = [...new Set([...navigator.expandedIds, ...ancestors])];
      if (expanded.length !== navigator.expandedIds.length) {
        navigator = { ...navigator, expandedIds: expanded };
        prefs.writeNavigatorState(navigator);
      }
      prefs.writeRecentFrameId(frameId);
    }
    this.set({
      openItem: null,
      selectedFrameId: frameId,
      selection: sel.clearedSelection(),
      activeView: "home",
      navigator,
      ...(frameId !== null ? { recentFrameId: frameId } : {}),
    });
    if (this.desktop) void this.loadLibraryPage(frameId, true);
  }

  changeView(view: View): void {
    this.set({ openItem: null, folderModal: null, selection: sel.clearedSelection(), selectedFrameId: null });
    if ((view === "home" || view === "frames") && this.desktop) void this.loadLibraryPage(null, true);
    this.set({ activeView: view });
  }

  applyFilter(draft: FilterDraft): void {
    this.set({
      colorResultsChanged: false,
      filter: normalizeFilterDraft(draft),
      selection: sel.clearedSelection(),
    });
  }

  changeSourceFilter(choice: SourceChoice): void {
    this.set({ sourceFilter: choice, selection: sel.clearedSelection() });
  }

  clearFilters(): void {
    this.set({ sourceFilter: "all" });
    this.applyFilter(INITIAL_FILTER_DRAFT);
  }

  refreshColors(): void {
    this.set({ selection: sel.clearedSelection() });
    const s = this.current;
    if (s.activeView === "home" || s.activeView === "frames") {
      void this.loadLibraryPage(s.selectedFrameId, true);
    } else if (s.activeView === "trash") {
      void this.loadTrashPage(true);
    }
  }

  setQuery(query: string): void {
    if (query === this.current.query) return;
    this.set({ query });
  }

  setSortMode(sortMode: SortMode): void {
    if (sortMode === this.current.sortMode) return;
    this.set({ sortMode });
  }

  setTrashSort(trashSort: TrashSort): void {
    this.set({ trashSort });
    if (this.desktop) void this.loadTrashPage(true, false, trashSort);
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

  // A reply of update_nibbet replaces every copy held.
  replaceItem(item: Nibbet): void {
    const swap = (list: Nibbet[]) => list.map((x) => (x.id === item.id ? item : x));
    const s = this.current;
    this.set({
      pageItems: swap(s.pageItems),
      recentItems: swap(s.recentItems),
      trashItems: swap(s.trashItems),
      openItem: s.openItem?.id === item.id ? item : s.openItem,
      previewItem: s.previewItem?.id === item.id ? item : s.previewItem,
    });
  }

  setTitleOverride(id: string, title: string): void {
    const demo = this.current.demo;
    this.set({ demo: { ...demo, titleOverrides: { ...demo.titleOverrides, [id]: title } } });
  }

  // --- selection ------------------------------------------------------------------------------------

  clearSelection(): void {
    this.set({ selection: sel.clearedSelection(this.derived.scopeKey) });
  }

  toggleSelection(id: string): void {
    const d = this.derived;
    this.set({ selection: sel.toggle(this.current.selection, d.scopeKey, d.matchingIds, id) });
  }

  replaceSelection(ids: readonly string[], matching: readonly string[] = this.derived.matchingIds): void {
    this.set({ selection: sel.replaceMany(this.derived.scopeKey, ids, matching) });
  }

  // A right-click on a selected card acts on the whole selection, else on that card.
  contextTargetIds(cardId: string): string[] {
    const chosen = this.derived.selectedIds;
    return chosen.includes(cardId) ? chosen : [cardId];
  }

  // What Previous and Next of the detail view run over: the loaded selected
  // items when the shown one is among several of them, else the current list.
  detailNavigationList(shownId: string | null): Nibbet[] {
    const d = this.derived;
    const chosen = new Set(d.selectedIds);
    const loadedSelected = d.currentList.filter((item) => chosen.has(item.id));
    if (shownId !== null && chosen.has(shownId) && loadedSelected.length > 1) return loadedSelected;
    return d.currentList;
  }

  async selectAllMatching(): Promise<void> {
    const d = this.derived;
    if (!this.desktop) {
      this.set({ selection: sel.selectAll(d.scopeKey, d.matchingIds) });
      return;
    }
    const s = this.current;
    const key = d.scopeKey;
    try {
      const ids = await api.listNibbetIds({
        expectedPaletteRevision: s.filter.color
          ? s.activeView === "trash"
            ? s.trashPaletteRevision
            : s.pagePaletteRevision
          : null,
        frameId: s.activeView === "home" ? s.selectedFrameId : null,
        includeDescendants:
          s.activeView === "home" && s.selectedFrameId !== null ? s.navigator.includeDescendants : false,
        trashed: s.activeView === "trash",
        query: s.query,
        sourceFilter: s.sourceFilter,
        filter: this.normalizedFilter(),
        sortMode: s.sortMode,
      });
      // The user may have moved on while the ids came.
      if (this.derived.scopeKey !== key) return;
      this.set({ selection: sel.selectAll(key, ids) });
    } catch (error) {
      this.set({ errorNotice: api.errorText(error) });
    }
  }

  // --- undo toast ---------------------------------------------------------------------------------------

  private showUndo(toast: UndoToast): void {
    if (this.undoPendingNow) return;
    if (this.undoTimer !== null) clearTimeout(this.undoTimer);
    this.undoTimer = setTimeout(() => {
      this.undoTimer = null;
      this.set({ undo: null });
    }, UNDO_TOAST_MS);
    this.set({ undo: toast });
  }

  private hideUndo(): void {
    if (this.undoTimer !== null) clearTimeout(this.undoTimer);
    this.undoTimer = null;
    this.set({ undo: null });
  }

  dismissUndo(): void {
    if (this.undoPendingNow) return;
    this.hideUndo();
  }

  async undoLastAction(): Promise<void> {
    const toast = this.current.undo;
    if (!toast || this.undoPendingNow) return;
    if (this.undoTimer !== null) clearTimeout(this.undoTimer);
    this.undoTimer = null;
    if (!this.desktop && toast.kind === "nibbets" && toast.ids.every((id) => api.isDemoId(id))) {
      const marks = { ...this.current.demo.marks };
      for (const id of toast.ids) if (marks[id] === "trashed") delete marks[id];
      this.set({ demo: { ...this.current.demo, marks }, undo: null });
      return;
    }
    this.undoPendingNow = true;
    this.set({ errorNotice: null, undoPending: true });
    try {
      if (toast.kind === "frame") await api.restoreFrame(toast.frameId);
      else if (toast.kind === "import-summary") {
        if (toast.ids.length > 0) await api.deleteNibbets(toast.ids, 0);
      } else await api.restoreNibbets(toast.ids);
      await this.refreshLibrary(true);
      this.undoPendingNow = false;
      this.set({ undoPending: false, undo: null });
    } catch (error) {
      await this.refreshLibrary(false);
      this.undoPendingNow = false;
      this.set({ undoPending: false, errorNotice: api.errorText(error) });
    }
  }

  // --- bulk operations ---------------------------------------------------------------------------------

  private closeOverlaysShowing(ids: ReadonlySet<string>): Partial<LibraryState> {
    const s = this.current;
    return {
      openItem: s.openItem && ids.has(s.openItem.id) ? null : s.openItem,
      previewItem: s.previewItem && ids.has(s.previewItem.id) ? null : s.previewItem,
    };
  }

  async deleteItems(ids: readonly string[]): Promise<boolean> {
    if (this.undoPendingNow) return false;
    const unique = [...new Set(ids)];
    if (!this.desktop) {
      const active = new Set(this.derived.activeDemoIds);
      const chosen = unique.filter((id) => active.has(id));
      if (chosen.length === 0) return false;
      const marks = { ...this.current.demo.marks };
      for (const id of chosen) marks[id] = "trashed";
      this.set({
        demo: { ...this.current.demo, marks },
        selection: sel.clearedSelection(this.derived.scopeKey),
        ...this.closeOverlaysShowing(new Set(chosen)),
      });
      this.showUndo({ kind: "nibbets", ids: chosen, label: sel.countPhrase(chosen.length) + " moved to Trash" });
      return true;
    }
    const real = unique.filter((id) => !api.isDemoId(id));
    if (real.length === 0) return false;
    const policy = this.current.deletePolicy;
    if (policy === "forever" && !this.deps.confirm("Delete " + sel.countPhrase(real.length) + " forever?")) {
      return false;
    }
    await api.deleteNibbets(real, prefs.retentionDays(policy));
    const showing = new Set(real);
    const s = this.current;
    this.set({
      selection: sel.clearedSelection(this.derived.scopeKey),
      openItem: s.openItem && showing.has(s.openItem.id) ? null : s.openItem,
    });
    if (policy !== "forever") {
      this.showUndo({ kind: "nibbets", ids: real, label: sel.countPhrase(real.length) + " moved to Trash" });
    }
    await this.refreshLibrary();
    return true;
  }

  isProtectedFolder(frame: Frame): boolean {
    return frame.id === this.current.defaultFrameId || (frame.parentId === null && frame.name === "Inbox");
  }

  async deleteFolder(frameId: string): Promise<boolean> {
    if (this.undoPendingNow) return false;
    // Sample folders never go to the trash.
    if (api.isDemoId(frameId)) return false;
    const frame = this.derived.foldersShown.find((f) => f.id === frameId);
    if (!frame) return false;
    if (this.isProtectedFolder(frame)) {
      this.set({ errorNotice: "Inbox is a protected Nibbet." });
      return false;
    }
    const policy = this.current.deletePolicy;
    const count = this.derived.subtreeTotals[frame.id] ?? 0;
    const message =
      (policy === "forever" ? "Delete" : "Move") +
      ' "' +
      frame.name +
      '"' +
      (count > 0 ? " with its " + sel.countPhrase(count) : "") +
      " " +
      (policy === "forever" ? "forever" : "to Trash for " + policy + " days") +
      "?";
    if (!this.deps.confirm(message)) return false;
    if (policy === "forever") await api.hardDeleteFrame(frame.id);
    else await api.deleteFrame(frame.id, Number(policy));
    const subtree = new Set(this.subtreeIds(frame.id));
    const s = this.current;
    this.set({
      selectedFrameId: s.selectedFrameId !== null && subtree.has(s.selectedFrameId) ? null : s.selectedFrameId,
      selection: sel.clearedSelection(),
      openItem: null,
    });
    if (policy !== "forever") {
      this.showUndo({ kind: "frame", frameId: frame.id, label: frame.name + " moved to Trash" });
    }
    await this.refreshLibrary();
    return true;
  }

  private subtreeIds(frameId: string): string[] {
    const frames = this.derived.foldersShown;
    const out = [frameId];
    const seen = new Set(out);
    for (let i = 0; i < out.length; i += 1) {
      for (const f of frames) {
        if (f.parentId === out[i] && !seen.has(f.id)) {
          seen.add(f.id);
          out.push(f.id);
        }
      }
    }
    return out;
  }

  // A drop of a payload on a target, as the drag-and-drop controller reports it.
  async dropOnTarget(
    payload: { kind: "items"; ids: string[] } | { kind: "folder"; frameId: string },
    target: string,
  ): Promise<void> {
    this.set({ errorNotice: null });
    try {
      if (target === "trash") {
        const done =
          payload.kind === "folder" ? await this.deleteFolder(payload.frameId) : await this.deleteItems(payload.ids);
        if (done) {
          if (this.trashRowTimer !== null) clearTimeout(this.trashRowTimer);
          this.set({ trashRowState: "success" });
          this.trashRowTimer = setTimeout(() => {
            this.trashRowTimer = null;
            this.set({ trashRowState: "idle" });
          }, TRASH_SUCCESS_MS);
        }
      } else if (target.startsWith("frame-tree:") && payload.kind === "items") {
        await this.addItemsToFolder(payload.ids, target.slice("frame-tree:".length));
      }
    } catch (error) {
      this.set({ errorNotice: api.errorText(error), trashRowState: "idle" });
    }
  }

  // While a drag hovers: "armed" over the Trash row, "idle" elsewhere; a
  // "success" runs its course.
  setTrashRowHover(over: boolean): void {
    if (this.current.trashRowState === "success") return;
    const next: TrashRowState = over ? "armed" : "idle";
    if (next !== this.current.trashRowState) this.set({ trashRowState: next });
  }

  async addItemsToFolder(ids: readonly string[], frameId: string): Promise<void> {
    const frame = this.current.frames.find((f) => f.id === frameId);
    if (!frame) throw new Error("Destination Nibbet was not found");
    let added = 0;
    let already = 0;
    let failed = 0;
    let lastError: string | null = null;
    for (const id of [...new Set(ids)].filter((x) => !api.isDemoId(x))) {
      try {
        await api.addExistingNibbetToFrame(id, frameId);
        added += 1;
      } catch (error) {
        const text = api.errorText(error);
        if (text.includes("asset already belongs to Frame")) already += 1;
        else {
          failed += 1;
          lastError = text;
        }
      }
    }
    if (added > 0) await this.refreshLibrary();
    if (lastError !== null) this.set({ errorNotice: lastError });
    const parts = ["Added " + added + " to " + frame.name];
    if (already > 0) parts.push(already + " already there");
    if (failed > 0) parts.push(failed + " failed");
    this.showUndo({ kind: "import-summary", ids: [], label: parts.join(" · ") });
  }

  async moveItemsToFolder(ids: readonly string[], frameId: string): Promise<void> {
    if (!this.derived.foldersShown.some((f) => f.id === frameId)) {
      throw new Error("Destination Nibbet was not found");
    }
    if (!this.desktop) {
      const active = new Set(this.derived.activeDemoIds);
      const chosen = [...new Set(ids)].filter((id) => active.has(id));
      if (chosen.length === 0) throw new Error("No selected Frames are available to move");
      const folderOverrides = { ...this.current.demo.folderOverrides };
      for (const id of chosen) folderOverrides[id] = frameId;
      this.set({
        demo: { ...this.current.demo, folderOverrides },
        selection: sel.clearedSelection(this.derived.scopeKey),
        contextMenu: null,
      });
      return;
    }
    const real = [...new Set(ids)].filter((id) => !api.isDemoId(id));
    if (real.length === 0) throw new Error("No saved Frames are available to move");
    const loaded = new Map<string, Nibbet>();
    for (const item of [...this.current.recentItems, ...this.current.pageItems]) loaded.set(item.id, item);
    let moved = 0;
    let failed = 0;
    let lastError: string | null = null;
    for (const id of real) {
      if (loaded.get(id)?.frameId === frameId) continue;
      try {
        await api.moveNibbetToFrame(id, frameId);
        moved += 1;
      } catch (error) {
        failed += 1;
        lastError = api.errorText(error);
      }
    }
    if (moved > 0) {
      await this.refreshLibrary(true);
      this.set({ selection: sel.clearedSelection(this.derived.scopeKey) });
    }
    this.set({ contextMenu: null, ...(lastError !== null ? { errorNotice: lastError } : {}) });
    if (moved === 0 && failed > 0) throw new Error(lastError || "Move failed");
  }

  async moveItemToFolder(item: Nibbet, frameId: string): Promise<void> {
    if (!this.derived.foldersShown.some((f) => f.id === frameId)) {
      throw new Error("Destination Nibbet was not found");
    }
    if (item.frameId === frameId) return;
    this.set({ errorNotice: null });
    try {
      if (api.isDemoId(item.id)) {
        const demo = this.current.demo;
        this.set({ demo: { ...demo, folderOverrides: { ...demo.folderOverrides, [item.id]: frameId } } });
      } else {
        await api.moveNibbetToFrame(item.id, frameId);
        await this.refreshLibrary(true);
      }
      this.set({ openItem: null, previewItem: null, contextMenu: null });
      this.selectFolder(frameId);
    } catch (error) {
      this.set({ errorNotice: api.errorText(error) });
      throw error;
    }
  }

  async tagSelection(tag: string): Promise<void> {
    const ids = this.derived.selectedIds;
    if (ids.length === 0) throw new Error("Select at least one Frame to add a tag");
    if (!this.desktop) {
      const tagStore = { ...this.current.tagStore };
      const tagStatus = { ...this.current.tagStatus };
      for (const id of ids) {
        tagStore[id] = addTag(tagStore[id] ?? [], tag);
        tagStatus[id] = "ready";
      }
      this.set({ tagStore, tagStatus, knownTags: sortKnownTags([...this.current.knownTags, tag]) });
      return;
    }
    const kept: Record<string, string[]> = {};
    let ok = 0;
    let failed = 0;
    let lastError: string | null = null;
    for (const id of ids.filter((x) => !api.isDemoId(x))) {
      try {
        const current = await api.getNibbetTags(id);
        const stored = await api.setNibbetTags(id, addTag(current, tag));
        kept[id] = normalizeTags(stored);
        ok += 1;
      } catch (error) {
        failed += 1;
        lastError = api.errorText(error);
      }
    }
    if (ok > 0) {
      const tagStatus = { ...this.current.tagStatus };
      for (const id of Object.keys(kept)) tagStatus[id] = "ready";
      this.set({ tagStore: { ...this.current.tagStore, ...kept }, tagStatus });
      await this.refreshKnownTags([tag]);
    }
    if (lastError !== null) this.set({ errorNotice: lastError });
    if (ok === 0 && failed > 0) throw new Error(lastError || "Tagging failed");
  }

  // The known tags after a save: the library's list, or, when it cannot be
  // read, the ones known so far with the saved tags added.
  private async refreshKnownTags(saved: readonly string[]): Promise<void> {
    let known: string[];
    try {
      known = sortKnownTags(await api.listTags());
    } catch {
      known = sortKnownTags([...this.current.knownTags, ...saved]);
    }
    this.set({ knownTags: known });
  }

  // The tag store's entry of one item, loaded on demand (the detail view).
  async loadItemTags(id: string): Promise<void> {
    if (!this.desktop || api.isDemoId(id)) {
      if (this.current.tagStatus[id] !== "ready") {
        this.set({ tagStatus: { ...this.current.tagStatus, [id]: "ready" } });
      }
      return;
    }
    this.set({ tagStatus: { ...this.current.tagStatus, [id]: "loading" } });
    try {
      const tags = normalizeTags(await api.getNibbetTags(id));
      this.set({
        tagStore: { ...this.current.tagStore, [id]: tags },
        tagStatus: { ...this.current.tagStatus, [id]: "ready" },
      });
    } catch (error) {
      this.set({ tagStatus: { ...this.current.tagStatus, [id]: "error" }, errorNotice: api.errorText(error) });
    }
  }

  // Stores an item's whole tag list (the detail view's add and remove).
  async setItemTags(id: string, tags: readonly string[]): Promise<void> {
    const list = normalizeTags(tags);
    if (!this.desktop || api.isDemoId(id)) {
      this.set({
        tagStore: { ...this.current.tagStore, [id]: list },
        tagStatus: { ...this.current.tagStatus, [id]: "ready" },
        knownTags: sortKnownTags([...this.current.knownTags, ...list]),
      });
      return;
    }
    const stored = normalizeTags(await api.setNibbetTags(id, list));
    this.set({
      tagStore: { ...this.current.tagStore, [id]: stored },
      tagStatus: { ...this.current.tagStatus, [id]: "ready" },
    });
    await this.refreshKnownTags(stored);
  }

  // --- trash page ------------------------------------------------------------------------------------------

  async restoreItem(id: string): Promise<void> {
    if (api.isDemoId(id)) {
      const marks = { ...this.current.demo.marks };
      if (marks[id] === "trashed") delete marks[id];
      this.set({ demo: { ...this.current.demo, marks } });
      return;
    }
    this.set({ errorNotice: null });
    try {
      await api.restoreNibbets([id]);
      await this.refreshLibrary(true);
    } catch (error) {
      await this.refreshLibrary(false);
      this.set({ errorNotice: api.errorText(error) });
    }
  }

  async restoreFolder(id: string): Promise<void> {
    if (api.isDemoId(id)) return;
    this.set({ errorNotice: null });
    try {
      await api.restoreFrame(id);
      await this.refreshLibrary(true);
    } catch (error) {
      await this.refreshLibrary(false);
      this.set({ errorNotice: api.errorText(error) });
    }
  }

  async emptyTrash(): Promise<void> {
    if (this.undoPendingNow) return;
    if (!this.desktop) {
      const marks: Record<string, "trashed" | "purged"> = { ...this.current.demo.marks };
      for (const [id, mark] of Object.entries(marks)) if (mark === "trashed") marks[id] = "purged";
      this.hideUndo();
      this.set({ demo: { ...this.current.demo, marks }, openItem: null, previewItem: null });
      return;
    }
    try {
      await api.emptyTrash();
    } catch (error) {
      this.set({ errorNotice: api.errorText(error) });
      throw error;
    }
    this.trashCounter += 1;
    this.trashInFlight = false;
    this.hideUndo();
    this.set({
      trashItems: [],
      trashedFrames: [],
      trashTotal: 0,
      trashHasMore: false,
      trashLoading: false,
      trashLoaded: true,
      trashFirstLoadRequested: true,
      openItem: null,
      previewItem: null,
      errorNotice: null,
    });
    try {
      await this.refreshLibrary(true);
    } catch {
      this.set({ errorNotice: "Trash emptied but refresh failed" });
    }
  }

  // --- imports -------------------------------------------------------------------------------------------------

  async importFromPicker(): Promise<void> {
    if (!this.desktop) {
      this.set({ errorNotice: DEMO_IMPORT_REFUSAL });
      return;
    }
    let paths: string[] | string | null;
    try {
      paths = await api.openDialog({
        multiple: true,
        filters: [{ name: "Images", extensions: ["png", "jpg", "jpeg", "webp", "gif", "bmp", "tiff", "svg"] }],
      });
    } catch (error) {
      this.set({ errorNotice: api.errorText(error) });
      return;
    }
    if (paths === null) return;
    await this.importPaths(typeof paths === "string" ? [paths] : paths);
  }

  private importDestination(): { frameId: string | null; frameName: string } {
    const s = this.current;
    const frames = s.frames;
    let frameId: string | null;
    if (s.settings.defaultNibbet === "inbox") frameId = s.defaultFrameId;
    else if (s.settings.defaultNibbet === "recent") {
      frameId =
        s.recentFrameId !== null && frames.some((f) => f.id === s.recentFrameId) ? s.recentFrameId : s.defaultFrameId;
    } else frameId = s.selectedFrameId ?? s.defaultFrameId;
    const name =
      frames.find((f) => f.id === frameId)?.name ??
      frames.find((f) => f.id === s.selectedFrameId)?.name ??
      "Inbox";
    return { frameId, frameName: name };
  }

  async importPaths(paths: readonly string[]): Promise<void> {
    if (paths.length === 0) return;
    if (!this.desktop) {
      this.set({ errorNotice: DEMO_IMPORT_REFUSAL });
      return;
    }
    const { frameId, frameName } = this.importDestination();
    const jobId = queue.newJobId();
    const entries: ImportEntry[] = paths.map((path) => ({
      id: queue.newRequestId(),
      jobId,
      name: queue.baseName(path),
      path,
      frameId,
      frameName,
      status: "queued",
    }));
    await this.runBatch(entries, true);
  }

  async retryImport(entry: ImportEntry): Promise<void> {
    const jobId = queue.newJobId();
    this.set({ importQueue: queue.retry(this.current.importQueue, entry.id, jobId) });
    const again = this.current.importQueue.find((e) => e.id === entry.id) ?? { ...entry, jobId };
    await this.runBatch([again], false);
  }

  dismissImport(entry: ImportEntry): void {
    this.set({ importQueue: queue.skip(this.current.importQueue, entry.id) });
  }

  private async runBatch(entries: readonly ImportEntry[], addToQueue: boolean): Promise<void> {
    const first = entries[0];
    if (!first) return;
    if (addToQueue) this.set({ importQueue: queue.enqueue(this.current.importQueue, entries) });
    this.set({ errorNotice: null });
    const onEvent = (message: ImportBatchEvent) => {
      this.set({ importQueue: queue.applyEvent(this.current.importQueue, queue.queueEventFromChannel(message)) });
      if (message.event === "complete" && message.nibbet) this.putImported(message.requestId, message.nibbet);
    };
    let results: ImportBatchResult[];
    try {
      results = await api.importImageBatch(
        first.jobId,
        entries.map((e) => ({ requestId: e.id, frameId: e.frameId, filePath: e.path })),
        onEvent,
      );
    } catch (error) {
      const text = api.errorText(error);
      this.set({
        importQueue: queue.fail(
          this.current.importQueue,
          entries.map((e) => e.id),
          text,
        ),
        errorNotice: text,
      });
      return;
    }
    for (const r of Array.isArray(results) ? results : []) {
      if (r.ok && r.nibbet) {
        this.putImported(r.requestId, r.nibbet);
        this.set({ importQueue: queue.applyEvent(this.current.importQueue, { event: "complete", requestId: r.requestId }) });
      } else if (r.outcome === "skipped") {
        this.set({ importQueue: queue.applyEvent(this.current.importQueue, { event: "skipped", requestId: r.requestId }) });
      } else if (r.error !== null && r.error !== undefined) {
        this.set({
          importQueue: queue.applyEvent(this.current.importQueue, {
            event: "failed",
            requestId: r.requestId,
            error: r.error,
            errorCode: r.errorCode,
            existingNibbetId: r.existingNibbetId,
            existingTrashed: r.existingTrashed,
          }),
        });
      }
    }
    const summary = queue.summarizeResults(Array.isArray(results) ? results : []);
    this.showUndo({
      kind: "import-summary",
      ids: summary.linkedIds,
      label: queue.summaryText(summary, first.frameName || "Inbox"),
    });
    try {
      const revision = await api.getLibraryRevision();
      this.setRevision(revision);
      // What the import changed is already in the lists.
      this.set({ snapshotRevision: revision });
    } catch {
      // The next focus check reloads instead.
    }
  }

  private putImported(requestId: string, item: Nibbet): void {
    if (this.appliedRequestIds.has(requestId)) return;
    this.appliedRequestIds.add(requestId);
    const s = this.current;
    const patch: Partial<LibraryState> = {
      recentItems: putInFront(s.recentItems, item),
      frameCounts: { ...s.frameCounts, [item.frameId]: (s.frameCounts[item.frameId] ?? 0) + 1 },
    };
    if (!s.filter.color && (s.selectedFrameId === null || s.selectedFrameId === item.frameId)) {
      const pageItems = putInFront(s.pageItems, item);
      const pageTotal = s.pageTotal + 1;
      Object.assign(patch, {
        pageItems,
        nextOffset: s.nextOffset + 1,
        pageTotal,
        hasMore: pageItems.length < pageTotal,
      });
    }
    this.set(patch);
  }

  // --- browser integration --------------------------------------------------------------------------------------

  checkIntegration(): Promise<IntegrationStatus> {
    return api.checkIntegrationStatus((status) => this.set({ integrationStatus: status }));
  }

  // --- preferences -------------------------------------------------------------------------------------------------

  setTheme(theme: ThemePreference): void {
    const effective = prefs.effectiveTheme(theme, this.deps.systemPrefersDark());
    this.set({ theme, effectiveTheme: effective });
    prefs.applyTheme(theme, effective);
    prefs.writeTheme(theme);
  }

  setDeletePolicy(policy: DeletePolicy): void {
    const normal = prefs.normalizeDeletePolicy(policy);
    this.set({ deletePolicy: normal });
    prefs.writeDeletePolicy(normal);
  }

  setNavigator(update: Partial<NavigatorState>): void {
    const navigator = prefs.normalizeNavigatorState({ ...this.current.navigator, ...update });
    this.set({ navigator });
    prefs.writeNavigatorState(navigator);
  }

  setExpanded(frameId: string, expanded: boolean): void {
    const ids = this.current.navigator.expandedIds.filter((id) => id !== frameId);
    this.setNavigator({ expandedIds: expanded ? [...ids, frameId] : ids });
  }

  setBrowsingMode(update: Partial<BrowsingMode>): void {
    const browsingMode = prefs.normalizeBrowsingMode({ ...this.current.browsingMode, ...update });
    this.set({ browsingMode });
    prefs.writeBrowsingMode(browsingMode);
  }

  updateSettings(changes: Partial<Settings>): void {
    const settings = prefs.mergeSettings(this.current.settings, changes);
    this.set({ settings });
    prefs.writeSettings(settings);
    prefs.applyReduceMotion(settings.reduceMotion);
  }

  // The settings page's "Reset to defaults"; the last browsed folder stays.
  resetToDefaults(): void {
    const settings = prefs.defaultSettings();
    prefs.writeSettings(settings);
    this.set({ settings });
    prefs.applyReduceMotion(settings.reduceMotion);
    this.setTheme("system");
    this.setDeletePolicy("31");
    this.setBrowsingMode({ layout: "masonry", density: "comfortable" });
    const navigator = prefs.defaultNavigatorState();
    this.set({ navigator });
    prefs.writeNavigatorState(navigator);
  }
}

export { DEMO_FRAMES, DEMO_NIBBETS };
