// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { MOVE_INTO_SELF_ERROR, cardPayload, computeFolderMove, draggableFolder, handleDrop, type DropOps } from "./model";

const f = (id: string, parentId: string | null) => ({ id, parentId, name: id.toUpperCase(), sortOrder: 0 });
const folders = [f("a", null), f("b", null), f("a1", "a"), f("a2", "a"), f("a1x", "a1")];

describe("folder moves", () => {
  it.each([
    ["a", null, { id: "a", parentId: null, position: 1 }],
    ["a1", null, { id: "a1", parentId: null, position: 2 }],
    ["b", "a", { id: "b", parentId: "a", position: 2 }],
    ["a1", "a", { id: "a1", parentId: "a", position: 1 }],
    ["a1x", "b", { id: "a1x", parentId: "b", position: 0 }],
  ])("%s into %s", (dragged, target, expected) => {
    expect(computeFolderMove(folders, dragged, target)).toEqual(expected);
  });

  it.each([
    ["a", "a"],
    ["a", "a1x"],
    ["a1", "a1x"],
    ["gone", "a"],
    ["a", "gone"],
  ])("refuses %s into %s", (dragged, target) => {
    expect(computeFolderMove(folders, dragged, target)).toBeNull();
  });
});

describe("drop handling", () => {
  function ops(over: Partial<DropOps> = {}) {
    const o: DropOps = {
      clearError: vi.fn(),
      setError: vi.fn(),
      deleteFolder: vi.fn(async () => true),
      deleteItems: vi.fn(async () => true),
      addItemsToFolder: vi.fn(async () => undefined),
      moveFrame: vi.fn(async () => undefined),
      expandFolder: vi.fn(),
      refreshLibrary: vi.fn(async () => undefined),
      folders: () => folders,
      trashSucceeded: vi.fn(),
      resetDropStates: vi.fn(),
      ...over,
    };
    return o;
  }
  const items = { kind: "nibbets" as const, ids: ["n1", "n2"], imageUrls: [], label: "2 Frames" };
  const folder = (id: string) => ({ kind: "frame" as const, id, imageUrls: [], label: id });

  it("moves a folder into another, expands the new parent and refreshes", async () => {
    const o = ops();
    await handleDrop(folder("b"), "frame-tree:a1", o);
    expect(o.moveFrame).toHaveBeenCalledWith({ id: "b", parentId: "a1", position: 1 });
    expect(o.expandFolder).toHaveBeenCalledWith("a1");
    expect(o.refreshLibrary).toHaveBeenCalled();
  });

  it("shows the move error for a drop into its own subtree and calls nothing", async () => {
    const o = ops();
    await handleDrop(folder("a"), "frame-tree:a1x", o);
    expect(o.setError).toHaveBeenCalledWith(MOVE_INTO_SELF_ERROR);
    expect(o.moveFrame).not.toHaveBeenCalled();
  });

  it("routes items: trash deletes, folder rows add, the Vault row does nothing", async () => {
    const o = ops();
    await handleDrop(items, "frame-root", o);
    expect([o.addItemsToFolder, o.deleteItems, o.moveFrame].map((m) => (m as ReturnType<typeof vi.fn>).mock.calls.length)).toEqual([0, 0, 0]);
    await handleDrop(items, "frame-tree:b", o);
    expect(o.addItemsToFolder).toHaveBeenCalledWith(["n1", "n2"], "b");
    await handleDrop(items, "trash", o);
    expect(o.deleteItems).toHaveBeenCalledWith(["n1", "n2"]);
    expect(o.trashSucceeded).toHaveBeenCalledTimes(1);
  });

  it("a refused trash drop shows no success; a failure becomes the error and resets the rows", async () => {
    const o = ops({ deleteFolder: vi.fn(async () => false), moveFrame: vi.fn(async () => Promise.reject(new Error("database is locked"))) });
    await handleDrop(folder("a"), "trash", o);
    expect(o.trashSucceeded).not.toHaveBeenCalled();
    await handleDrop(folder("a1"), "frame-root", o);
    expect(o.setError).toHaveBeenCalledWith("database is locked");
    expect(o.resetDropStates).toHaveBeenCalled();
    expect(o.refreshLibrary).not.toHaveBeenCalled();
  });
});

describe("folders that can be picked up", () => {
  const loaded = [
    { id: "inbox-id", parentId: null, name: "Inbox", sortOrder: 0 },
    { id: "default", parentId: null, name: "Saved", sortOrder: 1 },
    { id: "nested-inbox", parentId: "default", name: "Inbox", sortOrder: 0 },
    { id: "posters", parentId: null, name: "Posters", sortOrder: 2 },
  ];
  it.each([
    ["posters", "posters"],
    ["nested-inbox", "nested-inbox"],
    ["inbox-id", null],
    ["default", null],
    ["demo-frame-motion", null],
    [null, null],
  ])("a press on row %s picks up %s", (id, expected) => {
    expect(draggableFolder(loaded, "default", id)?.id ?? null).toBe(expected);
  });
});

describe("payloads", () => {
  it("drags the selection only when the card is part of it", () => {
    const url = (id: string) => (id === "b" ? "" : `u/${id}`);
    expect(cardPayload("b", ["a", "b", "c", "d", "e"], url)).toEqual({
      kind: "nibbets",
      ids: ["a", "b", "c", "d", "e"],
      imageUrls: ["u/a", "u/c", "u/d"],
      label: "5 Frames",
    });
    expect(cardPayload("z", ["a"], url)).toMatchObject({ ids: ["z"], label: "1 Frame" });
  });
});
