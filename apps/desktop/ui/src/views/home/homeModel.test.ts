import { describe, expect, it } from "vitest";
import { collageItems, folderCardText, homeFolders, recentRows, rowWeights } from "./homeModel";

const folders = [
  { id: "a", name: "Alpha", parentId: null, createdAt: "2026-01-01T00:00:00Z" },
  { id: "b", name: "Beta", parentId: null, createdAt: "2026-01-03T00:00:00Z" },
  { id: "c", name: "Gamma", parentId: null, createdAt: "2026-01-02T00:00:00Z" },
  { id: "d", name: "Delta", parentId: null, createdAt: "2026-01-05T00:00:00Z" },
  { id: "e", name: "Epsilon", parentId: null, createdAt: "2026-01-04T00:00:00Z" },
  { id: "a1", name: "Alpha child", parentId: "a", createdAt: "2026-01-09T00:00:00Z" },
];
const opts = { items: [], sourceFilter: "all", query: "", sortMode: "newest", counts: {} };

describe("folder row", () => {
  it("keeps four top-level folders in the sort order", () => {
    expect(homeFolders(folders, opts).map((f) => f.id)).toEqual(["d", "e", "b", "c"]);
    expect(homeFolders(folders, { ...opts, sortMode: "oldest" }).map((f) => f.id)).toEqual(["a", "c", "b", "e"]);
    expect(homeFolders(folders, { ...opts, sortMode: "name" }).map((f) => f.id)).toEqual(["a", "b", "d", "e"]);
  });

  it("largest goes by direct count, not the subtree", () => {
    const counts = { a: 1, a1: 50, b: 3, c: 2 };
    expect(homeFolders(folders, { ...opts, sortMode: "largest", counts }).map((f) => f.id)).toEqual(["b", "c", "a", "d"]);
  });

  it("a search text that matches only an item's note keeps that item's folder", () => {
    const items = [{ id: "i", frameId: "e", note: "Has the WORD inside" }];
    expect(homeFolders(folders, { ...opts, items, query: " word " }).map((f) => f.id)).toEqual(["e"]);
    expect(homeFolders(folders, { ...opts, items, query: "gam" }).map((f) => f.id)).toEqual(["c"]);
  });

  it("a source choice keeps folders holding a matching loaded item", () => {
    const items = [
      { id: "1", frameId: "a", sourceUrl: "https://x.test/" },
      { id: "2", frameId: "b", originalPath: "o/x.PNG" },
      { id: "demo-3", frameId: "c", originalPath: "/demo/x.png" },
    ];
    expect(homeFolders(folders, { ...opts, items, sourceFilter: "source" }).map((f) => f.id)).toEqual(["a"]);
    expect(homeFolders(folders, { ...opts, items, sourceFilter: "local" }).map((f) => f.id)).toEqual(["b", "c"]);
    expect(homeFolders(folders, { ...opts, items, sourceFilter: "png" }).map((f) => f.id)).toEqual(["b"]);
  });
});

describe("folder card text", () => {
  it.each([
    [0, "Open Alpha, 0 Frames", "Frames"],
    [1, "Open Alpha, 1 Frame", "Frame"],
    [12_345, "Open Alpha, 12345 Frames", "Frames"],
  ])("a subtree total of %d", (n, label, noun) => {
    // The count under the collage groups digits in the page's locale.
    expect(folderCardText("Alpha", n)).toEqual({ label, count: `${n.toLocaleString()} ${noun}` });
  });
});

describe("recent rows", () => {
  const ten = Array.from({ length: 10 }, (_, i) => i);

  it("cuts 3, 4, 3 and the last row takes the first weights", () => {
    const rows = recentRows(ten, false);
    expect(rows.map((r) => r.length)).toEqual([3, 4, 3]);
    expect(rowWeights(2, rows[2]!.length)).toEqual([1.25, 0.8, 1.35]);
    expect(rowWeights(1, 4)).toEqual([1.1, 0.75, 1.2, 0.95]);
    expect(rowWeights(3, 2)).toEqual([1.1, 0.75]);
  });

  it("makes two rows at most in demo mode and leaves out empty ones", () => {
    expect(recentRows(ten, true).map((r) => r.length)).toEqual([3, 4]);
    expect(recentRows([1, 2], true)).toEqual([[1, 2]]);
    expect(recentRows([], false)).toEqual([]);
  });

  it("collage takes the first three direct items", () => {
    const items = [
      { id: "1", frameId: "x" },
      { id: "2", frameId: "y" },
      { id: "3", frameId: "x" },
      { id: "4", frameId: "x" },
      { id: "5", frameId: "x" },
    ];
    expect(collageItems("x", items).map((i) => i.id)).toEqual(["1", "3", "4"]);
    expect(collageItems("z", items)).toEqual([]);
  });
});
