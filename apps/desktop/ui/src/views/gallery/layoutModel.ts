// Where every card of the gallery stands, from numbers alone: the item count,
// the layout, the density, the column count and the gallery's width. The
// boxes are the ones the style sheet gives the cards (equal columns GAP
// apart, the masonry deal and its height table, grid rows), so the gallery
// can put into the page only the cards near the viewport and the rubber band
// can hit cards that are not in the page.
import { GAP, GRID_ROW_HEIGHT, masonryHeight, type Density } from "./layout";
import type { Box } from "./marquee";

export interface LayoutInput {
  count: number;
  layout: "masonry" | "grid";
  density: Density;
  columns: number;
  /** The gallery's content width in px. */
  width: number;
  /** The window is at most NARROW_GALLERY_WIDTH: masonry flows through balanced columns. */
  narrow: boolean;
}

export interface GalleryLayout {
  /** What it was laid out from. */
  input: LayoutInput;
  count: number;
  columns: number;
  width: number;
  /** Height of the cards' block (the gallery's minimum height aside: the
   * browser balances columns before it applies that). */
  height: number;
  /**
   * Item indices by lane, each lane in document order with tops that never
   * decrease. Masonry: one lane per column (a wide masonry's lanes are its
   * dealt columns; a narrow one's are the balanced columns the dealt cards
   * flow through). Grid: a single lane in list order.
   */
  lanes: Int32Array[];
  /** Per item index: top and height in px, and the column it stands in. */
  top: Float64Array;
  cardHeight: Float64Array;
  column: Int32Array;
}

export function columnWidth(width: number, columns: number): number {
  return Math.max(0, (width - (columns - 1) * GAP) / columns);
}

/** Left edge of a column: the style sheet's equal columns GAP apart. */
export function columnLeft(width: number, columns: number, column: number): number {
  return (column * (width + GAP)) / columns;
}

export function cardBox(model: GalleryLayout, index: number): Box {
  const left = columnLeft(model.width, model.columns, model.column[index]!);
  const top = model.top[index]!;
  return { left, top, right: left + columnWidth(model.width, model.columns), bottom: top + model.cardHeight[index]! };
}

function emptyModel(input: LayoutInput, lanes: Int32Array[]): GalleryLayout {
  const n = input.count;
  return {
    input,
    count: n,
    columns: input.columns,
    width: input.width,
    height: 0,
    lanes,
    top: new Float64Array(n),
    cardHeight: new Float64Array(n),
    column: new Int32Array(n),
  };
}

// A model for `input` that starts as a copy of `previous`, its first cards
// (none without it).
function grownModel(input: LayoutInput, previous: GalleryLayout | null): GalleryLayout {
  const model = emptyModel(input, []);
  if (previous) {
    model.top.set(previous.top);
    model.cardHeight.set(previous.cardHeight);
    model.column.set(previous.column);
    model.height = previous.height;
  }
  return model;
}

function gridLayout(input: LayoutInput, previous: GalleryLayout | null): GalleryLayout {
  const { count, columns } = input;
  const all = new Int32Array(count);
  const model = grownModel(input, previous);
  model.lanes.push(all);
  if (previous) all.set(previous.lanes[0]!);
  const row = GRID_ROW_HEIGHT[input.density];
  for (let i = previous?.count ?? 0; i < count; i++) {
    all[i] = i;
    model.top[i] = Math.floor(i / columns) * (row + GAP);
    model.cardHeight[i] = row;
    model.column[i] = i % columns;
  }
  const rows = Math.ceil(count / columns);
  model.height = rows > 0 ? rows * row + (rows - 1) * GAP : 0;
  return model;
}

// The dealt order: all cards of dealt column 0 top to bottom, then column 1...
function dealtOrder(count: number, columns: number): Int32Array {
  const order = new Int32Array(count);
  let at = 0;
  for (let c = 0; c < columns; c++) for (let i = c; i < count; i += columns) order[at++] = i;
  return order;
}

function wideMasonry(input: LayoutInput, previous: GalleryLayout | null): GalleryLayout {
  const { count, columns, density } = input;
  const model = grownModel(input, previous);
  for (let c = 0; c < columns; c++) {
    const lane = new Int32Array(Math.max(0, Math.ceil((count - c) / columns)));
    model.lanes.push(lane);
    // A column goes on below its last card so far.
    const old = previous?.lanes[c];
    let r = old?.length ?? 0;
    let y = 0;
    if (old && r > 0) {
      lane.set(old);
      const last = old[r - 1]!;
      y = model.top[last]! + model.cardHeight[last]! + GAP;
    }
    for (let i = c + r * columns; i < count; i += columns, r++) {
      const h = masonryHeight(c, r, density);
      lane[r] = i;
      model.top[i] = y;
      model.cardHeight[i] = h;
      model.column[i] = c;
      y += h + GAP;
    }
    model.height = Math.max(model.height, y > 0 ? y - GAP : 0);
  }
  return model;
}

/**
 * The height balanced columns take: the least H at which the cards, in order,
 * each kept whole and GAP below the one before in its column, fill at most
 * `columns` columns of height H, as the browser balances CSS columns. Starts from an
 * even share and stretches by the least shortfall at a column break until
 * everything fits, so no height in between is skipped.
 */
export function balancedHeight(heights: ArrayLike<number>, columns: number): number {
  const n = heights.length;
  if (n === 0) return 0;
  let total = 0;
  let tallest = 0;
  for (let i = 0; i < n; i++) {
    total += heights[i]!;
    tallest = Math.max(tallest, heights[i]!);
  }
  total += GAP * (n - 1);
  let h = Math.max(tallest, Math.ceil((total - GAP * (columns - 1)) / columns));
  for (;;) {
    let column = 0;
    let used = -GAP;
    let shortfall = Infinity;
    let fits = true;
    for (let i = 0; i < n; i++) {
      const next = used + GAP + heights[i]!;
      if (next <= h || used < 0) {
        used = next;
        continue;
      }
      shortfall = Math.min(shortfall, next - h);
      if (++column >= columns) {
        fits = false;
        break;
      }
      used = heights[i]!;
    }
    if (fits) return h;
    h += shortfall;
  }
}

function narrowMasonry(input: LayoutInput): GalleryLayout {
  const { count, columns, density } = input;
  const order = dealtOrder(count, columns);
  const heights = new Float64Array(count);
  for (let at = 0; at < count; at++) {
    const i = order[at]!;
    heights[at] = masonryHeight(i % columns, Math.floor(i / columns), density);
  }
  const h = balancedHeight(heights, columns);
  const laneOf = new Int32Array(count);
  const model = emptyModel(input, []);
  let column = 0;
  let used = -GAP;
  for (let at = 0; at < count; at++) {
    const i = order[at]!;
    const next = used + GAP + heights[at]!;
    if (next > h && used >= 0) {
      column++;
      used = heights[at]!;
    } else used = next;
    laneOf[at] = column;
    model.top[i] = used - heights[at]!;
    model.cardHeight[i] = heights[at]!;
    model.column[i] = column;
    model.height = Math.max(model.height, used);
  }
  for (let c = 0, at = 0; c < columns; c++) {
    const start = at;
    while (at < count && laneOf[at] === c) at++;
    model.lanes.push(order.slice(start, at));
  }
  return model;
}

/**
 * The layout of `input`. Given the last layout of the same gallery with no
 * more cards, laid out in the same place (any list: a box depends on the
 * card's position alone), a wide masonry or a grid keeps its boxes and lays
 * out only the cards after them, so an appended page costs its own cards
 * (and a copy of the boxes so far). Balanced columns move every card.
 */
export function layoutGallery(input: LayoutInput, previous?: GalleryLayout | null): GalleryLayout {
  const p = previous?.input;
  const kept =
    p &&
    !p.narrow &&
    p.layout === input.layout &&
    p.density === input.density &&
    p.columns === input.columns &&
    p.width === input.width &&
    p.count <= input.count
      ? previous!
      : null;
  if (input.layout === "grid") return gridLayout(input, kept);
  return input.narrow ? narrowMasonry(input) : wideMasonry(input, kept);
}

function firstReaching(model: GalleryLayout, lane: Int32Array, y: number): number {
  let lo = 0;
  let hi = lane.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const i = lane[mid]!;
    if (model.top[i]! + model.cardHeight[i]! < y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function firstFrom(model: GalleryLayout, lane: Int32Array, y: number): number {
  let lo = 0;
  let hi = lane.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (model.top[lane[mid]!]! < y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * The card at the top of a view that starts at y (gallery coordinates): of
 * the cards reaching below y, the highest, the leftmost on a tie; with
 * `whole`, only cards that start at y or below. -1 when there is none.
 */
export function cardAtTop(model: GalleryLayout, y: number, whole = false): number {
  let best = -1;
  for (const lane of model.lanes) {
    const at = whole ? firstFrom(model, lane, y) : firstReaching(model, lane, y);
    if (at >= lane.length) continue;
    const i = lane[at]!;
    if (
      best < 0 ||
      model.top[i]! < model.top[best]! ||
      (model.top[i] === model.top[best] && model.column[i]! < model.column[best]!)
    ) {
      best = i;
    }
  }
  return best;
}

/**
 * Per lane, the slice [start, end) of its cards that meet the band from y0
 * to y1 (gallery coordinates). In a grid the single lane's tops only grow,
 * so the slice is found the same way.
 */
export function lanesInBand(model: GalleryLayout, y0: number, y1: number): [number, number][] {
  return model.lanes.map((lane) => {
    const start = firstReaching(model, lane, y0);
    let end = start;
    while (end < lane.length && model.top[lane[end]!]! <= y1) end++;
    return [start, end];
  });
}

/** The band of the gallery (its own coordinates) whose cards are in the page. */
export interface Band {
  top: number;
  bottom: number;
}

/** Item indices per lane in document order: those in the band plus the kept ones. */
export function visibleLanes(model: GalleryLayout, band: Band | null, kept: readonly number[], grid: boolean): number[][] {
  const slices = band ? lanesInBand(model, band.top, band.bottom) : model.lanes.map((l) => [0, l.length] as [number, number]);
  const out = slices.map(([start, end], l) => Array.from(model.lanes[l]!.subarray(start, end)));
  for (const index of kept) {
    const lane = grid ? 0 : model.column[index]!;
    const list = out[lane];
    if (!list || list.includes(index)) continue;
    list.push(index);
    // Within a lane, document order is the order of the tops.
    list.sort((a, b) => model.top[a]! - model.top[b]! || a - b);
  }
  return out;
}

/** Item indices top to bottom, then left to right: the rubber band's order. */
export function screenOrder(model: GalleryLayout): Int32Array {
  return new Int32Array(model.count)
    .map((_, i) => i)
    .sort((a, b) => model.top[a]! - model.top[b]! || model.column[a]! - model.column[b]!);
}
