// @vitest-environment node
import { describe, expect, it } from "vitest";
import { chosenFormat, colorStatus, normalizeHex, pillStates, withColor, withFormat, withTagToggled } from "./filterModel";

const draft = { color: null, tags: [] as string[], mimeTypes: [] as string[], sourceKind: "all", orientation: "all" };

describe("hex normalisation", () => {
  it.each([
    ["#abc", "#AABBCC"],
    ["aabbcc", "#AABBCC"],
    ["  e6b ", "#EE66BB"],
    ["#E66B54", "#E66B54"],
    ["#abcd", null],
    ["ggg", null],
    ["##abc", null],
    ["", null],
    ["#12345", null],
  ])("%j -> %j", (input, expected) => {
    expect(normalizeHex(input)).toBe(expected);
  });
});

describe("pills and popover entries", () => {
  it("marks All Frames only while nothing else is in effect", () => {
    expect(pillStates(draft, "all").all).toBe(true);
    expect(pillStates(draft, "png")).toMatchObject({ all: false, source: true });
    expect(pillStates({ ...draft, orientation: "square" }, "all")).toMatchObject({ all: false, nibbet: true });
    expect(pillStates(withColor(draft, { hex: "#808080", tolerance: 0 }), "all").all).toBe(false);
    expect(pillStates({ ...draft, tags: ["a", "b"] }, "all")).toMatchObject({ tags: true, tagCount: 2 });
  });

  it("checks a format only when exactly one type is held", () => {
    expect(chosenFormat(withFormat(draft, "image/jpeg"))).toBe("image/jpeg");
    expect(chosenFormat({ ...draft, mimeTypes: ["image/png", "image/gif"] })).toBeNull();
    expect(withFormat({ ...draft, tags: ["t"] }, null)).toEqual({ ...draft, tags: ["t"], mimeTypes: [] });
  });

  it("toggles tags and keeps tolerance 0 and key order of a colour", () => {
    expect(withTagToggled(withTagToggled(draft, "a"), "b").tags).toEqual(["a", "b"]);
    expect(withTagToggled({ ...draft, tags: ["a", "b"] }, "a").tags).toEqual(["b"]);
    const c = withColor(draft, { tolerance: 0, hex: "#AABBCC" } as { hex: string; tolerance: number }).color!;
    expect(JSON.stringify(c)).toBe('{"hex":"#AABBCC","tolerance":0}');
  });
});

describe("colour status strip", () => {
  it("is hidden without a colour or without news", () => {
    expect(colorStatus(false, { pending: 5, ready: 1, empty: 0 }, true)).toBeNull();
    expect(colorStatus(true, { pending: 0, ready: 9, empty: 1 }, false)).toBeNull();
  });
  it("counts processed as ready plus empty", () => {
    expect(colorStatus(true, { pending: 1200, ready: 3, empty: 2 }, false)).toEqual({
      pendingText: "Colors are still being extracted · 5 processed, 1,200 remaining",
      changed: false,
    });
    expect(colorStatus(true, null, true)).toEqual({ pendingText: null, changed: true });
  });
});
