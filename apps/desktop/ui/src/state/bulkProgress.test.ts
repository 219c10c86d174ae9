import { afterEach, describe, expect, it, vi } from "vitest";
import { bulkProgressText, currentBulkProgress, withBulkProgress } from "./bulkProgress";

describe("bulk progress", () => {
  afterEach(() => vi.useRealTimers());

  it("shows an operation only once it has run for a second, with its count, until it ends", async () => {
    vi.useFakeTimers();
    let report: (p: { done: number; total: number }) => void = () => undefined;
    let finish: (v: number) => void = () => undefined;
    const running = withBulkProgress("Emptying Trash", (onProgress) => {
      report = onProgress;
      return new Promise<number>((resolve) => (finish = resolve));
    });
    report({ done: 100, total: 60000 });
    vi.advanceTimersByTime(999);
    expect(currentBulkProgress()).toBeNull();
    vi.advanceTimersByTime(1);
    expect(bulkProgressText(currentBulkProgress()!)).toBe(`Emptying Trash… 100 of ${(60000).toLocaleString()}`);
    report({ done: 30000, total: 60000 });
    expect(currentBulkProgress()?.progress).toEqual({ done: 30000, total: 60000 });
    finish(7);
    await expect(running).resolves.toBe(7);
    expect(currentBulkProgress()).toBeNull();
  });

  it("shows nothing for a quick operation, and clears the notice when the work fails", async () => {
    vi.useFakeTimers();
    await withBulkProgress("Restoring", async () => 1);
    vi.advanceTimersByTime(5000);
    expect(currentBulkProgress()).toBeNull();

    let fail: (e: Error) => void = () => undefined;
    const failing = withBulkProgress("Moving to Trash", () => new Promise<void>((_, reject) => (fail = reject)));
    vi.advanceTimersByTime(1000);
    expect(bulkProgressText(currentBulkProgress()!)).toBe("Moving to Trash…");
    fail(new Error("refused"));
    await expect(failing).rejects.toThrow("refused");
    expect(currentBulkProgress()).toBeNull();
  });
});
