import { describe, expect, it } from "vitest";
import {
  displayTitle,
  formatFileSize,
  formatLabel,
  ItemSaveQueue,
  metadataLine,
  navigation,
  normalizeTitle,
  paletteDisplay,
  sourceInfo,
  stepKey,
  svgGeometry,
  type SavedFields,
} from "./detailModel";

describe("titles", () => {
  it("folds white space and caps the length at 120 code points", () => {
    expect(normalizeTitle("  a \t\n b  ")).toBe("a b");
    const long = "x".repeat(130);
    expect(normalizeTitle(long)).toBe("x".repeat(119) + "…");
    expect(Array.from(normalizeTitle(long)).length).toBe(120);
    expect(normalizeTitle("y".repeat(120))).toBe("y".repeat(120));
    // Code points, not UTF-16 units: astral letters are not cut in half.
    expect(normalizeTitle("😀".repeat(121))).toBe("😀".repeat(119) + "…");
  });

  it("shows Untitled Frame for an empty title", () => {
    expect(displayTitle("   ")).toBe("Untitled Frame");
    expect(displayTitle(null)).toBe("Untitled Frame");
    expect(displayTitle(" Sky ")).toBe("Sky");
  });
});

describe("metadata line", () => {
  it.each([
    [999, "999 B"],
    [1000, "1 KB"],
    [12_345, "12 KB"],
    [1_234_567, "1.2 MB"],
    [2_000_000, "2 MB"],
    [3_450_000_000, "3.5 GB"],
  ])("%d bytes is %s", (n, text) => {
    expect(formatFileSize(n)).toBe(text);
  });

  it.each([
    ["image/svg+xml", null, "SVG"],
    ["image/jpeg", null, "JPG"],
    ["image/png", "a/b.jpg", "PNG"],
    [null, "originals/x.webp", "WEBP"],
    [null, "originals/x.JPEG", "JPG"],
    [null, "originals/noext", "IMAGE"],
    [null, null, "IMAGE"],
  ])("format of %s / %s is %s", (mime, path, text) => {
    expect(formatLabel(mime, path)).toBe(text);
  });

  it("leaves out unknown size parts", () => {
    expect(metadataLine({ id: "1", width: 640, height: 480, mimeType: "image/png", fileSize: 1_234_567 })).toBe(
      "640 × 480 · PNG · 1.2 MB",
    );
    expect(metadataLine({ id: "1", width: 0, height: 480, mimeType: "image/gif", fileSize: 0 })).toBe("GIF");
  });
});

describe("source", () => {
  it.each([
    [{ siteName: "Dribble" , sourceUrl: "https://x.test/a" }, "Dribble", "x.test/a"],
    [{ siteName: "  ", sourceUrl: null, pageUrl: null }, "Local Frame", null],
    [{ sourceUrl: "https://www.example.com/" }, "example.com", "example.com"],
    [{ sourceUrl: null, pageUrl: "https://www.example.com/p/q?x=1" }, "example.com", "example.com/p/q"],
    [{ sourceUrl: "not a url" }, "Web source", "not a url"],
  ])("%j", (fields, label, action) => {
    expect(sourceInfo({ id: "1", ...fields })).toEqual({ label, action });
  });
});

describe("palette", () => {
  it("labels swatches with rounded coverage", () => {
    const d = paletteDisplay({ status: "ready", colors: [{ hex: "#AABBCC", coverage: 0.456 }] }, null);
    expect(d).toEqual({
      kind: "colors",
      swatches: [{ hex: "#AABBCC", percent: 46, label: "Copy #AABBCC, 46%", tooltip: "#AABBCC · 46%" }],
    });
  });

  it.each([
    [null, null, "extracting"],
    [{ status: "pending", colors: [] }, null, "extracting"],
    [{ status: "processing", colors: [] }, null, "extracting"],
    [{ status: "empty", colors: [] }, null, "empty"],
    [{ status: "failed", colors: [] }, null, "failed"],
    [{ status: "ready", colors: [] }, "boom", "failed"],
  ])("%j with error %j is %s", (palette, error, kind) => {
    expect(paletteDisplay(palette, error).kind).toBe(kind);
  });
});

describe("SVG geometry", () => {
  it("caps the requested edge at 4096 and says so", () => {
    const g = svgGeometry({ width: 3000, height: 2000, viewportWidth: 640, viewportHeight: 480, zoom: 1, devicePixelRatio: 2 });
    expect(g.wantedEdge).toBe(6000);
    expect(g.requestedEdge).toBe(4096);
    expect(g.maxReached).toBe(true);
  });

  it("fits into the viewport and rounds the edge up", () => {
    const g = svgGeometry({ width: 300, height: 100, viewportWidth: 601, viewportHeight: 480, zoom: "fit", devicePixelRatio: 1.5 });
    expect(g.scale).toBeCloseTo(601 / 300);
    expect(g.requestedEdge).toBe(Math.ceil(601 * 1.5));
    expect(g.maxReached).toBe(false);
  });

  it("takes 640 x 480 when the size is unknown", () => {
    const g = svgGeometry({ width: null, height: 0, viewportWidth: 640, viewportHeight: 480, zoom: 2, devicePixelRatio: 1 });
    expect([g.shownWidth, g.shownHeight, g.requestedEdge]).toEqual([1280, 960, 1280]);
  });
});

describe("navigation", () => {
  const list = ["a", "b", "c", "d"].map((id) => ({ id }));

  it("runs over the loaded selection when the shown item is one of several selected", () => {
    const n = navigation(list, "b", ["b", "d", "zz"]);
    expect(n.list.map((i) => i.id)).toEqual(["b", "d"]);
    // Counted over the whole selection, loaded or not.
    expect([n.position, n.count, n.previous, n.next?.id]).toEqual([1, 3, null, "d"]);
  });

  it("counts the whole result, not what is loaded of it", () => {
    expect(navigation(list, "a", [], 166)).toMatchObject({ position: 1, count: 166 });
  });

  it("runs over the whole list otherwise, without wrapping", () => {
    const n = navigation(list, "d", ["d"]);
    expect([n.position, n.count, n.previous?.id, n.next]).toEqual([4, 4, "c", null]);
  });

  it("counts an absent item as the first of at least one", () => {
    expect(navigation([], "x", [])).toMatchObject({ index: 0, position: 1, count: 1, previous: null, next: null });
    expect(navigation(list, "x", [])).toMatchObject({ position: 1, count: 4, next: null });
  });
});

describe("stepping keys", () => {
  const free = { editableTarget: false, contextMenuOpen: false };
  it.each([
    ["ArrowLeft", free, false, "previous"],
    ["ArrowRight", free, false, "next"],
    ["ArrowUp", free, false, null],
    // Typed into a field: the caret moves, the item stays.
    ["ArrowRight", { editableTarget: true, contextMenuOpen: false }, false, null],
    // The open menu belongs to the shown item; stepping under it would make
    // its actions hit an item no longer on screen.
    ["ArrowRight", { editableTarget: false, contextMenuOpen: true }, false, null],
    ["ArrowLeft", free, true, null],
  ] as const)("%s with %j (handled before: %s) gives %s", (key, context, defaultPrevented, want) => {
    expect(stepKey({ key, defaultPrevented }, context)).toBe(want);
  });
});

describe("title and note saves", () => {
  type Call = { id: string; fields: SavedFields; resolve: (v: SavedFields) => void; reject: (e: unknown) => void };
  const harness = () => {
    const calls: Call[] = [];
    const q = new ItemSaveQueue<SavedFields>(
      (id, fields) => new Promise((resolve, reject) => calls.push({ id, fields, resolve, reject })),
    );
    return { calls, q };
  };
  const tick = () => new Promise((r) => setTimeout(r, 0));

  it("a title save started while a note save runs waits and carries the new note", async () => {
    const { calls, q } = harness();
    const stored = { title: "Old", note: "old note" };
    const note = q.save("n1", "note", "new note", stored);
    const title = q.save("n1", "title", "New", stored);
    await tick();
    expect(calls.map((c) => c.fields)).toEqual([{ title: "Old", note: "new note" }]);
    calls[0]!.resolve({ title: "Old", note: "new note" });
    await note;
    await tick();
    expect(calls[1]!.fields).toEqual({ title: "New", note: "new note" });
    calls[1]!.resolve({ title: "New", note: "new note" });
    await expect(title).resolves.toEqual({ title: "New", note: "new note" });
  });

  it("a note save queued behind a title save carries the new title", async () => {
    const { calls, q } = harness();
    const stored = { title: null, note: null };
    void q.save("n1", "title", "Named", stored);
    void q.save("n1", "note", "typed", stored);
    await tick();
    calls[0]!.resolve({ title: "Named", note: null });
    await tick();
    expect(calls[1]!.fields).toEqual({ title: "Named", note: "typed" });
  });

  it("a failed title is not sent again by the next note save", async () => {
    const { calls, q } = harness();
    const stored = { title: "Keep", note: "" };
    const title = q.save("n1", "title", "Refused", stored);
    const note = q.save("n1", "note", "hello", stored);
    await tick();
    calls[0]!.reject(new Error("nope"));
    await expect(title).rejects.toThrow("nope");
    await tick();
    expect(calls[1]!.fields).toEqual({ title: "Keep", note: "hello" });
    calls[1]!.resolve({ title: "Keep", note: "hello" });
    await note;
  });

  it("saves of different items do not wait for each other", async () => {
    const { calls, q } = harness();
    void q.save("a", "note", "x", { title: null, note: null });
    void q.save("b", "note", "y", { title: null, note: null });
    await tick();
    expect(calls.map((c) => c.id)).toEqual(["a", "b"]);
  });
});
