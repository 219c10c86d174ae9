// The filter bar's model: what each pill shows, which popover entries are
// checked, and the colour form's hex normalisation.

export interface ColorChoice {
  hex: string;
  tolerance: number;
}

export interface FilterDraftLike {
  color?: ColorChoice | null;
  tags: readonly string[];
  mimeTypes: readonly string[];
  orientation?: string;
}

export type SourceChoice = "all" | "source" | "local" | "png";
export type SortMode = "newest" | "oldest" | "name" | "largest";

export const HEX_ERROR = "Enter a 3- or 6-digit HEX color.";
export const DEFAULT_HEX = "#E66B54";
export const DEFAULT_TOLERANCE = 80;
export const SWATCHES = ["#E66B54", "#E8BF60", "#69A87C", "#629DDA", "#A38ACB", "#808080"] as const;
export const MAX_TAGS_SHOWN = 16;

export const FORMAT_ENTRIES: readonly { label: string; value: string | null }[] = [
  { label: "Any format", value: null },
  { label: "PNG", value: "image/png" },
  { label: "JPEG", value: "image/jpeg" },
  { label: "WebP", value: "image/webp" },
  { label: "GIF", value: "image/gif" },
  { label: "SVG", value: "image/svg+xml" },
];

export const ORIENTATION_ENTRIES: readonly { label: string; value: string }[] = [
  { label: "Any orientation", value: "all" },
  { label: "Landscape", value: "landscape" },
  { label: "Portrait", value: "portrait" },
  { label: "Square", value: "square" },
];

export const SOURCE_ENTRIES: readonly { label: string; value: SourceChoice }[] = [
  { label: "Any source", value: "all" },
  { label: "From the web", value: "source" },
  { label: "Local files", value: "local" },
  { label: "PNG images", value: "png" },
];

export const SORT_ENTRIES: readonly { label: string; value: SortMode }[] = [
  { label: "Newest", value: "newest" },
  { label: "Oldest", value: "oldest" },
  { label: "Name", value: "name" },
  { label: "Largest", value: "largest" },
];

/** "#RRGGBB" in upper case, or null for anything that is not 3 or 6 hex digits. */
export function normalizeHex(input: string): string | null {
  let text = input.trim();
  if (text.startsWith("#")) text = text.slice(1);
  if (/^[0-9a-fA-F]{3}$/.test(text)) {
    text = [...text].map((c) => c + c).join("");
  } else if (!/^[0-9a-fA-F]{6}$/.test(text)) {
    return null;
  }
  return `#${text.toUpperCase()}`;
}

/** The one chosen format, or null when the draft holds none or several. */
export function chosenFormat(draft: FilterDraftLike): string | null {
  return draft.mimeTypes.length === 1 ? draft.mimeTypes[0]! : null;
}

export interface PillStates {
  all: boolean;
  nibbet: boolean;
  source: boolean;
  tags: boolean;
  tagCount: number;
}

export function pillStates(draft: FilterDraftLike, source: SourceChoice): PillStates {
  const nibbet = draft.mimeTypes.length > 0 || (draft.orientation ?? "all") !== "all";
  const src = source !== "all";
  const tags = draft.tags.length > 0;
  return { all: !nibbet && !src && !tags && !draft.color, nibbet, source: src, tags, tagCount: draft.tags.length };
}

export function withFormat<D extends FilterDraftLike>(draft: D, value: string | null): D {
  return { ...draft, mimeTypes: value ? [value] : [] };
}

export function withOrientation<D extends FilterDraftLike>(draft: D, value: string): D {
  return { ...draft, orientation: value };
}

export function withTagToggled<D extends FilterDraftLike>(draft: D, tag: string): D {
  const tags = draft.tags.includes(tag) ? draft.tags.filter((t) => t !== tag) : [...draft.tags, tag];
  return { ...draft, tags };
}

export function withColor<D extends FilterDraftLike>(draft: D, color: ColorChoice | null): D {
  return { ...draft, color: color ? { hex: color.hex, tolerance: color.tolerance } : null };
}

export function clampTolerance(value: number): number {
  if (!Number.isFinite(value)) return DEFAULT_TOLERANCE;
  return Math.min(200, Math.max(0, Math.round(value)));
}

export interface PaletteIndexLike {
  pending?: number | null;
  ready?: number | null;
  empty?: number | null;
}

/** What the colour status strip shows, or null when it is hidden. */
export function colorStatus(
  hasColor: boolean,
  index: PaletteIndexLike | null | undefined,
  colorResultsChanged: boolean,
): { pendingText: string | null; changed: boolean } | null {
  if (!hasColor) return null;
  const pending = index?.pending ?? 0;
  if (pending <= 0 && !colorResultsChanged) return null;
  const fmt = new Intl.NumberFormat();
  const processed = (index?.ready ?? 0) + (index?.empty ?? 0);
  return {
    pendingText:
      pending > 0
        ? `Colors are still being extracted · ${fmt.format(processed)} processed, ${fmt.format(pending)} remaining`
        : null,
    changed: colorResultsChanged,
  };
}

// What makes a new list for the gallery's scroll position: the filter draft,
// the source choice and the search text. A change starts the list at its top.
export function listScrollKey(s: { filter: unknown; sourceFilter: string; query: string }): string {
  return JSON.stringify([s.filter, s.sourceFilter, s.query.trim()]);
}
