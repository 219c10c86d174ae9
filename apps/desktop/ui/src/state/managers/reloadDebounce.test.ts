import { describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../../test/fakeBridge";
import { testStore, withLibraryBridge } from "../../test/store";
import type { LibraryState } from "../types";
import { RELOAD_DEBOUNCE_MS } from "./reloadDebounce";

const fake = withLibraryBridge({ fakeTimers: true });

const pageAsks = () => fake.bridge.callsOf("list_nibbet_page").map((c) => c.args?.trashed);

describe("the debounced reload", () => {
  // `asks`: the `trashed` argument of each page asked for.
  it.each<{ name: string; view: Partial<LibraryState>; asks: unknown[] }>([
    { name: "the library", view: { activeView: "home" }, asks: [false] },
    { name: "a folder", view: { activeView: "frames", selectedFrameId: "a" }, asks: [false] },
    { name: "a loaded trash", view: { activeView: "trash", trashLoaded: true }, asks: [true] },
    // Its first page is the trash page's own to ask for.
    { name: "a trash not loaded yet", view: { activeView: "trash", trashFirstLoadRequested: true }, asks: [] },
    { name: "the settings", view: { activeView: "settings" }, asks: [] },
  ])("reloads $name once the changes pause", async ({ view, asks }) => {
    const store = testStore();
    store.set(view);
    store.reload.schedule();
    await vi.advanceTimersByTimeAsync(RELOAD_DEBOUNCE_MS - 1);
    store.reload.schedule();
    expect(store.reload.waiting).toBe(true);
    await vi.advanceTimersByTimeAsync(RELOAD_DEBOUNCE_MS - 1);
    expect(pageAsks()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(store.reload.waiting).toBe(false);
    expect(pageAsks()).toEqual(asks);
  });

  it("asks for nothing once disposed, nor in the sample library", async () => {
    const store = testStore();
    store.reload.schedule();
    store.reload.dispose();
    expect(store.reload.waiting).toBe(false);
    FakeBridge.uninstall();
    store.reload.schedule();
    await vi.advanceTimersByTimeAsync(RELOAD_DEBOUNCE_MS * 2);
    expect(fake.bridge.calls).toEqual([]);
  });
});
