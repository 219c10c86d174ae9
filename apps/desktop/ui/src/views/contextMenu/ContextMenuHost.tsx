import { useCallback, useMemo, useState, type ReactNode } from "react";
import * as api from "../../api/client";
import type { Nibbet } from "../../api/types";
import {
  addItemsToFolder,
  closeContextMenu,
  deleteItems,
  moveItemsToFolder,
  moveItemToFolder,
  openContextMenu,
  openDetail,
  setErrorNotice,
} from "../../state/actions";
import { selectFolders } from "../../state/derive";
import { useAppState, useAppStore, useDerived } from "../../state/hooks";
import { eventMatches } from "../../shortcuts/shortcuts";
import { ContextMenu, ContextMenuContext, type ContextMenuApi, type ContextMenuRequest } from "./ContextMenu";
import { addToFolderRoute } from "./contextMenuModel";

// Holds the one item context menu of the page. The library state knows that a
// menu is open (the keyboard reads it); the item and layer are kept here.
export function ContextMenuHost({ children }: { children: ReactNode }) {
  const store = useAppStore();
  const menuOpen = useAppState((s) => s.contextMenu !== null);
  const view = useAppState((s) => s.activeView);
  const closeBinding = useAppState((s) => s.settings.shortcuts.closeOverlay);
  const { foldersShown } = useDerived(selectFolders);
  const [request, setRequest] = useState<ContextMenuRequest<Nibbet> | null>(null);
  // Operations of the library (moving items, for one) may close the menu too.
  const shown = request && menuOpen ? request : null;

  const close = useCallback(() => {
    setRequest(null);
    closeContextMenu(store);
  }, [store]);

  const api_: ContextMenuApi = useMemo(
    () => ({
      open: (r) => {
        setRequest(r as ContextMenuRequest<Nibbet>);
        openContextMenu(store, { x: r.x, y: r.y, nibbetIds: r.ids });
      },
      close,
      openFor: shown ? shown.item.id : null,
      isOpen: !!shown,
    }),
    [store, close, shown],
  );

  const isCloseKey = useCallback((e: KeyboardEvent) => eventMatches(e, closeBinding), [closeBinding]);
  const fail = (e: unknown) => setErrorNotice(store, api.errorText(e));

  return (
    <ContextMenuContext.Provider value={api_}>
      {children}
      {shown ? (
        <ContextMenu<Nibbet>
          request={shown}
          desktop={store.desktop}
          view={view}
          folders={foldersShown}
          isCloseKey={isCloseKey}
          onClose={close}
          onOpenPreview={(item) => openDetail(store, item)}
          onCopyImage={(item) => void api.copyNibbetImage(item.id).catch(fail)}
          onOpenSource={(item) => api.openSource(item)}
          onReveal={(item) => void api.revealNibbetInFinder(item.id).catch(() => undefined)}
          onAddToFolder={(ids, folderId, item) => {
            const route = addToFolderRoute(ids, item);
            // moveItemToFolder reports its own failure in the error notice.
            if (route === "move-item") void moveItemToFolder(store, item, folderId).catch(() => undefined);
            else if (route === "move-items") void moveItemsToFolder(store, ids, folderId).catch(fail);
            else void addItemsToFolder(store, ids, folderId).catch(fail);
          }}
          onMoveToTrash={(ids) => void deleteItems(store, ids).catch(fail)}
        />
      ) : null}
    </ContextMenuContext.Provider>
  );
}
