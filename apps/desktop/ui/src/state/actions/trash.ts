// Operations of the trash page.
import * as api from "../../api/client";
import { withBulkProgress } from "../bulkProgress";
import type { AppStore } from "../store";

export async function restoreItem(store: AppStore, id: string): Promise<void> {
  if (api.isDemoId(id)) {
    const marks = { ...store.state.demo.marks };
    if (marks[id] === "trashed") delete marks[id];
    store.set({ demo: { ...store.state.demo, marks } });
    return;
  }
  store.set({ errorNotice: null });
  try {
    await api.restoreNibbets([id]);
    await store.loader.refreshLibrary(true);
  } catch (error) {
    await store.loader.refreshLibrary(false);
    store.set({ errorNotice: api.errorText(error) });
  }
}

export async function restoreFolder(store: AppStore, id: string): Promise<void> {
  if (api.isDemoId(id)) return;
  store.set({ errorNotice: null });
  try {
    await api.restoreFrame(id);
    await store.loader.refreshLibrary(true);
  } catch (error) {
    await store.loader.refreshLibrary(false);
    store.set({ errorNotice: api.errorText(error) });
  }
}

export async function emptyTrash(store: AppStore): Promise<void> {
  if (store.undoToasts.pending) return;
  if (!store.desktop) {
    const marks: Record<string, "trashed" | "purged"> = { ...store.state.demo.marks };
    for (const [id, mark] of Object.entries(marks)) if (mark === "trashed") marks[id] = "purged";
    store.undoToasts.hide();
    store.set({ demo: { ...store.state.demo, marks }, openItem: null, previewItem: null });
    return;
  }
  try {
    await withBulkProgress("Emptying Trash", (onProgress) => api.emptyTrash(onProgress));
  } catch (error) {
    store.set({ errorNotice: api.errorText(error) });
    throw error;
  }
  // A trash page still on its way answers for what is gone.
  store.loader.trashLoads.counter += 1;
  store.loader.trashLoads.inFlight = false;
  store.undoToasts.hide();
  store.set({
    trash: { ...store.state.trash, items: [], total: 0, hasMore: false, loading: false },
    trashedFrames: [],
    trashLoaded: true,
    trashFirstLoadRequested: true,
    openItem: null,
    previewItem: null,
    errorNotice: null,
  });
  try {
    await store.loader.refreshLibrary(true);
  } catch {
    store.set({ errorNotice: "Trash emptied but refresh failed" });
  }
}
