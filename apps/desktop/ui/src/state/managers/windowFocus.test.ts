import { describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../../test/fakeBridge";
import { testStore, withLibraryBridge } from "../../test/store";
import type { LibraryState } from "../types";

const fake = withLibraryBridge();

const at = (revision: string): Partial<LibraryState> => ({ revision, snapshotRevision: revision });

describe("the return to the window", () => {
  it.each<{ name: string; state: Partial<LibraryState>; asks: boolean; refreshes: boolean }>([
    { name: "nothing moved", state: at("1"), asks: true, refreshes: false },
    { name: "the library moved on", state: at("0"), asks: true, refreshes: true },
    // A page load saw the new revision, but folders, counts and tags are older.
    { name: "only a page saw the move", state: { revision: "1", snapshotRevision: "0" }, asks: true, refreshes: true },
    { name: "a refresh runs", state: { ...at("0"), refreshing: true }, asks: false, refreshes: false },
  ])("$name", async ({ state, asks, refreshes }) => {
    const store = testStore();
    store.set(state);
    await store.focus.check();
    expect(fake.bridge.callsOf("get_library_revision")).toHaveLength(asks ? 1 : 0);
    expect(fake.bridge.callsOf("load_library_snapshot")).toHaveLength(refreshes ? 1 : 0);
  });

  it("asks nothing when turned off or in the sample library, and reports a failed ask", async () => {
    const store = testStore();
    store.preferences.updateSettings({ refreshOnFocus: false });
    await store.focus.check();
    expect(fake.bridge.callsOf("get_library_revision")).toEqual([]);

    store.preferences.updateSettings({ refreshOnFocus: true });
    fake.bridge.on("get_library_revision", () => {
      throw new Error("library is locked");
    });
    await store.focus.check();
    expect(store.state.errorNotice).toBe("library is locked");

    FakeBridge.uninstall();
    fake.bridge.calls = [];
    await store.focus.check();
    expect(fake.bridge.calls).toEqual([]);
  });

  it("listens to the window's focus until disposed", async () => {
    const store = testStore();
    store.set(at("1"));
    store.focus.listen();
    window.dispatchEvent(new Event("focus"));
    await vi.waitFor(() => expect(fake.bridge.callsOf("get_library_revision")).toHaveLength(1));
    store.focus.dispose();
    window.dispatchEvent(new Event("focus"));
    await Promise.resolve();
    expect(fake.bridge.callsOf("get_library_revision")).toHaveLength(1);
  });
});
