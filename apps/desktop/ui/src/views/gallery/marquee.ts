// Geometry of the rubber-band selection, apart from the DOM so it can be
// checked with plain numbers.

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export const MARQUEE_THRESHOLD = 5;
export const AUTO_SCROLL_EDGE = 48;
export const AUTO_SCROLL_STEP = 18;

/** Scroll step (negative = up) for a pointer at clientY inside a canvas box. */
export function autoScrollDelta(clientY: number, canvas: { top: number; bottom: number }): number {
  const fromTop = clientY - canvas.top;
  if (fromTop < AUTO_SCROLL_EDGE) {
    return -AUTO_SCROLL_STEP * (1 - Math.max(0, fromTop) / AUTO_SCROLL_EDGE);
  }
  const fromBottom = canvas.bottom - clientY;
  if (fromBottom < AUTO_SCROLL_EDGE) {
    return AUTO_SCROLL_STEP * (1 - Math.max(0, fromBottom) / AUTO_SCROLL_EDGE);
  }
  return 0;
}

export function normalizedRect(ax: number, ay: number, bx: number, by: number): Box {
  return { left: Math.min(ax, bx), top: Math.min(ay, by), right: Math.max(ax, bx), bottom: Math.max(ay, by) };
}

/** Boxes meet when they overlap or touch (edges included). */
export function boxesMeet(a: Box, b: Box): boolean {
  return a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom;
}

export interface CardBox {
  id: string;
  box: Box;
}

/** Cards in screen order: top to bottom, then left to right. */
export function screenOrder(cards: readonly CardBox[]): CardBox[] {
  return [...cards].sort((a, b) => a.box.top - b.box.top || a.box.left - b.box.left);
}

function unique(ids: Iterable<string>): string[] {
  return [...new Set(ids)];
}

export interface MarqueeSelection {
  selected: string[];
  matching: string[];
}

/**
 * The selection for a rectangle (window coordinates), and the matching list
 * handed to replace-many: base (additive), visible matching cards in screen
 * order, then the rest of the matching ids.
 */
export function marqueeSelection(
  rect: Box,
  cards: readonly CardBox[],
  matchingIds: readonly string[],
  additive: boolean,
  base: readonly string[],
): MarqueeSelection {
  const matchSet = new Set(matchingIds);
  const ordered = screenOrder(cards.filter((c) => matchSet.has(c.id)));
  const hits = ordered.filter((c) => boxesMeet(c.box, rect)).map((c) => c.id);
  const selected = additive ? unique([...base, ...hits]) : unique(hits);
  const matching = unique([...(additive ? base : []), ...ordered.map((c) => c.id), ...matchingIds]);
  return { selected, matching };
}

export function sameList(a: readonly string[] | null, b: readonly string[]): boolean {
  return !!a && a.length === b.length && a.every((x, i) => x === b[i]);
}

export interface ScrollerMetrics {
  box: { left: number; top: number };
  clientLeft: number;
  clientTop: number;
  clientWidth: number;
  clientHeight: number;
}

/**
 * Whether a press on the canvas itself lands outside its client area, that
 * is on its scrollbar: scrolling by the bar must neither clear the selection
 * nor draw a rectangle.
 */
export function pressOnScrollbar(clientX: number, clientY: number, el: ScrollerMetrics): boolean {
  const x = clientX - el.box.left - el.clientLeft;
  const y = clientY - el.box.top - el.clientTop;
  return x >= el.clientWidth || y >= el.clientHeight;
}

/** Elements inside which a press never starts a marquee. */
export const MARQUEE_BLOCKERS =
  ".nibbet-card, [data-frame-drag-id], [data-canvas-control], button, input, textarea, select, a, [contenteditable=''], [contenteditable='true'], [data-drop-target]";

export function pressBlocksMarquee(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return true;
  if (target.closest(MARQUEE_BLOCKERS)) return true;
  return target instanceof HTMLElement && target.isContentEditable;
}
