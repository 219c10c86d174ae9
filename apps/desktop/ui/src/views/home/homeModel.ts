// The Vault home's arithmetic: which top-level folders get a card, how the
// recent items are cut into rows and how wide each card of a row is.
import { countPhrase } from "../../components/counts";

export interface HomeFolderLike {
  readonly id: string;
  readonly parentId?: string | null;
  readonly name: string;
  readonly createdAt?: string | null;
}

export interface HomeItemLike {
  readonly id: string;
  readonly frameId?: string | null;
  readonly title?: string | null;
  readonly description?: string | null;
  readonly note?: string | null;
  readonly sourceUrl?: string | null;
  readonly pageUrl?: string | null;
  readonly mimeType?: string | null;
  readonly originalPath?: string | null;
}

export type SourceChoice = "all" | "source" | "local" | "png";
export type SortMode = "newest" | "oldest" | "name" | "largest";

export function passesSource(item: HomeItemLike, choice: SourceChoice | string): boolean {
  const hasSource = !!(item.sourceUrl || item.pageUrl);
  switch (choice) {
    case "source":
      return hasSource;
    case "local":
      return !hasSource;
    case "png":
      return (
        (item.mimeType ?? "").toLowerCase().includes("png") ||
        (!item.id.startsWith("demo-") && (item.originalPath ?? "").toLowerCase().endsWith(".png"))
      );
    default:
      return true;
  }
}

const timeOf = (s: string | null | undefined) => {
  const t = Date.parse(s ?? "");
  return Number.isFinite(t) ? t : 0;
};

export const HOME_FOLDER_LIMIT = 4;

export function homeFolders<F extends HomeFolderLike>(
  folders: readonly F[],
  opts: {
    readonly items: readonly HomeItemLike[];
    readonly sourceFilter: SourceChoice | string;
    readonly query: string;
    readonly sortMode: SortMode | string;
    readonly counts: Readonly<Record<string, number>>;
  },
): F[] {
  let list = [...folders];
  if (opts.sourceFilter !== "all") {
    const keep = new Set(opts.items.filter((i) => passesSource(i, opts.sourceFilter)).map((i) => i.frameId));
    list = list.filter((f) => keep.has(f.id));
  }
  const q = opts.query.trim().toLowerCase();
  if (q) {
    const hit = new Set(
      opts.items
        .filter((i) =>
          [i.title, i.description, i.note, i.sourceUrl, i.pageUrl].some((v) => (v ?? "").toLowerCase().includes(q)),
        )
        .map((i) => i.frameId),
    );
    list = list.filter((f) => f.name.toLowerCase().includes(q) || hit.has(f.id));
  }
  const indexed = list.map((f, i) => ({ f, i }));
  const cmp: Record<string, (a: F, b: F) => number> = {
    name: (a, b) => a.name.localeCompare(b.name),
    largest: (a, b) => (opts.counts[b.id] ?? 0) - (opts.counts[a.id] ?? 0),
    oldest: (a, b) => timeOf(a.createdAt) - timeOf(b.createdAt),
    newest: (a, b) => timeOf(b.createdAt) - timeOf(a.createdAt),
  };
  const by = cmp[opts.sortMode] ?? cmp.newest!;
  indexed.sort((a, b) => by(a.f, b.f) || a.i - b.i);
  return indexed
    .map((x) => x.f)
    .filter((f) => !f.parentId)
    .slice(0, HOME_FOLDER_LIMIT);
}

// The first three items that lie directly in the folder, in list order.
export function collageItems<I extends HomeItemLike>(folderId: string, items: readonly I[]): I[] {
  return items.filter((i) => i.frameId === folderId).slice(0, 3);
}

// A folder card's button label and the count under its collage, n being the
// folder's subtree total; one item reads "Frame" like every count of the
// interface.
export function folderCardText(name: string, n: number): { label: string; count: string } {
  const noun = n === 1 ? "Frame" : "Frames";
  return { label: `Open ${name}, ${n} ${noun}`, count: countPhrase(n, "Frame") };
}

// Rows of 3, 4, 3, 4, … in the desktop application; the sample library has no
// paging, so it gets the first three and the next four only.
export function recentRows<I>(items: readonly I[], demo: boolean): I[][] {
  const rows: I[][] = [];
  let at = 0;
  for (let r = 0; at < items.length && (!demo || r < 2); r++) {
    const size = r % 2 === 0 ? 3 : 4;
    rows.push(items.slice(at, at + size));
    at += size;
  }
  return rows.filter((row) => row.length > 0);
}

/**
 * How many rows of the recent items a window `height` px tall can show at
 * most: every row is at least `rowMin` tall.
 */
export function firstScreenRows(height: number, rowMin: number): number {
  return Math.max(1, Math.ceil(height / Math.max(1, rowMin)));
}

const EVEN_WEIGHTS = [1.25, 0.8, 1.35];
const ODD_WEIGHTS = [1.1, 0.75, 1.2, 0.95];

export function rowWeights(rowIndex: number, count: number): number[] {
  const w = rowIndex % 2 === 0 ? EVEN_WEIGHTS : ODD_WEIGHTS;
  return w.slice(0, count);
}

export interface HomeDensitySizes {
  readonly folderCard: number;
  readonly collage: number;
  readonly recentMin: number;
  readonly rowMin: number;
}

export const HOME_DENSITY: Record<"compact" | "comfortable" | "large", HomeDensitySizes> = {
  compact: { folderCard: 124, collage: 80, recentMin: 390, rowMin: 189 },
  comfortable: { folderCard: 148, collage: 102, recentMin: 498, rowMin: 243 },
  large: { folderCard: 176, collage: 130, recentMin: 620, rowMin: 304 },
};
