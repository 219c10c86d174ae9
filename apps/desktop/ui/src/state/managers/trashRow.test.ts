import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { testStore } from "../../test/store";
import { TRASH_SUCCESS_MS } from "./trashRow";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the Trash row's feedback", () => {
  it("arms while a drag hovers and falls back when it leaves", () => {
    const store = testStore();
    store.trashRow.hover(true);
    expect(store.state.trashRowState).toBe("armed");
    store.trashRow.hover(false);
    expect(store.state.trashRowState).toBe("idle");
  });

  it("lets a success run its course, a second one from its own start, and stops with dispose", () => {
    const store = testStore();
    store.trashRow.succeeded();
    store.trashRow.hover(true);
    expect(store.state.trashRowState).toBe("success");
    vi.advanceTimersByTime(TRASH_SUCCESS_MS - 100);
    store.trashRow.succeeded();
    vi.advanceTimersByTime(TRASH_SUCCESS_MS - 1);
    expect(store.state.trashRowState).toBe("success");
    vi.advanceTimersByTime(1);
    expect(store.state.trashRowState).toBe("idle");

    store.trashRow.succeeded();
    store.trashRow.dispose();
    vi.advanceTimersByTime(TRASH_SUCCESS_MS * 2);
    expect(store.state.trashRowState).toBe("success");
  });
});
