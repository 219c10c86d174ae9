import { describe, expect, it } from "vitest";
import { knownWholeTrashCount } from "./wholeTrash";

describe("whole trash count", () => {
  const base = { desktop: true, filterKeys: 0, trashTotal: 5, trashedFolders: 2, demoTrashed: 0 };

  it("takes the loaded totals while no filter narrows them", () => {
    expect(knownWholeTrashCount(base)).toBe(7);
  });

  it("asks the native side once a filter or search narrows the list", () => {
    // A search that hides everything must not make the trash look empty.
    expect(knownWholeTrashCount({ ...base, filterKeys: 1, trashTotal: 0 })).toBeNull();
  });

  it("counts the trashed sample items in demo mode", () => {
    expect(knownWholeTrashCount({ ...base, desktop: false, filterKeys: 2, demoTrashed: 3 })).toBe(3);
  });
});
