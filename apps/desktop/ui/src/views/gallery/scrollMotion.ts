import { createContext } from "react";

// Whether the gallery is being flung or has just jumped. Every thumbnail is
// a PNG of up to 640 pixels whose bytes and decoding cost the page's main
// thread several milliseconds, so a card that only flies past shows its tone
// instead of starting a load; once the scroll has rested for a moment, the
// cards in the page load their pictures.
export interface ScrollMotion {
  moving(): boolean;
  // Calls `settled` once the scroll rests (at once when it does already);
  // returns what cancels the call.
  whenSettled(settled: () => void): () => void;
}

// How long after the last fast step the cards in the page load; slower
// steps meanwhile (a fling running out) do not hold them back.
export const SETTLE_MS = 150;
// Faster than this many viewports a second is a fling.
const FLING_VIEWPORTS_PER_SECOND = 4;

export interface ScrollMotionTracker extends ScrollMotion {
  // One scroll position of the viewport, at `now` ms.
  observe(top: number, viewHeight: number, now: number): void;
  dispose(): void;
}

export function scrollMotionTracker(
  timers: { set(fn: () => void, ms: number): unknown; clear(handle: unknown): void } = {
    set: (fn, ms) => setTimeout(fn, ms),
    clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  },
): ScrollMotionTracker {
  let last: { top: number; at: number } | null = null;
  let timer: unknown = null;
  const waiting = new Set<() => void>();
  const settle = () => {
    timer = null;
    const calls = [...waiting];
    waiting.clear();
    for (const call of calls) call();
  };
  return {
    moving: () => timer !== null,
    whenSettled(settled) {
      if (timer === null) {
        settled();
        return () => undefined;
      }
      waiting.add(settled);
      return () => waiting.delete(settled);
    },
    observe(top, viewHeight, now) {
      const previous = last;
      last = { top, at: now };
      if (!previous || viewHeight <= 0) return;
      const moved = Math.abs(top - previous.top);
      const elapsed = now - previous.at;
      // A jump of more than a viewport lands on cards the page has not held.
      const fast = moved > viewHeight || (elapsed > 0 && (moved / elapsed) * 1000 > FLING_VIEWPORTS_PER_SECOND * viewHeight);
      if (!fast) return;
      if (timer !== null) timers.clear(timer);
      timer = timers.set(settle, SETTLE_MS);
    },
    dispose() {
      if (timer !== null) timers.clear(timer);
      timer = null;
      waiting.clear();
    },
  };
}

// Provided by the gallery; pictures outside it never wait.
export const ScrollMotionContext = createContext<ScrollMotion | null>(null);
