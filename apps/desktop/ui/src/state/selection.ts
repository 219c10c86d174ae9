// The selection model: an explicit list of ids, or every id that matched when
// "select all" ran (also items not loaded yet) minus exclusions. Everything
// is tied to a scope key; a selection made under another key selects nothing.
import type { FilterArgument, SourceChoice, View } from "../api/types";

export type Selection =
  | { kind: "explicit"; scopeKey: string; ids: string[]; anchorId: string | null }
  | {
      kind: "all-matching";
      scopeKey: string;
      matchingIds: string[];
      excludedIds: string[];
      anchorId: string | null;
    };

export function clearedSelection(scopeKey = ""): Selection {
  return { kind: "explicit", scopeKey, ids: [], anchorId: null };
}

export interface ScopeInput {
  view: View;
  selectedFrameId: string | null;
  includeDescendants: boolean;
  query: string;
  sourceFilter: SourceChoice | string;
  filter: FilterArgument;
}

export function scopeKey(s: ScopeInput): string {
  return [
    s.view,
    s.selectedFrameId ?? "all-frames",
    s.includeDescendants ? "with-subframes" : "direct",
    s.query.trim().toLocaleLowerCase(),
    s.sourceFilter,
    JSON.stringify(s.filter),
  ].join("\u0000");
}

function unique(ids: readonly string[]): string[] {
  return [...new Set(ids)];
}

export function reconcile(sel: Selection, key: string, matching: readonly string[]): Selection {
  if (sel.scopeKey !== key) return clearedSelection(key);
  if (sel.kind === "all-matching") {
    const anchorId =
      sel.anchorId !== null && sel.matchingIds.includes(sel.anchorId)
        ? sel.anchorId
        : (sel.matchingIds[0] ?? null);
    const excludedIds = sel.excludedIds.filter((id) => sel.matchingIds.includes(id));
    if (
      anchorId === sel.anchorId &&
      excludedIds.length === sel.excludedIds.length
    ) {
      return sel;
    }
    return { ...sel, excludedIds, anchorId };
  }
  // Nothing to check against the list (which can be long).
  if (sel.ids.length === 0 && sel.anchorId === null) return sel;
  const match = new Set(matching);
  const ids = sel.ids.filter((id) => match.has(id));
  const anchorId = sel.anchorId !== null && match.has(sel.anchorId) ? sel.anchorId : null;
  if (ids.length === sel.ids.length && anchorId === sel.anchorId) return sel;
  return { ...sel, ids, anchorId };
}

export function selectAll(key: string, ids: readonly string[]): Selection {
  const list = unique(ids);
  if (list.length === 0) return clearedSelection(key);
  return {
    kind: "all-matching",
    scopeKey: key,
    matchingIds: list,
    excludedIds: [],
    anchorId: list[0] ?? null,
  };
}

export function replaceMany(
  key: string,
  ids: readonly string[],
  matching: readonly string[],
): Selection {
  const wanted = new Set(ids);
  const list = unique(matching).filter((id) => wanted.has(id));
  if (list.length === 0) return clearedSelection(key);
  return { kind: "explicit", scopeKey: key, ids: list, anchorId: list[0] ?? null };
}

export function toggle(
  sel: Selection,
  key: string,
  matching: readonly string[],
  id: string,
): Selection {
  const base = reconcile(sel, key, matching);
  if (!matching.includes(id)) return base;
  if (base.kind === "all-matching") {
    const excluded = new Set(base.excludedIds);
    if (excluded.has(id)) excluded.delete(id);
    else excluded.add(id);
    if (base.matchingIds.every((m) => excluded.has(m))) return clearedSelection(key);
    return {
      ...base,
      excludedIds: base.matchingIds.filter((m) => excluded.has(m)),
      anchorId: id,
    };
  }
  const chosen = new Set(base.ids);
  if (chosen.has(id)) chosen.delete(id);
  else chosen.add(id);
  return {
    kind: "explicit",
    scopeKey: key,
    ids: unique(matching).filter((m) => chosen.has(m)),
    anchorId: id,
  };
}

export function selectedIds(sel: Selection, key: string, matching: readonly string[]): string[] {
  if (sel.scopeKey !== key) return [];
  if (sel.kind === "all-matching") {
    const excluded = new Set(sel.excludedIds);
    return sel.matchingIds.filter((id) => !excluded.has(id));
  }
  if (sel.ids.length === 0) return [];
  const chosen = new Set(sel.ids);
  return matching.filter((id) => chosen.has(id));
}

// "1 Frame", "3 Frames".
export function countPhrase(count: number): string {
  return count + " " + (count === 1 ? "Frame" : "Frames");
}
