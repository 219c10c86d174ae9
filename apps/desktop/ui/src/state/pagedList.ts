// The one loader of the lists the library hands out page by page: the
// gallery and the trash differ only in what they ask for and in what else
// lands with a page.
import * as api from "../api/client";
import type { Nibbet, NibbetPage, TrashSort } from "../api/types";
import { selectFilter } from "./derive";
import { mergePages } from "./pages";
import type { AppStore } from "./store";
import type { LibraryState, PagedList } from "./types";

export type ListName = "library" | "trash";

export function emptyPagedList(): PagedList {
  return {
    items: [],
    total: 0,
    hasMore: false,
    nextOffset: 0,
    loading: false,
    autoLoadPaused: false,
    paletteRevision: null,
    generation: 0,
  };
}

// One list's side bookkeeping, which never drives rendering.
export class PageLoads {
  // Only the newest request's answer lands.
  counter = 0;
  inFlight = false;
  // The query the loaded pages answer (see the list keys below); a next
  // page is only asked for that same query, at the offset it left.
  listKey: string | null = null;
}

// What one load asks for, and how its answer lands.
export interface PageAsk {
  listKey: string;
  fetch(offset: number, limit?: number): Promise<{ page: NibbetPage; extra: Partial<LibraryState> }>;
  // Whether an answer still belongs to what is shown; when not, it is dropped
  // and the list's automatic load-more pauses.
  stillShown(s: LibraryState): boolean;
  // Lands with every page that is kept, beside the page itself.
  landed(reset: boolean): Partial<LibraryState>;
}

export interface PageHost {
  readonly state: LibraryState;
  set(patch: Partial<LibraryState>): void;
}

// The library revision a reply was read at.
export function setRevision(host: PageHost, revision: string): void {
  if (revision !== host.state.revision) host.set({ revision });
}

function listPatch(name: ListName, list: PagedList): Partial<LibraryState> {
  return name === "library" ? { library: list } : { trash: list };
}

function patchList(host: PageHost, name: ListName, change: Partial<PagedList>): Partial<LibraryState> {
  return listPatch(name, { ...host.state[name], ...change });
}

export async function loadPage(
  host: PageHost,
  name: ListName,
  loads: PageLoads,
  reset: boolean,
  ask: PageAsk,
  throwOnFailure: boolean,
  limit?: number,
): Promise<void> {
  // A next page continues the list only for the query its loaded pages
  // answer: once the search, filters or order moved on, the offset belongs to
  // the old query and the reload for the new one comes first.
  if (!reset && (!host.state[name].hasMore || loads.inFlight || loads.listKey !== ask.listKey)) return;
  loads.inFlight = true;
  const request = ++loads.counter;
  const offset = reset ? 0 : host.state[name].nextOffset;
  host.set(patchList(host, name, { loading: true }));
  try {
    const { page, extra } = await ask.fetch(offset, limit);
    if (request !== loads.counter) return;
    const s = host.state;
    if (!ask.stillShown(s)) {
      host.set(patchList(host, name, { autoLoadPaused: true }));
      return;
    }
    const list = s[name];
    if (s.filter.color && !reset && list.paletteRevision !== page.paletteRevision) {
      host.set({ colorResultsChanged: true, ...patchList(host, name, { autoLoadPaused: true }) });
      return;
    }
    loads.listKey = ask.listKey;
    host.set({
      ...ask.landed(reset),
      ...extra,
      ...listPatch(name, {
        ...list,
        paletteRevision: page.paletteRevision ?? null,
        items: mergePages(reset ? [] : list.items, page.items),
        generation: reset ? list.generation + 1 : list.generation,
        nextOffset: page.offset + page.items.length,
        total: page.total,
        hasMore: page.hasMore,
        autoLoadPaused: false,
      }),
    });
    setRevision(host, page.revision);
  } catch (error) {
    host.set({ errorNotice: api.errorText(error), ...patchList(host, name, { autoLoadPaused: true }) });
    if (throwOnFailure) throw error;
  } finally {
    if (request === loads.counter) {
      loads.inFlight = false;
      host.set(patchList(host, name, { loading: false }));
    }
  }
}

// The largest page the native side hands out: a reload of what was loaded
// asks for as few pages as it can.
export const RELOAD_PAGE_SIZE = 200;
// A reload whose pages straddle a change of the library starts again, at
// most this many times; after that the last run's pages stand.
const RELOAD_ATTEMPTS = 3;

// Reloads the list in place, from its first item up to as many as were
// loaded, so that a refresh keeps the user's place: items gone meanwhile drop
// out, the others keep the order the native query gives them, and the list
// stays as long as it was instead of falling back to its first page.
export async function reloadLoaded(
  host: PageHost,
  name: ListName,
  loads: PageLoads,
  ask: PageAsk,
  throwOnFailure: boolean,
): Promise<void> {
  const want = Math.max(host.state[name].nextOffset, api.PAGE_SIZE);
  loads.inFlight = true;
  const request = ++loads.counter;
  host.set(patchList(host, name, { loading: true }));
  try {
    let items: Nibbet[] = [];
    let last: NibbetPage | null = null;
    let extra: Partial<LibraryState> = {};
    for (let attempt = 0; attempt < RELOAD_ATTEMPTS; attempt += 1) {
      items = [];
      last = null;
      extra = {};
      let offset = 0;
      let mixed = false;
      for (;;) {
        const got = await ask.fetch(offset, Math.min(RELOAD_PAGE_SIZE, Math.max(1, want - offset)));
        if (request !== loads.counter) return;
        const page = got.page;
        if (last !== null && (page.revision !== last.revision || page.paletteRevision !== last.paletteRevision)) {
          mixed = true;
          break;
        }
        extra = { ...extra, ...got.extra };
        items = mergePages(items, page.items);
        last = page;
        offset = page.offset + page.items.length;
        if (!page.hasMore || page.items.length === 0 || offset >= want) break;
      }
      if (!mixed) break;
    }
    const s = host.state;
    if (last === null || !ask.stillShown(s)) return;
    loads.listKey = ask.listKey;
    host.set({
      ...ask.landed(true),
      ...extra,
      ...listPatch(name, {
        ...s[name],
        paletteRevision: last.paletteRevision ?? null,
        items,
        nextOffset: last.offset + last.items.length,
        total: last.total,
        hasMore: last.hasMore,
        autoLoadPaused: false,
      }),
    });
    setRevision(host, last.revision);
  } catch (error) {
    host.set({ errorNotice: api.errorText(error), ...patchList(host, name, { autoLoadPaused: true }) });
    if (throwOnFailure) throw error;
  } finally {
    if (request === loads.counter) {
      loads.inFlight = false;
      host.set(patchList(host, name, { loading: false }));
    }
  }
}

// --- the two lists ---------------------------------------------------------------

// The query a list's pages answer.
export function libraryListKey(store: AppStore, frameId: string | null, includeDescendants: boolean): string {
  const filter = selectFilter(store.state);
  return JSON.stringify([frameId, frameId !== null && includeDescendants, filter, store.state.sortMode]);
}

function trashListKey(store: AppStore, trashSort: TrashSort): string {
  return JSON.stringify([selectFilter(store.state), trashSort]);
}

// A gallery page of a folder (or of the whole library); an answer for a
// folder the user has left is dropped.
export function libraryPageAsk(store: AppStore, frameId: string | null, includeDescendants: boolean): PageAsk {
  return {
    listKey: libraryListKey(store, frameId, includeDescendants),
    fetch: async (offset, limit = api.PAGE_SIZE) => ({
      page: await api.listNibbetPage({
        frameId,
        includeDescendants: frameId !== null && includeDescendants,
        offset,
        limit,
        filter: selectFilter(store.state),
        sortMode: store.state.sortMode,
      }),
      extra: {},
    }),
    stillShown: (s) => s.selectedFrameId === frameId && s.navigator.includeDescendants === includeDescendants,
    landed: (first) => (first ? { colorResultsChanged: false } : {}),
  };
}

// A trash page; a first page brings the trashed folders along.
export function trashPageAsk(store: AppStore, trashSort: TrashSort, reset: boolean): PageAsk {
  return {
    listKey: trashListKey(store, trashSort),
    fetch: async (offset, limit = api.PAGE_SIZE) => {
      const [page, folders] = await Promise.all([
        api.listNibbetPage({
          trashed: true,
          offset,
          limit,
          filter: selectFilter(store.state),
          sortMode: trashSort === "oldest" ? "deleted-oldest" : "deleted",
        }),
        reset && offset === 0 ? api.listTrashedFrames() : Promise.resolve(null),
      ]);
      return { page, extra: folders ? { trashedFrames: folders } : {} };
    },
    stillShown: () => true,
    landed: () => ({ trashLoaded: true }),
  };
}
