// The reload of the list the user looks at after a change of view, search,
// filter or order, once the changes pause.
import type { AppStore } from "../store";

export const RELOAD_DEBOUNCE_MS = 180;

export class DebouncedReload {
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly store: AppStore) {}

  // While a reload waits, what the lists hold is not yet what was asked for.
  get waiting(): boolean {
    return this.timer !== null;
  }

  schedule(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      const store = this.store;
      if (!store.desktop) return;
      const s = store.state;
      if (s.activeView === "home" || s.activeView === "frames") {
        void store.loader.loadLibraryPage(s.selectedFrameId, true);
      } else if (s.activeView === "trash" && s.trashLoaded) {
        void store.loader.loadTrashPage(true);
      }
    }, RELOAD_DEBOUNCE_MS);
  }

  dispose(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
