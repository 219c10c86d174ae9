// Operations on items: delete, file in folders, tag, and the replies that
// replace a held copy.
import * as api from "../../api/client";
import type { Nibbet } from "../../api/types";
import { BULK_PROGRESS_MIN_IDS, withBulkProgress } from "../bulkProgress";
import { selectActiveDemoIds, selectFolders, selectScopeKey, selectSelected } from "../derive";
import * as prefs from "../preferences";
import * as sel from "../selection";
import type { AppStore } from "../store";
import { addTag, normalizeTags, sortKnownTags } from "../tags";
import { selectFolder } from "./navigation";
import type { LibraryState } from "../types";

function closeOverlaysShowing(store: AppStore, ids: ReadonlySet<string>): Partial<LibraryState> {
  const s = store.state;
  return {
    openItem: s.openItem && ids.has(s.openItem.id) ? null : s.openItem,
    previewItem: s.previewItem && ids.has(s.previewItem.id) ? null : s.previewItem,
  };
}

export async function deleteItems(store: AppStore, ids: readonly string[]): Promise<boolean> {
  if (store.undoToasts.pending) return false;
  const unique = [...new Set(ids)];
  if (!store.desktop) {
    const active = new Set(selectActiveDemoIds(store.state));
    const chosen = unique.filter((id) => active.has(id));
    if (chosen.length === 0) return false;
    const marks = { ...store.state.demo.marks };
    for (const id of chosen) marks[id] = "trashed";
    store.set({
      demo: { ...store.state.demo, marks },
      selection: sel.clearedSelection(selectScopeKey(store.state)),
      ...closeOverlaysShowing(store, new Set(chosen)),
    });
    store.undoToasts.show({ kind: "nibbets", ids: chosen, label: sel.countPhrase(chosen.length) + " moved to Trash" });
    return true;
  }
  const real = unique.filter((id) => !api.isDemoId(id));
  if (real.length === 0) return false;
  const policy = store.state.deletePolicy;
  if (policy === "forever" && !store.deps.confirm("Delete " + sel.countPhrase(real.length) + " forever?")) {
    return false;
  }
  const days = prefs.retentionDays(policy);
  if (real.length < BULK_PROGRESS_MIN_IDS) await api.deleteNibbets(real, days);
  else {
    const label = policy === "forever" ? "Deleting" : "Moving to Trash";
    await withBulkProgress(label, (onProgress) => api.deleteNibbets(real, days, onProgress));
  }
  const showing = new Set(real);
  const s = store.state;
  store.set({
    selection: sel.clearedSelection(selectScopeKey(store.state)),
    openItem: s.openItem && showing.has(s.openItem.id) ? null : s.openItem,
  });
  if (policy !== "forever") {
    store.undoToasts.show({ kind: "nibbets", ids: real, label: sel.countPhrase(real.length) + " moved to Trash" });
  }
  await store.loader.refreshLibrary();
  return true;
}

export async function addItemsToFolder(store: AppStore, ids: readonly string[], frameId: string): Promise<void> {
  const frame = store.state.frames.find((f) => f.id === frameId);
  if (!frame) throw new Error("Destination Nibbet was not found");
  let added = 0;
  let already = 0;
  let failed = 0;
  let lastError: string | null = null;
  for (const id of [...new Set(ids)].filter((x) => !api.isDemoId(x))) {
    try {
      await api.addExistingNibbetToFrame(id, frameId);
      added += 1;
    } catch (error) {
      const text = api.errorText(error);
      if (text.includes("asset already belongs to Frame")) already += 1;
      else {
        failed += 1;
        lastError = text;
      }
    }
  }
  if (added > 0) await store.loader.refreshLibrary();
  if (lastError !== null) store.set({ errorNotice: lastError });
  const parts = ["Added " + added + " to " + frame.name];
  if (already > 0) parts.push(already + " already there");
  if (failed > 0) parts.push(failed + " failed");
  store.undoToasts.show({ kind: "import-summary", ids: [], label: parts.join(" · ") });
}

export async function moveItemsToFolder(store: AppStore, ids: readonly string[], frameId: string): Promise<void> {
  if (!selectFolders(store.state).foldersShown.some((f) => f.id === frameId)) {
    throw new Error("Destination Nibbet was not found");
  }
  if (!store.desktop) {
    const active = new Set(selectActiveDemoIds(store.state));
    const chosen = [...new Set(ids)].filter((id) => active.has(id));
    if (chosen.length === 0) throw new Error("No selected Frames are available to move");
    const folderOverrides = { ...store.state.demo.folderOverrides };
    for (const id of chosen) folderOverrides[id] = frameId;
    store.set({
      demo: { ...store.state.demo, folderOverrides },
      selection: sel.clearedSelection(selectScopeKey(store.state)),
      contextMenu: null,
    });
    return;
  }
  const real = [...new Set(ids)].filter((id) => !api.isDemoId(id));
  if (real.length === 0) throw new Error("No saved Frames are available to move");
  const loaded = new Map<string, Nibbet>();
  for (const item of [...store.state.recentItems, ...store.state.library.items]) loaded.set(item.id, item);
  let moved = 0;
  let failed = 0;
  let lastError: string | null = null;
  for (const id of real) {
    if (loaded.get(id)?.frameId === frameId) continue;
    try {
      await api.moveNibbetToFrame(id, frameId);
      moved += 1;
    } catch (error) {
      failed += 1;
      lastError = api.errorText(error);
    }
  }
  if (moved > 0) {
    await store.loader.refreshLibrary(true);
    store.set({ selection: sel.clearedSelection(selectScopeKey(store.state)) });
  }
  store.set({ contextMenu: null, ...(lastError !== null ? { errorNotice: lastError } : {}) });
  if (moved === 0 && failed > 0) throw new Error(lastError || "Move failed");
}

export async function moveItemToFolder(store: AppStore, item: Nibbet, frameId: string): Promise<void> {
  if (!selectFolders(store.state).foldersShown.some((f) => f.id === frameId)) {
    throw new Error("Destination Nibbet was not found");
  }
  if (item.frameId === frameId) return;
  store.set({ errorNotice: null });
  try {
    if (api.isDemoId(item.id)) {
      const demo = store.state.demo;
      store.set({ demo: { ...demo, folderOverrides: { ...demo.folderOverrides, [item.id]: frameId } } });
    } else {
      await api.moveNibbetToFrame(item.id, frameId);
      await store.loader.refreshLibrary(true);
    }
    store.set({ openItem: null, previewItem: null, contextMenu: null });
    selectFolder(store, frameId);
  } catch (error) {
    store.set({ errorNotice: api.errorText(error) });
    throw error;
  }
}

export async function tagSelection(store: AppStore, tag: string): Promise<void> {
  const ids = selectSelected(store.state).selectedIds;
  if (ids.length === 0) throw new Error("Select at least one Frame to add a tag");
  if (!store.desktop) {
    const tagStore = { ...store.state.tagStore };
    const tagStatus = { ...store.state.tagStatus };
    for (const id of ids) {
      tagStore[id] = addTag(tagStore[id] ?? [], tag);
      tagStatus[id] = "ready";
    }
    store.set({ tagStore, tagStatus, knownTags: sortKnownTags([...store.state.knownTags, tag]) });
    return;
  }
  const kept: Record<string, string[]> = {};
  let ok = 0;
  let failed = 0;
  let lastError: string | null = null;
  for (const id of ids.filter((x) => !api.isDemoId(x))) {
    try {
      const current = await api.getNibbetTags(id);
      const stored = await api.setNibbetTags(id, addTag(current, tag));
      kept[id] = normalizeTags(stored);
      ok += 1;
    } catch (error) {
      failed += 1;
      lastError = api.errorText(error);
    }
  }
  if (ok > 0) {
    const tagStatus = { ...store.state.tagStatus };
    for (const id of Object.keys(kept)) tagStatus[id] = "ready";
    store.set({ tagStore: { ...store.state.tagStore, ...kept }, tagStatus });
    await refreshKnownTags(store, [tag]);
  }
  if (lastError !== null) store.set({ errorNotice: lastError });
  if (ok === 0 && failed > 0) throw new Error(lastError || "Tagging failed");
}

// The known tags after a save: the library's list, or, when it cannot be
// read, the ones known so far with the saved tags added.
async function refreshKnownTags(store: AppStore, saved: readonly string[]): Promise<void> {
  let known: string[];
  try {
    known = sortKnownTags(await api.listTags());
  } catch {
    known = sortKnownTags([...store.state.knownTags, ...saved]);
  }
  store.set({ knownTags: known });
}

// The tag store's entry of one item, loaded on demand (the detail view).
export async function loadItemTags(store: AppStore, id: string): Promise<void> {
  if (!store.desktop || api.isDemoId(id)) {
    if (store.state.tagStatus[id] !== "ready") {
      store.set({ tagStatus: { ...store.state.tagStatus, [id]: "ready" } });
    }
    return;
  }
  store.set({ tagStatus: { ...store.state.tagStatus, [id]: "loading" } });
  try {
    const tags = normalizeTags(await api.getNibbetTags(id));
    store.set({
      tagStore: { ...store.state.tagStore, [id]: tags },
      tagStatus: { ...store.state.tagStatus, [id]: "ready" },
    });
  } catch (error) {
    store.set({ tagStatus: { ...store.state.tagStatus, [id]: "error" }, errorNotice: api.errorText(error) });
  }
}

// Stores an item's whole tag list (the detail view's add and remove).
export async function setItemTags(store: AppStore, id: string, tags: readonly string[]): Promise<void> {
  const list = normalizeTags(tags);
  if (!store.desktop || api.isDemoId(id)) {
    store.set({
      tagStore: { ...store.state.tagStore, [id]: list },
      tagStatus: { ...store.state.tagStatus, [id]: "ready" },
      knownTags: sortKnownTags([...store.state.knownTags, ...list]),
    });
    return;
  }
  const stored = normalizeTags(await api.setNibbetTags(id, list));
  store.set({
    tagStore: { ...store.state.tagStore, [id]: stored },
    tagStatus: { ...store.state.tagStatus, [id]: "ready" },
  });
  await refreshKnownTags(store, stored);
}

// A reply of update_nibbet replaces every copy held.
export function replaceItem(store: AppStore, item: Nibbet): void {
  const swap = (list: Nibbet[]) => list.map((x) => (x.id === item.id ? item : x));
  const s = store.state;
  store.set({
    library: { ...s.library, items: swap(s.library.items) },
    recentItems: swap(s.recentItems),
    trash: { ...s.trash, items: swap(s.trash.items) },
    openItem: s.openItem?.id === item.id ? item : s.openItem,
    previewItem: s.previewItem?.id === item.id ? item : s.previewItem,
  });
}

export function setTitleOverride(store: AppStore, id: string, title: string): void {
  const demo = store.state.demo;
  store.set({ demo: { ...demo, titleOverrides: { ...demo.titleOverrides, [id]: title } } });
}
