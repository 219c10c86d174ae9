import { describe, expect, it } from "vitest";
import { deferred } from "../../test/fakeBridge";
import { item, items } from "../../test/fixtures";
import { testStore, withLibraryBridge } from "../../test/store";
import { selectSelected } from "../derive";
import type { LibraryState } from "../types";
import { setQuery } from "./navigation";
import { selectAllMatching, toggleSelection } from "./selection";

const fake = withLibraryBridge();

describe("selecting", () => {
  it.each<{ name: string; state: Partial<LibraryState>; sent: Record<string, unknown> }>([
    { name: "the library", state: {}, sent: { frameId: null, includeDescendants: false, trashed: false } },
    {
      name: "a folder with its sub-folders",
      state: { selectedFrameId: "a", navigator: { ...testStore().state.navigator, includeDescendants: true } },
      sent: { frameId: "a", includeDescendants: true, trashed: false },
    },
    { name: "the trash", state: { activeView: "trash", selectedFrameId: "a" }, sent: { frameId: null, trashed: true } },
  ])("selects every match of $name, also those not loaded yet", async ({ state, sent }) => {
    fake.bridge.on("list_nibbet_ids", () => ["n1", "n2", "n3"]);
    const store = testStore();
    store.set({ ...state, trashFirstLoadRequested: true, library: { ...store.state.library, items: [item("n1")] } });
    await selectAllMatching(store);
    expect(fake.bridge.callsOf("list_nibbet_ids")[0]?.args).toMatchObject(sent);
    expect(store.state.selection).toMatchObject({ kind: "all-matching", matchingIds: ["n1", "n2", "n3"] });
  });

  it("drops ids that come after the user moved on, and says why none came", async () => {
    const ids = deferred<string[]>();
    fake.bridge.on("list_nibbet_ids", () => ids.promise);
    const store = testStore();
    const selecting = selectAllMatching(store);
    setQuery(store, "sky");
    ids.resolve(["n1"]);
    await selecting;
    expect(selectSelected(store.state).selectedIds).toEqual([]);

    fake.bridge.on("list_nibbet_ids", () => {
      throw new Error("query failed");
    });
    await selectAllMatching(store);
    expect(store.state.errorNotice).toBe("query failed");
  });

  it("toggles a card in and out of the shown list's selection", () => {
    const store = testStore();
    store.set({ library: { ...store.state.library, items: items(3) } });
    toggleSelection(store, "n2");
    toggleSelection(store, "n3");
    expect(selectSelected(store.state).selectedIds).toEqual(["n2", "n3"]);
    toggleSelection(store, "n2");
    expect(selectSelected(store.state).selectedIds).toEqual(["n3"]);
  });
});
