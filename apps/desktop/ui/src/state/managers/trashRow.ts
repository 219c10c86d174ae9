// The Trash row's answer to a drag: "armed" while one hovers over it, then a
// short "success" after a drop that went through.
import type { AppStore } from "../store";
import type { TrashRowState } from "../types";

export const TRASH_SUCCESS_MS = 620;

export class TrashRowFeedback {
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly store: AppStore) {}

  succeeded(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.store.set({ trashRowState: "success" });
    this.timer = setTimeout(() => {
      this.timer = null;
      this.store.set({ trashRowState: "idle" });
    }, TRASH_SUCCESS_MS);
  }

  // A "success" runs its course.
  hover(over: boolean): void {
    const state = this.store.state.trashRowState;
    if (state === "success") return;
    const next: TrashRowState = over ? "armed" : "idle";
    if (next !== state) this.store.set({ trashRowState: next });
  }

  dispose(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
