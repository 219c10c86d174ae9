import { describe, expect, it } from "vitest";
import {
  deletedTimeText,
  emptyTrashText,
  filterEntries,
  retentionLabel,
  shownCountText,
  trashEntries,
  trashStatus,
} from "./trashModel";

const names: Record<string, string> = { f1: "Posters" };
const nameFor = (id: string) => names[id] ?? "Vault";

describe("entries", () => {
  const at = "2026-03-01T10:00:00Z";

  it("lists an item before a folder deleted at the same instant, either order", () => {
    const items = [{ id: "i1", title: " Sky ", frameId: "f1", deletedAt: at }];
    const folders = [{ id: "n1", name: "Old", parentId: null, updatedAt: at }];
    for (const sort of ["newest", "oldest"] as const) {
      expect(trashEntries(items, folders, nameFor, sort).map((e) => e.key)).toEqual(["frame:i1", "nibbet:n1"]);
    }
  });

  it("sorts by deleted time with fallbacks; an unreadable time counts as 0", () => {
    const items = [
      { id: "a", deletedAt: "2026-03-02T00:00:00Z" },
      { id: "b", deletedAt: null, updatedAt: "2026-03-04T00:00:00Z" },
      { id: "c", deletedAt: "garbage" },
    ];
    const folders = [{ id: "n", createdAt: "2026-03-03T00:00:00Z" }];
    expect(trashEntries(items, folders, nameFor, "newest").map((e) => e.key)).toEqual([
      "frame:b",
      "nibbet:n",
      "frame:a",
      "frame:c",
    ]);
    expect(trashEntries(items, folders, nameFor, "oldest").map((e) => e.key)[0]).toBe("frame:c");
  });

  it("names and origins", () => {
    const got = trashEntries(
      [
        { id: "i1", title: "  ", frameId: "f1" },
        { id: "i2", title: "Kept", frameId: "gone" },
      ],
      [
        { id: "n1", name: "", parentId: null },
        { id: "n2", name: "Child", parentId: "f1" },
      ],
      nameFor,
      "newest",
    );
    expect(got.map((e) => [e.name, e.origin])).toEqual([
      ["Untitled Frame", "Posters"],
      ["Kept", "Vault"],
      ["Untitled Nibbet", "Your Vault"],
      ["Child", "Posters"],
    ]);
  });

  it("filters by type", () => {
    const all = trashEntries([{ id: "i" }], [{ id: "n" }], nameFor, "newest");
    expect(filterEntries(all, "frames").map((e) => e.key)).toEqual(["frame:i"]);
    expect(filterEntries(all, "nibbets").map((e) => e.key)).toEqual(["nibbet:n"]);
    expect(filterEntries(all, "all")).toHaveLength(2);
  });
});

describe("texts", () => {
  it("count beside the type filter", () => {
    expect(shownCountText("all", 12, 80, 12, "en-US")).toBe("Showing 12 of 80 items");
    expect(shownCountText("frames", 12, 80, 12, "en-US")).toBe("12 items");
    expect(shownCountText("all", 1, 1, 1, "en-US")).toBe("1 item");
    expect(shownCountText("all", 1200, 4500, 1200, "en-US")).toBe("Showing 1,200 of 4,500 items");
  });

  it("retention and confirmation", () => {
    expect(retentionLabel("forever")).toBe("Deleted immediately");
    expect(retentionLabel("14")).toBe("Permanently removed after 14 days");
    expect(emptyTrashText(1, "en-US")).toBe("Permanently delete all 1 item? This cannot be undone.");
    expect(emptyTrashText(3, "en-US")).toBe("Permanently delete all 3 items? This cannot be undone.");
  });

  it("deleted time by calendar day", () => {
    const now = new Date(2026, 2, 10, 0, 5);
    expect(deletedTimeText(new Date(2026, 2, 9, 23, 59).toISOString(), now, "en-US")).toBe("Yesterday");
    expect(deletedTimeText(new Date(2026, 2, 10, 0, 1).toISOString(), now, "en-US")).toMatch(/^Today, 12:01\sAM$/);
    expect(deletedTimeText(new Date(2026, 2, 3, 12, 0).toISOString(), now, "en-US")).toBe("Mar 3");
    expect(deletedTimeText(new Date(2026, 2, 11, 12, 0).toISOString(), now, "en-US")).toBe("Mar 11");
    expect(deletedTimeText("nope", now)).toBe("Unknown");
  });

  it("counts a day that starts summer time as one day", () => {
    // Auckland moves to UTC+13 on 27 September 2026: that day has 23 hours.
    const zone = process.env.TZ;
    process.env.TZ = "Pacific/Auckland";
    try {
      const now = new Date(2026, 8, 28, 10, 0);
      expect(now.getTimezoneOffset()).toBe(-780);
      expect(deletedTimeText(new Date(2026, 8, 27, 10, 0).toISOString(), now, "en-US")).toBe("Yesterday");
      expect(deletedTimeText(new Date(2026, 8, 26, 10, 0).toISOString(), now, "en-US")).toBe("Sep 26");
    } finally {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    }
  });
});

describe("what stands in for an empty table", () => {
  it.each([
    ["first page on its way", { loading: true, loaded: 0, shown: 0, total: 0, wholeTrash: 0 }, "loading"],
    ["next page on its way", { loading: true, loaded: 60, shown: 0, total: 80, wholeTrash: 80 }, null],
    ["rows shown", { loading: false, loaded: 2, shown: 2, total: 2, wholeTrash: 2 }, null],
    ["nothing in the trash", { loading: false, loaded: 0, shown: 0, total: 0, wholeTrash: 0 }, "empty"],
    ["type filter hides every row", { loading: false, loaded: 3, shown: 0, total: 3, wholeTrash: 3 }, "no-match"],
    // The filtered total is 0, yet the trash still holds two entries.
    ["search hides every row", { loading: false, loaded: 0, shown: 0, total: 0, wholeTrash: 2 }, "no-match"],
  ] as const)("%s", (_, input, want) => {
    expect(trashStatus(input)).toBe(want);
  });
});
