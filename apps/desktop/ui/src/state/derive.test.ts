import { describe, expect, it } from "vitest";
import { frame, item } from "../test/fixtures";
import { withLibraryBridge } from "../test/store";
import {
  selectFilter,
  selectFolders,
  selectLibrary,
  selectPage,
  selectScopeKey,
  selectSelected,
  selectShownList,
  selectTrash,
  type Selector,
} from "./derive";
import { browserDeps, initialState } from "./initialState";
import type { Selection } from "./selection";
import type { LibraryState } from "./types";

withLibraryBridge();

const picked = (scopeKey: string, ids: string[]): Selection => ({ kind: "explicit", scopeKey, ids, anchorId: null });

function library(): LibraryState {
  const s = initialState(browserDeps);
  const list = [item("n1", { frameId: "a" }), item("n2", { frameId: "b" })];
  return {
    ...s,
    frames: [frame("a", "Alpha"), frame("b", "Beta", "a")],
    frameCounts: { a: 1, b: 1 },
    library: { ...s.library, items: list, total: 2 },
    recentItems: list,
  };
}

describe("the memoised selectors", () => {
  // Each: a selector, a change it does not read (its value stays the same
  // object) and one it reads (a new value).
  type Change = Partial<LibraryState> | ((s: LibraryState) => Partial<LibraryState>);
  it.each<{ name: string; select: Selector<unknown>; still: Change; move: Change }>([
    {
      name: "folders",
      select: selectFolders,
      still: { selection: picked("", ["n1"]), library: { ...library().library, items: [] } },
      move: { frameCounts: { a: 5 } },
    },
    {
      name: "library",
      select: selectLibrary,
      still: { frameCounts: { a: 9 }, errorNotice: "x" },
      move: { library: { ...library().library, total: 3 } },
    },
    { name: "trash", select: selectTrash, still: { selectedFrameId: "a" }, move: { trashedFrames: [frame("t", "Old")] } },
    { name: "shown list", select: selectShownList, still: { query: "sky" }, move: { activeView: "trash" } },
    {
      name: "selection",
      select: selectSelected,
      still: { errorNotice: "x" },
      move: (s) => ({ selection: picked(selectScopeKey(s), ["n1"]) }),
    },
    { name: "filter", select: selectFilter, still: { selectedFrameId: "a", sortMode: "name" }, move: { query: "sky" } },
  ])("$name", ({ select, still, move }) => {
    const s = library();
    const apply = (change: Change) => ({ ...s, ...(typeof change === "function" ? change(s) : change) });
    const first = select(s);
    expect(select({ ...s })).toBe(first);
    expect(select(apply(still))).toBe(first);
    const moved = select(apply(move));
    expect(moved).not.toBe(first);
    expect(moved).not.toEqual(first);
  });

  it("agree on what is shown and selected, on the Trash page too", () => {
    const s = library();
    const chosen = (t: LibraryState) => ({ ...t, selection: picked(selectScopeKey(t), ["n2", "t1", "gone"]) });
    const home = chosen(s);
    expect(selectShownList(home).matchingIds).toEqual(["n1", "n2"]);
    expect(selectSelected(home)).toMatchObject({ selectedIds: ["n2"], selectedCount: 1, singleSelectedItem: item("n2", { frameId: "b" }) });
    // A selection made under another scope selects nothing.
    expect(selectSelected({ ...home, query: "sky" }).selectedIds).toEqual([]);

    const trash = chosen({ ...s, activeView: "trash", trash: { ...s.trash, items: [item("t1")], total: 1 } });
    expect(selectShownList(trash).currentList).toEqual([item("t1")]);
    expect(selectSelected(trash).firstLoadedSelectedItem).toEqual(item("t1"));
    expect(selectPage(trash)).toBe("trash");
    expect(selectPage({ ...s, selectedFrameId: "a" })).toBe("frames");
    expect(selectPage(s)).toBe("vault-home");
  });
});
