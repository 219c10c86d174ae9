import { createContext } from "react";

// Paces the loads of pictures. Every thumbnail's bytes are taken in on the
// page's main thread, so the cards that a jump or an appended page brings
// near the viewport, all starting at once, would queue seconds of work ahead
// of the next reply from the native side (and hold every connection the page
// has to it). Instead a picture starts only once its element is near its
// scroll container's viewport, and only a few load at a time; those in view
// go first. The pacer is also what makes the pictures lazy: a picture it
// starts is near the viewport, so it can load at once. While a page of the
// list is on its way, no picture starts: the bytes of a picture arrive on
// the main thread in many pieces, and the reply would wait behind them.

export const MAX_LOADS = 4;
// Near: within one viewport above or below the visible part of the scroll
// container (the windowed gallery keeps about that much in the page).
const NEAR_MARGIN = "100% 0px";

/** One picture's place in the pacer, held by its image element. */
export interface PictureTicket {
  /** The picture loaded or failed: its slot goes to the next one. */
  finished(): void;
  /** The element went away or no longer needs the load. */
  cancel(): void;
}

export interface PicturePacer {
  /**
   * `start` runs once, when `el` is near the viewport and a slot is free.
   * `shown`: the caller knows `el` is in view (the first screen's cards, in
   * the page's first commit), so a free slot is taken without reading the
   * layout, which the page has not done yet.
   */
  request(el: Element, start: () => void, shown?: boolean): PictureTicket;
  /**
   * Holds back every picture not started yet (those loading go on) until the
   * returned function is called; holds may overlap.
   */
  hold(): () => void;
}

/** What the pacer needs of IntersectionObserver, for tests to stand in. */
export type ObserverFactory = (
  root: Element | null,
  rootMargin: string,
  onChange: (entries: { target: Element; isIntersecting: boolean }[]) => void,
) => { observe(el: Element): void; unobserve(el: Element): void };

interface Entry {
  el: Element;
  start: () => void;
  near: boolean;
  inView: boolean;
  order: number;
  state: "waiting" | "loading" | "done";
  observers: ReturnType<ObserverFactory>[];
}

export interface PacerOptions {
  maxLoads?: number;
  observe: ObserverFactory;
  /** The element whose scrolling moves `el` (null: the window). */
  scrollRootOf?: (el: Element) => Element | null;
  /** Whether `el` shows in its root now (read only while a slot is free). */
  inView?: (el: Element, root: Element | null) => boolean;
}

export function picturePacer({ maxLoads = MAX_LOADS, observe, scrollRootOf = scrollRoot, inView = showsIn }: PacerOptions): PicturePacer {
  const entries = new Map<Element, Entry>();
  // Two observers per scroll container: near (with the margin) and in view.
  const observers = new Map<Element | null, { near: ReturnType<ObserverFactory>; view: ReturnType<ObserverFactory> }>();
  let loading = 0;
  let counter = 0;
  let holds = 0;

  const observersFor = (root: Element | null) => {
    let pair = observers.get(root);
    if (!pair) {
      const update = (key: "near" | "inView") => (changes: { target: Element; isIntersecting: boolean }[]) => {
        for (const change of changes) {
          const entry = entries.get(change.target);
          if (entry) entry[key] = change.isIntersecting;
        }
        pump();
      };
      pair = { near: observe(root, NEAR_MARGIN, update("near")), view: observe(root, "0px", update("inView")) };
      observers.set(root, pair);
    }
    return pair;
  };

  const stopWatching = (entry: Entry) => {
    for (const o of entry.observers) o.unobserve(entry.el);
    entry.observers = [];
  };

  // Starts waiting pictures while slots are free: in view first, then near,
  // each in the order they asked.
  const pump = () => {
    while (holds === 0 && loading < maxLoads) {
      let best: Entry | null = null;
      for (const entry of entries.values()) {
        if (entry.state !== "waiting" || !entry.near) continue;
        if (!best || (entry.inView && !best.inView) || (entry.inView === best.inView && entry.order < best.order)) best = entry;
      }
      if (!best) return;
      best.state = "loading";
      loading += 1;
      stopWatching(best);
      best.start();
    }
  };

  const release = (entry: Entry) => {
    const was = entry.state;
    entry.state = "done";
    if (entries.get(entry.el) === entry) entries.delete(entry.el);
    stopWatching(entry);
    if (was === "loading") {
      loading -= 1;
      pump();
    }
  };

  return {
    request(el, start, shown = false) {
      const old = entries.get(el);
      if (old) release(old);
      const entry: Entry = { el, start, near: false, inView: false, order: counter++, state: "waiting", observers: [] };
      const ticket = { finished: () => release(entry), cancel: () => release(entry) };
      const root = scrollRootOf(el);
      // A picture already in view with a slot free starts at once, without
      // waiting a frame for the observers. Measuring it would lay the page out
      // before the picture is in it; the first screen's cards say so instead.
      if (holds === 0 && loading < maxLoads && (shown || inView(el, root))) {
        entry.state = "loading";
        loading += 1;
        entries.set(el, entry);
        start();
        return ticket;
      }
      entries.set(el, entry);
      const pair = observersFor(root);
      entry.observers = [pair.near, pair.view];
      pair.near.observe(el);
      pair.view.observe(el);
      return ticket;
    },
    hold() {
      holds += 1;
      let held = true;
      return () => {
        if (!held) return;
        held = false;
        holds -= 1;
        pump();
      };
    },
  };
}

function showsIn(el: Element, root: Element | null): boolean {
  const box = el.getBoundingClientRect();
  const view = root ? root.getBoundingClientRect() : { top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth };
  return box.bottom > view.top && box.top < view.bottom && box.right > view.left && box.left < view.right;
}

// The nearest ancestor that scrolls: a scroll container clips what lies
// outside it, so the margin has to be measured against it, not the window.
function scrollRoot(el: Element): Element | null {
  const canvas = el.closest(".gallery-canvas");
  if (canvas) return canvas;
  for (let node = el.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll" || overflow === "overlay") return node;
  }
  return null;
}

function browserPacer(): PicturePacer | null {
  if (typeof IntersectionObserver === "undefined") return null;
  return picturePacer({
    observe: (root, rootMargin, onChange) => new IntersectionObserver((entries) => onChange(entries), { root, rootMargin }),
  });
}

// One pacer for the page; without IntersectionObserver pictures load as they
// are shown.
export const PicturePacerContext = createContext<PicturePacer | null>(browserPacer());
