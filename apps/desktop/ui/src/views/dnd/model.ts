// Drag payloads, drop targets and the folder move, free of the DOM.

import { isProtectedFolder, type FolderLike } from "../shell/folderTree";

export type DragPayload =
  | { kind: "nibbets"; ids: string[]; imageUrls: string[]; label: string }
  | { kind: "frame"; id: string; imageUrls: string[]; label: string };

export const DROP_ROOT = "frame-root";
export const DROP_TRASH = "trash";
export const DROP_TREE_PREFIX = "frame-tree:";

export const MOVE_INTO_SELF_ERROR = "A Nibbet cannot move inside itself or one of its nested Nibbets.";

export type DropState = "idle" | "armed" | "success";
export const TRASH_SUCCESS_MS = 620;

export function treeTarget(folderId: string): string {
  return DROP_TREE_PREFIX + folderId;
}

export function firstUrls(urls: Iterable<string | undefined>, max = 3): string[] {
  const out: string[] = [];
  for (const url of urls) {
    if (out.length >= max) break;
    if (url) out.push(url);
  }
  return out;
}

/** Payload of a card: the whole selection when the card is part of it, else the card alone. */
export function cardPayload(
  cardId: string,
  selectedIds: readonly string[],
  imageUrlOf: (id: string) => string | undefined,
): DragPayload {
  const ids = selectedIds.length > 0 && selectedIds.includes(cardId) ? [...selectedIds] : [cardId];
  return {
    kind: "nibbets",
    ids,
    imageUrls: firstUrls(ids.map(imageUrlOf)),
    label: ids.length === 1 ? "1 Frame" : `${ids.length.toLocaleString()} Frames`,
  };
}

/**
 * The folder a press on its row may pick up: only a real loaded folder (so
 * none in the sample library) and never the protected one.
 */
export function draggableFolder<F extends FolderLike>(
  loadedFolders: readonly F[],
  defaultFrameId: string | null,
  id: string | null,
): F | null {
  const folder = id === null ? undefined : loadedFolders.find((f) => f.id === id);
  return folder && !isProtectedFolder(folder, defaultFrameId) ? folder : null;
}

export function folderPayload(folder: FolderLike, directItemUrls: Iterable<string | undefined>): DragPayload {
  return { kind: "frame", id: folder.id, imageUrls: firstUrls(directItemUrls), label: folder.name };
}

/**
 * The folder a drop files sample-library items into: items of the browser
 * preview live in one folder each, so dropping them on a folder row moves them
 * there, as the context menu's "Add to Nibbet" does. Null for every other drop.
 */
export function sampleItemsDropFolder(payload: DragPayload, target: string): string | null {
  if (payload.kind !== "nibbets" || !target.startsWith(DROP_TREE_PREFIX)) return null;
  if (payload.ids.length === 0 || !payload.ids.every((id) => id.startsWith("demo-"))) return null;
  return target.slice(DROP_TREE_PREFIX.length);
}

export interface FolderMove {
  id: string;
  parentId: string | null;
  position: number;
}

/**
 * Where a dropped folder goes: always the last child of its new parent.
 * Null when the target is the folder itself or lies below it, or when either
 * folder is not in the list.
 */
export function computeFolderMove(
  folders: readonly FolderLike[],
  draggedId: string,
  targetFolderId: string | null,
): FolderMove | null {
  if (!folders.some((f) => f.id === draggedId)) return null;
  if (targetFolderId === null) {
    const position = folders.filter((f) => !f.parentId && f.id !== draggedId).length;
    return { id: draggedId, parentId: null, position };
  }
  const byId = new Map(folders.map((f) => [f.id, f]));
  if (!byId.has(targetFolderId)) return null;
  // Walk up from the target: meeting the dragged folder means the target is inside it.
  const seen = new Set<string>();
  for (let cur: string | null | undefined = targetFolderId; cur && !seen.has(cur); cur = byId.get(cur)?.parentId) {
    if (cur === draggedId) return null;
    seen.add(cur);
  }
  const position = folders.filter((f) => f.parentId === targetFolderId && f.id !== draggedId).length;
  return { id: draggedId, parentId: targetFolderId, position };
}

export interface DropOps {
  clearError: () => void;
  setError: (text: string) => void;
  deleteFolder: (id: string) => Promise<boolean>;
  deleteItems: (ids: string[]) => Promise<boolean>;
  addItemsToFolder: (ids: string[], folderId: string) => Promise<unknown>;
  moveFrame: (move: FolderMove) => Promise<unknown>;
  expandFolder: (id: string) => void;
  refreshLibrary: () => Promise<unknown>;
  folders: () => readonly FolderLike[];
  /** Trash row feedback: "success" for a moment after a drop that took. */
  trashSucceeded: () => void;
  resetDropStates: () => void;
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export async function handleDrop(payload: DragPayload, target: string, ops: DropOps): Promise<void> {
  ops.clearError();
  try {
    if (target === DROP_TRASH) {
      const done =
        payload.kind === "frame" ? await ops.deleteFolder(payload.id) : await ops.deleteItems(payload.ids);
      if (done) ops.trashSucceeded();
      return;
    }
    let folderId: string | null;
    if (target === DROP_ROOT) folderId = null;
    else if (target.startsWith(DROP_TREE_PREFIX)) folderId = target.slice(DROP_TREE_PREFIX.length);
    else return;
    if (payload.kind === "nibbets") {
      if (folderId !== null) await ops.addItemsToFolder(payload.ids, folderId);
      return;
    }
    const move = computeFolderMove(ops.folders(), payload.id, folderId);
    if (!move) {
      ops.setError(MOVE_INTO_SELF_ERROR);
      return;
    }
    await ops.moveFrame(move);
    if (move.parentId) ops.expandFolder(move.parentId);
    await ops.refreshLibrary();
  } catch (e) {
    ops.setError(errorText(e));
    ops.resetDropStates();
  }
}
