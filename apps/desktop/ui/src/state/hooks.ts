// React's view of the application root: one store for the page, read through
// useSyncExternalStore. Views call these hooks instead of taking props.
//
//   useAppLifecycle()   once, in the root component: starts loading, listeners
//   useAppStore()       the store with every operation (store.selectFolder(...))
//   useLibraryState()   the whole state; useAppState(s => s.query) for a part
//   useDerived()        lists, counts, selection and notices computed from it;
//                       useDerived(d => d.visibleItems) for a part
import { createContext, createElement, useContext, useEffect, useRef, useSyncExternalStore, type ReactNode } from "react";
import type { Derived } from "./derive";
import { AppStore } from "./store";
import type { LibraryState } from "./types";

let pageStore: AppStore | null = null;

// The page's one store, made on first use.
export function getAppStore(): AppStore {
  if (!pageStore) pageStore = new AppStore();
  return pageStore;
}

const StoreContext = createContext<AppStore | null>(null);

// Tests and previews may hand in a store of their own.
export function AppStoreProvider(props: { store: AppStore; children?: ReactNode }) {
  return createElement(StoreContext.Provider, { value: props.store }, props.children);
}

export function useAppStore(): AppStore {
  return useContext(StoreContext) ?? getAppStore();
}

export function useLibraryState(): LibraryState {
  const store = useAppStore();
  return useSyncExternalStore(store.subscribe, store.getSnapshot, store.getSnapshot);
}

export function useAppState<T>(select: (state: LibraryState) => T): T {
  const store = useAppStore();
  return useSyncExternalStore(
    store.subscribe,
    () => select(store.getSnapshot()),
    () => select(store.getSnapshot()),
  );
}

// Whether two selected values show the same: derive() builds its lists and
// records afresh for every state, so equal contents count as unchanged. A
// record's fields may themselves be lists (the import notice's failures).
function sameContents(a: unknown, b: unknown, depth = 1): boolean {
  if (Object.is(a, b)) return true;
  if (Array.isArray(a) && Array.isArray(b)) {
    return a.length === b.length && a.every((x, i) => Object.is(x, b[i]));
  }
  if (depth === 0 || !isPlainRecord(a) || !isPlainRecord(b)) return false;
  const keys = Object.keys(a);
  return (
    keys.length === Object.keys(b).length &&
    keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && sameContents(a[k], b[k], depth - 1))
  );
}

function isPlainRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && Object.getPrototypeOf(v) === Object.prototype;
}

// The whole derived record re-renders on every change of state; a selector
// re-renders only when what it picks changes.
export function useDerived(): Derived;
export function useDerived<T>(select: (derived: Derived) => T): T;
export function useDerived<T>(select?: (derived: Derived) => T): Derived | T {
  const store = useAppStore();
  const last = useRef<{ value: T } | null>(null);
  const read = (): Derived | T => {
    if (!select) return store.derived;
    const value = select(store.derived);
    const kept = last.current;
    if (kept && sameContents(kept.value, value)) return kept.value;
    last.current = { value };
    return value;
  };
  return useSyncExternalStore(store.subscribe, read, read);
}

export function useAppLifecycle(): void {
  const store = useAppStore();
  useEffect(() => store.start(), [store]);
}

// Narrow views for the common cases.
export function usePreferences() {
  const s = useLibraryState();
  return {
    theme: s.theme,
    effectiveTheme: s.effectiveTheme,
    deletePolicy: s.deletePolicy,
    navigator: s.navigator,
    browsingMode: s.browsingMode,
    recentFrameId: s.recentFrameId,
    settings: s.settings,
  };
}

export function useSelection() {
  return {
    selectedIds: useDerived((d) => d.selectedIds),
    selectedCount: useDerived((d) => d.selectedCount),
    singleSelectedItem: useDerived((d) => d.singleSelectedItem),
    firstLoadedSelectedItem: useDerived((d) => d.firstLoadedSelectedItem),
    matchingIds: useDerived((d) => d.matchingIds),
  };
}

export function useImportQueue() {
  const entries = useAppState((s) => s.importQueue);
  const notice = useDerived((d) => d.importNotice);
  return { entries, notice };
}

export function useUndoToast() {
  const undo = useAppState((s) => s.undo);
  const pending = useAppState((s) => s.undoPending);
  return { undo, pending };
}
