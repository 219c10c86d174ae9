import { describe, expect, it } from "vitest";
import { item } from "../test/fixtures";
import { sortItems } from "./queries";

// Ties keep the loaded order; a capture time wins over the creation time; an
// unreadable time counts as the epoch.
const list = [
  item("a", { title: "Éclair", capturedAt: "2024-03-01T00:00:00Z", createdAt: "2020-01-01T00:00:00Z", fileSize: 30 }),
  item("b", { title: "apple", capturedAt: null, createdAt: "2024-05-01T00:00:00Z", fileSize: 10 }),
  item("c", { title: "Banana", capturedAt: "not a date", createdAt: "2024-06-01T00:00:00Z", fileSize: 30 }),
  item("d", { title: "apple", capturedAt: "2024-03-01T00:00:00Z", createdAt: "2024-01-01T00:00:00Z", fileSize: null }),
  item("e", { title: null, capturedAt: "2024-05-01T00:00:00Z", createdAt: "2024-05-01T00:00:00Z", fileSize: 20 }),
];

describe("sortItems", () => {
  it.each([
    { mode: "newest", ids: ["b", "e", "a", "d", "c"] },
    { mode: "oldest", ids: ["c", "a", "d", "b", "e"] },
    { mode: "largest", ids: ["a", "c", "e", "b", "d"] },
    { mode: "name", ids: ["e", "b", "d", "c", "a"] },
    { mode: "unknown", ids: ["b", "e", "a", "d", "c"] },
  ])("$mode", ({ mode, ids }) => {
    expect(sortItems(list, mode).map((i) => i.id)).toEqual(ids);
    expect(list.map((i) => i.id)).toEqual(["a", "b", "c", "d", "e"]);
  });
});
