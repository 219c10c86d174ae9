import { describe, expect, it } from "vitest";
import { FakeBridge } from "../../test/fakeBridge";
import { frame, item, items, page, snapshot } from "../../test/fixtures";
import { testStore, withLibraryBridge } from "../../test/store";
import { RELOAD_PAGE_SIZE } from "../pagedList";

const fake = withLibraryBridge();

// Answers list_nibbet_page from one list of `total` items, as the native side pages it.
function library(total: number) {
  const all = items(total);
  fake.bridge.on("list_nibbet_page", (args) => {
    const offset = Number(args?.offset ?? 0);
    const limit = Number(args?.limit ?? 60);
    const list = all.slice(offset, offset + limit);
    return page(list, { offset, limit, total, hasMore: offset + list.length < total });
  });
}

const limits = () => fake.bridge.callsOf("list_nibbet_page").map((c) => [c.args?.offset, c.args?.limit]);

describe("the library loader", () => {
  it("loads the snapshot's folders, counts and tags on a refresh", async () => {
    fake.bridge
      .on("load_library_snapshot", () => snapshot({ frames: [frame("inbox", "Inbox")], frameCounts: { inbox: 2 }, trashTotal: 4 }))
      .on("list_tags", () => ["sky"]);
    const store = testStore();
    await store.loader.refreshLibrary();
    expect(store.state).toMatchObject({
      frames: [frame("inbox", "Inbox")],
      frameCounts: { inbox: 2 },
      knownTags: ["sky"],
      assetRoot: "/lib",
      refreshing: false,
    });
    expect(store.state.trash.total).toBe(4);
  });

  it("reports a failed refresh, and hands it on only when asked to", async () => {
    fake.bridge.on("load_library_snapshot", () => {
      throw new Error("database is locked");
    });
    const store = testStore();
    await store.loader.refreshLibrary();
    expect(store.state).toMatchObject({ errorNotice: "database is locked", refreshing: false });
    await expect(store.loader.refreshLibrary(true)).rejects.toThrow("database is locked");
  });

  it("empties a desktop library's lists in the sample library", async () => {
    const store = testStore();
    store.set({ frames: [frame("a", "Alpha")], recentItems: [item("n1")], assetRoot: "/lib" });
    FakeBridge.uninstall();
    fake.bridge.calls = [];
    await store.loader.refreshLibrary();
    expect(store.state).toMatchObject({ frames: [], recentItems: [], assetRoot: "" });
    expect(fake.bridge.calls).toEqual([]);
  });

  it("asks for the next page by itself only while nothing paused it", async () => {
    library(130);
    const store = testStore();
    await store.loader.loadLibraryPage(null, true);
    store.set({ library: { ...store.state.library, autoLoadPaused: true } });
    await store.loader.loadMoreLibrary("auto");
    store.set({ library: { ...store.state.library, autoLoadPaused: false } });
    store.reload.schedule();
    await store.loader.loadMoreLibrary("auto");
    store.reload.dispose();
    expect(limits()).toEqual([[0, 60]]);
    await store.loader.loadMoreLibrary("user");
    await store.loader.loadMoreLibrary("auto");
    expect(limits()).toEqual([[0, 60], [60, 60], [120, 60]]);
    expect(store.state.library).toMatchObject({ nextOffset: 130, hasMore: false });
    await store.loader.loadMoreLibrary("user");
    expect(limits()).toHaveLength(3);
  });

  it("loads every page left in the largest pages there are", async () => {
    library(500);
    const store = testStore();
    await store.loader.loadLibraryPage(null, true);
    await store.loader.loadLibraryToEnd();
    expect(limits()).toEqual([
      [0, 60],
      [60, RELOAD_PAGE_SIZE],
      [260, RELOAD_PAGE_SIZE],
      [460, RELOAD_PAGE_SIZE],
    ]);
    expect(store.state.library.items).toHaveLength(500);
  });

  it("brings the trashed folders with the trash's first page only", async () => {
    library(70);
    fake.bridge.on("list_trashed_frames", () => [frame("old", "Old")]);
    const store = testStore();
    await store.loader.loadTrashPage(true);
    await store.loader.loadMoreTrash();
    expect(fake.bridge.callsOf("list_trashed_frames")).toHaveLength(1);
    expect(fake.bridge.callsOf("list_nibbet_page").map((c) => [c.args?.trashed, c.args?.sortMode])).toEqual([
      [true, "deleted"],
      [true, "deleted"],
    ]);
    expect(store.state).toMatchObject({ trashLoaded: true, trashedFrames: [frame("old", "Old")] });
    expect(store.state.trash.items).toHaveLength(70);
  });
});
