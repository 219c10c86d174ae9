// Folder tree rows and the texts of the shell, kept free of React so they can
// be checked directly.
import { countPhrase } from "../../components/counts";

export interface FolderLike {
  id: string;
  parentId?: string | null;
  name: string;
  sortOrder: number;
}

export interface TreeRow<F extends FolderLike = FolderLike> {
  folder: F;
  depth: number;
  hasChildren: boolean;
  expanded: boolean;
}

const collator = new Intl.Collator(undefined, { sensitivity: "base" });

export function compareFolders(a: FolderLike, b: FolderLike): number {
  if (a.sortOrder !== b.sortOrder) return a.sortOrder - b.sortOrder;
  return collator.compare(a.name, b.name);
}

/** Groups folders by parent id ("" for the top level), each group sorted. */
export function childrenByParent<F extends FolderLike>(folders: readonly F[]): Map<string, F[]> {
  const ids = new Set(folders.map((f) => f.id));
  const groups = new Map<string, F[]>();
  for (const f of folders) {
    // A folder whose parent is not in the list would be unreachable; show it at the top.
    const parent = f.parentId && ids.has(f.parentId) ? f.parentId : "";
    const group = groups.get(parent);
    if (group) group.push(f);
    else groups.set(parent, [f]);
  }
  for (const group of groups.values()) group.sort(compareFolders);
  return groups;
}

export function buildTreeRows<F extends FolderLike>(
  folders: readonly F[],
  expandedIds: Iterable<string>,
): TreeRow<F>[] {
  const expanded = new Set(expandedIds);
  const groups = childrenByParent(folders);
  const rows: TreeRow<F>[] = [];
  const visited = new Set<string>();
  const walk = (parent: string, depth: number) => {
    for (const folder of groups.get(parent) ?? []) {
      // Parent links from the store can in principle form a cycle; never loop.
      if (visited.has(folder.id)) continue;
      visited.add(folder.id);
      const kids = groups.get(folder.id);
      const hasChildren = !!kids && kids.length > 0;
      const isOpen = expanded.has(folder.id);
      rows.push({ folder, depth, hasChildren, expanded: isOpen });
      if (hasChildren && isOpen) walk(folder.id, depth + 1);
    }
  };
  walk("", 0);
  return rows;
}

/** Row indent in px for a depth. */
export function rowIndent(depth: number): number {
  return 8 + 18 * depth;
}

export function toggleExpanded(expandedIds: readonly string[], id: string): string[] {
  return expandedIds.includes(id) ? expandedIds.filter((x) => x !== id) : [...expandedIds, id];
}

export function isProtectedFolder(
  folder: FolderLike,
  defaultFrameId: string | null | undefined,
): boolean {
  return (!!defaultFrameId && folder.id === defaultFrameId) || (!folder.parentId && folder.name === "Inbox");
}

/** Ancestors of a folder, from the root down, without the folder itself. */
export function ancestorIds(folders: readonly FolderLike[], id: string): string[] {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const chain: string[] = [];
  const seen = new Set<string>([id]);
  let parent = byId.get(id)?.parentId ?? null;
  while (parent && !seen.has(parent)) {
    seen.add(parent);
    chain.unshift(parent);
    parent = byId.get(parent)?.parentId ?? null;
  }
  return chain;
}

const grouping = new Intl.NumberFormat();
export function formatCount(n: number): string {
  return grouping.format(n);
}

export function framesPhrase(n: number): string {
  return countPhrase(n, "Frame");
}

export type ActiveView = "home" | "frames" | "trash" | "settings";

export interface PageBarInput {
  view: ActiveView;
  selectedFolderName: string | null;
  selectedCount: number;
  total: number;
  folders: number;
}

export function pageTitle(p: PageBarInput): string {
  if (p.view === "frames") return "Frames";
  return p.selectedFolderName ?? "Your Vault";
}

export function pageSubtitle(p: PageBarInput): string {
  if (p.selectedCount > 0) {
    return `${framesPhrase(p.selectedCount)} selected`;
  }
  if (p.view === "frames") return `${framesPhrase(p.total)} across ${countPhrase(p.folders, "Nibbet")}`;
  if (p.selectedFolderName !== null) return framesPhrase(p.total);
  return `${countPhrase(p.folders, "Nibbet")} · ${framesPhrase(p.total)}`;
}

export type PageChoice = "vault-home" | "frames" | "trash" | "settings";

/** Which page the workspace shows for a view, selected folder and colour filter. */
export function choosePage(view: ActiveView, selectedFrameId: string | null, hasColor: boolean): PageChoice {
  if (view === "trash") return "trash";
  if (view === "settings") return "settings";
  if (view === "home" && !selectedFrameId && !hasColor) return "vault-home";
  return "frames";
}
