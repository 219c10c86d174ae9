// Follows the colour index while a desktop library is open: starts the
// indexer, keeps its status and the shown item's palette current, and tells
// the indexer which item and folder to do first.
import * as api from "../../api/client";
import type { AppStore } from "../store";
import type { LibraryState } from "../types";

export class PaletteTracker {
  private active = false;
  private stopListening: (() => void) | null = null;
  private priorityKey = "";
  // The asset whose palette is shown; a change event naming it reloads it.
  private assetId: string | null = null;

  constructor(private readonly store: AppStore) {}

  // After a change of state: the tracker runs while a library is open, and the
  // indexer hears of a change of the shown item or folder.
  follow(next: LibraryState): void {
    const desktop = this.store.desktop;
    const active = desktop && next.assetRoot !== "";
    if (active !== this.active) {
      if (active) this.start();
      else this.dispose();
    }

    const shown = next.openItem ?? next.previewItem;
    const key = JSON.stringify([next.assetRoot, shown?.id ?? null, next.selectedFrameId]);
    if (key !== this.priorityKey) {
      this.priorityKey = key;
      if (desktop && next.assetRoot !== "") {
        api.setPalettePriority(shown?.id ?? null, next.selectedFrameId).catch(() => undefined);
      }
    }
  }

  // After a change of state: a newly shown item's palette is asked for.
  followShown(prev: LibraryState, next: LibraryState): void {
    const shownId = (next.openItem ?? next.previewItem)?.id ?? null;
    const prevShown = (prev.openItem ?? prev.previewItem)?.id ?? null;
    if (shownId === prevShown) return;
    this.assetId = null;
    this.store.amend({ itemPalette: { nibbetId: shownId, palette: null, error: null } });
    if (shownId !== null) void this.fetchItemPalette(shownId);
  }

  // The window came back: what may have changed meanwhile is asked for again.
  onWindowFocus(): void {
    if (this.active) void this.fetchStatus();
    const shown = this.store.state.openItem ?? this.store.state.previewItem;
    if (shown && !api.isDemoId(shown.id)) void this.fetchItemPalette(shown.id);
  }

  async retryItemPalette(): Promise<void> {
    const store = this.store;
    const nibbetId = store.state.itemPalette.nibbetId;
    if (nibbetId === null || !store.desktop || api.isDemoId(nibbetId)) return;
    try {
      await api.retryNibbetPalette(nibbetId);
    } catch (error) {
      if (store.state.itemPalette.nibbetId === nibbetId) {
        store.set({ itemPalette: { ...store.state.itemPalette, error: api.errorText(error) } });
      }
      return;
    }
    await this.fetchItemPalette(nibbetId);
  }

  dispose(): void {
    this.active = false;
    this.stopListening?.();
    this.stopListening = null;
  }

  private start(): void {
    this.active = true;
    let stopped = false;
    let unlisten: (() => void) | null = null;
    void (async () => {
      try {
        await api.startPaletteIndexing();
      } catch {
        // The status fetch below still tells what there is.
      }
      if (!stopped) await this.fetchStatus();
    })();
    api
      .listen(api.PALETTE_CHANGED_EVENT, (payload) => {
        void this.fetchStatus();
        this.onPaletteChanged(payload);
      })
      .then((fn) => {
        if (stopped) fn();
        else unlisten = fn;
      })
      .catch(() => undefined);
    this.stopListening = () => {
      stopped = true;
      unlisten?.();
    };
  }

  private async fetchStatus(): Promise<void> {
    try {
      const status = await api.getPaletteIndexStatus();
      this.store.set({ paletteIndex: status });
    } catch {
      // The last status stays.
    }
  }

  private onPaletteChanged(payload: unknown): void {
    const shown = this.store.state.openItem ?? this.store.state.previewItem;
    if (!shown || api.isDemoId(shown.id)) return;
    const ids = Array.isArray(payload) ? payload : [];
    if (this.assetId === null || ids.includes(this.assetId)) {
      void this.fetchItemPalette(shown.id);
    }
  }

  private async fetchItemPalette(nibbetId: string): Promise<void> {
    const store = this.store;
    if (!store.desktop || api.isDemoId(nibbetId)) return;
    try {
      const palette = await api.getNibbetPalette(nibbetId);
      if (store.state.itemPalette.nibbetId !== nibbetId) return;
      this.assetId = palette.assetId;
      store.set({ itemPalette: { nibbetId, palette, error: null } });
    } catch (error) {
      if (store.state.itemPalette.nibbetId !== nibbetId) return;
      store.set({ itemPalette: { ...store.state.itemPalette, error: api.errorText(error) } });
    }
  }
}
