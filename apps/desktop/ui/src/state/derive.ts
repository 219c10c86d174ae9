// Everything the views receive that is computed from the state, in one place
// so that counts, visible cards and the selection's matching ids agree.
import { isDemoId, isDesktopMode } from "../api/client";
import { DEMO_FOLDER_COUNT, DEMO_FRAMES, DEMO_FRAMES_TOTAL } from "../api/demo";
import { buildFilterArgument, filterKeyCount } from "../api/filter";
import type { FilterArgument, Frame, Nibbet } from "../api/types";
import {
  activeDemoItems,
  countByFrame,
  demoSidebarCount,
  folderScope,
  subtreeTotals,
  trashedDemoItems,
  visibleDemoItems,
} from "./queries";
import type { ImportEntry } from "./importQueue";
import { noticeText } from "./importQueue";
import { mergePages } from "./pages";
import { scopeKey, selectedIds } from "./selection";
import type { LibraryState } from "./types";

export type PageChoice = "vault-home" | "frames" | "trash" | "settings";

export interface TrashView {
  items: Nibbet[];
  folders: Frame[];
  total: number;
  hasMore: boolean;
}

export interface ImportNotice {
  text: string;
  failed: ImportEntry[];
}

export interface Derived {
  desktop: boolean;
  normalizedFilter: FilterArgument;
  isDefaultView: boolean;
  foldersShown: Frame[];
  foldersById: Map<string, Frame>;
  allLoadedItems: Nibbet[];
  countsPerFolder: Record<string, number>;
  subtreeTotals: Record<string, number>;
  // What the sidebar shows beside each folder.
  sidebarCounts: Record<string, number>;
  folderScope: Set<string> | null;
  visibleItems: Nibbet[];
  visibleTotal: number;
  resultCount: number;
  framesTotal: number;
  folderCount: number;
  hasMore: boolean;
  trash: TrashView;
  visibleTrashItems: Nibbet[];
  sidebarTrashCount: number;
  // The list the user is looking at: trash items on the Trash page, else the visible items.
  currentList: Nibbet[];
  matchingIds: string[];
  pageChoice: PageChoice;
  scopeKey: string;
  selectedIds: string[];
  selectedCount: number;
  singleSelectedItem: Nibbet | null;
  firstLoadedSelectedItem: Nibbet | null;
  activeDemoIds: string[];
  importNotice: ImportNotice | null;
}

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

// The lists that grow with every page loaded are derived once per list, not
// once per change of state: appending a page changes the state several
// times, and each change would walk everything loaded again.
let merged: { recent: Nibbet[]; items: Nibbet[]; all: Nibbet[] } | null = null;
function loadedItems(recent: Nibbet[], items: Nibbet[]): Nibbet[] {
  if (merged?.recent !== recent || merged.items !== items) merged = { recent, items, all: mergePages(recent, items) };
  return merged.all;
}
const idLists = new WeakMap<readonly Nibbet[], string[]>();
function idsOf(list: readonly Nibbet[]): string[] {
  let ids = idLists.get(list);
  if (!ids) idLists.set(list, (ids = list.map((item) => item.id)));
  return ids;
}

export function derive(s: LibraryState): Derived {
  const desktop = isDesktopMode();
  const normalizedFilter = buildFilterArgument(s.filter, s.query, s.sourceFilter);
  const isDefaultView =
    s.selectedFrameId === null &&
    s.query.trim() === "" &&
    s.sourceFilter === "all" &&
    s.sortMode === "newest" &&
    filterKeyCount(normalizedFilter) === 0;

  const foldersShown = s.frames.length > 0 ? s.frames : desktop ? [] : [...DEMO_FRAMES];
  const foldersById = new Map(foldersShown.map((f) => [f.id, f]));
  const allLoaded = () => loadedItems(s.recentItems, s.library.items);

  const activeDemo = desktop ? [] : activeDemoItems(s.demo);
  let countsPerFolder: Record<string, number>;
  if (!desktop && s.frames.length === 0) countsPerFolder = countByFrame(activeDemo);
  else if (Object.keys(s.frameCounts).length > 0) countsPerFolder = s.frameCounts;
  else countsPerFolder = countByFrame(allLoaded());

  const totals = subtreeTotals(foldersShown, countsPerFolder);
  let sidebarCounts = totals;
  if (!desktop && s.frames.length === 0) {
    sidebarCounts = {};
    for (const f of foldersShown) sidebarCounts[f.id] = demoSidebarCount(f, countsPerFolder);
  }

  const scope = folderScope(foldersShown, s.selectedFrameId, s.navigator.includeDescendants);
  const filterInput = {
    scope,
    source: s.sourceFilter,
    query: s.query,
    sortMode: s.sortMode,
    folderName: (id: string) => foldersById.get(id)?.name,
  };
  // The desktop shows the native pages as they came: their order and their
  // filtering are the native query's, which the rules here cannot match.
  const visible = desktop ? s.library.items : visibleDemoItems(s.demo, filterInput);

  const visibleTotal = desktop ? s.library.total : visible.length;
  const needle = s.query.trim().toLowerCase();
  const visibleTrashItems = s.trash.items;

  let trash: TrashView;
  let sidebarTrashCount: number;
  if (desktop) {
    const folders = s.filter.color ? [] : trashedFoldersShown(s, needle);
    trash = {
      items: visibleTrashItems,
      folders,
      total: s.trash.total + folders.length,
      hasMore: s.trash.hasMore,
    };
    sidebarTrashCount = s.trash.total + s.trashedFrames.length;
  } else {
    const items = trashedDemoItems(s.demo);
    trash = { items, folders: [], total: items.length, hasMore: false };
    sidebarTrashCount = items.length;
  }

  const currentList =
    s.activeView === "trash" ? (desktop ? visibleTrashItems : trash.items) : s.activeView === "settings" ? [] : visible;
  const matchingIds = idsOf(currentList);
  const key = scopeKey({
    view: s.activeView,
    selectedFrameId: s.selectedFrameId,
    includeDescendants: s.navigator.includeDescendants,
    query: s.query,
    sourceFilter: s.sourceFilter,
    filter: normalizedFilter,
  });
  const chosen = selectedIds(s.selection, key, matchingIds);
  const byId = chosen.length > 0 ? new Map(currentList.map((item) => [item.id, item])) : null;
  const firstLoaded = byId ? chosen.find((id) => byId.has(id)) : undefined;

  let pageChoice: PageChoice;
  if (s.activeView === "trash" || s.activeView === "settings") pageChoice = s.activeView;
  else if (s.activeView === "home" && s.selectedFrameId === null && !s.filter.color) pageChoice = "vault-home";
  else pageChoice = "frames";

  const failed = s.importQueue.filter((e) => e.status === "failed");
  return {
    desktop,
    normalizedFilter,
    isDefaultView,
    foldersShown,
    foldersById,
    // Read by few views (the home's folders, a drag): merged when asked for.
    get allLoadedItems() {
      return allLoaded();
    },
    countsPerFolder,
    subtreeTotals: totals,
    sidebarCounts,
    folderScope: scope,
    visibleItems: visible,
    visibleTotal,
    resultCount: desktop ? visibleTotal : DEMO_FRAMES_TOTAL,
    framesTotal: desktop ? visibleTotal : DEMO_FRAMES_TOTAL,
    folderCount: desktop || s.frames.length > 0 ? foldersShown.length : DEMO_FOLDER_COUNT,
    hasMore: desktop ? s.library.hasMore : false,
    trash,
    visibleTrashItems,
    sidebarTrashCount,
    currentList,
    matchingIds,
    pageChoice,
    scopeKey: key,
    selectedIds: chosen,
    selectedCount: chosen.length,
    singleSelectedItem: chosen.length === 1 ? (byId?.get(chosen[0] as string) ?? null) : null,
    firstLoadedSelectedItem: firstLoaded !== undefined ? (byId?.get(firstLoaded) ?? null) : null,
    activeDemoIds: activeDemo.map((item) => item.id).filter(isDemoId),
    importNotice: s.importQueue.length > 0 ? { text: noticeText(s.importQueue), failed } : null,
  };
}
