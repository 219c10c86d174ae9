import { describe, expect, it } from "vitest";
import { fails } from "../../test/fakeBridge";
import { frame, item, items } from "../../test/fixtures";
import { testStore, withLibraryBridge } from "../../test/store";
import { moveItemToFolder, replaceItem, setItemTags, tagSelection } from "./items";
import { replaceSelection } from "./selection";

const fake = withLibraryBridge();

describe("operations on items", () => {
  it("tags each selected item, keeps what went through and reports what failed", async () => {
    const store = testStore();
    store.set({ library: { ...store.state.library, items: items(3) } });
    await expect(tagSelection(store, "sky")).rejects.toThrow("Select at least one Frame");
    replaceSelection(store, ["n1", "n2"]);
    fake.bridge
      .on("get_nibbet_tags", (args) => (args?.id === "n2" ? fails("n2 is gone")() : ["blue"]))
      .on("set_nibbet_tags", (args) => args?.tags)
      .on("list_tags", () => ["blue", "sky"]);
    await tagSelection(store, "sky");
    expect(store.state.tagStore).toEqual({ n1: ["blue", "sky"] });
    expect(store.state.tagStatus).toEqual({ n1: "ready" });
    expect(store.state.knownTags).toEqual(["blue", "sky"]);
    expect(store.state.errorNotice).toBe("n2 is gone");

    fake.bridge.on("get_nibbet_tags", fails("locked"));
    await expect(tagSelection(store, "sea")).rejects.toThrow("locked");
  });

  it("stores an item's tags as the native side kept them, and the known tags even when they cannot be read", async () => {
    const store = testStore();
    store.set({ knownTags: ["old"] });
    fake.bridge.on("set_nibbet_tags", () => ["Sky", "sea"]).on("list_tags", fails("locked"));
    await setItemTags(store, "n1", ["sky ", "sea", "sky"]);
    expect(fake.bridge.callsOf("set_nibbet_tags")[0]?.args).toEqual({ id: "n1", tags: ["sky", "sea"] });
    expect(store.state.tagStore.n1).toEqual(["Sky", "sea"]);
    expect(store.state.knownTags).toEqual(expect.arrayContaining(["old", "Sky", "sea"]));
  });

  it("replaces every copy of an updated item", () => {
    const store = testStore();
    const old = item("n1", { title: "Old" });
    store.set({
      library: { ...store.state.library, items: [old, item("n2")] },
      recentItems: [old],
      trash: { ...store.state.trash, items: [old] },
      openItem: old,
      previewItem: item("n2"),
    });
    const updated = item("n1", { title: "New" });
    replaceItem(store, updated);
    const s = store.state;
    expect([s.library.items[0], s.recentItems[0], s.trash.items[0], s.openItem]).toEqual([updated, updated, updated, updated]);
    expect(s.previewItem).toEqual(item("n2"));
  });

  it("moves one item and opens the folder it went to; refuses an unknown folder and skips its own", async () => {
    const store = testStore();
    store.set({ frames: [frame("a", "Alpha"), frame("b", "Beta")], openItem: item("n1", { frameId: "a" }) });
    await expect(moveItemToFolder(store, item("n1", { frameId: "a" }), "zzz")).rejects.toThrow("was not found");
    await moveItemToFolder(store, item("n1", { frameId: "a" }), "a");
    expect(fake.bridge.callsOf("move_nibbet_to_frame")).toEqual([]);
    await moveItemToFolder(store, item("n1", { frameId: "a" }), "b");
    expect(fake.bridge.callsOf("move_nibbet_to_frame").map((c) => c.args)).toEqual([{ id: "n1", frameId: "b" }]);
    expect(store.state).toMatchObject({ selectedFrameId: "b", openItem: null });

    fake.bridge.on("move_nibbet_to_frame", fails("locked"));
    await expect(moveItemToFolder(store, item("n2", { frameId: "b" }), "a")).rejects.toThrow("locked");
    expect(store.state.errorNotice).toBe("locked");
  });
});
