// @vitest-environment node
import { describe, expect, it } from "vitest";
import { autoScrollDelta, boxesMeet, marqueeSelection, normalizedRect, pressOnScrollbar } from "./marquee";

const box = (left: number, top: number, w = 100, h = 100) => ({ left, top, right: left + w, bottom: top + h });

describe("marquee geometry", () => {
  it.each([
    [300, 0],
    [100, -18 * (1 - 0 / 48)],
    [124, -9],
    [90, -18],
    [600 - 24, 9],
    [600, 18],
    [700, 18],
  ])("auto-scroll at y=%d", (y, expected) => {
    expect(autoScrollDelta(y, { top: 100, bottom: 600 })).toBeCloseTo(expected);
  });

  it("counts touching edges as a hit", () => {
    expect(boxesMeet(box(0, 0), box(100, 100))).toBe(true);
    expect(boxesMeet(box(0, 0), box(101, 0))).toBe(false);
    expect(normalizedRect(50, 60, 10, 20)).toEqual({ left: 10, top: 20, right: 50, bottom: 60 });
  });

  it("selects hits in screen order and builds the matching list", () => {
    const cards = [
      { id: "c", box: box(0, 200) },
      { id: "b", box: box(200, 0) },
      { id: "a", box: box(0, 0) },
      { id: "stranger", box: box(100, 0) },
    ];
    const rect = normalizedRect(50, 50, 250, 250);
    const plain = marqueeSelection(rect, cards, ["a", "b", "c", "unloaded"], false, ["x"]);
    expect(plain.selected).toEqual(["a", "b", "c"]);
    expect(plain.matching).toEqual(["a", "b", "c", "unloaded"]);
    const additive = marqueeSelection(normalizedRect(0, 0, 10, 10), cards, ["a", "b", "c", "x"], true, ["x", "a"]);
    expect(additive.selected).toEqual(["x", "a"]);
    expect(additive.matching).toEqual(["x", "a", "b", "c"]);
  });
});

describe("presses on the canvas's own scrollbar", () => {
  // A canvas at (100, 50) with a 1 px border, 600 px of client width and a 15 px bar beside it.
  const canvas = { box: { left: 100, top: 50 }, clientLeft: 1, clientTop: 1, clientWidth: 600, clientHeight: 400 };
  it.each([
    [400, 200, false],
    [700, 200, false],
    [701, 200, true],
    [710, 449, true],
    [400, 451, true],
  ])("at (%d, %d): %s", (x, y, expected) => {
    expect(pressOnScrollbar(x, y, canvas)).toBe(expected);
  });
});
