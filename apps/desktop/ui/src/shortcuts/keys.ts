// What a key press on the window does. The decision is a plain function of the
// event and a snapshot of the interface, so every rule can be tested without a
// page; the hook in useShortcutKeys.ts carries the decision out.
import { eventMatches, normalizeKeyName, type KeyEventLike, type ShortcutMap } from "./shortcuts";

export type ViewName = "home" | "frames" | "trash" | "settings";
export type BrowsingLayout = "masonry" | "grid" | "list";

export interface KeyContext {
  readonly view: ViewName;
  readonly shortcuts: ShortcutMap;
  readonly desktop: boolean;
  readonly editableTarget: boolean;
  /** The key went to a button or link, which acts on Enter by itself. */
  readonly activatableTarget?: boolean;
  readonly detailOpen: boolean;
  readonly quickPreviewOpen: boolean;
  readonly contextMenuOpen: boolean;
  readonly sheetOpen: boolean;
  readonly folderModalOpen: boolean;
  /** Ids of the selection, in display order. */
  readonly selectedIds: readonly string[];
  /** The one selected item when exactly one loaded item is selected. */
  readonly singleSelectedId: string | null;
  /** Ids of the list the user is looking at, in display order. */
  readonly matchingIds: readonly string[];
  /** Whether select-all has nothing to select (per view, see the caller). */
  readonly selectAllEmpty: boolean;
}

export type KeyAction =
  | { type: "open-quick-preview"; id: string }
  | { type: "close-quick-preview" }
  | { type: "quick-preview-to-detail" }
  | { type: "select-all" }
  | { type: "clear-selection" }
  | { type: "delete-selection"; ids: readonly string[] }
  | { type: "focus-search" }
  | { type: "import" }
  | { type: "close-context-menu" }
  | { type: "close-sheet" }
  | { type: "close-folder-modal" }
  | { type: "close-detail" }
  | { type: "open-sheet" }
  | { type: "advanced-filters" }
  | { type: "new-folder" }
  | { type: "layout"; layout: BrowsingLayout }
  | { type: "copy-image"; id: string }
  | { type: "open-detail"; id: string }
  | { type: "select"; id: string }
  | { type: "swallow" };

export interface KeyEvent extends KeyEventLike {
  readonly key: string;
}

export function isActivatableElement(el: unknown): boolean {
  if (typeof Element === "undefined" || !(el instanceof Element)) return false;
  // A card's own button follows the selection: Enter there opens the selected
  // item, the one Space previews, not whichever card kept the focus.
  if (el.classList.contains("nibbet-card-button")) return false;
  return el.tagName === "BUTTON" || (el.tagName === "A" && el.hasAttribute("href"));
}

export function isEditableElement(el: unknown): boolean {
  if (typeof Element === "undefined" || !(el instanceof Element)) return false;
  if (el instanceof HTMLElement && el.isContentEditable) return true;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT";
}

const isDemoId = (id: string) => id.startsWith("demo-");

// The action for a key-down, or null when the key is left to others.
export function decideKeyDown(e: KeyEvent, c: KeyContext): KeyAction | null {
  const s = c.shortcuts;
  const mod = !!(e.metaKey || e.ctrlKey);
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;

  // The quick preview: held open by its key.
  if (c.quickPreviewOpen) {
    if (e.key === "Enter") return { type: "quick-preview-to-detail" };
    if (eventMatches(e, s.closeOverlay)) return { type: "close-quick-preview" };
    // The held key's repeats must not scroll or type behind the preview.
    if (e.repeat && eventCode(e) === s.quickPreview.code) return { type: "swallow" };
  } else if (
    eventMatches(e, s.quickPreview) &&
    c.singleSelectedId !== null &&
    !c.detailOpen &&
    !c.folderModalOpen &&
    !c.editableTarget
  ) {
    return { type: "open-quick-preview", id: c.singleSelectedId };
  }

  // The selection keys.
  const selectionKeysLive =
    (c.view === "home" || c.view === "frames" || c.view === "trash") &&
    !c.detailOpen &&
    !c.quickPreviewOpen &&
    !c.contextMenuOpen &&
    !c.sheetOpen &&
    !c.folderModalOpen &&
    !c.editableTarget;
  if (selectionKeysLive) {
    if (mod && !e.altKey && key === "a" && !c.selectAllEmpty) return { type: "select-all" };
    if (e.key === "Escape" && c.selectedIds.length > 0) return { type: "clear-selection" };
    const bare = !e.metaKey && !e.ctrlKey && !e.altKey && !e.shiftKey;
    if (
      bare &&
      (e.key === "Backspace" || e.key === "Delete") &&
      c.view !== "trash" &&
      c.selectedIds.length > 0
    ) {
      return { type: "delete-selection", ids: c.selectedIds };
    }
  }

  // The global keys; the three rebindable ones work in text fields too.
  if (eventMatches(e, s.search)) return { type: "focus-search" };
  if (eventMatches(e, s.importFrames)) return { type: "import" };
  if (eventMatches(e, s.closeOverlay)) {
    if (c.contextMenuOpen) return { type: "close-context-menu" };
    if (c.sheetOpen) return { type: "close-sheet" };
    if (c.folderModalOpen) return { type: "close-folder-modal" };
    if (c.detailOpen || c.quickPreviewOpen) return { type: "close-detail" };
  }

  // The quick preview is the detail view's overlay too: its arrows step it.
  if (c.editableTarget || c.detailOpen || c.quickPreviewOpen || c.folderModalOpen) return null;
  if ((key === "?" && !mod) || (key === "/" && mod)) return { type: "open-sheet" };
  if (mod && e.shiftKey && key === "f") return { type: "advanced-filters" };
  if (mod && !e.shiftKey && key === "n") return { type: "new-folder" };
  if (mod && (key === "1" || key === "2" || key === "3")) {
    const layout = ({ "1": "masonry", "2": "grid", "3": "list" } as const)[key];
    return { type: "layout", layout };
  }
  if (mod && key === "c" && c.singleSelectedId !== null) {
    if (c.desktop && !isDemoId(c.singleSelectedId)) return { type: "copy-image", id: c.singleSelectedId };
    return null;
  }
  if (e.key === "Enter" && c.singleSelectedId !== null && !c.activatableTarget) {
    return { type: "open-detail", id: c.singleSelectedId };
  }
  if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && c.selectedIds.length === 1) {
    const at = c.matchingIds.indexOf(c.selectedIds[0] as string);
    if (at < 0) return null;
    const next = c.matchingIds[e.key === "ArrowLeft" ? at - 1 : at + 1];
    return next === undefined ? null : { type: "select", id: next };
  }
  return null;
}

function eventCode(e: KeyEventLike): string | null {
  return normalizeKeyName(e.code ?? "") ?? normalizeKeyName(e.key ?? "");
}

// Releasing the quick-preview key, whatever the modifiers, ends the preview.
export function decideKeyUp(e: KeyEventLike, c: Pick<KeyContext, "shortcuts" | "quickPreviewOpen">): boolean {
  return c.quickPreviewOpen && eventCode(e) === c.shortcuts.quickPreview.code;
}
