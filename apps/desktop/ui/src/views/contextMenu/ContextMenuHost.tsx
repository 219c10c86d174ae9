import { useCallback, useMemo, useState, type ReactNode } from "react";
import * as api from "../../api/client";
import type { Nibbet } from "../../api/types";
import { useAppStore, useDerived, useLibraryState } from "../../state/hooks";
import { eventMatches } from "../../shortcuts/shortcuts";
import { ContextMenu, ContextMenuContext, type ContextMenuApi, type ContextMenuRequest } from "./ContextMenu";
import { addToFolderRoute } from "./contextMenuModel";

// Holds the one item context menu of the page. The library state knows that a
// menu is open (the keyboard reads it); the item and layer are kept here.
export function ContextMenuHost({ children }: { children: ReactNode }) {
  const store = useAppStore();
  const s = useLibraryState();
  const d = useDerived();
  const [request, setRequest] = useState<ContextMenuRequest<Nibbet> | null>(null);
  // Operations of the library (moving items, for one) may close the menu too.
  const shown = request && s.contextMenu ? request : null;

  const close = useCallback(() => {
    setRequest(null);
    store.closeContextMenu();
  }, [store]);

  const api_: ContextMenuApi = useMemo(
    () => ({
      open: (r) => {
        setRequest(r as ContextMenuRequest<Nibbet>);
        store.openContextMenu({ x: r.x, y: r.y, nibbetIds: r.ids });
      },
      close,
      openFor: shown ? shown.item.id : null,
      isOpen: !!shown,
    }),
    [store, close, shown],
  );

  const closeBinding = s.settings.shortcuts.closeOverlay;
  const isCloseKey = useCallback((e: KeyboardEvent) => eventMatches(e, closeBinding), [closeBinding]);
  const fail = (e: unknown) => store.setErrorNotice(api.errorText(e));

  return (
    <ContextMenuContext.Provider value={api_}>
      {children}
      {shown ? (
        <ContextMenu<Nibbet>
          request={shown}
          desktop={d.desktop}
          view={s.activeView}
          folders={d.foldersShown}
          isCloseKey={isCloseKey}
          onClose={close}
          onOpenPreview={(item) => store.openDetail(item)}
          onCopyImage={(item) => void api.copyNibbetImage(item.id).catch(fail)}
          onOpenSource={(item) => api.openSource(item)}
          onReveal={(item) => void api.revealNibbetInFinder(item.id).catch(() => undefined)}
          onAddToFolder={(ids, folderId, item) => {
            const route = addToFolderRoute(ids, item);
            // moveItemToFolder reports its own failure in the error notice.
            if (route === "move-item") void store.moveItemToFolder(item, folderId).catch(() => undefined);
            else if (route === "move-items") void store.moveItemsToFolder(ids, folderId).catch(fail);
            else void store.addItemsToFolder(ids, folderId).catch(fail);
          }}
          onMoveToTrash={(ids) => void store.deleteItems(ids).catch(fail)}
        />
      ) : null}
    </ContextMenuContext.Provider>
  );
}
