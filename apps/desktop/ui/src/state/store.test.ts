import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ImportBatchEvent, ImportBatchResult, NibbetPage } from "../api/types";
import { deferred, FakeBridge, type Deferred } from "../test/fakeBridge";
import { frame, item, items, page, snapshot } from "../test/fixtures";
import { libraryBridge, testStore } from "../test/store";
import { AppStore } from "./store";
import {
  addItemsToFolder,
  applyFilter,
  changeSourceFilter,
  changeView,
  contextTargetIds,
  deleteFolder,
  deleteItems,
  detailNavigationList,
  emptyTrash,
  loadItemTags,
  moveItemsToFolder,
  openDetail,
  refreshColors,
  replaceSelection,
  selectAllMatching,
  selectFolder,
  setItemTags,
  setQuery,
  setSortMode,
} from "./actions";
import {
  selectFolders,
  selectImportNotice,
  selectLibrary,
  selectSelected,
  selectShownList,
  selectTrash,
} from "./derive";

let bridge: FakeBridge;
let confirm: ReturnType<typeof vi.fn>;

function makeStore(): AppStore {
  confirm = vi.fn(() => true);
  return testStore({ confirm });
}

const tick = () => vi.advanceTimersByTimeAsync(0);

async function started(): Promise<AppStore> {
  const store = makeStore();
  store.start();
  await vi.advanceTimersByTimeAsync(200);
  return store;
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  bridge = libraryBridge();
  bridge.install();
});

afterEach(() => {
  FakeBridge.uninstall();
  vi.useRealTimers();
});

describe("start-up and reloads", () => {
  it("loads the snapshot, tags and host status at once and page 0 after 180 ms", async () => {
    const store = makeStore();
    store.start();
    await tick();
    expect(bridge.callsOf("load_library_snapshot").map((c) => c.args)).toEqual([{ limit: 60 }]);
    expect(bridge.callsOf("list_tags")).toHaveLength(1);
    expect(bridge.callsOf("native_host_status")).toHaveLength(1);
    expect(bridge.callsOf("start_palette_indexing")).toHaveLength(1);
    expect(bridge.callsOf("set_palette_priority").map((c) => c.args)).toEqual([{ nibbetId: null, frameId: null }]);
    await vi.advanceTimersByTimeAsync(179);
    expect(bridge.callsOf("list_nibbet_page")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf("list_nibbet_page").map((c) => c.args)).toEqual([
      {
        frameId: null,
        includeDescendants: false,
        trashed: false,
        offset: 0,
        limit: 60,
        filter: { tags: [], mimeTypes: [] },
        sortMode: "newest",
      },
    ]);
    expect(bridge.callsOf("get_palette_index_status").length).toBeGreaterThan(0);
  });

  it("asks for one page for three quick keystrokes, with the final text", async () => {
    const store = await started();
    const before = bridge.callsOf("list_nibbet_page").length;
    setQuery(store, "s");
    await vi.advanceTimersByTimeAsync(60);
    setQuery(store, "sk");
    await vi.advanceTimersByTimeAsync(60);
    setQuery(store, "sky");
    await vi.advanceTimersByTimeAsync(179);
    expect(bridge.callsOf("list_nibbet_page")).toHaveLength(before);
    await vi.advanceTimersByTimeAsync(1);
    const sent = bridge.callsOf("list_nibbet_page").slice(before);
    expect(sent.map((c) => (c.args?.filter as { query?: string }).query)).toEqual(["sky"]);
  });

  it("refreshes the default view from the snapshot alone", async () => {
    bridge.on("load_library_snapshot", () => snapshot({ nibbets: items(60), nibbetTotal: 130 }));
    const store = makeStore();
    await store.loader.refreshLibrary();
    expect(bridge.callsOf("list_nibbet_page")).toHaveLength(0);
    expect(store.state.library).toMatchObject({ nextOffset: 60, total: 130, hasMore: true });
    expect(store.state.library.items).toHaveLength(60);
  });

  it("keeps only sane counts of the snapshot", async () => {
    bridge.on("load_library_snapshot", () =>
      snapshot({ frameCounts: { a: -1, b: "x", inbox: 3 } as never, trashTotal: -1 }),
    );
    const store = makeStore();
    await store.loader.refreshLibrary();
    expect(store.state.frameCounts).toEqual({ inbox: 3 });
    expect(store.state.trash.total).toBe(0);
  });
});

describe("stale replies", () => {
  let replies: Deferred<NibbetPage>[];
  beforeEach(() => {
    replies = [];
    bridge.on("list_nibbet_page", () => {
      const d = deferred<NibbetPage>();
      replies.push(d);
      return d.promise;
    });
  });

  it("drops a reply for a folder the user left, without clearing the newer request's loading", async () => {
    const store = await started();
    replies.splice(0).forEach((d) => d.resolve(page([])));
    await tick();
    selectFolder(store, "a");
    selectFolder(store, "b");
    const [forA, forB] = replies;
    forA?.resolve(page([item("in-a", { frameId: "a" })]));
    await tick();
    expect(store.state.library.items).toEqual([]);
    expect(store.state.library.loading).toBe(true);
    forB?.resolve(page([item("in-b", { frameId: "b" })]));
    await tick();
    expect(store.state.library.items.map((x) => x.id)).toEqual(["in-b"]);
    expect(store.state.library.loading).toBe(false);
  });

  it("ignores load-more while one runs; a reset proceeds and makes the older reply stale", async () => {
    const store = await started();
    replies.shift()?.resolve(page(items(60), { total: 130, hasMore: true }));
    await tick();
    void store.loader.loadMoreLibrary();
    void store.loader.loadMoreLibrary();
    expect(replies).toHaveLength(1);
    expect(bridge.callsOf("list_nibbet_page").at(-1)?.args?.offset).toBe(60);
    void store.loader.loadLibraryPage(null, true);
    expect(replies).toHaveLength(2);
    replies[0]?.resolve(page(items(60, 61), { offset: 60, total: 130, hasMore: true }));
    replies[1]?.resolve(page(items(5, 500), { total: 5 }));
    await tick();
    expect(store.state.library.items.map((x) => x.id)).toEqual(items(5, 500).map((x) => x.id));
    expect(store.state.library.loading).toBe(false);
  });

  it.each(["library", "trash"] as const)(
    "keeps the gallery's and the trash's loads apart when the %s reloads",
    async (reloaded) => {
      const store = await started();
      bridge.on("list_trashed_frames", () => []);
      replies.shift()?.resolve(page(items(60), { total: 130, hasMore: true }));
      await tick();
      void store.loader.loadTrashPage(true);
      replies.shift()?.resolve(page(items(60, 201), { total: 90, hasMore: true }));
      await tick();
      // One list's next page on its way holds back no other list's.
      void store.loader.loadMoreLibrary();
      void store.loader.loadMoreTrash();
      const [libraryMore, trashMore] = replies.splice(0);
      expect(trashMore).toBeDefined();
      // A reload makes only its own list's older reply stale.
      if (reloaded === "library") void store.loader.loadLibraryPage(null, true);
      else void store.loader.loadTrashPage(true);
      expect(replies).toHaveLength(1);
      libraryMore?.resolve(page(items(60, 61), { offset: 60, total: 130 }));
      trashMore?.resolve(page(items(30, 261), { offset: 60, total: 90 }));
      replies[0]?.resolve(page(items(5, 500), { total: 5 }));
      await tick();
      const ids = (list: { items: { id: string }[] }) => list.items.map((x) => x.id);
      const fresh = items(5, 500).map((x) => x.id);
      expect(ids(store.state.library)).toEqual(reloaded === "library" ? fresh : items(120).map((x) => x.id));
      expect(ids(store.state.trash)).toEqual(reloaded === "trash" ? fresh : items(90, 201).map((x) => x.id));
      expect([store.state.library.loading, store.state.trash.loading]).toEqual([false, false]);
    },
  );

  it("discards a colour page of another palette revision until Refresh", async () => {
    const store = await started();
    replies.shift()?.resolve(page([]));
    await tick();
    applyFilter(store, { ...store.state.filter, color: { hex: "#629DDA", tolerance: 40 } });
    await vi.advanceTimersByTimeAsync(180);
    replies.shift()?.resolve(page(items(60), { total: 100, hasMore: true, paletteRevision: "4" }));
    await tick();
    void store.loader.loadMoreLibrary();
    replies.shift()?.resolve(page(items(40, 61), { offset: 60, total: 100, paletteRevision: "5" }));
    await tick();
    expect(store.state.colorResultsChanged).toBe(true);
    expect(store.state.library.items).toHaveLength(60);
    refreshColors(store);
    expect(bridge.callsOf("list_nibbet_page").at(-1)?.args?.offset).toBe(0);
    replies.shift()?.resolve(page(items(60), { total: 100, hasMore: true, paletteRevision: "5" }));
    await tick();
    expect(store.state.colorResultsChanged).toBe(false);
  });

  it("does not ask again by itself after a failed load; the user can", async () => {
    const store = await started();
    replies.shift()?.resolve(page(items(60), { total: 130, hasMore: true }));
    await tick();
    void store.loader.loadMoreLibrary("auto");
    replies.shift()?.reject("database error: busy");
    await tick();
    expect(store.state.errorNotice).toBe("database error: busy");
    expect(store.state.library.autoLoadPaused).toBe(true);
    const count = replies.length;
    await store.loader.loadMoreLibrary("auto");
    expect(replies).toHaveLength(count);
    void store.loader.loadMoreLibrary("user");
    expect(replies).toHaveLength(count + 1);
  });
});

describe("revision on focus", () => {
  it("makes one revision call and nothing else when nothing moved, none when turned off", async () => {
    const store = await started();
    const snapshots = bridge.callsOf("load_library_snapshot").length;
    await store.focus.check();
    expect(bridge.callsOf("get_library_revision")).toHaveLength(1);
    expect(bridge.callsOf("load_library_snapshot")).toHaveLength(snapshots);
    store.preferences.updateSettings({ refreshOnFocus: false });
    await store.focus.check();
    expect(bridge.callsOf("get_library_revision")).toHaveLength(1);
  });

  it("reloads folders, counts and tags when the revision moved, even if a page load saw it first", async () => {
    bridge.on("list_nibbet_page", () => page([], { revision: "2" }));
    const store = await started();
    expect(store.state.revision).toBe("2");
    bridge.on("get_library_revision", () => "2");
    bridge.on("load_library_snapshot", () => snapshot({ revision: "2", frames: [frame("inbox", "Inbox"), frame("new", "New")] }));
    await store.focus.check();
    expect(bridge.callsOf("load_library_snapshot")).toHaveLength(2);
    expect(store.state.frames.map((f) => f.id)).toContain("new");
  });
});

describe("a refresh keeps the loaded range", () => {
  // A native library of `total` items n1..; `gone` ids are deleted.
  function library(total: number, gone: Set<string> = new Set(), revision = () => "1") {
    const all = items(total).filter((x) => !gone.has(x.id));
    bridge.on("load_library_snapshot", () => snapshot({ nibbets: all.slice(0, 60), nibbetTotal: all.length }));
    bridge.on("list_nibbet_page", (args) => {
      const offset = args?.offset as number;
      const limit = args?.limit as number;
      const list = all.slice(offset, offset + limit);
      return page(list, { offset, total: all.length, hasMore: offset + limit < all.length, revision: revision() });
    });
    return all;
  }

  async function loaded(count: number): Promise<AppStore> {
    const store = await started();
    await store.loader.refreshLibrary();
    while (store.state.library.items.length < count) await store.loader.loadMoreLibrary();
    return store;
  }

  it.each([
    { name: "the default view", sort: "newest" as const },
    { name: "another order", sort: "oldest" as const },
  ])("reloads what was loaded in place in $name, the deleted card closing its gap", async ({ sort }) => {
    library(400);
    const store = await loaded(0);
    setSortMode(store, sort);
    await vi.advanceTimersByTimeAsync(180);
    while (store.state.library.items.length < 240) await store.loader.loadMoreLibrary();
    const before = bridge.calls.length;
    library(400, new Set(["n100"]));
    await store.loader.refreshLibrary();
    const pages = bridge.calls.slice(before).filter((c) => c.command === "list_nibbet_page");
    expect(pages.map((c) => [c.args?.offset, c.args?.limit])).toEqual([
      [0, 200],
      [200, 40],
    ]);
    const ids = store.state.library.items.map((x) => x.id);
    expect(ids).toHaveLength(240);
    expect(ids.slice(98, 100)).toEqual(["n99", "n101"]);
    expect(store.state.library).toMatchObject({ nextOffset: 240, total: 399, hasMore: true });
  });

  it("asks again when the library changed between two of its pages", async () => {
    library(300);
    const store = await loaded(240);
    let asked = 0;
    library(300, new Set(), () => (++asked === 1 ? "1" : "2"));
    const before = bridge.callsOf("list_nibbet_page").length;
    await store.loader.refreshLibrary();
    const offsets = bridge.callsOf("list_nibbet_page").slice(before).map((c) => c.args?.offset);
    expect(offsets).toEqual([0, 200, 0, 200]);
    expect(store.state.library.items).toHaveLength(240);
    expect(store.state.revision).toBe("2");
  });

  it("puts an import in front only where the native order has it", async () => {
    library(100);
    const store = await loaded(60);
    setSortMode(store, "name");
    await vi.advanceTimersByTimeAsync(180);
    const fresh = item("fresh", { title: "Zebra" });
    bridge.on("import_image_batch", (args) => {
      const [first] = args?.items as Array<{ requestId: string }>;
      return [{ requestId: first!.requestId, ok: true, nibbet: fresh, error: null, outcome: "imported" }];
    });
    const snapshots = bridge.callsOf("load_library_snapshot").length;
    await store.imports.importPaths(["/p/fresh.png"]);
    expect(store.state.library.items[0]?.id).not.toBe("fresh");
    expect(bridge.callsOf("load_library_snapshot").length).toBe(snapshots + 1);
  });
});

describe("refresh while one runs", () => {
  it("queues one follow-up instead of dropping the request", async () => {
    const store = makeStore();
    const gates: Deferred<unknown>[] = [];
    bridge.on("load_library_snapshot", () => {
      const d = deferred();
      gates.push(d);
      return d.promise;
    });
    const first = store.loader.refreshLibrary(true);
    const second = store.loader.refreshLibrary(true);
    const third = store.loader.refreshLibrary(true);
    expect(gates).toHaveLength(1);
    gates[0]?.resolve(snapshot({ revision: "1" }));
    await tick();
    expect(gates).toHaveLength(2);
    gates[1]?.resolve(snapshot({ revision: "2", frames: [frame("inbox", "Inbox"), frame("late", "Late")] }));
    await expect(Promise.all([first, second, third])).resolves.toBeDefined();
    expect(store.state.revision).toBe("2");
    expect(store.state.frames.map((f) => f.id)).toContain("late");
  });

  it("shows a deletion made during a refresh", async () => {
    const store = makeStore();
    const gate = deferred();
    let calls = 0;
    bridge.on("load_library_snapshot", () => {
      calls += 1;
      return calls === 1 ? gate.promise : snapshot({ nibbets: [], nibbetTotal: 0 });
    });
    bridge.on("delete_nibbets", () => 1);
    const refresh = store.loader.refreshLibrary();
    const deleted = deleteItems(store, ["n1"]);
    gate.resolve(snapshot({ nibbets: [item("n1")], nibbetTotal: 1 }));
    await refresh;
    await expect(deleted).resolves.toBe(true);
    expect(calls).toBe(2);
    expect(store.state.library.items).toEqual([]);
  });
});

describe("visible items", () => {
  it("are the native pages as they came, in their order and unfiltered", async () => {
    const store = await started();
    // The native name order puts a title with an accent after the plain
    // letters; a source choice the pages answered keeps items with blank URLs.
    const first = [item("b", { title: "Birch" }), item("c", { title: "Cedar", pageUrl: "" })];
    const second = [item("a", { title: "Ámbar" })];
    bridge.on("list_nibbet_page", (args) =>
      args?.offset === 0 ? page(first, { offset: 0, total: 3, hasMore: true }) : page(second, { offset: 2, total: 3 }),
    );
    setSortMode(store, "name");
    changeSourceFilter(store, "local");
    await vi.advanceTimersByTimeAsync(180);
    await store.loader.loadMoreLibrary();
    expect(selectLibrary(store.state).visibleItems.map((x) => x.id)).toEqual(["b", "c", "a"]);
    expect(selectShownList(store.state).matchingIds).toEqual(["b", "c", "a"]);
  });
});

describe("deleting and undo", () => {
  beforeEach(() => {
    bridge.on("delete_nibbets", () => 1).on("restore_nibbets", () => 1);
  });

  it("asks before deleting for good, and shows no toast then", async () => {
    const store = await started();
    store.preferences.setDeletePolicy("forever");
    confirm.mockReturnValueOnce(false);
    await expect(deleteItems(store, ["n1", "n2", "n1"])).resolves.toBe(false);
    expect(confirm).toHaveBeenLastCalledWith("Delete 2 Frames forever?");
    expect(bridge.callsOf("delete_nibbets")).toHaveLength(0);
    await expect(deleteItems(store, ["n1"])).resolves.toBe(true);
    expect(bridge.callsOf("delete_nibbets")[0]?.args).toEqual({ ids: ["n1"], retentionDays: null });
    expect(store.state.undo).toBeNull();
  });

  it("replaces the toast with a second deletion, undoes only that one, and hides after 6 s", async () => {
    const store = await started();
    await deleteItems(store, ["n1", "n2"]);
    expect(bridge.callsOf("delete_nibbets")[0]?.args).toEqual({ ids: ["n1", "n2"], retentionDays: 31 });
    expect(store.state.undo?.label).toBe("2 Frames moved to Trash");
    await vi.advanceTimersByTimeAsync(3000);
    await deleteItems(store, ["n3"]);
    expect(store.state.undo?.label).toBe("1 Frame moved to Trash");
    await store.undoToasts.undoLast();
    expect(bridge.callsOf("restore_nibbets").map((c) => c.args)).toEqual([{ ids: ["n3"] }]);
    expect(store.state.undo).toBeNull();

    await deleteItems(store, ["n4"]);
    await vi.advanceTimersByTimeAsync(5999);
    expect(store.state.undo).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(store.state.undo).toBeNull();
  });

  it("keeps the toast after a failed undo and refuses deletions while an undo runs", async () => {
    const store = await started();
    await deleteItems(store, ["n1"]);
    const gate = deferred();
    bridge.on("restore_nibbets", () => gate.promise);
    const undo = store.undoToasts.undoLast();
    await expect(deleteItems(store, ["n2"])).resolves.toBe(false);
    gate.reject("restore the parent Frame first");
    await undo;
    expect(store.state.undo?.kind).toBe("nibbets");
    expect(store.state.errorNotice).toBe("restore the parent Frame first");
    expect(store.state.undoPending).toBe(false);
  });
});

describe("bulk moves", () => {
  it("reports added, already there and failed when adding to a folder", async () => {
    const store = await started();
    bridge.on("add_existing_nibbet_to_frame", (args) => {
      if (args?.existingNibbetId === "n2") throw "asset already belongs to Frame Alpha as n9 (trashed: false)";
      if (args?.existingNibbetId === "n3") throw "database error: disk full";
      return item("copy");
    });
    await addItemsToFolder(store, ["n1", "n2", "n3"], "a");
    expect(store.state.undo?.label).toBe("Added 1 to Alpha · 1 already there · 1 failed");
    expect(store.state.errorNotice).toBe("database error: disk full");
  });

  it("moves nothing and does not refresh when every item is already there", async () => {
    bridge.on("list_nibbet_page", () => page([item("n1", { frameId: "a" }), item("n2", { frameId: "a" })]));
    const store = await started();
    const snapshots = bridge.callsOf("load_library_snapshot").length;
    await moveItemsToFolder(store, ["n1", "n2"], "a");
    expect(bridge.callsOf("move_nibbet_to_frame")).toHaveLength(0);
    expect(bridge.callsOf("load_library_snapshot")).toHaveLength(snapshots);
    await expect(moveItemsToFolder(store, ["n1"], "nowhere")).rejects.toThrow("Destination Nibbet was not found");
  });
});

describe("imports", () => {
  function batch(handler: (items: Array<{ requestId: string }>, send: (e: ImportBatchEvent) => void) => unknown) {
    bridge.on("import_image_batch", (args) => {
      const send = bridge.channels.at(-1) as (e: ImportBatchEvent) => void;
      return handler(args?.items as Array<{ requestId: string }>, send);
    });
  }
  const result = (requestId: string, patch: Partial<ImportBatchResult>): ImportBatchResult => ({
    requestId,
    ok: true,
    nibbet: null,
    error: null,
    errorCode: null,
    existingNibbetId: null,
    existingTrashed: null,
    outcome: "new",
    ...patch,
  });

  it("adds an item once when both its message and its result arrive", async () => {
    const store = await started();
    const fresh = item("fresh");
    batch(([first], send) => {
      send({ event: "queued", jobId: "j", requestId: first!.requestId });
      send({ event: "complete", jobId: "j", requestId: first!.requestId, nibbet: fresh, linked: false });
      return [result(first!.requestId, { nibbet: fresh })];
    });
    await store.imports.importPaths(["/home/me/pics/fresh.png"]);
    expect(store.state.library.items.filter((x) => x.id === "fresh")).toHaveLength(1);
    expect(store.state.recentItems[0]?.id).toBe("fresh");
    expect(store.state.frameCounts.inbox).toBe(1);
    expect(store.state.library.total).toBe(1);
    expect(store.state.importQueue).toEqual([]);
    expect(store.state.undo).toMatchObject({ kind: "import-summary", ids: [], label: "1 imported" });
  });

  it("links a known picture with an undo that deletes it for good, and keeps it off a colour page", async () => {
    const store = await started();
    applyFilter(store, { ...store.state.filter, color: { hex: "#629DDA", tolerance: 40 } });
    const linked = item("linked");
    batch(([first]) => [result(first!.requestId, { nibbet: linked, outcome: "linked" })]);
    await store.imports.importPaths(["/p/linked.png"]);
    expect(store.state.undo).toMatchObject({
      ids: ["linked"],
      label: "1 already in your Vault — linked into Inbox",
    });
    expect(store.state.library.items.map((x) => x.id)).not.toContain("linked");
    bridge.on("delete_nibbets", () => 1);
    await store.undoToasts.undoLast();
    expect(bridge.callsOf("delete_nibbets")[0]?.args).toEqual({ ids: ["linked"], retentionDays: 0 });
  });

  it("removes a skipped entry and summarises it", async () => {
    const store = await started();
    batch(([first], send) => {
      send({ event: "skipped", jobId: "j", requestId: first!.requestId, existingNibbetId: "x", existingTrashed: false });
      return [result(first!.requestId, { outcome: "skipped" })];
    });
    await store.imports.importPaths(["/p/dup.png"]);
    expect(store.state.importQueue).toEqual([]);
    expect(store.state.undo?.label).toBe("1 skipped");
  });

  it("marks a whole failed batch, then retries one entry under a new job with its old request id", async () => {
    const store = await started();
    bridge.on("import_image_batch", () => {
      throw "Import batch exceeds the 500-image limit";
    });
    await store.imports.importPaths(["/p/a.png", "C:\\pics\\b.png"]);
    const queue = store.state.importQueue;
    expect(queue.map((e) => [e.name, e.status, e.error])).toEqual([
      ["a.png", "failed", "Import batch exceeds the 500-image limit"],
      ["b.png", "failed", "Import batch exceeds the 500-image limit"],
    ]);
    expect(selectImportNotice(store.state)?.text).toBe("Import complete · 2 failed");
    expect(store.state.errorNotice).toBe("Import batch exceeds the 500-image limit");

    const entry = queue[0]!;
    batch(([first]) => [result(first!.requestId, { ok: false, error: "image processing error: bad", outcome: null })]);
    await store.imports.retryImport(entry);
    const sent = bridge.callsOf("import_image_batch").at(-1)?.args as { jobId: string; items: unknown[] };
    expect(sent.items).toEqual([{ requestId: entry.id, frameId: "inbox", filePath: "/p/a.png" }]);
    expect(sent.jobId).not.toBe(entry.jobId);
    expect(sent.jobId).toMatch(/^import-job-/);
    expect(store.state.importQueue.find((e) => e.id === entry.id)?.error).toBe("image processing error: bad");
  });

  it.each([
    { setting: "ask", browse: "a", remembered: null, to: "a" },
    { setting: "inbox", browse: "a", remembered: null, to: "inbox" },
    { setting: "recent", browse: null, remembered: "b", to: "b" },
    { setting: "recent", browse: null, remembered: "gone", to: "inbox" },
    { setting: "ask", browse: null, remembered: "b", to: "inbox" },
  ] as const)("imports with $setting while browsing $browse into $to", async ({ setting, browse, remembered, to }) => {
    if (remembered) localStorage.setItem("nibbet-recent-frame-id", remembered);
    const store = await started();
    store.preferences.updateSettings({ defaultNibbet: setting });
    if (browse) selectFolder(store, browse);
    batch(() => []);
    await store.imports.importPaths(["/p/one.png", "/p/two.png"]);
    const sent = bridge.callsOf("import_image_batch")[0]?.args as { items: Array<{ frameId: string }> };
    expect(sent.items.map((i) => i.frameId)).toEqual([to, to]);
  });
});

describe("trash page", () => {
  it("loads its first page once, even when left and entered again before the reply", async () => {
    const store = await started();
    const gate = deferred<NibbetPage>();
    bridge.on("list_nibbet_page", (args) => (args?.trashed ? gate.promise : page([])));
    bridge.on("list_trashed_frames", () => []);
    changeView(store, "trash");
    await tick();
    changeView(store, "home");
    changeView(store, "trash");
    await vi.advanceTimersByTimeAsync(200);
    const trashCalls = bridge.callsOf("list_nibbet_page").filter((c) => c.args?.trashed);
    expect(trashCalls.map((c) => c.args?.sortMode)).toEqual(["deleted"]);
    gate.resolve(page([item("t1")], { total: 1 }));
    await tick();
    expect(selectTrash(store.state).items.map((x) => x.id)).toEqual(["t1"]);
  });
});

describe("demo mode", () => {
  beforeEach(() => FakeBridge.uninstall());

  it("shows the sample library with its fixed counts and acts locally", async () => {
    const store = makeStore();
    store.start();
    await vi.advanceTimersByTimeAsync(500);
    expect(bridge.calls).toEqual([]);
    const folders = selectFolders(store.state);
    expect(selectLibrary(store.state).visibleItems).toHaveLength(19);
    expect(selectLibrary(store.state).framesTotal).toBe(286);
    expect(folders.folderCount).toBe(14);
    expect(folders.sidebarCounts["demo-frame-inbox"]).toBe(42);
    expect(folders.sidebarCounts["demo-frame-backgrounds"]).toBe(63);
    expect(folders.sidebarCounts["demo-frame-motion"]).toBe(3);

    await selectAllMatching(store);
    expect(selectSelected(store.state).selectedCount).toBe(19);
    await deleteItems(store, ["demo-nibbet-01", "demo-nibbet-02", "nope"]);
    expect(selectLibrary(store.state).visibleItems).toHaveLength(17);
    expect(selectTrash(store.state).items.map((x) => x.id)).toEqual(["demo-nibbet-01", "demo-nibbet-02"]);
    expect(store.state.undo?.label).toBe("2 Frames moved to Trash");
    await store.undoToasts.undoLast();
    expect(selectLibrary(store.state).visibleItems).toHaveLength(19);

    await deleteItems(store, ["demo-nibbet-03"]);
    await emptyTrash(store);
    expect(selectTrash(store.state).items).toEqual([]);
    expect(selectLibrary(store.state).visibleItems).toHaveLength(18);

    setQuery(store, "texture");
    expect(selectLibrary(store.state).visibleItems.map((x) => x.id)).toEqual(
      expect.arrayContaining(["demo-nibbet-04", "demo-nibbet-06"]),
    );
    await store.imports.importFromPicker();
    expect(store.state.errorNotice).toMatch(/desktop shell/);
    expect(bridge.calls).toEqual([]);
  });
});

describe("helpers for the views", () => {
  it("targets the selection from a selected card and navigates over loaded selected items", async () => {
    bridge.on("list_nibbet_page", () => page(items(5)));
    const store = await started();
    replaceSelection(store, ["n2", "n4"]);
    expect(contextTargetIds(store, "n4")).toEqual(["n2", "n4"]);
    expect(contextTargetIds(store, "n3")).toEqual(["n3"]);
    expect(detailNavigationList(store, "n2").map((x) => x.id)).toEqual(["n2", "n4"]);
    expect(detailNavigationList(store, "n1")).toHaveLength(5);
  });
});

describe("theme", () => {
  it("follows the system for 'system', applies the root attributes and stores the preference", async () => {
    let systemDark = false;
    let notify: (dark: boolean) => void = () => undefined;
    const store = new AppStore({
      confirm: () => true,
      systemPrefersDark: () => systemDark,
      watchSystemTheme: (fn) => {
        notify = fn;
        return () => undefined;
      },
    });
    store.start();
    const root = document.documentElement;
    expect([root.dataset.theme, root.dataset.themePreference, root.style.colorScheme]).toEqual(["light", "system", "light"]);
    systemDark = true;
    notify(true);
    expect(root.dataset.theme).toBe("dark");
    store.preferences.setTheme("light");
    expect([root.dataset.theme, root.dataset.themePreference]).toEqual(["light", "light"]);
    expect(localStorage.getItem("nibbet-theme")).toBe("light");
  });
});

describe("palette of the shown item", () => {
  it("fetches again only for a change of its own asset, and ignores a reply for another item", async () => {
    const palettes: Deferred<unknown>[] = [];
    bridge.on("get_nibbet_palette", () => {
      const d = deferred();
      palettes.push(d);
      return d.promise;
    });
    const store = await started();
    openDetail(store, item("n1"));
    openDetail(store, item("n2"));
    palettes[1]?.resolve({ assetId: "asset-n2", status: "ready", algorithmVersion: 1, colors: [], errorCode: null });
    palettes[0]?.resolve({ assetId: "asset-n1", status: "ready", algorithmVersion: 1, colors: [], errorCode: null });
    await tick();
    expect(store.state.itemPalette).toMatchObject({ nibbetId: "n2", palette: { assetId: "asset-n2" } });
    bridge.emit("palette-changed", ["asset-other"]);
    expect(palettes).toHaveLength(2);
    bridge.emit("palette-changed", ["asset-n2"]);
    expect(palettes).toHaveLength(3);
    expect(bridge.callsOf("set_palette_priority").at(-1)?.args).toEqual({ nibbetId: "n2", frameId: null });
  });
});

describe("tags of the shown item", () => {
  it("shows a failed tag load in the error notice and marks the entry", async () => {
    bridge.on("get_nibbet_tags", () => Promise.reject("database error: locked"));
    const store = await started();
    await loadItemTags(store, "n1");
    expect(store.state.tagStatus.n1).toBe("error");
    expect(store.state.errorNotice).toBe("database error: locked");
  });

  it.each([
    ["normalises and sorts the reply of list_tags", () => ["zebra", " Apple ", "apple", "mango"], ["Apple", "mango", "zebra"]],
    ["adds the saved tags to the known ones when list_tags fails", () => Promise.reject("busy"), ["kiwi", "old", "sky"]],
  ])("after a save it %s", async (_name, listTags, known) => {
    bridge.on("list_tags", () => ["old", "sky"]).on("get_nibbet_tags", () => []);
    const store = await started();
    await loadItemTags(store, "n1");
    bridge.on("set_nibbet_tags", (args) => args?.tags).on("list_tags", listTags);
    await setItemTags(store, "n1", ["sky", "kiwi"]);
    expect(store.state.tagStore.n1).toEqual(["sky", "kiwi"]);
    expect(store.state.knownTags).toEqual(known);
  });
});

describe("deleting a folder", () => {
  it("refuses the protected folder, asks with the subtree count, and offers undo", async () => {
    bridge.on("load_library_snapshot", () =>
      snapshot({
        frames: [frame("inbox", "Inbox"), frame("a", "Alpha"), frame("a1", "Inner", "a")],
        frameCounts: { a: 2, a1: 1 },
      }),
    );
    bridge.on("delete_frame", () => null).on("restore_frame", () => frame("a", "Alpha"));
    const store = await started();
    await expect(deleteFolder(store, "inbox")).resolves.toBe(false);
    expect(store.state.errorNotice).toBe("Inbox is a protected Nibbet.");
    selectFolder(store, "a1");
    await expect(deleteFolder(store, "a")).resolves.toBe(true);
    expect(confirm).toHaveBeenLastCalledWith('Move "Alpha" with its 3 Frames to Trash for 31 days?');
    expect(bridge.callsOf("delete_frame")[0]?.args).toEqual({ id: "a", retentionDays: 31 });
    expect(store.state.selectedFrameId).toBeNull();
    expect(store.state.undo).toMatchObject({ kind: "frame", label: "Alpha moved to Trash" });
    await store.undoToasts.undoLast();
    expect(bridge.callsOf("restore_frame")[0]?.args).toEqual({ id: "a" });
  });
});

describe("browsing a folder", () => {
  it("loads it at once and starts no debounced reload", async () => {
    const store = await started();
    const before = bridge.callsOf("list_nibbet_page").length;
    selectFolder(store, "a");
    expect(bridge.callsOf("list_nibbet_page")).toHaveLength(before + 1);
    await vi.advanceTimersByTimeAsync(500);
    expect(bridge.callsOf("list_nibbet_page")).toHaveLength(before + 1);
    expect(bridge.callsOf("list_nibbet_page").at(-1)?.args).toMatchObject({ frameId: "a", offset: 0 });
    expect(localStorage.getItem("nibbet-recent-frame-id")).toBe("a");
  });
});
