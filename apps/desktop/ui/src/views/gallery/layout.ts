// Gallery geometry: columns, the masonry deal with its fixed height table,
// grid rows, and placeholder tones. Heights never depend on the pictures, so
// the layout does not shift as images arrive.

export type Density = "compact" | "comfortable" | "large";
export type Layout = "masonry" | "grid" | "list";

export const DENSITIES: readonly Density[] = ["compact", "comfortable", "large"];

/** Every stored layout other than "grid" shows as masonry. */
export function shownLayout(layout: string): "masonry" | "grid" {
  return layout === "grid" ? "grid" : "masonry";
}

export const NARROW_GALLERY_WIDTH = 1080;
export const NARROW_WINDOW_WIDTH = 960;
export const GAP = 12;

export function columnCount(density: Density, windowWidth: number): number {
  const wide = { compact: 6, comfortable: 5, large: 4 }[density];
  return windowWidth <= NARROW_GALLERY_WIDTH ? wide - 1 : wide;
}

export const GRID_ROW_HEIGHT: Record<Density, number> = { compact: 176, comfortable: 240, large: 304 };
export const GALLERY_MIN_HEIGHT: Record<Density, number> = { compact: 600, comfortable: 744, large: 888 };
const SCALE: Record<Density, number> = { compact: 0.78, comfortable: 1, large: 1.24 };

const BASE_HEIGHTS: readonly (readonly [number, number, number])[] = [
  [285, 195, 240],
  [200, 299, 222],
  [232, 221, 267],
  [232, 278, 209],
  [236, 214, 270],
];

export function masonryHeight(column: number, row: number, density: Density): number {
  const pattern = BASE_HEIGHTS[column % 5]!;
  return Math.round(pattern[row % 3]! * SCALE[density]);
}

export interface MasonryCell<T> {
  item: T;
  index: number;
  height: number;
}

/** Deals items into columns: item i goes to column i mod n at row floor(i / n). */
export function dealMasonry<T>(items: readonly T[], columns: number, density: Density): MasonryCell<T>[][] {
  const out: MasonryCell<T>[][] = Array.from({ length: columns }, () => []);
  items.forEach((item, index) => {
    const column = index % columns;
    const row = Math.floor(index / columns);
    out[column]!.push({ item, index, height: masonryHeight(column, row, density) });
  });
  return out;
}

/** Placeholder tone 0..6 from the item id. */
export function toneOf(id: string): number {
  let tone = 0;
  for (let i = 0; i < id.length; i++) {
    tone = (Math.imul(tone, 31) + id.charCodeAt(i)) >>> 0;
  }
  return tone % 7;
}

/** Canvas zoom position of a pointer press: fraction of the width, clamped, times 2, rounded. */
export function zoomPositionAt(clientX: number, left: number, width: number): number {
  if (!(width > 0)) return 1;
  const fraction = Math.min(1, Math.max(0, (clientX - left) / width));
  return Math.round(fraction * 2);
}

export function densityAt(position: number): Density {
  return DENSITIES[Math.min(2, Math.max(0, Math.round(position)))]!;
}
