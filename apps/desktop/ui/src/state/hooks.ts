// React's view of the application root: one store for the page, read through
// useSyncExternalStore. Views call these hooks instead of taking props.
//
//   useAppLifecycle()   once, in the root component: starts loading, listeners
//   useAppStore()       the store with every operation (store.selectFolder(...))
//   useLibraryState()   the whole state; useAppState(s => s.query) for a part
//   useDerived()        lists, counts, selection and notices computed from it
import { createContext, createElement, useContext, useEffect, useSyncExternalStore, type ReactNode } from "react";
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

export function useDerived(): Derived {
  const store = useAppStore();
  useLibraryState();
  return store.derived;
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
  const d = useDerived();
  return {
    selectedIds: d.selectedIds,
    selectedCount: d.selectedCount,
    singleSelectedItem: d.singleSelectedItem,
    firstLoadedSelectedItem: d.firstLoadedSelectedItem,
    matchingIds: d.matchingIds,
  };
}

export function useImportQueue() {
  const entries = useAppState((s) => s.importQueue);
  const d = useDerived();
  return { entries, notice: d.importNotice };
}

export function useUndoToast() {
  const undo = useAppState((s) => s.undo);
  const pending = useAppState((s) => s.undoPending);
  return { undo, pending };
}
