// What the views receive that is computed from the state, as a few memoised
// selectors: each keeps its last value while the parts of the state it reads
// stay the same objects, so a view that reads one of them re-renders only when
// that part changed (useDerived in hooks.ts), and counts, visible cards and
// the selection's matching ids still come from one computation.
import { isDemoId, isDesktopMode } from "../api/client";
import { DEMO_FOLDER_COUNT, DEMO_FRAMES, DEMO_FRAMES_TOTAL } from "../api/demo";
import { buildFilterArgument, filterKeyCount } from "../api/filter";
import type { FilterArgument, Frame, Nibbet } from "../api/types";
import type { ImportEntry } from "./importQueue";
import { noticeText } from "./importQueue";
import { mergePages } from "./pages";
import {
  activeDemoItems,
  countByFrame,
  demoSidebarCount,
  folderScope,
  subtreeTotals,
  trashedDemoItems,
  visibleDemoItems,
} from "./queries";
import { scopeKey, selectedIds } from "./selection";
import type { LibraryState } from "./types";

export type Selector<T> = (s: LibraryState) => T;

// One slot: the value is computed again only when the state is another one and
// one of the inputs it names is another object. `inputs` must name everything
// `compute` reads; in demo and desktop mode they may name different parts.
function memo<T>(inputs: (s: LibraryState) => readonly unknown[], compute: (s: LibraryState) => T): Selector<T> {
  let lastState: LibraryState | null = null;
  let lastInputs: readonly unknown[] | null = null;
  let lastValue: T;
  return (s) => {
    if (s === lastState) return lastValue;
    const next = inputs(s);
    const kept = lastInputs;
    if (kept === null || kept.length !== next.length || next.some((v, i) => !Object.is(v, kept[i]))) {
      lastValue = compute(s);
      lastInputs = next;
    }
    lastState = s;
    return lastValue;
  };
}

export type PageChoice = "vault-home" | "frames" | "trash" | "settings";

export interface FolderView {
  foldersShown: Frame[];
  foldersById: Map<string, Frame>;
  countsPerFolder: Record<string, number>;
  subtreeTotals: Record<string, number>;
  // What the sidebar shows beside each folder.
  sidebarCounts: Record<string, number>;
  folderCount: number;
}

export interface LibraryView {
  visibleItems: Nibbet[];
  visibleTotal: number;
  // The count the title bar and the results line show.
  framesTotal: number;
  hasMore: boolean;
}

export interface TrashView {
  items: Nibbet[];
  folders: Frame[];
  total: number;
  hasMore: boolean;
  sidebarTrashCount: number;
}

// The list the user is looking at: trash items on the Trash page, else the visible items.
export interface ShownList {
  currentList: Nibbet[];
  matchingIds: string[];
}

export interface SelectedView {
  selectedIds: string[];
  selectedCount: number;
  singleSelectedItem: Nibbet | null;
  firstLoadedSelectedItem: Nibbet | null;
}

export interface ImportNotice {
  text: string;
  failed: ImportEntry[];
}

// --- filter and scope ---------------------------------------------------------------------------

export const selectFilter: Selector<FilterArgument> = memo(
  (s) => [s.filter, s.query, s.sourceFilter],
  (s) => buildFilterArgument(s.filter, s.query, s.sourceFilter),
);

// The library as it opens: no folder, search, filter or other order.
export function selectIsDefaultView(s: LibraryState): boolean {
  return (
    s.selectedFrameId === null &&
    s.query.trim() === "" &&
    s.sourceFilter === "all" &&
    s.sortMode === "newest" &&
    filterKeyCount(selectFilter(s)) === 0
  );
}

export const selectScopeKey: Selector<string> = memo(
  (s) => [s.activeView, s.selectedFrameId, s.navigator.includeDescendants, s.query, s.sourceFilter, selectFilter(s)],
  (s) =>
    scopeKey({
      view: s.activeView,
      selectedFrameId: s.selectedFrameId,
      includeDescendants: s.navigator.includeDescendants,
      query: s.query,
      sourceFilter: s.sourceFilter,
      filter: selectFilter(s),
    }),
);

// --- folders ------------------------------------------------------------------------------------

export const selectLoadedItems: Selector<Nibbet[]> = memo(
  (s) => [s.recentItems, s.library.items],
  (s) => mergePages(s.recentItems, s.library.items),
);

export const selectActiveDemoIds: Selector<string[]> = memo(
  (s) => [isDesktopMode(), s.demo],
  (s) => (isDesktopMode() ? [] : activeDemoItems(s.demo).map((item) => item.id).filter(isDemoId)),
);

export const selectFolders: Selector<FolderView> = memo(
  (s) => {
    const desktop = isDesktopMode();
    const demoFolders = !desktop && s.frames.length === 0;
    const fromItems = !demoFolders && Object.keys(s.frameCounts).length === 0;
    // Only what the counts come from: a page load must not make the folders new.
    return [desktop, s.frames, s.frameCounts, demoFolders ? s.demo : null, fromItems ? selectLoadedItems(s) : null];
  },
  (s) => {
    const desktop = isDesktopMode();
    const demoFolders = !desktop && s.frames.length === 0;
    const foldersShown = s.frames.length > 0 ? s.frames : desktop ? [] : [...DEMO_FRAMES];
    let countsPerFolder: Record<string, number>;
    if (demoFolders) countsPerFolder = countByFrame(activeDemoItems(s.demo));
    else if (Object.keys(s.frameCounts).length > 0) countsPerFolder = s.frameCounts;
    else countsPerFolder = countByFrame(selectLoadedItems(s));
    const totals = subtreeTotals(foldersShown, countsPerFolder);
    let sidebarCounts = totals;
    if (demoFolders) {
      sidebarCounts = {};
      for (const f of foldersShown) sidebarCounts[f.id] = demoSidebarCount(f, countsPerFolder);
    }
    return {
      foldersShown,
      foldersById: new Map(foldersShown.map((f) => [f.id, f])),
      countsPerFolder,
      subtreeTotals: totals,
      sidebarCounts,
      folderCount: desktop || s.frames.length > 0 ? foldersShown.length : DEMO_FOLDER_COUNT,
    };
  },
);

export const selectFolderScope: Selector<Set<string> | null> = memo(
  (s) => [selectFolders(s).foldersShown, s.selectedFrameId, s.navigator.includeDescendants],
  (s) => folderScope(selectFolders(s).foldersShown, s.selectedFrameId, s.navigator.includeDescendants),
);

// --- lists --------------------------------------------------------------------------------------

// The desktop shows the native pages as they came: their order and their
// filtering are the native query's, which the rules of the sample library
// cannot match.
export const selectLibrary: Selector<LibraryView> = memo(
  (s) =>
    isDesktopMode()
      ? [true, s.library.items, s.library.total, s.library.hasMore]
      : [false, s.demo, selectFolderScope(s), selectFolders(s).foldersById, s.sourceFilter, s.query, s.sortMode],
  (s) => {
    if (isDesktopMode()) {
      const list = s.library;
      return { visibleItems: list.items, visibleTotal: list.total, framesTotal: list.total, hasMore: list.hasMore };
    }
    const byId = selectFolders(s).foldersById;
    const visibleItems = visibleDemoItems(s.demo, {
      scope: selectFolderScope(s),
      source: s.sourceFilter,
      query: s.query,
      sortMode: s.sortMode,
      folderName: (id: string) => byId.get(id)?.name,
    });
    return { visibleItems, visibleTotal: visibleItems.length, framesTotal: DEMO_FRAMES_TOTAL, hasMore: false };
  },
);

function trashedFoldersShown(s: LibraryState, needle: string): Frame[] {
  const list = s.trashedFrames.filter((f) => f.name.toLowerCase().includes(needle));
  switch (s.sortMode) {
    case "name":
      return list.sort((a, b) => a.name.localeCompare(b.name));
    case "largest":
      return list;
    case "oldest":
      return list.sort((a, b) => Date.parse(a.createdAt) - Date.parse(b.createdAt));
    default:
      return list.sort((a, b) => Date.parse(b.createdAt) - Date.parse(a.createdAt));
  }
}

export const selectTrash: Selector<TrashView> = memo(
  (s) =>
    isDesktopMode()
      ? [true, s.trash.items, s.trash.total, s.trash.hasMore, s.trashedFrames, s.filter.color, s.query, s.sortMode]
      : [false, s.demo],
  (s) => {
    if (!isDesktopMode()) {
      const items = trashedDemoItems(s.demo);
      return { items, folders: [], total: items.length, hasMore: false, sidebarTrashCount: items.length };
    }
    const folders = s.filter.color ? [] : trashedFoldersShown(s, s.query.trim().toLowerCase());
    return {
      items: s.trash.items,
      folders,
      total: s.trash.total + folders.length,
      hasMore: s.trash.hasMore,
      sidebarTrashCount: s.trash.total + s.trashedFrames.length,
    };
  },
);

export const selectShownList: Selector<ShownList> = memo(
  (s) => [s.activeView, s.activeView === "trash" ? selectTrash(s).items : selectLibrary(s).visibleItems],
  (s) => {
    const currentList =
      s.activeView === "trash" ? selectTrash(s).items : s.activeView === "settings" ? [] : selectLibrary(s).visibleItems;
    return { currentList, matchingIds: currentList.map((item) => item.id) };
  },
);

// --- selection ----------------------------------------------------------------------------------

export const selectSelected: Selector<SelectedView> = memo(
  (s) => [s.selection, selectScopeKey(s), selectShownList(s)],
  (s) => {
    const { currentList, matchingIds } = selectShownList(s);
    const chosen = selectedIds(s.selection, selectScopeKey(s), matchingIds);
    // Nothing chosen is the common case while pages append: no map of every loaded item then.
    const byId = chosen.length > 0 ? new Map(currentList.map((item) => [item.id, item])) : null;
    const firstLoaded = byId ? chosen.find((id) => byId.has(id)) : undefined;
    return {
      selectedIds: chosen,
      selectedCount: chosen.length,
      singleSelectedItem: chosen.length === 1 ? (byId?.get(chosen[0] as string) ?? null) : null,
      firstLoadedSelectedItem: firstLoaded !== undefined ? (byId?.get(firstLoaded) ?? null) : null,
    };
  },
);

// --- the page and its notices -------------------------------------------------------------------

export function selectPage(s: LibraryState): PageChoice {
  if (s.activeView === "trash" || s.activeView === "settings") return s.activeView;
  if (s.activeView === "home" && s.selectedFrameId === null && !s.filter.color) return "vault-home";
  return "frames";
}

export const selectImportNotice: Selector<ImportNotice | null> = memo(
  (s) => [s.importQueue],
  (s) =>
    s.importQueue.length > 0
      ? { text: noticeText(s.importQueue), failed: s.importQueue.filter((e) => e.status === "failed") }
      : null,
);
