import { describe, expect, it } from "vitest";
import { deferred, fails, FakeBridge } from "../../test/fakeBridge";
import { item, page } from "../../test/fixtures";
import { testStore, withLibraryBridge } from "../../test/store";
import { emptyTrash, restoreFolder, restoreItem } from "./trash";

const fake = withLibraryBridge();

describe("the trash page's operations", () => {
  it.each([
    { name: "an item", run: restoreItem, command: "restore_nibbets", args: { ids: ["n1"] } },
    { name: "a folder", run: restoreFolder, command: "restore_frame", args: { id: "n1" } },
  ])("restores $name and refreshes, and after a failure refreshes too and says why", async ({ run, command, args }) => {
    const store = testStore();
    await run(store, "n1");
    expect(fake.bridge.callsOf(command).map((c) => c.args)).toEqual([args]);
    expect(fake.bridge.callsOf("load_library_snapshot")).toHaveLength(1);

    fake.bridge.on(command, fails("already restored"));
    await run(store, "n1");
    expect(fake.bridge.callsOf("load_library_snapshot")).toHaveLength(2);
    expect(store.state.errorNotice).toBe("already restored");
  });

  it("puts a sample item back by itself", async () => {
    FakeBridge.uninstall();
    const store = testStore();
    store.set({ demo: { ...store.state.demo, marks: { "demo-nibbet-01": "trashed" } } });
    await restoreItem(store, "demo-nibbet-01");
    await restoreFolder(store, "demo-frame-ui");
    expect(store.state.demo.marks).toEqual({});
    expect(fake.bridge.calls).toEqual([]);
  });

  it("empties the trash at once, drops a trash page still on its way, and says when the refresh failed", async () => {
    const store = testStore();
    store.set({ trash: { ...store.state.trash, items: [item("t1")], total: 1 }, openItem: item("t1") });
    const late = deferred();
    fake.bridge.on("list_nibbet_page", () => late.promise).on("load_library_snapshot", fails("locked"));
    const loading = store.loader.loadTrashPage(true);
    store.undoToasts.show({ kind: "nibbets", ids: ["t1"], label: "" });
    await emptyTrash(store);
    late.resolve(page([item("t2")], { total: 1 }));
    await loading;
    expect(store.state.trash).toMatchObject({ items: [], total: 0, hasMore: false, loading: false });
    expect(store.state).toMatchObject({ trashLoaded: true, openItem: null, undo: null });
    expect(store.state.errorNotice).toBe("Trash emptied but refresh failed");
  });

  it("keeps the trash when emptying fails, says why and hands the failure on", async () => {
    const store = testStore();
    store.set({ trash: { ...store.state.trash, items: [item("t1")], total: 1 } });
    fake.bridge.on("empty_trash", fails("disk full"));
    await expect(emptyTrash(store)).rejects.toThrow("disk full");
    expect(store.state.errorNotice).toBe("disk full");
    expect(store.state.trash.items).toEqual([item("t1")]);

    fake.bridge.on("empty_trash", () => ({ purged: 1 }));
    await emptyTrash(store);
    expect(store.state.errorNotice).toBeNull();
    expect(fake.bridge.callsOf("load_library_snapshot")).toHaveLength(1);
  });

  it("empties nothing while an undo runs", async () => {
    const store = testStore();
    const undo = deferred();
    fake.bridge.on("restore_nibbets", () => undo.promise);
    store.undoToasts.show({ kind: "nibbets", ids: ["t1"], label: "" });
    const undoing = store.undoToasts.undoLast();
    await emptyTrash(store);
    expect(fake.bridge.callsOf("empty_trash")).toEqual([]);
    undo.resolve(null);
    await undoing;
  });
});
