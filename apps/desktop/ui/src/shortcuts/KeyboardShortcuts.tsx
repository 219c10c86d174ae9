import { useEffect, useRef, useState } from "react";
import { X } from "lucide-react";
import * as api from "../api/client";
import {
  changeView,
  clearSelection,
  closeContextMenu,
  closeDetail,
  closeFolderModal,
  closePreview,
  deleteItems,
  openDetail,
  openFolderModal,
  openPreview,
  replaceSelection,
  selectAllMatching,
} from "../state/actions";
import { selectLibrary, selectSelected, selectShownList } from "../state/derive";
import { useAppState, useAppStore } from "../state/hooks";
import type { AppStore } from "../state/store";
import { decideKeyDown, decideKeyUp, isActivatableElement, isEditableElement, type KeyAction, type KeyContext } from "./keys";
import { formatBinding, type ShortcutMap } from "./shortcuts";
import "./shortcuts.css";

/** The window bar's search field carries this id. */
export const SEARCH_FIELD_ID = "nibbet-global-search";

export function sheetRows(s: ShortcutMap): [string, string][] {
  return [
    ["Search Vault", formatBinding(s.search)],
    ["Advanced filters", "⌘ ⇧ F"],
    ["New Nibbet", "⌘ N"],
    ["Import images", formatBinding(s.importFrames)],
    ["Masonry / Grid / List", "⌘ 1 / 2 / 3"],
    ["Quick Preview", formatBinding(s.quickPreview)],
    ["Open Preview", "Enter"],
    ["Previous / next Frame", "← / →"],
    ["Select all matching", "⌘ A"],
    ["Copy selected image", "⌘ C"],
    ["Move selection to Trash", "⌫"],
    ["Clear selection / close", formatBinding(s.closeOverlay)],
  ];
}

function ShortcutsSheet({ shortcuts, onClose }: { shortcuts: ShortcutMap; onClose: () => void }) {
  const closeRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    closeRef.current?.focus();
    return () => {
      if (before && before.isConnected) before.focus();
    };
  }, []);
  return (
    <div
      className="shortcuts-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="shortcuts-sheet" role="dialog" aria-modal="true" aria-label="Keyboard shortcuts">
        <header className="shortcuts-header">
          <div>
            <p className="shortcuts-eyebrow">Nibbet fluency</p>
            <h2 className="shortcuts-title">Keyboard Shortcuts</h2>
          </div>
          <button ref={closeRef} type="button" className="icon-button" aria-label="Close" title="Close" onClick={onClose}>
            <X size={16} aria-hidden="true" />
          </button>
        </header>
        <dl className="shortcuts-rows">
          {sheetRows(shortcuts).map(([label, keys]) => (
            <div key={label} className="shortcuts-row">
              <dt>{label}</dt>
              <dd>
                <kbd>{keys}</kbd>
              </dd>
            </div>
          ))}
        </dl>
        <p className="shortcuts-footer">Press ? or ⌘ / to show this guide.</p>
      </div>
    </div>
  );
}

// Opens the image-properties menu of the Frames page once that page is shown.
function openPropertiesMenu(triesLeft = 30): void {
  const pill = document.querySelector<HTMLButtonElement>('[data-v7-filter="nibbet"]');
  if (pill) {
    if (pill.getAttribute("aria-expanded") !== "true") pill.click();
    return;
  }
  if (triesLeft > 0) requestAnimationFrame(() => openPropertiesMenu(triesLeft - 1));
}

// Room kept between a card revealed by the keyboard and the edges it must clear.
const REVEAL_MARGIN = 12;

// Moves the focus to the newly selected card, so that Enter and Space act on
// the same item, and scrolls it into view clear of the selection bar that
// floats over the bottom of the canvas.
function revealCard(id: string): void {
  requestAnimationFrame(() => {
    const card = document.querySelector<HTMLElement>(`.nibbet-card[data-nibbet-id="${CSS.escape(id)}"]`);
    if (!card) return;
    card.querySelector<HTMLElement>(".nibbet-card-button")?.focus({ preventScroll: true });
    // An explicit "smooth" would override the reduced-motion style sheet.
    const reduced = document.documentElement.dataset.reduceMotion === "true";
    const behavior: ScrollBehavior = reduced ? "auto" : "smooth";
    const canvas = card.closest<HTMLElement>(".gallery-canvas");
    if (!canvas) {
      card.scrollIntoView({ block: "nearest", inline: "nearest", behavior });
      return;
    }
    const view = canvas.getBoundingClientRect();
    const box = card.getBoundingClientRect();
    const bar = document.querySelector(".selection-bar")?.getBoundingClientRect();
    const barCovers = !!bar && bar.left < box.right && bar.right > box.left && bar.top < view.bottom;
    const top = view.top + REVEAL_MARGIN;
    const bottom = (bar && barCovers ? bar.top : view.bottom) - REVEAL_MARGIN;
    let delta = 0;
    if (box.top < top) delta = box.top - top;
    // A card taller than the room left shows its top.
    else if (box.bottom > bottom) delta = Math.min(box.bottom - bottom, box.top - top);
    if (delta !== 0) canvas.scrollBy({ top: delta, behavior });
  });
}

function run(action: KeyAction, store: AppStore, openSheet: (open: boolean) => void): void {
  const st = store.state;
  const itemById = (id: string) => selectShownList(st).currentList.find((i) => i.id === id) ?? null;
  switch (action.type) {
    case "open-quick-preview": {
      const item = itemById(action.id);
      if (item) openPreview(store, item);
      return;
    }
    case "close-quick-preview":
      closePreview(store);
      return;
    case "quick-preview-to-detail": {
      const item = st.previewItem;
      closePreview(store);
      if (item) openDetail(store, item);
      return;
    }
    case "select-all":
      void selectAllMatching(store);
      return;
    case "clear-selection":
      clearSelection(store);
      return;
    case "delete-selection":
      void deleteItems(store, action.ids).catch(() => undefined);
      return;
    case "focus-search": {
      const field = document.getElementById(SEARCH_FIELD_ID);
      if (field instanceof HTMLInputElement) {
        field.focus();
        field.select();
      } else field?.focus();
      return;
    }
    case "import":
      void store.imports.importFromPicker();
      return;
    case "close-context-menu":
      closeContextMenu(store);
      return;
    case "close-sheet":
      openSheet(false);
      return;
    case "close-folder-modal":
      closeFolderModal(store);
      return;
    case "close-detail":
      closeDetail(store);
      closePreview(store);
      return;
    case "open-sheet":
      openSheet(true);
      return;
    case "advanced-filters":
      changeView(store, "frames");
      openPropertiesMenu();
      return;
    case "new-folder":
      openFolderModal(store, st.selectedFrameId);
      return;
    case "layout":
      store.preferences.setBrowsingMode({ layout: action.layout });
      return;
    case "copy-image":
      // A copy started from the keyboard that fails is not reported.
      void api.copyNibbetImage(action.id).catch(() => undefined);
      return;
    case "open-detail": {
      const item = itemById(action.id);
      if (item) openDetail(store, item);
      return;
    }
    case "select":
      replaceSelection(store, [action.id]);
      revealCard(action.id);
      return;
    case "swallow":
      return;
  }
}

// The window's key handling: the quick preview, the selection keys, the
// rebindable shortcuts and the fixed keys, plus the shortcuts sheet.
export function KeyboardShortcuts() {
  const store = useAppStore();
  const shortcuts = useAppState((s) => s.settings.shortcuts);
  const [sheetOpen, setSheetOpen] = useState(false);
  const sheetRef = useRef(sheetOpen);
  sheetRef.current = sheetOpen;

  useEffect(() => {
    const context = (target: EventTarget | null): KeyContext => {
      const st = store.state;
      const desktop = store.desktop;
      const library = selectLibrary(st);
      const selected = selectSelected(st);
      const view = st.activeView;
      const empty = !desktop
        ? library.visibleItems.length === 0
        : view === "trash"
          ? st.trash.total === 0
          : library.visibleTotal === 0;
      return {
        view,
        shortcuts: st.settings.shortcuts,
        desktop,
        editableTarget: isEditableElement(target),
        activatableTarget: isActivatableElement(target),
        detailOpen: st.openItem !== null,
        quickPreviewOpen: st.previewItem !== null && st.openItem === null,
        contextMenuOpen: st.contextMenu !== null,
        sheetOpen: sheetRef.current,
        folderModalOpen: st.folderModal !== null,
        selectedIds: selected.selectedIds,
        singleSelectedId: selected.singleSelectedItem?.id ?? null,
        matchingIds: selectShownList(st).matchingIds,
        selectAllEmpty: empty,
      };
    };
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const action = decideKeyDown(e, context(e.target));
      if (!action) return;
      e.preventDefault();
      run(action, store, setSheetOpen);
    };
    const onKeyUp = (e: KeyboardEvent) => {
      const st = store.state;
      if (decideKeyUp(e, { shortcuts: st.settings.shortcuts, quickPreviewOpen: st.previewItem !== null && st.openItem === null })) {
        closePreview(store);
      }
    };
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("keyup", onKeyUp);
    return () => {
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener("keyup", onKeyUp);
    };
  }, [store]);

  return sheetOpen ? <ShortcutsSheet shortcuts={shortcuts} onClose={() => setSheetOpen(false)} /> : null;
}
