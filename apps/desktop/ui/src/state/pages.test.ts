// @vitest-environment node
import { describe, expect, it } from "vitest";
import { mergePages } from "./pages";

const item = (id: string, v = 0) => ({ id, v });
const shown = (list: readonly { id: string; v: number }[]) => list.map((i) => `${i.id}${i.v ? `:${i.v}` : ""}`).join(" ");

describe("merging pages", () => {
  it("appends new ids in order, replaces repeated ones in place, and keeps each id once", () => {
    // A list made by a merge, then pages onto it: new, repeated within the
    // page, and one that repeats an earlier page (the library moved between pages).
    const one = mergePages([], [item("a"), item("b"), item("a", 9)]);
    expect(shown(one)).toBe("a b");
    const two = mergePages(one, [item("c"), item("d"), item("c", 2)]);
    expect(shown(two)).toBe("a b c d");
    const three = mergePages(two, [item("e"), item("b", 3)]);
    expect(shown(three)).toBe("a b:3 c d e");
    // An earlier list merged again still answers for its own items, not those merged onto it since.
    expect(shown(mergePages(one, [item("c", 5), item("b", 4)]))).toBe("a b:4 c:5");
    expect(shown(mergePages(two, [item("d", 6)]))).toBe("a b c d:6");
    // A list of another origin, with repeats of its own.
    expect(shown(mergePages([item("x"), item("y"), item("x", 1)], [item("z"), item("y", 7)]))).toBe("x y:7 z");
    expect(shown(three)).toBe("a b:3 c d e");
  });
});
