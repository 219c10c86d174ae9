import { describe, expect, it } from "vitest";
import { frame, item } from "../../test/fixtures";
import { testStore, withLibraryBridge } from "../../test/store";
import * as prefs from "../preferences";
import { changeView, clearFilters, refreshColors, selectFolder, setTrashSort } from "./navigation";
import { replaceSelection } from "./selection";

const fake = withLibraryBridge();

const asked = () => fake.bridge.callsOf("list_nibbet_page").map((c) => ({ trashed: c.args?.trashed, frameId: c.args?.frameId }));

describe("navigation", () => {
  it("opens a folder: its ancestors unfold, it is remembered, and its first page loads at once", () => {
    const store = testStore();
    store.set({ frames: [frame("a", "Alpha"), frame("b", "Beta", "a"), frame("c", "Gamma", "b")], openItem: item("n1") });
    store.preferences.setExpanded("a", true);
    selectFolder(store, "c");
    expect(store.state).toMatchObject({ selectedFrameId: "c", recentFrameId: "c", activeView: "home", openItem: null });
    expect(store.state.navigator.expandedIds).toEqual(["a", "b"]);
    expect(prefs.readPreferences()).toMatchObject({ recentFrameId: "c", navigator: { expandedIds: ["a", "b"] } });
    expect(asked()).toEqual([{ trashed: false, frameId: "c" }]);
  });

  it("changes the page: no folder, no selection, and the library's first page for a library page", () => {
    const store = testStore();
    store.set({ frames: [frame("a", "Alpha")], selectedFrameId: "a", folderModal: { parentId: null } });
    replaceSelection(store, ["n1"]);
    changeView(store, "settings");
    expect(store.state).toMatchObject({ activeView: "settings", selectedFrameId: null, folderModal: null });
    expect(store.state.selection).toMatchObject({ ids: [] });
    expect(asked()).toEqual([]);
    changeView(store, "frames");
    expect(asked()).toEqual([{ trashed: false, frameId: null }]);
  });

  it.each<{ view: "home" | "trash" | "settings"; asks: { trashed: unknown; frameId: unknown }[] }>([
    { view: "home", asks: [{ trashed: false, frameId: null }] },
    { view: "trash", asks: [{ trashed: true, frameId: null }] },
    { view: "settings", asks: [] },
  ])("reloads the colour results of $view", ({ view, asks }) => {
    const store = testStore();
    store.set({ activeView: view, trashFirstLoadRequested: true });
    refreshColors(store);
    expect(asked()).toEqual(asks);
  });

  it("orders the trash at once and clears every filter", () => {
    const store = testStore();
    setTrashSort(store, "oldest");
    expect(fake.bridge.callsOf("list_nibbet_page").map((c) => c.args?.sortMode)).toEqual(["deleted-oldest"]);
    store.set({ sourceFilter: "png", filter: { ...store.state.filter, tags: ["sky"] } });
    clearFilters(store);
    expect(store.state.sourceFilter).toBe("all");
    expect(store.state.filter.tags).toEqual([]);
  });
});
