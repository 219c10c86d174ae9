// The overlays the views open and close, and the error notice.
import type { Nibbet } from "../../api/types";
import type { AppStore } from "../store";
import type { ContextMenuState } from "../types";

export function openDetail(store: AppStore, item: Nibbet | null): void {
  store.set({ openItem: item, previewItem: null });
}

export function closeDetail(store: AppStore): void {
  store.set({ openItem: null });
}

export function openPreview(store: AppStore, item: Nibbet | null): void {
  store.set({ previewItem: item });
}

export function closePreview(store: AppStore): void {
  store.set({ previewItem: null });
}

export function openContextMenu(store: AppStore, menu: ContextMenuState | null): void {
  store.set({ contextMenu: menu });
}

export function closeContextMenu(store: AppStore): void {
  if (store.state.contextMenu !== null) store.set({ contextMenu: null });
}

export function openFolderModal(store: AppStore, parentId: string | null): void {
  store.set({ folderModal: { parentId } });
}

export function closeFolderModal(store: AppStore): void {
  store.set({ folderModal: null });
}

export function setErrorNotice(store: AppStore, text: string | null): void {
  store.set({ errorNotice: text });
}

export function dismissError(store: AppStore): void {
  store.set({ errorNotice: null });
}
