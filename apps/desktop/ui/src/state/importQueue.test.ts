// @vitest-environment node
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { DEMO_IMAGE_SIZES, DEMO_NIBBETS } from "../api/demo";
import * as q from "./importQueue";

const entry = (id: string, patch: Partial<q.ImportEntry> = {}): q.ImportEntry => ({
  id,
  jobId: "job",
  name: id + ".png",
  path: "/p/" + id + ".png",
  frameId: null,
  frameName: "Inbox",
  status: "queued",
  ...patch,
});

describe("import queue", () => {
  it("applies each event kind to its entry only", () => {
    let queue = q.enqueue([entry("old")], [entry("a"), entry("b"), entry("c")]);
    expect(queue.map((e) => e.id)).toEqual(["a", "b", "c", "old"]);
    queue = q.applyEvent(queue, { event: "preparing", requestId: "a" });
    queue = q.applyEvent(queue, {
      event: "failed",
      requestId: "b",
      error: "asset already belongs to Frame Inbox",
      errorCode: "duplicate_membership",
      existingNibbetId: "n1",
      existingTrashed: true,
    });
    queue = q.applyEvent(queue, { event: "cancelled", requestId: "c" });
    queue = q.applyEvent(queue, { event: "complete", requestId: "old" });
    queue = q.applyEvent(queue, { event: "skipped", requestId: "nobody" });
    expect(queue).toEqual([
      entry("a", { status: "preparing" }),
      entry("b", {
        status: "failed",
        error: "asset already belongs to Frame Inbox",
        errorCode: "duplicate_membership",
        existingNibbetId: "n1",
        existingTrashed: true,
      }),
      entry("c", { status: "failed", error: "Import cancelled" }),
    ]);
    expect(q.noticeText(queue)).toBe("Importing 1 Frame · 2 failed");
    expect(q.retry(queue, "b", "job2")[1]).toEqual(entry("b", { jobId: "job2" }));
  });

  it.each([
    { results: [], text: "Import complete" },
    {
      results: [
        { ok: true, outcome: "new", nibbet: { id: "x" } },
        { ok: true, outcome: "linked", nibbet: { id: "y" } },
        { ok: true, outcome: "skipped", nibbet: null },
        { ok: false, outcome: null, nibbet: null },
      ],
      text: "1 imported · 1 already in your Vault — linked into Moodboard · 1 skipped · 1 failed",
    },
  ])("summarises $results.length results", ({ results, text }) => {
    expect(q.summaryText(q.summarizeResults(results as never), "Moodboard")).toBe(text);
  });

  it.each([
    ["/Users/me/Pictures/sky.png", "sky.png"],
    ["C:\\pics\\sea.jpg", "sea.jpg"],
    ["/trailing/", "trailing"],
    ["", "Image"],
  ])("names %s as %s", (path, name) => {
    expect(q.baseName(path)).toBe(name);
  });
});

// The chunk types of a PNG file, in order.
function chunkTypes(png: Buffer): string[] {
  const types: string[] = [];
  for (let at = 8; at + 8 <= png.length; at += 12 + png.readUInt32BE(at)) {
    types.push(png.toString("latin1", at + 4, at + 8));
  }
  return types;
}

describe("demo pictures", () => {
  it("exist at the size of their records, as opaque 8-bit RGB", () => {
    for (const { number, width, height } of DEMO_IMAGE_SIZES) {
      const png = readFileSync(resolve(__dirname, `../../public/demo-raster/nibbet-${number}.png`));
      expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([width, height]);
      // Bit depth 8, colour type 2 (RGB), and no transparency chunk.
      expect([number, png[24], png[25]]).toEqual([number, 8, 2]);
      expect(chunkTypes(png)).not.toContain("tRNS");
    }
    expect(DEMO_NIBBETS.map((n) => n.id)).not.toContain("demo-nibbet-19");
  });
});

describe("plain reasons of failed imports", () => {
  it.each([
    ["unsupported image source", "Not an image Nibbet can read"],
    ["file system error: Permission denied", "The file could not be read"],
    ["image processing error: truncated PNG", "The picture is damaged or in a form Nibbet cannot read"],
    ["SVG exceeds the 5 MiB input limit", "An SVG drawing Nibbet cannot show"],
    ["Import worker stopped unexpectedly", "The import stopped unexpectedly"],
    ["something new", "The file could not be imported"],
    ["", "The file could not be imported"],
  ])("%j reads as %j", (error, reason) => {
    expect(q.plainReason(error)).toBe(reason);
  });
});
