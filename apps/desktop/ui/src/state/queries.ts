// The lists and counts the views receive, computed from the library state.
import { DEMO_FOLDER_COUNT, DEMO_FRAMES, DEMO_FRAMES_TOTAL, DEMO_NIBBETS, DEMO_ROOT_COUNTS, type DemoMark } from "../api/demo";
import { isDemoId } from "../api/client";
import type { Frame, Nibbet, SortMode, SourceChoice } from "../api/types";

// --- folders -------------------------------------------------------------------

export function childrenByParent(frames: readonly Frame[]): Map<string | null, Frame[]> {
  const map = new Map<string | null, Frame[]>();
  for (const f of frames) {
    const list = map.get(f.parentId) ?? [];
    list.push(f);
    map.set(f.parentId, list);
  }
  for (const list of map.values()) list.sort(compareFrames);
  return map;
}

export function compareFrames(a: Frame, b: Frame): number {
  return (
    a.sortOrder - b.sortOrder ||
    cmp(a.createdAt, b.createdAt) ||
    cmp(a.name, b.name) ||
    cmp(a.id, b.id)
  );
}

function cmp(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

// The folder alone, or with every descendant when sub-folders are included;
// each visited once even when parent links form a cycle.
export function folderScope(
  frames: readonly Frame[],
  frameId: string | null,
  includeDescendants: boolean,
): Set<string> | null {
  if (frameId === null) return null;
  const scope = new Set<string>([frameId]);
  if (!includeDescendants) return scope;
  const children = childrenByParent(frames);
  const stack = [frameId];
  while (stack.length > 0) {
    const id = stack.pop() as string;
    for (const child of children.get(id) ?? []) {
      if (scope.has(child.id)) continue;
      scope.add(child.id);
      stack.push(child.id);
    }
  }
  return scope;
}

// Ancestors of a folder from the root down, without the folder itself.
export function ancestorIds(frames: readonly Frame[], frameId: string): string[] {
  const byId = new Map(frames.map((f) => [f.id, f]));
  const out: string[] = [];
  const seen = new Set<string>([frameId]);
  let parent = byId.get(frameId)?.parentId ?? null;
  while (parent !== null && !seen.has(parent)) {
    seen.add(parent);
    out.unshift(parent);
    parent = byId.get(parent)?.parentId ?? null;
  }
  return out;
}

// Each folder's own count plus the totals of its children.
export function subtreeTotals(
  frames: readonly Frame[],
  counts: Readonly<Record<string, number>>,
): Record<string, number> {
  const children = childrenByParent(frames);
  const totals: Record<string, number> = {};
  for (const f of frames) {
    let total = 0;
    const seen = new Set<string>();
    const stack = [f.id];
    while (stack.length > 0) {
      const id = stack.pop() as string;
      if (seen.has(id)) continue;
      seen.add(id);
      total += counts[id] ?? 0;
      for (const child of children.get(id) ?? []) stack.push(child.id);
    }
    totals[f.id] = total;
  }
  return totals;
}

export function countByFrame(items: readonly Nibbet[]): Record<string, number> {
  const out: Record<string, number> = {};
  for (const item of items) out[item.frameId] = (out[item.frameId] ?? 0) + 1;
  return out;
}

// --- items -----------------------------------------------------------------------

export function hasSource(item: Nibbet): boolean {
  return Boolean(item.sourceUrl) || Boolean(item.pageUrl);
}

export function passesSource(item: Nibbet, choice: SourceChoice | string): boolean {
  switch (choice) {
    case "source":
      return hasSource(item);
    case "local":
      return !hasSource(item);
    case "png":
      return (
        (item.mimeType ?? "").toLowerCase().includes("png") ||
        (!isDemoId(item.id) && item.originalPath.toLowerCase().endsWith(".png"))
      );
    default:
      return true;
  }
}

// The fields the native query searches too, so that counts, cards and "select
// all" agree: title, description, note, both URLs, site and creator, folder name.
export function matchesSearch(item: Nibbet, needle: string, folderName: string | undefined): boolean {
  if (needle === "") return true;
  const fields = [
    item.title,
    item.description,
    item.note,
    item.sourceUrl,
    item.pageUrl,
    item.siteName,
    item.creatorName,
    folderName,
  ];
  return fields.some((f) => typeof f === "string" && f.toLowerCase().includes(needle));
}

function itemTime(item: Nibbet): number {
  const t = Date.parse(item.capturedAt || item.createdAt);
  return Number.isNaN(t) ? 0 : t;
}

// Each item's key is computed once, not in every comparison: with thousands
// of items loaded, parsing dates inside the comparator was most of the work
// of every state change. The sort is stable, as the items' own sort was.
function sortedBy<K>(items: readonly Nibbet[], key: (item: Nibbet) => K, compare: (a: K, b: K) => number): Nibbet[] {
  const keys = items.map(key);
  const order = items.map((_, i) => i);
  order.sort((i, j) => compare(keys[i]!, keys[j]!));
  return order.map((i) => items[i]!);
}

// What localeCompare without arguments does, without a collator per call.
let titleCollator: Intl.Collator | null = null;

export function sortItems(items: readonly Nibbet[], mode: SortMode | string): Nibbet[] {
  switch (mode) {
    case "name": {
      const collator = (titleCollator ??= new Intl.Collator());
      return sortedBy(items, (item) => item.title ?? "", collator.compare);
    }
    case "largest":
      return sortedBy(items, (item) => item.fileSize ?? 0, (a, b) => b - a);
    case "oldest":
      return sortedBy(items, itemTime, (a, b) => a - b);
    default:
      return sortedBy(items, itemTime, (a, b) => b - a);
  }
}

export interface ItemFilterInput {
  scope: Set<string> | null;
  source: SourceChoice | string;
  query: string;
  sortMode: SortMode | string;
  folderName: (frameId: string) => string | undefined;
}

export function visibleItems(items: readonly Nibbet[], f: ItemFilterInput): Nibbet[] {
  const needle = f.query.trim().toLowerCase();
  return sortItems(
    items.filter(
      (item) =>
        (f.scope === null || f.scope.has(item.frameId)) &&
        passesSource(item, f.source) &&
        matchesSearch(item, needle, f.folderName(item.frameId)),
    ),
    f.sortMode,
  );
}

// --- demo --------------------------------------------------------------------------

export interface DemoState {
  marks: Readonly<Record<string, DemoMark>>;
  folderOverrides: Readonly<Record<string, string>>;
  titleOverrides: Readonly<Record<string, string>>;
}

export function demoItems(demo: DemoState): Nibbet[] {
  return DEMO_NIBBETS.map((item) => withOverrides(item, demo));
}

export function withOverrides(item: Nibbet, demo: DemoState): Nibbet {
  const frameId = demo.folderOverrides[item.id];
  const title = demo.titleOverrides[item.id];
  if (frameId === undefined && title === undefined) return item;
  return { ...item, frameId: frameId ?? item.frameId, title: title ?? item.title };
}

export function activeDemoItems(demo: DemoState): Nibbet[] {
  return demoItems(demo).filter((item) => demo.marks[item.id] === undefined);
}

export function trashedDemoItems(demo: DemoState): Nibbet[] {
  return demoItems(demo).filter((item) => demo.marks[item.id] === "trashed");
}

// In the demo the search also looks at the folder and site names.
export function visibleDemoItems(demo: DemoState, f: ItemFilterInput): Nibbet[] {
  const needle = f.query.trim().toLowerCase();
  return sortItems(
    activeDemoItems(demo).filter(
      (item) =>
        (f.scope === null || f.scope.has(item.frameId)) &&
        passesSource(item, f.source) &&
        (needle === "" ||
          [item.title, f.folderName(item.frameId), item.siteName].some(
            (x) => typeof x === "string" && x.toLowerCase().includes(needle),
          )),
    ),
    f.sortMode,
  );
}

export function demoSidebarCount(frame: Frame, ownCounts: Readonly<Record<string, number>>): number {
  if (frame.parentId === null && DEMO_ROOT_COUNTS[frame.sortOrder] !== undefined) {
    return DEMO_ROOT_COUNTS[frame.sortOrder] as number;
  }
  return ownCounts[frame.id] ?? 0;
}

export { DEMO_FRAMES, DEMO_FRAMES_TOTAL, DEMO_FOLDER_COUNT };
