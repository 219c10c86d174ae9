// Where the user looks: the page, the folder, the search, filters and order.
import { INITIAL_FILTER_DRAFT, normalizeFilterDraft } from "../../api/filter";
import type { FilterDraft, SortMode, SourceChoice, TrashSort, View } from "../../api/types";
import { selectFolders } from "../derive";
import * as prefs from "../preferences";
import { ancestorIds } from "../queries";
import * as sel from "../selection";
import type { AppStore } from "../store";

export function selectFolder(store: AppStore, frameId: string | null): void {
  const s = store.state;
  let navigator = s.navigator;
  if (frameId !== null) {
    const folders = selectFolders(store.state).foldersShown;
    const ancestors = ancestorIds(folders, frameId);
    const expanded = [...new Set([...navigator.expandedIds, ...ancestors])];
    if (expanded.length !== navigator.expandedIds.length) {
      navigator = { ...navigator, expandedIds: expanded };
      prefs.writeNavigatorState(navigator);
    }
    prefs.writeRecentFrameId(frameId);
  }
  store.set({
    openItem: null,
    selectedFrameId: frameId,
    selection: sel.clearedSelection(),
    activeView: "home",
    navigator,
    ...(frameId !== null ? { recentFrameId: frameId } : {}),
  });
  if (store.desktop) void store.loader.loadLibraryPage(frameId, true);
}

export function changeView(store: AppStore, view: View): void {
  store.set({ openItem: null, folderModal: null, selection: sel.clearedSelection(), selectedFrameId: null });
  if ((view === "home" || view === "frames") && store.desktop) void store.loader.loadLibraryPage(null, true);
  store.set({ activeView: view });
}

export function applyFilter(store: AppStore, draft: FilterDraft): void {
  store.set({
    colorResultsChanged: false,
    filter: normalizeFilterDraft(draft),
    selection: sel.clearedSelection(),
  });
}

export function changeSourceFilter(store: AppStore, choice: SourceChoice): void {
  store.set({ sourceFilter: choice, selection: sel.clearedSelection() });
}

export function clearFilters(store: AppStore): void {
  store.set({ sourceFilter: "all" });
  applyFilter(store, INITIAL_FILTER_DRAFT);
}

export function refreshColors(store: AppStore): void {
  store.set({ selection: sel.clearedSelection() });
  const s = store.state;
  if (s.activeView === "home" || s.activeView === "frames") {
    void store.loader.loadLibraryPage(s.selectedFrameId, true);
  } else if (s.activeView === "trash") {
    void store.loader.loadTrashPage(true);
  }
}

export function setQuery(store: AppStore, query: string): void {
  if (query === store.state.query) return;
  store.set({ query });
}

export function setSortMode(store: AppStore, sortMode: SortMode): void {
  if (sortMode === store.state.sortMode) return;
  store.set({ sortMode });
}

export function setTrashSort(store: AppStore, trashSort: TrashSort): void {
  store.set({ trashSort });
  if (store.desktop) void store.loader.loadTrashPage(true, false, trashSort);
}
