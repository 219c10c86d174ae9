// The application root: the one state, the managers that own its timers,
// listeners and loads, and the effects that follow every change. A plain
// class so that loaders started by timers and events always read the newest
// values, and so that it can be tested without React; the hooks in hooks.ts
// read it. The operations live per domain in actions/ and take the store
// (selectFolder(store, id)); the managers are its fields (store.imports).
import * as api from "../api/client";
import { checkIntegration } from "./actions/integration";
import { selectScopeKey, selectShownList } from "./derive";
import { ImportController } from "./managers/imports";
import { LibraryLoader } from "./managers/libraryLoader";
import { PaletteTracker } from "./managers/paletteTracker";
import { PreferencesController } from "./managers/preferencesController";
import { DebouncedReload } from "./managers/reloadDebounce";
import { TrashRowFeedback } from "./managers/trashRow";
import { UndoToasts } from "./managers/undoToasts";
import { WindowFocus } from "./managers/windowFocus";
import { browserDeps, initialState, type StoreDeps } from "./initialState";
import * as sel from "./selection";
import type { LibraryState } from "./types";

export type { StoreDeps } from "./initialState";

type Listener = () => void;

export class AppStore {
  private current: LibraryState;
  private listeners = new Set<Listener>();
  readonly deps: StoreDeps;

  readonly loader = new LibraryLoader(this);
  readonly palette = new PaletteTracker(this);
  readonly undoToasts = new UndoToasts(this);
  readonly imports = new ImportController(this);
  readonly preferences = new PreferencesController(this);
  readonly trashRow = new TrashRowFeedback(this);
  readonly focus = new WindowFocus(this);
  readonly reload = new DebouncedReload(this);

  private started = 0;

  constructor(deps: Partial<StoreDeps> = {}) {
    this.deps = { ...browserDeps, ...deps };
    this.current = initialState(this.deps);
  }

  // --- store plumbing --------------------------------------------------------------

  get state(): LibraryState {
    return this.current;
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
    void this.loader.refreshLibrary();
    void checkIntegration(this);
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
    const reconciled = sel.reconcile(next.selection, selectScopeKey(next), selectShownList(next).matchingIds);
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
      queueMicrotask(() => void this.loader.loadTrashPage(true));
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
}
