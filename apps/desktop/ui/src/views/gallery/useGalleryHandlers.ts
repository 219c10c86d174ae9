import { useCallback, useRef, type MouseEvent } from "react";
import type { Nibbet } from "../../api/types";
import { clearSelection, openDetail, replaceSelection, toggleSelection } from "../../state/actions";
import { selectFolders, selectSelected, selectShownList } from "../../state/derive";
import { useAppStore, useDerived } from "../../state/hooks";
import { useContextMenu } from "../contextMenu/ContextMenu";
import { useDragPress } from "../dnd/DragProvider";

// The card and canvas handlers every gallery of the library shares (Frames
// page, Vault home): open, Shift-toggle, context menu, drag, marquee.
export function useGalleryHandlers() {
  const store = useAppStore();
  const foldersById = useDerived(selectFolders, (v) => v.foldersById);
  const matchingIds = useDerived(selectShownList, (v) => v.matchingIds);
  const selectedIds = useDerived(selectSelected, (v) => v.selectedIds);
  const menu = useContextMenu();
  const pressForDrag = useDragPress();
  const onOpen = useCallback((item: Nibbet) => openDetail(store, item), [store]);
  const onToggle = useCallback((item: Nibbet) => toggleSelection(store, item.id), [store]);
  const menuRef = useRef(menu);
  menuRef.current = menu;
  const onContextMenu = useCallback(
    (item: Nibbet, e: MouseEvent<HTMLElement>) => {
      const selected = selectSelected(store.state).selectedIds;
      const ids = selected.includes(item.id) ? [...selected] : [item.id];
      menuRef.current.open({ item, ids, x: e.clientX, y: e.clientY, layer: "base" });
    },
    [store],
  );
  return {
    onOpen,
    onToggle,
    onContextMenu,
    folderNameOf: (item: Nibbet) => foldersById.get(item.frameId)?.name ?? "Vault",
    canvas: {
      matchingIds,
      selectedIds,
      replaceSelection: (ids: string[], matching: string[]) => replaceSelection(store, ids, matching),
      clearSelection: () => clearSelection(store),
      onPressForDrag: pressForDrag,
    },
  };
}
