// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  ancestorIds,
  buildTreeRows,
  choosePage,
  isProtectedFolder,
  pageSubtitle,
  pageTitle,
  rowIndent,
  toggleExpanded,
} from "./folderTree";

const f = (id: string, parentId: string | null, name: string, sortOrder: number) => ({ id, parentId, name, sortOrder });
const folders = [
  f("b", null, "Beta", 1),
  f("a", null, "alpha", 1),
  f("z", null, "Zed", 0),
  f("b2", "b", "Second", 1),
  f("b1", "b", "First", 0),
  f("b1x", "b1", "Deep", 0),
];

describe("tree rows", () => {
  it("orders by sortOrder, then name in locale order, and hides collapsed children", () => {
    const rows = buildTreeRows(folders, []);
    expect(rows.map((r) => [r.folder.id, r.depth, r.hasChildren])).toEqual([
      ["z", 0, false],
      ["a", 0, false],
      ["b", 0, true],
    ]);
  });

  it("descends only into expanded folders, depth by depth", () => {
    expect(buildTreeRows(folders, ["b", "b1x"]).map((r) => `${r.folder.id}@${r.depth}`)).toEqual([
      "z@0",
      "a@0",
      "b@0",
      "b1@1",
      "b2@1",
    ]);
    expect(buildTreeRows(folders, ["b", "b1"]).map((r) => `${r.folder.id}@${r.depth}`)).toContain("b1x@2");
    expect(rowIndent(2)).toBe(44);
  });

  it("survives parent links that form a cycle and orphans", () => {
    const looped = [f("p", "q", "P", 0), f("q", "p", "Q", 0), f("o", "gone", "Orphan", 0)];
    const rows = buildTreeRows(looped, ["p", "q"]);
    expect(rows.map((r) => r.folder.id)).toEqual(["o"]);
    expect(ancestorIds(looped, "p")).toEqual(["q"]);
  });

  it("toggles and finds ancestors from the root down", () => {
    expect(toggleExpanded(["a"], "b")).toEqual(["a", "b"]);
    expect(toggleExpanded(["a", "b"], "a")).toEqual(["b"]);
    expect(ancestorIds(folders, "b1x")).toEqual(["b", "b1"]);
    expect(ancestorIds(folders, "z")).toEqual([]);
  });

  it.each([
    [f("x", null, "Inbox", 0), null, true],
    [f("x", "p", "Inbox", 0), null, false],
    [f("x", "p", "Other", 0), "x", true],
    [f("x", null, "inbox", 0), "y", false],
  ])("protected folder %#", (folder, defaultId, expected) => {
    expect(isProtectedFolder(folder, defaultId)).toBe(expected);
  });
});

describe("page bar texts", () => {
  const base = { view: "home" as const, selectedFolderName: null, selectedCount: 0, total: 1234, folders: 3 };
  it.each([
    [{}, "Your Vault", "3 Nibbets · 1,234 Frames"],
    [{ view: "frames" as const }, "Frames", "1,234 Frames across 3 Nibbets"],
    [{ selectedFolderName: "Posters", total: 1 }, "Posters", "1 Frame"],
    [{ selectedFolderName: "Posters" }, "Posters", "1,234 Frames"],
    [{ selectedCount: 1, view: "frames" as const }, "Frames", "1 Frame selected"],
    [{ selectedCount: 2000 }, "Your Vault", "2,000 Frames selected"],
  ])("%o", (over, title, subtitle) => {
    const p = { ...base, ...over };
    expect([pageTitle(p), pageSubtitle(p)]).toEqual([title, subtitle]);
  });

  it("chooses the page from view, folder and colour", () => {
    expect(choosePage("home", null, false)).toBe("vault-home");
    expect(choosePage("home", null, true)).toBe("frames");
    expect(choosePage("home", "f", false)).toBe("frames");
    expect(choosePage("frames", null, false)).toBe("frames");
    expect(choosePage("trash", null, true)).toBe("trash");
  });
});
