// What the detail view shows and computes, kept apart from React: the title's
// normal form, the metadata line, the source, the palette display, the SVG
// viewer's geometry, stepping through the list, and the one-at-a-time saves of
// title and note.

export interface DetailItemLike {
  readonly id: string;
  readonly title?: string | null;
  readonly note?: string | null;
  readonly mimeType?: string | null;
  readonly width?: number | null;
  readonly height?: number | null;
  readonly fileSize?: number | null;
  readonly originalPath?: string | null;
  readonly sourceUrl?: string | null;
  readonly pageUrl?: string | null;
  readonly siteName?: string | null;
}

export const TITLE_LIMIT = 120;

// Runs of white space become one space; past 120 code points the title keeps
// 119 of them and an ellipsis.
export function normalizeTitle(text: string | null | undefined): string {
  const flat = (text ?? "").replace(/\s+/gu, " ").trim();
  const points = Array.from(flat);
  if (points.length <= TITLE_LIMIT) return flat;
  return points.slice(0, TITLE_LIMIT - 1).join("") + "…";
}

export function displayTitle(stored: string | null | undefined): string {
  return normalizeTitle(stored) || "Untitled Frame";
}

export function formatFileSize(bytes: number): string {
  const trim = (n: number) => n.toFixed(1).replace(/\.0$/, "");
  if (bytes < 1000) return `${bytes} B`;
  if (bytes < 1_000_000) return `${Math.round(bytes / 1000)} KB`;
  if (bytes < 1_000_000_000) return `${trim(bytes / 1_000_000)} MB`;
  return `${trim(bytes / 1_000_000_000)} GB`;
}

export const SVG_MIME = "image/svg+xml";

export function formatLabel(mimeType: string | null | undefined, originalPath: string | null | undefined): string {
  if (mimeType === SVG_MIME) return "SVG";
  let name = "";
  const slash = (mimeType ?? "").indexOf("/");
  if (mimeType && slash >= 0) name = mimeType.slice(slash + 1);
  if (!name && originalPath) {
    const base = originalPath.split("/").pop() ?? "";
    const dot = base.lastIndexOf(".");
    if (dot > 0 && dot < base.length - 1) name = base.slice(dot + 1);
  }
  if (!name) name = "Image";
  return name.toLowerCase() === "jpeg" ? "JPG" : name.toUpperCase();
}

export function metadataLine(item: DetailItemLike): string {
  const parts: string[] = [];
  if (item.width && item.height) parts.push(`${item.width} × ${item.height}`);
  parts.push(formatLabel(item.mimeType, item.originalPath));
  if (item.fileSize) parts.push(formatFileSize(item.fileSize));
  return parts.join(" · ");
}

export function itemUrl(item: DetailItemLike): string | null {
  return item.sourceUrl || item.pageUrl || null;
}

const stripWww = (host: string) => host.replace(/^www\./i, "");

export interface SourceInfo {
  readonly label: string;
  /** The text of the button that opens the source, or null for a local item. */
  readonly action: string | null;
}

export function sourceInfo(item: DetailItemLike): SourceInfo {
  const url = itemUrl(item);
  let parsed: URL | null = null;
  if (url) {
    try {
      parsed = new URL(url);
    } catch {
      parsed = null;
    }
  }
  const site = (item.siteName ?? "").trim();
  let label: string;
  if (site) label = item.siteName as string;
  else if (!url) label = "Local Frame";
  else label = parsed && parsed.hostname ? stripWww(parsed.hostname) : "Web source";
  let action: string | null = null;
  if (url) {
    action = parsed ? stripWww(parsed.hostname) + (parsed.pathname === "/" ? "" : parsed.pathname) : url;
  }
  return { label, action };
}

export interface PaletteLike {
  readonly status: string;
  readonly colors: readonly { readonly hex: string; readonly coverage: number }[];
}

export interface Swatch {
  readonly hex: string;
  readonly percent: number;
  readonly label: string;
  readonly tooltip: string;
}

export type PaletteDisplay =
  | { readonly kind: "failed" }
  | { readonly kind: "extracting" }
  | { readonly kind: "empty" }
  | { readonly kind: "colors"; readonly swatches: readonly Swatch[] };

export function paletteDisplay(palette: PaletteLike | null | undefined, error: string | null | undefined): PaletteDisplay {
  if (error || palette?.status === "failed") return { kind: "failed" };
  if (!palette || palette.status === "pending" || palette.status === "processing") return { kind: "extracting" };
  if (palette.status === "empty") return { kind: "empty" };
  return {
    kind: "colors",
    swatches: palette.colors.map((c) => {
      const percent = Math.round(c.coverage * 100);
      return { hex: c.hex, percent, label: `Copy ${c.hex}, ${percent}%`, tooltip: `${c.hex} · ${percent}%` };
    }),
  };
}

export type SvgZoom = "fit" | 1 | 2 | 4;
export const SVG_MAX_EDGE = 4096;

export interface SvgGeometry {
  readonly scale: number;
  readonly shownWidth: number;
  readonly shownHeight: number;
  readonly wantedEdge: number;
  readonly requestedEdge: number;
  readonly maxReached: boolean;
}

export function svgGeometry(input: {
  width?: number | null;
  height?: number | null;
  viewportWidth: number;
  viewportHeight: number;
  zoom: SvgZoom;
  devicePixelRatio: number;
}): SvgGeometry {
  const w = Math.max(1, input.width || 640);
  const h = Math.max(1, input.height || 480);
  const scale = input.zoom === "fit" ? Math.min(input.viewportWidth / w, input.viewportHeight / h) : input.zoom;
  const shownWidth = Math.max(1, w * scale);
  const shownHeight = Math.max(1, h * scale);
  const wantedEdge = Math.ceil(Math.max(shownWidth, shownHeight) * (input.devicePixelRatio || 1));
  const requestedEdge = Math.min(SVG_MAX_EDGE, Math.max(1, wantedEdge));
  return { scale, shownWidth, shownHeight, wantedEdge, requestedEdge, maxReached: wantedEdge > SVG_MAX_EDGE };
}

export interface Navigation<T> {
  readonly list: readonly T[];
  readonly index: number;
  readonly position: number;
  readonly count: number;
  readonly previous: T | null;
  readonly next: T | null;
}

// Steps run over the loaded selected items when the shown item is one of
// several selected, else over the whole current list; no wrap-around. The
// count is of the whole result (`total`: the list's total, or the number
// selected), not of what is loaded of it so far.
export function navigation<T extends { readonly id: string }>(
  current: readonly T[],
  shownId: string,
  selectedIds: readonly string[],
  total: number = current.length,
): Navigation<T> {
  const selected = new Set(selectedIds);
  const loadedSelected = current.filter((i) => selected.has(i.id));
  const overSelection = selected.has(shownId) && loadedSelected.length > 1;
  const list = overSelection ? loadedSelected : current;
  const found = list.findIndex((i) => i.id === shownId);
  const index = found < 0 ? 0 : found;
  const count = Math.max(1, list.length, overSelection ? selectedIds.length : total);
  const position = Math.min(count, Math.max(1, index + 1));
  return {
    list,
    index,
    position,
    count,
    previous: found > 0 ? (list[found - 1] ?? null) : null,
    next: found >= 0 ? (list[found + 1] ?? null) : null,
  };
}

export type StepDirection = "previous" | "next";

// A bare ArrowLeft or ArrowRight steps the overlay, except for keys meant for
// a field and while a context menu is open over it: that menu acts on the item
// it was opened for, so the item shown must not change beneath it.
export function stepKey(
  e: { readonly key: string; readonly defaultPrevented?: boolean },
  context: { readonly editableTarget: boolean; readonly contextMenuOpen: boolean },
): StepDirection | null {
  if (e.defaultPrevented || context.editableTarget || context.contextMenuOpen) return null;
  if (e.key === "ArrowLeft") return "previous";
  if (e.key === "ArrowRight") return "next";
  return null;
}

export interface SavedFields {
  readonly title: string | null;
  readonly note: string | null;
}

export type SaveSender<T> = (id: string, fields: SavedFields) => Promise<T>;

// Title and note of one item are saved by one command that always carries
// both. Saves of one item run strictly one after another, and each sends the
// values the user last set for both fields at the moment it is sent, so a
// title save never puts back a note that a save just before it changed.
export class ItemSaveQueue<T extends SavedFields> {
  private tails = new Map<string, Promise<unknown>>();
  private confirmed = new Map<string, SavedFields>();
  private wanted = new Map<string, Partial<Record<keyof SavedFields, string | null>>>();

  constructor(private readonly send: SaveSender<T>) {}

  save(id: string, field: keyof SavedFields, value: string | null, stored: SavedFields): Promise<T> {
    // With nothing in flight the caller's stored values are the newest; while
    // saves run, their replies are.
    if (!this.tails.has(id)) this.confirmed.set(id, { title: stored.title ?? null, note: stored.note ?? null });
    const wanted = { ...this.wanted.get(id), [field]: value };
    this.wanted.set(id, wanted);
    const run = async (): Promise<T> => {
      const base = this.confirmed.get(id) as SavedFields;
      const now = this.wanted.get(id) ?? {};
      const fields: SavedFields = {
        title: "title" in now ? (now.title ?? null) : base.title,
        note: "note" in now ? (now.note ?? null) : base.note,
      };
      try {
        const reply = await this.send(id, fields);
        this.confirmed.set(id, { title: reply.title ?? null, note: reply.note ?? null });
        this.settle(id, fields);
        return reply;
      } catch (e) {
        // A failed value is not sent again by a later save of the other field.
        this.forget(id, field, value);
        throw e;
      }
    };
    const prev = this.tails.get(id);
    const task = prev ? prev.then(run, run) : run();
    const tail = task.catch(() => undefined);
    this.tails.set(id, tail);
    void tail.then(() => {
      if (this.tails.get(id) === tail) {
        this.tails.delete(id);
        this.wanted.delete(id);
      }
    });
    return task;
  }

  private settle(id: string, sent: SavedFields): void {
    const now = this.wanted.get(id);
    if (!now) return;
    const left = { ...now };
    for (const f of ["title", "note"] as const) if (f in left && left[f] === sent[f]) delete left[f];
    this.wanted.set(id, left);
  }

  private forget(id: string, field: keyof SavedFields, value: string | null): void {
    const now = this.wanted.get(id);
    if (now && field in now && now[field] === value) {
      const left = { ...now };
      delete left[field];
      this.wanted.set(id, left);
    }
  }
}
