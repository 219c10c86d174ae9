// Item context menu: placement inside the window and the entries it offers.

export const MENU_MARGIN = 8;
export const MENU_MAX_WIDTH = 310;

export function menuWidth(viewportWidth: number): number {
  return Math.min(MENU_MAX_WIDTH, viewportWidth - 2 * MENU_MARGIN);
}

/** Keeps the menu 8 px inside the window; never above or left of 8 px, even when it does not fit. */
export function placeMenu(
  x: number,
  y: number,
  size: { width: number; height: number },
  viewport: { width: number; height: number },
): { left: number; top: number } {
  const left = Math.max(MENU_MARGIN, Math.min(x, viewport.width - size.width - MENU_MARGIN));
  const top = Math.max(MENU_MARGIN, Math.min(y, viewport.height - size.height - MENU_MARGIN));
  return { left, top };
}

export interface MenuItemLike {
  id: string;
  title?: string | null;
  sourceUrl?: string | null;
  pageUrl?: string | null;
}

export interface MenuHeader {
  title: string;
  subtitle: string;
}

export function menuHeader(ids: readonly string[], item: MenuItemLike | null): MenuHeader {
  if (ids.length > 1) return { title: `${ids.length.toLocaleString()} Frames`, subtitle: "Selection" };
  return { title: item?.title?.trim() || "Untitled Frame", subtitle: "Frame" };
}

export interface MenuEntries {
  openPreview: boolean;
  copyImage: "hidden" | "enabled" | "disabled";
  openSource: boolean;
  revealOriginal: "hidden" | "enabled" | "disabled";
  moveToTrash: boolean;
}

export function menuEntries(
  ids: readonly string[],
  item: MenuItemLike | null,
  opts: { desktop: boolean; view: string },
): MenuEntries {
  const single = ids.length === 1 && !!item;
  const nativeOk = opts.desktop && !!item && !item.id.startsWith("demo-");
  const native = !single ? "hidden" : nativeOk ? "enabled" : "disabled";
  return {
    openPreview: single,
    copyImage: native,
    openSource: single && !!(item?.sourceUrl || item?.pageUrl),
    revealOriginal: native,
    moveToTrash: opts.view === "home" || opts.view === "frames",
  };
}

/**
 * How the "Add to Nibbet" list files the menu's items. Real items are added to
 * the folder; a demo item moves there (demo items live in one folder only), and
 * so does every item of a demo selection, not just the one that was clicked.
 */
export type AddToFolderRoute = "add" | "move-item" | "move-items";

export function addToFolderRoute(ids: readonly string[], item: MenuItemLike): AddToFolderRoute {
  const isDemo = (id: string) => id.startsWith("demo-");
  if (!isDemo(item.id)) return "add";
  return ids.length > 1 && ids.every(isDemo) ? "move-items" : "move-item";
}
