// @vitest-environment node
import { describe, expect, it } from "vitest";
import { DENSITIES, dealMasonry } from "./layout";
import { balancedHeight, cardBox, lanesInBand, layoutGallery, screenOrder, visibleLanes, type LayoutInput } from "./layoutModel";

const input = (over: Partial<LayoutInput>): LayoutInput => ({
  count: 12,
  layout: "masonry",
  density: "comfortable",
  columns: 5,
  width: 1000,
  narrow: false,
  ...over,
});

describe("layout model", () => {
  it("stacks the dealt masonry columns with their table heights, GAP apart, in equal columns", () => {
    const m = layoutGallery(input({}));
    // Column 0 holds items 0, 5, 10 at 285, 195 and 240 px.
    expect([0, 5, 10].map((i) => cardBox(m, i))).toEqual([
      { left: 0, top: 0, right: 190.4, bottom: 285 },
      { left: 0, top: 297, right: 190.4, bottom: 492 },
      { left: 0, top: 504, right: 190.4, bottom: 744 },
    ]);
    expect(cardBox(m, 6)).toEqual({ left: 202.4, top: 212, right: 392.8, bottom: 511 });
    expect(cardBox(m, 4).left).toBeCloseTo(809.6);
    expect(cardBox(m, 4).right).toBeCloseTo(1000);
    expect(m.height).toBe(745);
    expect(m.lanes.map((l) => [...l])).toEqual([[0, 5, 10], [1, 6, 11], [2, 7], [3, 8], [4, 9]]);
  });

  it.each(DENSITIES.flatMap((density) => [4, 5, 6].map((columns) => [density, columns] as const)))(
    "agrees with the masonry deal at %s density in %i columns",
    (density, columns) => {
      const m = layoutGallery(input({ count: 40, density, columns }));
      dealMasonry(Array.from({ length: 40 }, (_, i) => i), columns, density).forEach((column) => {
        let y = 0;
        for (const cell of column) {
          expect([m.top[cell.item], m.cardHeight[cell.item]]).toEqual([y, cell.height]);
          y += cell.height + 12;
        }
      });
    },
  );

  it("lays the grid out row by row at the density's row height", () => {
    const m = layoutGallery(input({ layout: "grid", density: "large", columns: 4, count: 9 }));
    expect(cardBox(m, 6)).toEqual({ left: 2 * 253, top: 316, right: 2 * 253 + 241, bottom: 620 });
    expect(m.height).toBe(3 * 304 + 2 * 12);
    expect(m.lanes.map((l) => [...l])).toEqual([[0, 1, 2, 3, 4, 5, 6, 7, 8]]);
  });

  it("orders cards top to bottom, then left to right", () => {
    // Tops of the first two rows: 0 0 0 0 0 | 297 212 244 244 248.
    expect([...screenOrder(layoutGallery(input({ count: 10 })))]).toEqual([0, 1, 2, 3, 4, 6, 7, 8, 9, 5]);
    expect([...screenOrder(layoutGallery(input({ count: 7, layout: "grid" })))]).toEqual([0, 1, 2, 3, 4, 5, 6]);
  });

  // What an appended page is laid out from: the last layout of the same gallery.
  const plain = (m: ReturnType<typeof layoutGallery>) => ({
    height: m.height,
    lanes: m.lanes.map((l) => [...l]),
    top: [...m.top],
    cardHeight: [...m.cardHeight],
    column: [...m.column],
  });
  it.each([
    { name: "masonry, one more row", from: input({ count: 23 }), to: input({ count: 28 }) },
    { name: "masonry, a short last row filled", from: input({ count: 12, density: "compact", columns: 6 }), to: input({ count: 75, density: "compact", columns: 6 }) },
    { name: "grid", from: input({ count: 9, layout: "grid", columns: 4 }), to: input({ count: 70, layout: "grid", columns: 4 }) },
    { name: "the same count", from: input({ count: 40 }), to: input({ count: 40 }) },
    { name: "fewer cards", from: input({ count: 40 }), to: input({ count: 7 }) },
    { name: "another width", from: input({ count: 40 }), to: input({ count: 60, width: 1300 }) },
    { name: "another density", from: input({ count: 40 }), to: input({ count: 60, density: "large" }) },
    { name: "another column count", from: input({ count: 40 }), to: input({ count: 60, columns: 4 }) },
    { name: "masonry to grid", from: input({ count: 40 }), to: input({ count: 60, layout: "grid" }) },
    { name: "balanced columns", from: input({ count: 40, narrow: true, columns: 2 }), to: input({ count: 60, narrow: true, columns: 2 }) },
    { name: "from none", from: input({ count: 0 }), to: input({ count: 12 }) },
  ])("laid out from the last layout, $name, is the layout laid out afresh", ({ from, to }) => {
    const previous = layoutGallery(from);
    const before = plain(previous);
    expect(plain(layoutGallery(to, previous))).toEqual(plain(layoutGallery(to)));
    expect(plain(previous)).toEqual(before);
  });

  it("has no boxes and no height without items", () => {
    for (const layout of ["masonry", "grid"] as const) {
      for (const narrow of [false, true]) {
        const m = layoutGallery(input({ count: 0, layout, narrow }));
        expect(m.height).toBe(0);
        expect(m.lanes.every((l) => l.length === 0)).toBe(true);
      }
    }
  });
});

describe("balanced columns", () => {
  it.each([
    // Even share fits.
    [[100, 100, 100, 100], 2, 212],
    // The tall card forces a break the even share cannot take.
    [[100, 300, 100], 2, 412],
    // One card taller than any share.
    [[50, 500, 50], 3, 500],
    [[100, 100], 2, 100],
    [[], 3, 0],
  ])("%j in %i columns: %i px", (heights, columns, expected) => {
    expect(balancedHeight(heights, columns)).toBe(expected);
  });

  it("flows the dealt order down balanced columns in a narrow window", () => {
    // 12 comfortable cards in 4 columns; dealt order 0 4 8 | 1 5 9 | 2 6 10 | 3 7 11.
    const m = layoutGallery(input({ narrow: true, columns: 4, width: 900 }));
    const order = m.lanes.flatMap((l) => [...l]);
    expect(order).toEqual([0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11]);
    // Each lane's cards are GAP apart from its top, and no lane is taller than the balance.
    for (const lane of m.lanes) {
      let y = 0;
      for (const i of lane) {
        expect(m.top[i]).toBe(y);
        y += m.cardHeight[i]! + 12;
      }
      expect(y - 12).toBeLessThanOrEqual(m.height);
    }
    expect(m.lanes.length).toBe(4);
    // A short list balances as well, the gallery's minimum height aside: one card a column.
    const short = layoutGallery(input({ count: 3, narrow: true, columns: 4 }));
    expect(short.lanes.map((l) => [...l])).toEqual([[0], [1], [2], []]);
  });
});

describe("the band of cards in the page", () => {
  const m = layoutGallery(input({ count: 30 }));

  it("takes every card that meets the band, edges included, per lane", () => {
    // Column 0: 0..285, 297..492, 504..744, 756..1041, ...
    const [col0] = lanesInBand(m, 492, 756);
    expect([...m.lanes[0]!.subarray(...col0!)]).toEqual([5, 10, 15]);
    expect(lanesInBand(m, 493, 503)[0]).toEqual([2, 2]);
    expect(lanesInBand(m, -1000, -1).every(([a, b]) => a === b)).toBe(true);
  });

  it("adds the kept cards in document order and shows everything without a band", () => {
    const lanes = visibleLanes(m, { top: 0, bottom: 100 }, [25, 0], false);
    expect(lanes[0]).toEqual([0, 25]);
    expect(lanes[1]).toEqual([1]);
    const grid = layoutGallery(input({ count: 30, layout: "grid" }));
    expect(visibleLanes(grid, { top: 0, bottom: 10 }, [3, 27], true)).toEqual([[0, 1, 2, 3, 4, 27]]);
    expect(visibleLanes(m, null, [], false).flat().length).toBe(30);
  });
});
