// A return to the window asks again for what may have changed meanwhile: the
// colour index, the shown palette and, when the library moved on, everything.
import * as api from "../../api/client";
import type { AppStore } from "../store";

export class WindowFocus {
  private stopListening: (() => void) | null = null;

  constructor(private readonly store: AppStore) {}

  listen(): void {
    const onFocus = () => void this.check();
    window.addEventListener("focus", onFocus);
    this.stopListening = () => window.removeEventListener("focus", onFocus);
  }

  dispose(): void {
    this.stopListening?.();
    this.stopListening = null;
  }

  async check(): Promise<void> {
    const store = this.store;
    if (!store.desktop) return;
    store.palette.onWindowFocus();
    if (!store.state.settings.refreshOnFocus || store.state.refreshing) return;
    try {
      const revision = await api.getLibraryRevision();
      // Compared with what folders, counts and tags were loaded at: a page
      // load in between moves `revision` but reloads none of those.
      if (revision !== store.state.snapshotRevision || revision !== store.state.revision) {
        await store.loader.refreshLibrary();
      }
    } catch (error) {
      store.set({ errorNotice: api.errorText(error) });
    }
  }
}
