// Operations on folders, and drops of items and folders on the sidebar.
import * as api from "../../api/client";
import type { Frame } from "../../api/types";
import { selectFolders } from "../derive";
import * as sel from "../selection";
import type { AppStore } from "../store";
import { addItemsToFolder, deleteItems } from "./items";

export function isProtectedFolder(store: AppStore, frame: Frame): boolean {
  return frame.id === store.state.defaultFrameId || (frame.parentId === null && frame.name === "Inbox");
}

export async function deleteFolder(store: AppStore, frameId: string): Promise<boolean> {
  if (store.undoToasts.pending) return false;
  // Sample folders never go to the trash.
  if (api.isDemoId(frameId)) return false;
  const frame = selectFolders(store.state).foldersShown.find((f) => f.id === frameId);
  if (!frame) return false;
  if (isProtectedFolder(store, frame)) {
    store.set({ errorNotice: "Inbox is a protected Nibbet." });
    return false;
  }
  const policy = store.state.deletePolicy;
  const count = selectFolders(store.state).subtreeTotals[frame.id] ?? 0;
  const message =
    (policy === "forever" ? "Delete" : "Move") +
    ' "' +
    frame.name +
    '"' +
    (count > 0 ? " with its " + sel.countPhrase(count) : "") +
    " " +
    (policy === "forever" ? "forever" : "to Trash for " + policy + " days") +
    "?";
  if (!store.deps.confirm(message)) return false;
  if (policy === "forever") await api.hardDeleteFrame(frame.id);
  else await api.deleteFrame(frame.id, Number(policy));
  const subtree = new Set(subtreeIds(store, frame.id));
  const s = store.state;
  store.set({
    selectedFrameId: s.selectedFrameId !== null && subtree.has(s.selectedFrameId) ? null : s.selectedFrameId,
    selection: sel.clearedSelection(),
    openItem: null,
  });
  if (policy !== "forever") {
    store.undoToasts.show({ kind: "frame", frameId: frame.id, label: frame.name + " moved to Trash" });
  }
  await store.loader.refreshLibrary();
  return true;
}

function subtreeIds(store: AppStore, frameId: string): string[] {
  const frames = selectFolders(store.state).foldersShown;
  const out = [frameId];
  const seen = new Set(out);
  for (let i = 0; i < out.length; i += 1) {
    for (const f of frames) {
      if (f.parentId === out[i] && !seen.has(f.id)) {
        seen.add(f.id);
        out.push(f.id);
      }
    }
  }
  return out;
}

// A drop of a payload on a target, as the drag-and-drop controller reports it.
export async function dropOnTarget(
  store: AppStore,
  payload: { kind: "items"; ids: string[] } | { kind: "folder"; frameId: string },
  target: string,
): Promise<void> {
  store.set({ errorNotice: null });
  try {
    if (target === "trash") {
      const done =
        payload.kind === "folder" ? await deleteFolder(store, payload.frameId) : await deleteItems(store, payload.ids);
      if (done) store.trashRow.succeeded();
    } else if (target.startsWith("frame-tree:") && payload.kind === "items") {
      await addItemsToFolder(store, payload.ids, target.slice("frame-tree:".length));
    }
  } catch (error) {
    store.set({ errorNotice: api.errorText(error), trashRowState: "idle" });
  }
}
