// The toast that offers to undo the last operation, and the undo itself.
import * as api from "../../api/client";
import { BULK_PROGRESS_MIN_IDS, withBulkProgress } from "../bulkProgress";
import type { AppStore } from "../store";
import type { UndoToast } from "../types";

export const UNDO_TOAST_MS = 6000;

export class UndoToasts {
  private timer: ReturnType<typeof setTimeout> | null = null;
  // Set while an undo runs: no other toast and no other undo meanwhile.
  private pendingNow = false;

  constructor(private readonly store: AppStore) {}

  get pending(): boolean {
    return this.pendingNow;
  }

  show(toast: UndoToast): void {
    if (this.pendingNow) return;
    this.clearTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.store.set({ undo: null });
    }, UNDO_TOAST_MS);
    this.store.set({ undo: toast });
  }

  hide(): void {
    this.clearTimer();
    this.store.set({ undo: null });
  }

  dismiss(): void {
    if (this.pendingNow) return;
    this.hide();
  }

  async undoLast(): Promise<void> {
    const store = this.store;
    const toast = store.state.undo;
    if (!toast || this.pendingNow) return;
    this.clearTimer();
    if (!store.desktop && toast.kind === "nibbets" && toast.ids.every((id) => api.isDemoId(id))) {
      const marks = { ...store.state.demo.marks };
      for (const id of toast.ids) if (marks[id] === "trashed") delete marks[id];
      store.set({ demo: { ...store.state.demo, marks }, undo: null });
      return;
    }
    this.pendingNow = true;
    store.set({ errorNotice: null, undoPending: true });
    try {
      if (toast.kind === "frame") await api.restoreFrame(toast.frameId);
      else if (toast.kind === "import-summary") {
        if (toast.ids.length > 0) await api.deleteNibbets(toast.ids, 0);
      } else if (toast.ids.length < BULK_PROGRESS_MIN_IDS) await api.restoreNibbets(toast.ids);
      else await withBulkProgress("Restoring", (onProgress) => api.restoreNibbets(toast.ids, onProgress));
      await store.loader.refreshLibrary(true);
      this.pendingNow = false;
      store.set({ undoPending: false, undo: null });
    } catch (error) {
      await store.loader.refreshLibrary(false);
      this.pendingNow = false;
      store.set({ undoPending: false, errorNotice: api.errorText(error) });
    }
  }

  dispose(): void {
    this.clearTimer();
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
