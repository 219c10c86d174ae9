// Imports from the file picker and from files dropped on the window: the
// queue the notices show, the imported items put in front of the lists, and
// the summary toast that can undo a batch.
import * as api from "../../api/client";
import { filterKeyCount } from "../../api/filter";
import { DEMO_IMPORT_REFUSAL } from "../../api/demo";
import type { ImportBatchEvent, ImportBatchResult, Nibbet } from "../../api/types";
import * as queue from "../importQueue";
import type { ImportEntry } from "../importQueue";
import { selectFilter, selectFolderScope, selectIsDefaultView } from "../derive";
import { setRevision } from "../pagedList";
import { putInFront } from "../pages";
import type { AppStore } from "../store";
import type { LibraryState } from "../types";

export const NO_FILE_PICKER =
  "No file picker is available in this browser window. To import, drop image files onto the window, or send their paths with the import_image_batch command.";

export class ImportController {
  // An item arrives both by its event and in the batch's results; it is put
  // in the lists once.
  private appliedRequestIds = new Set<string>();
  // An item arrived that the shown list holds somewhere other than in front.
  private listMissesImports = false;
  private stopDrops: (() => void) | null = null;

  constructor(private readonly store: AppStore) {}

  // Listens for files dropped on the window until dispose().
  listenForDrops(): void {
    let unlisten: (() => void) | null = null;
    let stopped = false;
    api
      .listen(api.FILE_DROP_EVENT, (payload) => {
        const paths = (payload as { paths?: unknown } | null)?.paths;
        if (Array.isArray(paths)) {
          void this.importPaths(paths.filter((p): p is string => typeof p === "string"));
        }
      })
      .then((fn) => {
        if (stopped) fn();
        else unlisten = fn;
      })
      .catch(() => undefined);
    this.stopDrops = () => {
      stopped = true;
      unlisten?.();
    };
  }

  dispose(): void {
    this.stopDrops?.();
    this.stopDrops = null;
  }

  async importFromPicker(): Promise<void> {
    if (!this.store.desktop) {
      this.store.set({ errorNotice: DEMO_IMPORT_REFUSAL });
      return;
    }
    let paths: string[] | string | null;
    try {
      paths = await api.openDialog({
        multiple: true,
        filters: [{ name: "Images", extensions: ["png", "jpg", "jpeg", "webp", "gif", "bmp", "tiff", "svg"] }],
      });
    } catch (error) {
      this.store.set({ errorNotice: api.errorText(error) });
      return;
    }
    if (paths === null) {
      // A browser on the loopback shell has no native dialog behind it: its
      // "cancel" is all there is, so say what does work instead.
      if (api.servedOverLoopback()) this.store.set({ errorNotice: NO_FILE_PICKER });
      return;
    }
    await this.importPaths(typeof paths === "string" ? [paths] : paths);
  }

  async importPaths(paths: readonly string[]): Promise<void> {
    if (paths.length === 0) return;
    if (!this.store.desktop) {
      this.store.set({ errorNotice: DEMO_IMPORT_REFUSAL });
      return;
    }
    const { frameId, frameName } = this.destination();
    const jobId = queue.newJobId();
    const entries: ImportEntry[] = paths.map((path) => ({
      id: queue.newRequestId(),
      jobId,
      name: queue.baseName(path),
      path,
      frameId,
      frameName,
      status: "queued",
    }));
    await this.runBatch(entries, true);
  }

  async retryImport(entry: ImportEntry): Promise<void> {
    const store = this.store;
    const jobId = queue.newJobId();
    store.set({ importQueue: queue.retry(store.state.importQueue, entry.id, jobId) });
    const again = store.state.importQueue.find((e) => e.id === entry.id) ?? { ...entry, jobId };
    await this.runBatch([again], false);
  }

  dismissImport(entry: ImportEntry): void {
    this.store.set({ importQueue: queue.skip(this.store.state.importQueue, entry.id) });
  }

  // The whole notice at once; later events of a batch still running find no
  // entry and change nothing.
  dismissAllImports(): void {
    if (this.store.state.importQueue.length > 0) this.store.set({ importQueue: [] });
  }

  private destination(): { frameId: string | null; frameName: string } {
    const s = this.store.state;
    const frames = s.frames;
    let frameId: string | null;
    if (s.settings.defaultNibbet === "inbox") frameId = s.defaultFrameId;
    else if (s.settings.defaultNibbet === "recent") {
      frameId =
        s.recentFrameId !== null && frames.some((f) => f.id === s.recentFrameId) ? s.recentFrameId : s.defaultFrameId;
    } else frameId = s.selectedFrameId ?? s.defaultFrameId;
    const name =
      frames.find((f) => f.id === frameId)?.name ??
      frames.find((f) => f.id === s.selectedFrameId)?.name ??
      "Inbox";
    return { frameId, frameName: name };
  }

  private async runBatch(entries: readonly ImportEntry[], addToQueue: boolean): Promise<void> {
    const store = this.store;
    const first = entries[0];
    if (!first) return;
    if (addToQueue) store.set({ importQueue: queue.enqueue(store.state.importQueue, entries) });
    store.set({ errorNotice: null });
    const onEvent = (message: ImportBatchEvent) => {
      store.set({ importQueue: queue.applyEvent(store.state.importQueue, queue.queueEventFromChannel(message)) });
      if (message.event === "complete" && message.nibbet) this.putImported(message.requestId, message.nibbet);
    };
    let results: ImportBatchResult[];
    try {
      results = await api.importImageBatch(
        first.jobId,
        entries.map((e) => ({ requestId: e.id, frameId: e.frameId, filePath: e.path })),
        onEvent,
      );
    } catch (error) {
      const text = api.errorText(error);
      store.set({
        importQueue: queue.fail(
          store.state.importQueue,
          entries.map((e) => e.id),
          text,
        ),
        errorNotice: text,
      });
      return;
    }
    for (const r of Array.isArray(results) ? results : []) {
      if (r.ok && r.nibbet) {
        this.putImported(r.requestId, r.nibbet);
        store.set({ importQueue: queue.applyEvent(store.state.importQueue, { event: "complete", requestId: r.requestId }) });
      } else if (r.outcome === "skipped") {
        store.set({ importQueue: queue.applyEvent(store.state.importQueue, { event: "skipped", requestId: r.requestId }) });
      } else if (r.error !== null && r.error !== undefined) {
        store.set({
          importQueue: queue.applyEvent(store.state.importQueue, {
            event: "failed",
            requestId: r.requestId,
            error: r.error,
            errorCode: r.errorCode,
            existingNibbetId: r.existingNibbetId,
            existingTrashed: r.existingTrashed,
          }),
        });
      }
    }
    const summary = queue.summarizeResults(Array.isArray(results) ? results : []);
    store.undoToasts.show({
      kind: "import-summary",
      ids: summary.linkedIds,
      label: queue.summaryText(summary, first.frameName || "Inbox"),
    });
    if (this.listMissesImports) {
      this.listMissesImports = false;
      await store.loader.refreshLibrary();
      return;
    }
    try {
      const revision = await api.getLibraryRevision();
      setRevision(store, revision);
      // What the import changed is already in the lists.
      store.set({ snapshotRevision: revision });
    } catch {
      // The next focus check reloads instead.
    }
  }

  private putImported(requestId: string, item: Nibbet): void {
    if (this.appliedRequestIds.has(requestId)) return;
    this.appliedRequestIds.add(requestId);
    const s = this.store.state;
    const patch: Partial<LibraryState> = {
      recentItems: putInFront(s.recentItems, item),
      frameCounts: { ...s.frameCounts, [item.frameId]: (s.frameCounts[item.frameId] ?? 0) + 1 },
    };
    // In front only where the native order puts a new item: the newest first
    // of the whole library or of its own folder, with nothing filtered. Any
    // other list learns of it by a reload in place once the batch is done.
    if (this.frontIsItsPlace(item)) {
      const list = s.library;
      const items = putInFront(list.items, item);
      const total = list.total + 1;
      patch.library = { ...list, items, nextOffset: list.nextOffset + 1, total, hasMore: items.length < total };
    } else {
      this.listMissesImports = true;
    }
    this.store.set(patch);
  }

  private frontIsItsPlace(item: Nibbet): boolean {
    const store = this.store;
    const s = store.state;
    if (s.selectedFrameId === null) return selectIsDefaultView(s);
    if (!selectFolderScope(s)?.has(item.frameId)) return false;
    return (
      s.query.trim() === "" &&
      s.sourceFilter === "all" &&
      s.sortMode === "newest" &&
      filterKeyCount(selectFilter(s)) === 0
    );
  }
}
