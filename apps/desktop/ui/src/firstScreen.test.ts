// The first render waits for the library's first refresh, within a bound.
import { describe, expect, it, vi } from "vitest";
import { FIRST_SCREEN_WAIT_MS, renderWhenFirstScreenReady } from "./firstScreen";
import { deferred } from "./test/fakeBridge";
import { items, page, snapshot } from "./test/fixtures";
import { testStore, withLibraryBridge } from "./test/store";

const library = withLibraryBridge({ fakeTimers: true });

// A started store whose snapshot is answered when the test says (its
// debounced reload of the first page answers the same items).
function startedStore() {
  const reply = deferred<unknown>();
  library.bridge.on("load_library_snapshot", () => reply.promise).on("list_nibbet_page", () => page(items(3)));
  const store = testStore();
  store.start();
  return { store, answer: () => reply.resolve(snapshot({ nibbets: items(3), nibbetTotal: 3 })) };
}

describe("the first render", () => {
  it("waits for the first refresh and then has the library to show", async () => {
    const { store, answer } = startedStore();
    const seen: string[][] = [];
    renderWhenFirstScreenReady(store, () => seen.push(store.state.library.items.map((i) => i.id)));
    await vi.advanceTimersByTimeAsync(FIRST_SCREEN_WAIT_MS / 2);
    expect(seen).toEqual([]);
    answer();
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual([["n1", "n2", "n3"]]);
    await vi.advanceTimersByTimeAsync(FIRST_SCREEN_WAIT_MS);
    expect(seen).toHaveLength(1);
  });

  it("shows the shell after the bound when the refresh takes longer, once", async () => {
    const { store, answer } = startedStore();
    const render = vi.fn();
    renderWhenFirstScreenReady(store, render);
    await vi.advanceTimersByTimeAsync(FIRST_SCREEN_WAIT_MS - 1);
    expect(render).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(render).toHaveBeenCalledTimes(1);
    answer();
    await vi.advanceTimersByTimeAsync(0);
    expect(render).toHaveBeenCalledTimes(1);
  });

  it("renders at once when no refresh runs (a failed one, or the sample library)", async () => {
    library.bridge.on("load_library_snapshot", () => Promise.reject(new Error("the library is busy")));
    const store = testStore();
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.state.refreshing).toBe(false);
    const render = vi.fn();
    renderWhenFirstScreenReady(store, render);
    expect(render).toHaveBeenCalledTimes(1);
  });
});
