// @vitest-environment node
import { describe, expect, it } from "vitest";
import { addTag, normalizeTags, removeTag, validateNewTag } from "./tags";

describe("tag lists", () => {
  it("normalises, adds and removes without regard to case", () => {
    expect(normalizeTags([" Sky ", "sky", "", "Sea"])).toEqual(["Sky", "Sea"]);
    expect(addTag(["Sky"], " SKY ")).toEqual(["Sky"]);
    expect(addTag(["Sky"], "  ")).toEqual(["Sky"]);
    expect(addTag(["Sky"], " sea ")).toEqual(["Sky", "sea"]);
    expect(removeTag(["Sky", "Sea"], "sky")).toEqual(["Sea"]);
  });

  it.each([
    { tag: "   ", list: [], result: { ok: false, message: "Enter a tag name." } },
    { tag: "x".repeat(65), list: [], result: { ok: false, message: "Tags can be up to 64 characters." } },
    { tag: "😀".repeat(64), list: [], result: { ok: true, add: true } },
    { tag: "t0", list: Array.from({ length: 32 }, (_, i) => `t${i}`), result: { ok: true, add: false } },
    { tag: "new", list: Array.from({ length: 32 }, (_, i) => `t${i}`), result: { ok: false, message: "A Frame can have up to 32 tags." } },
  ])("validates $tag against $list.length tags", ({ tag, list, result }) => {
    expect(validateNewTag(tag, list)).toEqual(result);
  });
});
