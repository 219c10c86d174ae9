import { createContext, useEffect, useRef, useState, type ReactNode, type RefObject, type PointerEvent as ReactPointerEvent } from "react";
import {
  MARQUEE_THRESHOLD,
  autoScrollDelta,
  marqueeSelection,
  normalizedRect,
  pressBlocksMarquee,
  pressOnScrollbar,
  sameList,
  type CardBox,
} from "./marquee";

/** Cards with their boxes in window coordinates, for the rubber band. */
export type CardBoxSource = () => CardBox[];

// A gallery inside the canvas registers where its cards are (from its layout,
// cards outside the page included); without one the canvas reads the cards
// in the page.
export const GalleryBoxesContext = createContext<{ register: (source: CardBoxSource) => () => void } | null>(null);

export interface MarqueeSelectionOps {
  /** Ids of the list on screen, in display order. */
  matchingIds: readonly string[];
  selectedIds: readonly string[];
  /** replace-many of the selection. */
  replaceSelection: (ids: string[], matching: string[]) => void;
  clearSelection: () => void;
}

export interface GalleryCanvasProps extends MarqueeSelectionOps {
  className?: string;
  children: ReactNode;
  /** Offered every primary press first; true when the drag controller took it. */
  onPressForDrag?: (e: PointerEvent) => boolean;
  label?: string;
  /** A new value (a new filter or search) scrolls the canvas back to the top. */
  scrollKey?: string;
}

interface Press {
  pointerId: number;
  startClientX: number;
  startClientY: number;
  startX: number; // content coordinates
  startY: number;
  lastClientX: number;
  lastClientY: number;
  additive: boolean;
  base: string[];
  active: boolean;
  frame: number | null;
  lastSent: string[] | null;
  rect: HTMLDivElement | null;
}

function createMarquee(
  ref: RefObject<HTMLDivElement | null>,
  press: { current: Press | null },
  opsRef: RefObject<MarqueeSelectionOps>,
  boxSources: Set<CardBoxSource>,
) {
  const cleanup = () => {
    const p = press.current;
    press.current = null;
    if (!p) return;
    if (p.frame !== null) cancelAnimationFrame(p.frame);
    p.rect?.remove();
    document.body.removeAttribute("data-marquee-active");
    window.removeEventListener("pointermove", onMove);
    window.removeEventListener("pointerup", onUp);
    window.removeEventListener("pointercancel", onCancel);
    window.removeEventListener("keydown", onKey, true);
  };

  const update = () => {
    const p = press.current;
    const canvas = ref.current;
    if (!p || !canvas) return;
    p.frame = null;
    const box = canvas.getBoundingClientRect();
    const delta = autoScrollDelta(p.lastClientY, box);
    const before = canvas.scrollTop;
    if (delta !== 0) canvas.scrollTop = before + delta;
    const moved = canvas.scrollTop !== before;
    const curX = p.lastClientX - box.left + canvas.scrollLeft;
    const curY = p.lastClientY - box.top + canvas.scrollTop;
    const content = normalizedRect(p.startX, p.startY, curX, curY);
    // Back to window coordinates for the overlay and the hit test.
    const offX = box.left - canvas.scrollLeft;
    const offY = box.top - canvas.scrollTop;
    const rect = {
      left: content.left + offX,
      top: content.top + offY,
      right: content.right + offX,
      bottom: content.bottom + offY,
    };
    if (!p.rect) {
      p.rect = document.createElement("div");
      p.rect.className = "marquee-rect";
      p.rect.setAttribute("aria-hidden", "true");
      document.body.appendChild(p.rect);
    }
    Object.assign(p.rect.style, {
      left: `${rect.left}px`,
      top: `${rect.top}px`,
      width: `${rect.right - rect.left}px`,
      height: `${rect.bottom - rect.top}px`,
    });
    const ops = opsRef.current!;
    const cards: CardBox[] = [];
    if (boxSources.size > 0) {
      for (const source of boxSources) for (const card of source()) cards.push(card);
    } else {
      canvas.querySelectorAll<HTMLElement>(".nibbet-card[data-nibbet-id]").forEach((el) => {
        const r = el.getBoundingClientRect();
        cards.push({ id: el.dataset.nibbetId!, box: { left: r.left, top: r.top, right: r.right, bottom: r.bottom } });
      });
    }
    const next = marqueeSelection(rect, cards, ops.matchingIds, p.additive, p.base);
    if (!sameList(p.lastSent, next.selected)) {
      p.lastSent = next.selected;
      ops.replaceSelection(next.selected, next.matching);
    }
    if (moved) schedule();
  };

  const schedule = () => {
    const p = press.current;
    if (p && p.frame === null) p.frame = requestAnimationFrame(update);
  };

  const onMove = (e: PointerEvent) => {
    const p = press.current;
    if (!p || e.pointerId !== p.pointerId) return;
    p.lastClientX = e.clientX;
    p.lastClientY = e.clientY;
    if (!p.active) {
      if (Math.hypot(e.clientX - p.startClientX, e.clientY - p.startClientY) < MARQUEE_THRESHOLD) return;
      p.active = true;
      document.body.setAttribute("data-marquee-active", "true");
    }
    e.preventDefault();
    schedule();
  };

  const onUp = (e: PointerEvent) => {
    const p = press.current;
    if (!p || e.pointerId !== p.pointerId) return;
    if (p.active) {
      e.preventDefault();
      p.lastClientX = e.clientX;
      p.lastClientY = e.clientY;
      if (p.frame !== null) cancelAnimationFrame(p.frame);
      p.frame = null;
      update();
    } else {
      // A click on the empty canvas.
      const ops = opsRef.current!;
      if (p.additive) ops.replaceSelection(p.base, [...p.base, ...ops.matchingIds]);
      else ops.clearSelection();
    }
    cleanup();
  };

  const restore = () => {
    const p = press.current;
    if (p?.active) {
      const ops = opsRef.current!;
      if (p.base.length) ops.replaceSelection(p.base, [...p.base, ...ops.matchingIds]);
      else ops.clearSelection();
    }
    cleanup();
  };

  const onCancel = (e: PointerEvent) => {
    if (press.current && e.pointerId === press.current.pointerId) restore();
  };

  const onKey = (e: KeyboardEvent) => {
    if (!press.current || e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    restore();
  };

  const onPointerDown = (e: PointerEvent, pressForDrag?: (e: PointerEvent) => boolean) => {
    if (e.button !== 0 || !e.isPrimary || press.current) return;
    if (pressForDrag?.(e)) return;
    if (pressBlocksMarquee(e.target)) return;
    const canvas = ref.current;
    if (!canvas) return;
    const box = canvas.getBoundingClientRect();
    const metrics = {
      box,
      clientLeft: canvas.clientLeft,
      clientTop: canvas.clientTop,
      clientWidth: canvas.clientWidth,
      clientHeight: canvas.clientHeight,
    };
    if (e.target === canvas && pressOnScrollbar(e.clientX, e.clientY, metrics)) return;
    press.current = {
      pointerId: e.pointerId,
      startClientX: e.clientX,
      startClientY: e.clientY,
      startX: e.clientX - box.left + canvas.scrollLeft,
      startY: e.clientY - box.top + canvas.scrollTop,
      lastClientX: e.clientX,
      lastClientY: e.clientY,
      additive: e.shiftKey || e.metaKey || e.ctrlKey,
      base: [...opsRef.current!.selectedIds],
      active: false,
      frame: null,
      lastSent: null,
      rect: null,
    };
    window.addEventListener("pointermove", onMove, { passive: false });
    window.addEventListener("pointerup", onUp);
    window.addEventListener("pointercancel", onCancel);
    window.addEventListener("keydown", onKey, true);
  };

  return { onPointerDown, cleanup };
}

// The scrolling canvas of the Frames page and the Vault home: presses go to
// the drag controller first, then to the rubber-band selection.
export function GalleryCanvas(props: GalleryCanvasProps) {
  const ref = useRef<HTMLDivElement>(null);
  const press = useRef<Press | null>(null);
  const opsRef = useRef<MarqueeSelectionOps>(props);
  opsRef.current = props;
  // Created once, so the window listeners it adds are the ones it removes.
  const [boxes] = useState(() => {
    const sources = new Set<CardBoxSource>();
    const register = (source: CardBoxSource) => {
      sources.add(source);
      return () => void sources.delete(source);
    };
    return { sources, context: { register } };
  });
  const [marquee] = useState(() => createMarquee(ref, press, opsRef, boxes.sources));
  useEffect(() => () => marquee.cleanup(), [marquee]);
  // A new list starts at its top, where the filter bar and its Clear are.
  const shownKey = useRef(props.scrollKey);
  useEffect(() => {
    if (shownKey.current === props.scrollKey) return;
    shownKey.current = props.scrollKey;
    ref.current?.scrollTo({ top: 0 });
  }, [props.scrollKey]);

  return (
    <GalleryBoxesContext.Provider value={boxes.context}>
      <div
        ref={ref}
        className={props.className ? `gallery-canvas ${props.className}` : "gallery-canvas"}
        onPointerDown={(e: ReactPointerEvent<HTMLDivElement>) => marquee.onPointerDown(e.nativeEvent, props.onPressForDrag)}
        {...(props.label ? { "aria-label": props.label } : {})}
      >
        {props.children}
      </div>
    </GalleryBoxesContext.Provider>
  );
}
