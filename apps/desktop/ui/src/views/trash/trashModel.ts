// The Trash page's table: items and folders turned into one sorted list of
// entries, the type filter, the count texts and the deleted-time text.

export interface TrashItemLike {
  readonly id: string;
  readonly frameId?: string | null;
  readonly title?: string | null;
  readonly deletedAt?: string | null;
  readonly updatedAt?: string | null;
  readonly createdAt?: string | null;
}

export interface TrashFolderLike {
  readonly id: string;
  readonly parentId?: string | null;
  readonly name?: string | null;
  readonly updatedAt?: string | null;
  readonly createdAt?: string | null;
}

export type TrashEntry<I extends TrashItemLike = TrashItemLike, F extends TrashFolderLike = TrashFolderLike> =
  | { readonly key: string; readonly kind: "frame"; readonly deletedAt: string; readonly time: number; readonly name: string; readonly origin: string; readonly item: I }
  | { readonly key: string; readonly kind: "nibbet"; readonly deletedAt: string; readonly time: number; readonly name: string; readonly origin: string; readonly folder: F };

export type TrashSort = "newest" | "oldest";
export type TrashTypeFilter = "all" | "nibbets" | "frames";

function timeOf(stamp: string): number {
  const t = Date.parse(stamp);
  return Number.isFinite(t) ? t : 0;
}

// Items first, then folders; a stable sort keeps that order among equal times.
export function trashEntries<I extends TrashItemLike, F extends TrashFolderLike>(
  items: readonly I[],
  folders: readonly F[],
  frameNameFor: (id: string) => string,
  sort: TrashSort,
): TrashEntry<I, F>[] {
  const entries: TrashEntry<I, F>[] = [];
  for (const item of items) {
    const deletedAt = item.deletedAt || item.updatedAt || item.createdAt || "";
    entries.push({
      key: `frame:${item.id}`,
      kind: "frame",
      deletedAt,
      time: timeOf(deletedAt),
      name: (item.title ?? "").trim() || "Untitled Frame",
      origin: item.frameId ? frameNameFor(item.frameId) : "Vault",
      item,
    });
  }
  for (const folder of folders) {
    const deletedAt = folder.updatedAt || folder.createdAt || "";
    entries.push({
      key: `nibbet:${folder.id}`,
      kind: "nibbet",
      deletedAt,
      time: timeOf(deletedAt),
      name: (folder.name ?? "").trim() || "Untitled Nibbet",
      origin: folder.parentId ? frameNameFor(folder.parentId) : "Your Vault",
      folder,
    });
  }
  const dir = sort === "oldest" ? 1 : -1;
  return entries
    .map((e, i) => ({ e, i }))
    .sort((a, b) => (a.e.time - b.e.time) * dir || a.i - b.i)
    .map((x) => x.e);
}

export function filterEntries<E extends { readonly kind: "frame" | "nibbet" }>(entries: readonly E[], filter: TrashTypeFilter): E[] {
  if (filter === "frames") return entries.filter((e) => e.kind === "frame");
  if (filter === "nibbets") return entries.filter((e) => e.kind === "nibbet");
  return [...entries];
}

export const itemNoun = (n: number) => (n === 1 ? "item" : "items");

export function formatCount(n: number, locale?: string): string {
  return n.toLocaleString(locale);
}

// The count beside the type filter.
export function shownCountText(
  filter: TrashTypeFilter,
  loaded: number,
  total: number,
  shown: number,
  locale?: string,
): string {
  if (filter === "all" && loaded < total) {
    return `Showing ${formatCount(loaded, locale)} of ${formatCount(total, locale)} items`;
  }
  return `${formatCount(shown, locale)} ${itemNoun(shown)}`;
}

export function retentionLabel(policy: string): string {
  return policy === "forever" ? "Deleted immediately" : `Permanently removed after ${policy} days`;
}

export function emptyTrashText(total: number, locale?: string): string {
  return `Permanently delete all ${formatCount(total, locale)} ${itemNoun(total)}? This cannot be undone.`;
}

function localMidnight(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// Calendar days, not 24-hour spans: yesterday at 23:59 is "Yesterday" at 00:01.
export function deletedTimeText(stamp: string, now: Date = new Date(), locale?: string): string {
  const t = Date.parse(stamp);
  if (!Number.isFinite(t)) return "Unknown";
  const when = new Date(t);
  // Round the difference, not each day: a day that changes to or from summer
  // time is 23 or 25 hours long.
  const days = Math.round((localMidnight(now) - localMidnight(when)) / 86_400_000);
  if (days === 0) return `Today, ${when.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" })}`;
  if (days === 1) return "Yesterday";
  return when.toLocaleDateString(locale, { month: "short", day: "numeric" });
}

export type TrashStatus = "loading" | "empty" | "no-match" | null;

// What stands where the table is empty. "Trash is empty" only when the whole
// trash is: a search that hides every entry leaves the filtered total at 0
// while "Empty Trash" still has something to delete.
export function trashStatus(c: {
  readonly loading: boolean;
  readonly loaded: number;
  readonly shown: number;
  readonly total: number;
  readonly wholeTrash: number;
}): TrashStatus {
  if (c.loading) return c.loaded === 0 ? "loading" : null;
  if (c.shown > 0) return null;
  return c.total === 0 && c.wholeTrash === 0 ? "empty" : "no-match";
}
