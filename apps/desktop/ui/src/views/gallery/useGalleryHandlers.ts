import { useCallback, useRef, type MouseEvent } from "react";
import type { Nibbet } from "../../api/types";
import { useAppStore, useDerived } from "../../state/hooks";
import { useContextMenu } from "../contextMenu/ContextMenu";
import { useDragPress } from "../dnd/DragProvider";

// The card and canvas handlers every gallery of the library shares (Frames
// page, Vault home): open, Shift-toggle, context menu, drag, marquee.
export function useGalleryHandlers() {
  const store = useAppStore();
  const d = useDerived();
  const menu = useContextMenu();
  const pressForDrag = useDragPress();
  const onOpen = useCallback((item: Nibbet) => store.openDetail(item), [store]);
  const onToggle = useCallback((item: Nibbet) => store.toggleSelection(item.id), [store]);
  const menuRef = useRef(menu);
  menuRef.current = menu;
  const onContextMenu = useCallback(
    (item: Nibbet, e: MouseEvent<HTMLElement>) => {
      const selected = store.derived.selectedIds;
      const ids = selected.includes(item.id) ? [...selected] : [item.id];
      menuRef.current.open({ item, ids, x: e.clientX, y: e.clientY, layer: "base" });
    },
    [store],
  );
  return {
    onOpen,
    onToggle,
    onContextMenu,
    folderNameOf: (item: Nibbet) => d.foldersById.get(item.frameId)?.name ?? "Vault",
    canvas: {
      matchingIds: d.matchingIds,
      selectedIds: d.selectedIds,
      replaceSelection: (ids: string[], matching: string[]) => store.replaceSelection(ids, matching),
      clearSelection: () => store.clearSelection(),
      onPressForDrag: pressForDrag,
    },
  };
}
