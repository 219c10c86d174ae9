import { startTransition, useEffect, useState } from "react";
import { useAppState, useAppStore } from "../../state/hooks";
import type { AppStore } from "../../state/store";

// The page opens in two commits. The first holds what the window shows at
// once: the window bar, the page bar and the cards in view (and the window's
// shortcuts and overlays, which put nothing in the page until they are
// needed). The sidebar with its folder tree and the cards below the fold
// follow in a transition once the frame that paints the first screen is
// done, so the first cards wait for less rendering and a smaller first
// layout, and a click on them still goes first (a transition's render gives
// way to it).
//
// Per store, and only once: a view mounted later (back to the Vault home)
// shows everything at once. However long the first load takes, the rest
// follows after `FIRST_SCREEN_WAIT_MS` at most: a slow library must not keep
// the sidebar, and with it every other page, from the user.

export const FIRST_SCREEN_WAIT_MS = 1500;

interface Opening {
  shown: boolean;
  waiting: boolean;
  bounded: boolean;
  listeners: Set<() => void>;
}

function show(opening: Opening): void {
  if (opening.shown) return;
  opening.shown = true;
  startTransition(() => {
    for (const l of opening.listeners) l();
  });
}

const openings = new WeakMap<AppStore, Opening>();

function openingOf(store: AppStore): Opening {
  let opening = openings.get(store);
  if (!opening) {
    opening = { shown: false, waiting: false, bounded: false, listeners: new Set() };
    openings.set(store, opening);
  }
  return opening;
}

// Runs `then` in a task after the next frame's paint (at once in a page that
// paints no frames).
function afterNextFrame(then: () => void): void {
  const task = () => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => then();
    channel.port2.postMessage(0);
  };
  if (typeof requestAnimationFrame === "function" && document.visibilityState === "visible") requestAnimationFrame(task);
  else setTimeout(then, 0);
}

/**
 * False while the first screen is still on its way: until the library's
 * first load is over and the frame showing it has been painted.
 */
export function useFirstScreenShown(): boolean {
  const store = useAppStore();
  const opening = openingOf(store);
  const loading = useAppState((s) => s.refreshing);
  const [shown, setShown] = useState(opening.shown);
  useEffect(() => {
    if (shown) return;
    const listener = () => setShown(true);
    opening.listeners.add(listener);
    if (opening.shown) {
      listener();
    } else {
      if (!opening.bounded) {
        opening.bounded = true;
        setTimeout(() => show(opening), FIRST_SCREEN_WAIT_MS);
      }
      if (!loading && !opening.waiting) {
        opening.waiting = true;
        afterNextFrame(() => show(opening));
      }
    }
    return () => {
      opening.listeners.delete(listener);
    };
  }, [opening, loading, shown]);
  return shown;
}
