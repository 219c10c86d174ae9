import { describe, expect, it } from "vitest";
import { SETTLE_MS, scrollMotionTracker } from "./scrollMotion";

// A clock and timers the test moves by hand.
function fakeTimers() {
  let now = 0;
  let pending: { fn: () => void; at: number } | null = null;
  return {
    timers: {
      set: (fn: () => void, ms: number) => (pending = { fn, at: now + ms }),
      clear: (handle: unknown) => {
        if (pending === handle) pending = null;
      },
    },
    now: () => now,
    advance(ms: number) {
      now += ms;
      if (pending && pending.at <= now) {
        const { fn } = pending;
        pending = null;
        fn();
      }
    },
  };
}

const VIEW = 800;

describe("scroll motion", () => {
  // Steps of [pixels moved, ms since the step before, whether the step is
  // fast]; the gallery waits from the first fast step until SETTLE_MS after
  // the last one.
  const cases: { name: string; steps: [number, number, boolean][] }[] = [
    { name: "a wheel turned steadily", steps: [[30, 16, false], [30, 16, false], [100, 60, false]] },
    { name: "a step of exactly a viewport over a long time", steps: [[VIEW, 1000, false]] },
    { name: "a jump past a viewport, however slow", steps: [[VIEW + 1, 5000, true]] },
    { name: "a fling", steps: [[421, 16, true], [421, 16, true]] },
    { name: "a fling running out slowly", steps: [[421, 16, true], [20, 16, false], [10, 16, false]] },
  ];
  for (const c of cases) {
    const fast = c.steps.some(([, , f]) => f);
    it(`${c.name}: ${fast ? "waits, then settles" : "never waits"}`, () => {
      const t = fakeTimers();
      const tracker = scrollMotionTracker(t.timers);
      let top = 0;
      tracker.observe(top, VIEW, t.now());
      let lastFast = 0;
      for (const [moved, after, isFast] of c.steps) {
        t.advance(after);
        top += moved;
        tracker.observe(top, VIEW, t.now());
        if (isFast) lastFast = t.now();
      }
      expect(tracker.moving()).toBe(fast);
      let settled = 0;
      tracker.whenSettled(() => (settled += 1));
      expect(settled).toBe(fast ? 0 : 1);
      if (!fast) return;
      // Counted from the last fast step, not from the slow ones after it.
      t.advance(lastFast + SETTLE_MS - 1 - t.now());
      expect(settled).toBe(0);
      t.advance(1);
      expect(tracker.moving()).toBe(false);
      expect(settled).toBe(1);
    });
  }

  it("a cancelled wait is not called, and dispose drops every wait", () => {
    const t = fakeTimers();
    const tracker = scrollMotionTracker(t.timers);
    tracker.observe(0, VIEW, t.now());
    tracker.observe(5 * VIEW, VIEW, t.now());
    const calls: string[] = [];
    const cancel = tracker.whenSettled(() => calls.push("cancelled"));
    tracker.whenSettled(() => calls.push("kept"));
    cancel();
    t.advance(SETTLE_MS);
    expect(calls).toEqual(["kept"]);
    tracker.observe(0, VIEW, t.now());
    tracker.whenSettled(() => calls.push("disposed"));
    tracker.dispose();
    t.advance(SETTLE_MS);
    expect(calls).toEqual(["kept"]);
    expect(tracker.moving()).toBe(false);
  });
});
