// The one loader of the lists the library hands out page by page: the
// gallery and the trash differ only in what they ask for and in what else
// lands with a page.
import * as api from "../api/client";
import type { NibbetPage, TrashSort } from "../api/types";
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
  fetch(offset: number): Promise<{ page: NibbetPage; extra: Partial<LibraryState> }>;
  // Whether an answer still belongs to what is shown; when not, it is dropped
  // and the list's automatic load-more pauses.
  stillShown(s: LibraryState): boolean;
  // Lands with every page that is kept, beside the page itself.
  landed(reset: boolean): Partial<LibraryState>;
}

export interface PageHost {
  readonly state: LibraryState;
  set(patch: Partial<LibraryState>): void;
  setRevision(revision: string): void;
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
    const { page, extra } = await ask.fetch(offset);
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
        nextOffset: page.offset + page.items.length,
        total: page.total,
        hasMore: page.hasMore,
        autoLoadPaused: false,
      }),
    });
    host.setRevision(page.revision);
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
  const filter = store.normalizedFilter();
  return JSON.stringify([frameId, frameId !== null && includeDescendants, filter, store.state.sortMode]);
}

function trashListKey(store: AppStore, trashSort: TrashSort): string {
  return JSON.stringify([store.normalizedFilter(), trashSort]);
}

// A gallery page of a folder (or of the whole library); an answer for a
// folder the user has left is dropped.
export function libraryPageAsk(store: AppStore, frameId: string | null, includeDescendants: boolean): PageAsk {
  return {
    listKey: libraryListKey(store, frameId, includeDescendants),
    fetch: async (offset) => ({
      page: await api.listNibbetPage({
        frameId,
        includeDescendants: frameId !== null && includeDescendants,
        offset,
        limit: api.PAGE_SIZE,
        filter: store.normalizedFilter(),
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
    fetch: async (offset) => {
      const [page, folders] = await Promise.all([
        api.listNibbetPage({
          trashed: true,
          offset,
          limit: api.PAGE_SIZE,
          filter: store.normalizedFilter(),
          sortMode: trashSort === "oldest" ? "deleted-oldest" : "deleted",
        }),
        reset ? api.listTrashedFrames() : Promise.resolve(null),
      ]);
      return { page, extra: folders ? { trashedFrames: folders } : {} };
    },
    stillShown: () => true,
    landed: () => ({ trashLoaded: true }),
  };
}
