import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import * as api from "../../api/client";
import type { Nibbet } from "../../api/types";
import { addItemsToFolder, deleteFolder, deleteItems, dropOnTarget, moveItemsToFolder, setErrorNotice } from "../../state/actions";
import { selectLibrary, selectLoadedItems, selectSelected } from "../../state/derive";
import { useAppStore } from "../../state/hooks";
import type { AppStore } from "../../state/store";
import { DragController, type DragOwner } from "./controller";
import "./dnd.css";
import {
  DROP_TRASH,
  cardPayload,
  draggableFolder,
  errorText,
  folderPayload,
  handleDrop,
  sampleItemsDropFolder,
  type DragPayload,
} from "./model";

interface DragContextValue {
  pressForDrag: (e: PointerEvent) => boolean;
  armedTarget: string | null;
}

const DragContext = createContext<DragContextValue>({ pressForDrag: () => false, armedTarget: null });

/** Offer a primary press to the drag controller; true when it took it. */
export function useDragPress(): (e: PointerEvent) => boolean {
  return useContext(DragContext).pressForDrag;
}

export function useArmedTarget(): string | null {
  return useContext(DragContext).armedTarget;
}

function loadedItems(store: AppStore): Nibbet[] {
  const s = store.state;
  return [...selectLoadedItems(s), ...s.trash.items, ...(store.desktop ? [] : selectLibrary(s).visibleItems)];
}

export function makeOwner(
  store: AppStore,
  firstImageUrl: (item: Nibbet) => string | undefined,
  setArmed: (target: string | null) => void,
): DragOwner {
  return {
    payloadFor(el: Element): DragPayload | null {
      const s = store.state;
      const card = el.closest(".nibbet-card[data-nibbet-id]");
      if (card) {
        if (s.activeView !== "home" && s.activeView !== "frames") return null;
        const byId = new Map(loadedItems(store).map((i) => [i.id, i]));
        return cardPayload(card.getAttribute("data-nibbet-id")!, selectSelected(s).selectedIds, (id) => {
          const item = byId.get(id);
          return item ? firstImageUrl(item) : undefined;
        });
      }
      const row = el.closest("[data-frame-drag-id]");
      if (!row || el.closest("[data-no-frame-drag]") || el.closest("input")) return null;
      const folder = draggableFolder(s.frames, s.defaultFrameId, row.getAttribute("data-frame-drag-id"));
      if (!folder) return null;
      const direct = selectLoadedItems(s).filter((i) => i.frameId === folder.id).slice(0, 3);
      return folderPayload(folder, direct.map(firstImageUrl));
    },
    onTargetChange(target) {
      setArmed(target);
      store.trashRow.hover(target === DROP_TRASH);
    },
    onDrop(payload, target) {
      const sampleFolder = sampleItemsDropFolder(payload, target);
      if (sampleFolder !== null && payload.kind === "nibbets") {
        setErrorNotice(store, null);
        void moveItemsToFolder(store, payload.ids, sampleFolder).catch((e) => setErrorNotice(store, errorText(e)));
        return;
      }
      if (target === DROP_TRASH || payload.kind === "nibbets") {
        // Trash drops and items on folder rows are the library's bulk operations.
        void dropOnTarget(
          store,
          payload.kind === "frame" ? { kind: "folder", frameId: payload.id } : { kind: "items", ids: payload.ids },
          target,
        );
        return;
      }
      void handleDrop(payload, target, {
        clearError: () => setErrorNotice(store, null),
        setError: (text) => setErrorNotice(store, text),
        deleteFolder: (id) => deleteFolder(store, id),
        deleteItems: (ids) => deleteItems(store, ids),
        addItemsToFolder: (ids, id) => addItemsToFolder(store, ids, id),
        moveFrame: (m) => api.moveFrame(m.id, m.parentId, m.position),
        expandFolder: (id) => store.preferences.setExpanded(id, true),
        refreshLibrary: () => store.loader.refreshLibrary(),
        folders: () => store.state.frames,
        trashSucceeded: () => undefined,
        resetDropStates: () => {
          setArmed(null);
          store.trashRow.hover(false);
        },
      });
    },
  };
}

export function DragProvider({ children, firstImageUrl }: { children: ReactNode; firstImageUrl: (item: Nibbet) => string | undefined }) {
  const store = useAppStore();
  const [armedTarget, setArmed] = useState<string | null>(null);
  const [controller] = useState(() => new DragController(makeOwner(store, firstImageUrl, setArmed)));
  controller.setOwner(makeOwner(store, firstImageUrl, setArmed));
  useEffect(() => () => controller.dispose(), [controller]);
  const value = useMemo<DragContextValue>(
    () => ({ pressForDrag: (e) => controller.pointerDown(e), armedTarget }),
    [controller, armedTarget],
  );
  return <DragContext.Provider value={value}>{children}</DragContext.Provider>;
}
