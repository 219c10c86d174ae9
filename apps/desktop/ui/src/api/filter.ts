// The filter argument of the page and id queries, built from the filter bar's
// draft, the search text and the source choice. The same normalised object
// keys the selection scope and decides whether the default view is showing.
import type { FilterArgument, FilterDraft, SourceChoice } from "./types";

export const INITIAL_FILTER_DRAFT: FilterDraft = Object.freeze({
  color: null,
  tags: [],
  mimeTypes: [],
  sourceKind: "all",
  orientation: "all",
}) as FilterDraft;

// Trimmed, empty ones dropped, the first of duplicates kept.
export function cleanList(values: readonly unknown[] | null | undefined): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const value of values ?? []) {
    if (typeof value !== "string") continue;
    const trimmed = value.trim();
    if (trimmed === "" || seen.has(trimmed)) continue;
    seen.add(trimmed);
    out.push(trimmed);
  }
  return out;
}

// The draft as `applyFilter` stores it: lists cleaned, words defaulted.
export function normalizeFilterDraft(draft: Partial<FilterDraft> | null | undefined): FilterDraft {
  const color = draft?.color;
  return {
    color: color && typeof color.hex === "string" ? { hex: color.hex, tolerance: color.tolerance } : null,
    tags: cleanList(draft?.tags),
    mimeTypes: cleanList(draft?.mimeTypes),
    sourceKind: draft?.sourceKind || "all",
    orientation: draft?.orientation || "all",
  };
}

export function buildFilterArgument(
  draft: FilterDraft,
  query: string,
  source: SourceChoice | string,
): FilterArgument {
  let mimeTypes = draft.mimeTypes;
  let sourceKind: string;
  if (source === "png") {
    if (!mimeTypes.includes("image/png")) mimeTypes = [...mimeTypes, "image/png"];
    sourceKind = "all";
  } else {
    sourceKind = source;
  }
  // Built in key order so that its compact JSON is stable for scope keys.
  const ordered: Record<string, unknown> = {};
  if (draft.color) ordered.color = { hex: draft.color.hex, tolerance: draft.color.tolerance };
  const q = query.trim();
  if (q !== "") ordered.query = q;
  ordered.tags = cleanList(draft.tags);
  ordered.mimeTypes = cleanList(mimeTypes);
  if (sourceKind && sourceKind !== "all") ordered.sourceKind = sourceKind;
  if (draft.orientation && draft.orientation !== "all") ordered.orientation = draft.orientation;
  return ordered as unknown as FilterArgument;
}

// Present keys, where a list counts only when it holds something.
export function filterKeyCount(filter: FilterArgument): number {
  let count = 0;
  for (const value of Object.values(filter)) {
    if (Array.isArray(value)) {
      if (value.length > 0) count += 1;
    } else if (value !== undefined) {
      count += 1;
    }
  }
  return count;
}
