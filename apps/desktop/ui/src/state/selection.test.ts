// @vitest-environment node
import { describe, expect, it } from "vitest";
import * as sel from "./selection";

const ids = (n: number, from = 1) => Array.from({ length: n }, (_, i) => `n${i + from}`);

describe("select all across items not loaded yet", () => {
  const all = ids(500);
  const loaded = all.slice(0, 60);

  it("counts every matching id, excludes and re-includes one, clears when all are excluded", () => {
    let s = sel.selectAll("k", all);
    expect(sel.selectedIds(s, "k", loaded)).toHaveLength(500);
    s = sel.toggle(s, "k", loaded, "n7");
    expect(sel.selectedIds(s, "k", loaded)).toHaveLength(499);
    expect(s.anchorId).toBe("n7");
    s = sel.toggle(s, "k", loaded, "n7");
    expect(sel.selectedIds(s, "k", loaded)).toHaveLength(500);

    let few = sel.selectAll("k", ["a", "b"]);
    few = sel.toggle(few, "k", ["a", "b"], "a");
    few = sel.toggle(few, "k", ["a", "b"], "b");
    expect(few).toEqual(sel.clearedSelection("k"));
  });

  it("keeps covering unloaded items as pages arrive, and drops exclusions that stop matching", () => {
    let s = sel.selectAll("k", all);
    s = sel.toggle(s, "k", loaded, "n3");
    const grown = sel.reconcile(s, "k", all.slice(0, 120));
    expect(sel.selectedIds(grown, "k", all.slice(0, 120))).toHaveLength(499);
    const other = { ...s, excludedIds: ["n3", "gone"] };
    expect(sel.reconcile(other, "k", loaded)).toMatchObject({ excludedIds: ["n3"] });
  });

  it("de-duplicates and treats an empty list as cleared", () => {
    expect(sel.selectAll("k", ["a", "b", "a"])).toMatchObject({ matchingIds: ["a", "b"], anchorId: "a" });
    expect(sel.selectAll("k", [])).toEqual(sel.clearedSelection("k"));
  });
});

describe("scope", () => {
  const base = {
    view: "home" as const,
    selectedFrameId: null,
    includeDescendants: false,
    query: "Sky",
    sourceFilter: "all",
    filter: { tags: [], mimeTypes: [] },
  };

  it("selects nothing under another scope key, even for ids that still match", () => {
    const key = sel.scopeKey(base);
    const s = sel.replaceMany(key, ["a", "b"], ["a", "b", "c"]);
    const changed = sel.scopeKey({ ...base, query: "sky blue" });
    expect(sel.selectedIds(s, changed, ["a", "b"])).toEqual([]);
    expect(sel.reconcile(s, changed, ["a", "b"])).toEqual(sel.clearedSelection(changed));
    // Case and blanks of the search do not change what the user looks at.
    expect(sel.scopeKey({ ...base, query: "  sky " })).toBe(key);
  });

  it("ignores a toggle of an id outside the matching list", () => {
    const s = sel.replaceMany("k", ["a"], ["a", "b"]);
    expect(sel.toggle(s, "k", ["a", "b"], "zzz")).toBe(s);
  });

  it("keeps explicit ids in display order and drops those that stop matching", () => {
    let s = sel.toggle(sel.clearedSelection("k"), "k", ["a", "b", "c"], "c");
    s = sel.toggle(s, "k", ["a", "b", "c"], "a");
    expect(sel.selectedIds(s, "k", ["a", "b", "c"])).toEqual(["a", "c"]);
    expect(sel.reconcile(s, "k", ["b", "c"])).toMatchObject({ ids: ["c"], anchorId: null });
    expect(sel.replaceMany("k", ["c", "a"], ["c", "b", "a", "c"])).toMatchObject({ ids: ["c", "a"], anchorId: "c" });
  });

  it("phrases counts", () => {
    expect([0, 1, 2].map(sel.countPhrase)).toEqual(["0 Frames", "1 Frame", "2 Frames"]);
  });
});
