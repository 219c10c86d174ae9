import { createContext, useContext, useLayoutEffect, useRef, useState, useEffect } from "react";
import { Copy, ExternalLink, Eye, FolderInput, FolderSearch, Trash2 } from "lucide-react";
import "./contextMenu.css";
import { menuEntries, menuHeader, menuWidth, placeMenu, MENU_MARGIN, type MenuItemLike } from "./contextMenuModel";

export type MenuLayer = "base" | "overlay";

export interface ContextMenuRequest<I extends MenuItemLike = MenuItemLike> {
  item: I;
  ids: string[];
  x: number;
  y: number;
  layer: MenuLayer;
}

export interface ContextMenuApi {
  /** Opens the menu for an item; from the detail view pass layer "overlay". */
  open(request: ContextMenuRequest): void;
  close(): void;
  /** The item the open menu belongs to, or null. */
  openFor: string | null;
  isOpen: boolean;
}

export const ContextMenuContext = createContext<ContextMenuApi>({
  open: () => undefined,
  close: () => undefined,
  openFor: null,
  isOpen: false,
});

export function useContextMenu(): ContextMenuApi {
  return useContext(ContextMenuContext);
}

export interface MenuFolder {
  id: string;
  name: string;
}

export interface ContextMenuProps<I extends MenuItemLike> {
  request: ContextMenuRequest<I>;
  desktop: boolean;
  view: string;
  folders: readonly MenuFolder[];
  onClose: () => void;
  onOpenPreview: (item: I) => void;
  onCopyImage: (item: I) => void;
  onOpenSource: (item: I) => void;
  onReveal: (item: I) => void;
  onAddToFolder: (ids: string[], folderId: string, item: I) => void;
  onMoveToTrash: (ids: string[]) => void;
  /** The close-overlay shortcut; Escape when not given. */
  isCloseKey?: (e: KeyboardEvent) => boolean;
}

// Marks the "More Frame actions" button of the detail view, whose presses do
// not count as outside the overlay menu.
export const MENU_TOGGLE_ATTR = "data-context-menu-toggle";

export function ContextMenu<I extends MenuItemLike>(props: ContextMenuProps<I>) {
  const { request, onClose, isCloseKey } = props;
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const [viewport, setViewport] = useState(() => ({ width: window.innerWidth, height: window.innerHeight }));

  // Measured before it shows, and again when the window or the menu resizes.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => {
      const vp = { width: window.innerWidth, height: window.innerHeight };
      setViewport(vp);
      setPos(placeMenu(request.x, request.y, { width: el.offsetWidth, height: el.offsetHeight }, vp));
    };
    measure();
    window.addEventListener("resize", measure);
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => {
      window.removeEventListener("resize", measure);
      ro?.disconnect();
    };
  }, [request.x, request.y]);

  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      const t = e.target as Element | null;
      if (ref.current?.contains(t)) return;
      if (request.layer === "overlay" && t?.closest?.(`[${MENU_TOGGLE_ATTR}]`)) return;
      onClose();
    };
    const onScroll = (e: Event) => {
      if (request.layer === "base" && !ref.current?.contains(e.target as Node)) onClose();
    };
    // The first close-overlay key closes only the menu, not the view beneath it.
    const onKey = (e: KeyboardEvent) => {
      if (!(isCloseKey ? isCloseKey(e) : e.key === "Escape")) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      onClose();
    };
    window.addEventListener("pointerdown", onDown, true);
    window.addEventListener("scroll", onScroll, true);
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("pointerdown", onDown, true);
      window.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [request.layer, onClose, isCloseKey]);

  const item = request.item;
  const header = menuHeader(request.ids, item);
  const entries = menuEntries(request.ids, item, { desktop: props.desktop, view: props.view });
  const run = (action: () => void) => () => {
    action();
    onClose();
  };

  return (
    <div
      ref={ref}
      className="context-menu popover menu"
      role="menu"
      aria-label={header.title}
      data-layer={request.layer}
      style={{
        left: pos?.left ?? MENU_MARGIN,
        top: pos?.top ?? MENU_MARGIN,
        width: menuWidth(viewport.width),
        maxHeight: viewport.height - 2 * MENU_MARGIN,
        visibility: pos ? "visible" : "hidden",
      }}
      onContextMenu={(e) => e.preventDefault()}
    >
      <div className="context-menu-header">
        <span className="context-menu-title">{header.title}</span>
        <span className="context-menu-subtitle">{header.subtitle}</span>
      </div>
      {entries.openPreview ? (
        <button type="button" role="menuitem" className="menu-item" onClick={run(() => props.onOpenPreview(item))}>
          <Eye size={15} aria-hidden="true" /> <span className="menu-label">Open Preview</span>
          <kbd className="menu-hint">Enter</kbd>
        </button>
      ) : null}
      {entries.copyImage !== "hidden" ? (
        <button type="button" role="menuitem" className="menu-item" disabled={entries.copyImage === "disabled"} onClick={run(() => props.onCopyImage(item))}>
          <Copy size={15} aria-hidden="true" /> <span className="menu-label">Copy Image</span>
          <kbd className="menu-hint">⌘C</kbd>
        </button>
      ) : null}
      {entries.openSource ? (
        <button type="button" role="menuitem" className="menu-item" onClick={run(() => props.onOpenSource(item))}>
          <ExternalLink size={15} aria-hidden="true" /> <span className="menu-label">Open Source</span>
        </button>
      ) : null}
      {entries.revealOriginal !== "hidden" ? (
        <button type="button" role="menuitem" className="menu-item" disabled={entries.revealOriginal === "disabled"} onClick={run(() => props.onReveal(item))}>
          <FolderSearch size={15} aria-hidden="true" /> <span className="menu-label">Reveal Original</span>
        </button>
      ) : null}
      <div className="menu-divider" role="separator" />
      <div className="menu-heading">
        <FolderInput size={13} aria-hidden="true" /> Add to Nibbet
      </div>
      <div className="context-menu-folders" role="group" aria-label="Add to Nibbet">
        {props.folders.map((f) => (
          <button key={f.id} type="button" role="menuitem" className="menu-item context-menu-folder" onClick={run(() => props.onAddToFolder(request.ids, f.id, item))}>
            {f.name}
          </button>
        ))}
      </div>
      {entries.moveToTrash ? (
        <>
          <div className="menu-divider" role="separator" />
          <button type="button" role="menuitem" className="menu-item menu-danger" onClick={run(() => props.onMoveToTrash(request.ids))}>
            <Trash2 size={15} aria-hidden="true" /> <span className="menu-label">Move to Trash</span>
            <kbd className="menu-hint">⌫</kbd>
          </button>
        </>
      ) : null}
    </div>
  );
}

/**
 * The detail view's "More Frame actions" button: opens the overlay menu at the
 * button's right edge, 6 px below it, or closes it when it is already open for
 * this item. Mark the button with MENU_TOGGLE_ATTR so its own press does not
 * count as a press outside the menu. While the menu is open the first
 * close-overlay key is taken by the menu (capturing, on the window).
 */
export function toggleOverlayMenu(menu: ContextMenuApi, item: MenuItemLike, button: HTMLElement): void {
  if (menu.isOpen && menu.openFor === item.id) {
    menu.close();
    return;
  }
  const r = button.getBoundingClientRect();
  menu.open({ item, ids: [item.id], x: r.right, y: r.bottom + 6, layer: "overlay" });
}
