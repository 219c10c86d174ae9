// @vitest-environment node
import { describe, expect, it } from "vitest";
import { columnCount, dealMasonry, densityAt, shownLayout, toneOf, zoomPositionAt } from "./layout";

describe("masonry", () => {
  it("deals comfortable cards with the fixed height table", () => {
    const cols = dealMasonry([0, 1, 2, 3, 4, 5, 6], 5, "comfortable");
    expect(cols.map((c) => c[0]!.height)).toEqual([285, 200, 232, 232, 236]);
    expect(cols[0]!.map((c) => [c.index, c.height])).toEqual([
      [0, 285],
      [5, 195],
    ]);
    expect(cols[1]![1]!.height).toBe(299);
  });

  it("scales by density and wraps the pattern every three rows and five columns", () => {
    expect(dealMasonry([0], 6, "compact")[0]![0]!.height).toBe(222);
    expect(dealMasonry([0], 4, "large")[0]![0]!.height).toBe(353);
    // Column 5 of a compact six-column deal reuses column 0's pattern; row 3 reuses row 0.
    const compact = dealMasonry(Array.from({ length: 24 }, (_, i) => i), 6, "compact");
    expect(compact[5]![0]!.height).toBe(222);
    expect(compact[0]![3]!.height).toBe(222);
  });

  it("columns drop by one at 1080 px and below", () => {
    expect([columnCount("compact", 1400), columnCount("comfortable", 1400), columnCount("large", 1400)]).toEqual([6, 5, 4]);
    expect([columnCount("compact", 1080), columnCount("comfortable", 1080), columnCount("large", 900)]).toEqual([5, 4, 3]);
  });

  it("shows every layout but grid as masonry", () => {
    expect(["list", "masonry", "grid", "bogus"].map(shownLayout)).toEqual(["masonry", "masonry", "grid", "masonry"]);
  });
});

describe("tone and zoom", () => {
  it("hashes the id over UTF-16 code units modulo 2^32", () => {
    // Reference computed with BigInt so the 32-bit wrap is exercised on a long id.
    const ref = (id: string) => {
      let t = 0n;
      for (const c of id.split("")) t = (t * 31n + BigInt(c.charCodeAt(0))) % 2n ** 32n;
      return Number(t % 7n);
    };
    for (const id of ["", "a", "demo-nibbet-01", "0b7f8c1e-2c1d-4f7a-9f1e-5d7c1b2a3e4f", "ünï😀"]) {
      expect(toneOf(id)).toBe(ref(id));
    }
  });

  it("maps a press to the nearest of three positions, clamped", () => {
    expect([zoomPositionAt(100, 100, 100), zoomPositionAt(124, 100, 100), zoomPositionAt(126, 100, 100)]).toEqual([0, 0, 1]);
    expect([zoomPositionAt(500, 100, 100), zoomPositionAt(0, 100, 100)]).toEqual([2, 0]);
    expect([densityAt(0), densityAt(1), densityAt(2)]).toEqual(["compact", "comfortable", "large"]);
  });
});
