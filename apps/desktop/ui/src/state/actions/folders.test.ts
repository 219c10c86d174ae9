import { describe, expect, it } from "vitest";
import { frame, items } from "../../test/fixtures";
import { testStore, withLibraryBridge } from "../../test/store";
import { dropOnTarget, isProtectedFolder } from "./folders";

const fake = withLibraryBridge({ fakeTimers: true });

const folders = [frame("inbox", "Inbox"), frame("a", "Alpha"), frame("b", "Beta", "a")];

describe("operations on folders", () => {
  it.each([
    { folder: frame("inbox", "Inbox"), protectedOne: true },
    { folder: frame("x", "Inbox"), protectedOne: true },
    { folder: frame("y", "Inbox", "a"), protectedOne: false },
    { folder: frame("a", "Alpha"), protectedOne: false },
  ])("$folder.name ($folder.id) protected: $protectedOne", ({ folder, protectedOne }) => {
    const store = testStore();
    store.set({ defaultFrameId: "inbox" });
    expect(isProtectedFolder(store, folder)).toBe(protectedOne);
  });

  it.each<{
    name: string;
    payload: Parameters<typeof dropOnTarget>[1];
    target: string;
    sent: string[];
    row: "success" | "idle";
  }>([
    { name: "items on the Trash row", payload: { kind: "items", ids: ["n1"] }, target: "trash", sent: ["delete_nibbets"], row: "success" },
    { name: "a folder on the Trash row", payload: { kind: "folder", frameId: "a" }, target: "trash", sent: ["delete_frame"], row: "success" },
    { name: "the protected folder on the Trash row", payload: { kind: "folder", frameId: "inbox" }, target: "trash", sent: [], row: "idle" },
    { name: "items on a folder row", payload: { kind: "items", ids: ["n1", "n2"] }, target: "frame-tree:b", sent: ["add_existing_nibbet_to_frame", "add_existing_nibbet_to_frame"], row: "idle" },
    { name: "a folder on a folder row", payload: { kind: "folder", frameId: "a" }, target: "frame-tree:b", sent: [], row: "idle" },
  ])("drops $name", async ({ payload, target, sent, row }) => {
    const store = testStore();
    store.set({ frames: folders, defaultFrameId: "inbox", library: { ...store.state.library, items: items(2) } });
    await dropOnTarget(store, payload, target);
    const ops = ["delete_nibbets", "delete_frame", "add_existing_nibbet_to_frame"];
    expect(fake.bridge.calls.filter((c) => ops.includes(c.command)).map((c) => c.command)).toEqual(sent);
    expect(store.state.trashRowState).toBe(row);
  });

  it("reports a failed drop and leaves the Trash row idle", async () => {
    const store = testStore();
    store.set({ frames: folders, library: { ...store.state.library, items: items(1) }, trashRowState: "armed" });
    fake.bridge.on("delete_nibbets", () => {
      throw new Error("disk full");
    });
    await dropOnTarget(store, { kind: "items", ids: ["n1"] }, "trash");
    expect(store.state).toMatchObject({ errorNotice: "disk full", trashRowState: "idle" });
  });
});
