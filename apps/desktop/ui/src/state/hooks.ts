// React's view of the application root: one store for the page, read through
// useSyncExternalStore. Views call these hooks instead of taking props, and
// call the operations in actions/ (or the store's managers) with the store.
//
//   useAppLifecycle()           once, in the root component: starts loading, listeners
//   useAppStore()               the store, for the operations: selectFolder(store, id)
//   useAppState(s => s.query)   a part of the state
//   useDerived(selectFolders)   a memoised selector of derive.ts;
//   useDerived(selectSelected, (v) => v.selectedCount)   a part of one
import { createContext, createElement, useContext, useEffect, useRef, useSyncExternalStore, type ReactNode } from "react";
import * as actions from "./actions";
import * as selectors from "./derive";
import type { Selector } from "./derive";
import { AppStore } from "./store";
import type { LibraryState } from "./types";

let pageStore: AppStore | null = null;

// The page's one store, made on first use. Browser tests that ask for it before
// the page loads get it, with the operations and selectors the views use.
export function getAppStore(): AppStore {
  if (!pageStore) {
    pageStore = new AppStore();
    const page = window as unknown as Record<string, unknown>;
    if (page.__NIBBET_EXPOSE_STORE__ === true) {
      page.__nibbetOps = { ...actions, ...selectors };
      page.__nibbetStore = pageStore;
    }
  }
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

export function useAppState<T>(select: (state: LibraryState) => T): T {
  const store = useAppStore();
  return useSyncExternalStore(
    store.subscribe,
    () => select(store.getSnapshot()),
    () => select(store.getSnapshot()),
  );
}

// Whether two picked values show the same: a pick that builds its value
// afresh (a filtered list, a record), or a selector whose input was replaced
// by an equal copy, counts as unchanged. A record's fields may themselves be
// lists (the import notice's failures).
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

// A derived value: the component re-renders when the selector's value (or
// the part `pick` takes of it) changes, not with every change of state. The
// pick runs again only when the selector's value (or the pick) is another one.
export function useDerived<T>(selector: Selector<T>): T;
export function useDerived<T, U>(selector: Selector<T>, pick: (value: T) => U): U;
export function useDerived<T, U>(selector: Selector<T>, pick?: (value: T) => U): T | U {
  const store = useAppStore();
  const last = useRef<{ from: T; pick: typeof pick; value: T | U } | null>(null);
  const read = (): T | U => {
    const from = selector(store.getSnapshot());
    const kept = last.current;
    if (kept && Object.is(kept.from, from) && kept.pick === pick) return kept.value;
    const picked = pick ? pick(from) : from;
    const value = kept && sameContents(kept.value, picked) ? kept.value : picked;
    last.current = { from, pick, value };
    return value;
  };
  return useSyncExternalStore(store.subscribe, read, read);
}

export function useAppLifecycle(): void {
  const store = useAppStore();
  useEffect(() => store.start(), [store]);
}
