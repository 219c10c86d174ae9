// When the interface first renders. An empty shell rendered before the
// library's first reads are answered is rendered again, card by card, once
// they are: on a busy machine that second render is most of the wait for the
// first card. So while the first refresh runs the first render waits for it,
// though never longer than a moment, after which the shell shows as before.
import type { AppStore } from "./state/store";

export const FIRST_SCREEN_WAIT_MS = 500;

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const browserTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** Calls `render` once: when the store's refresh is over, at once when none runs, or after `waitMs`. */
export function renderWhenFirstScreenReady(
  store: AppStore,
  render: () => void,
  { waitMs = FIRST_SCREEN_WAIT_MS, timers = browserTimers }: { waitMs?: number; timers?: Timers } = {},
): void {
  if (!store.state.refreshing) {
    render();
    return;
  }
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    stop();
    timers.clear(timer);
    render();
  };
  const stop = store.subscribe(() => {
    if (!store.state.refreshing) once();
  });
  const timer = timers.set(once, waitMs);
}
