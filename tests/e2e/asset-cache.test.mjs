// Library pictures the browser keeps: a card shown again takes its picture
// from the browser's cache, at most after a "not modified" from the shell,
// and a picture rendered again under the same path is never hidden behind
// the one the browser kept.
import assert from "node:assert/strict";
import { renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { paintPng } from "../../apps/desktop/ui/scripts/png.mjs";
import {
  cardOf,
  closePage,
  openPage,
  seedImages,
  waitFor,
  waitForCalls,
  waitForEvents,
  waitForStore,
  withDesktopAndBrowser,
} from "./harness.mjs";

const SVG_MIME = "image/svg+xml";
// A green field with a yellow disc in the middle.
const SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="300" height="200" viewBox="0 0 300 200">' +
  '<rect width="300" height="200" fill="#33aa77"/><circle cx="150" cy="100" r="70" fill="#ffcc33"/></svg>';
const YELLOW = [255, 204, 51];
const ALL = {
  frameId: null,
  includeDescendants: false,
  trashed: false,
  offset: 0,
  limit: 60,
  filter: null,
  sortMode: "newest",
};
const RED = [220, 30, 30];
const BLUE = [30, 60, 220];

let seeded;
const fixture = withDesktopAndBrowser({
  setup: async ({ app }) => {
    seeded = await seedImages(app, 6, { prefix: "kept" });
  },
});

// Replaces a library file the way the native side does: a new file renamed over the old.
function replaceFile(path, bytes) {
  writeFileSync(`${path}.new`, bytes);
  renameSync(`${path}.new`, path);
}

const solid = (rgb) => paintPng(32, 24, () => rgb);

// The colour in the middle of a card's picture once it has loaded, else null.
function cardColour(page, id) {
  return cardOf(page, id)
    .locator("img")
    .evaluate(
      (img) => {
        if (!img.complete || img.naturalWidth === 0) return null;
        const canvas = document.createElement("canvas");
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        const g = canvas.getContext("2d");
        g.drawImage(img, 0, 0);
        const [r, gr, b] = g.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
        return [r, gr, b];
      },
      undefined,
      { timeout: 1000 },
    )
    .catch(() => null);
}

const near = (rgb, want) => rgb !== null && rgb.every((v, i) => Math.abs(v - want[i]) <= 12);

async function waitForColour(page, id, want, message) {
  let last = null;
  try {
    await waitFor(
      async () => {
        last = await cardColour(page, id);
        return near(last, want);
      },
      { message },
    );
  } catch (error) {
    const src = await cardOf(page, id)
      .locator("img")
      .getAttribute("src", { timeout: 1000 })
      .catch(() => "no picture");
    throw new Error(`${error.message} (last seen ${JSON.stringify(last)} from ${src})`);
  }
}

async function showAllFrames(page) {
  await page.locator(".nav-row", { hasText: "Frames" }).click();
  await waitForStore(page, (s) => s.state.activeView === "frames" && !s.state.library.loading);
}

// Every library file the shell sent again in full: neither from the browser's
// cache nor confirmed by a "not modified".
async function watchAssetFetches(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  const responses = new Map(); // requestId -> url
  const fromCache = new Set();
  const confirmed = new Set(); // answered 304 by the shell
  cdp.on("Network.requestServedFromCache", ({ requestId }) => fromCache.add(requestId));
  cdp.on("Network.responseReceivedExtraInfo", ({ requestId, statusCode }) => {
    if (statusCode === 304) confirmed.add(requestId);
  });
  cdp.on("Network.responseReceived", ({ requestId, response }) => {
    if (!response.url.includes("/__nibbet/asset/") || response.fromDiskCache) return;
    responses.set(requestId, response.url);
  });
  const fetched = () =>
    [...responses].filter(([id]) => !fromCache.has(id) && !confirmed.has(id)).map(([, url]) => url);
  return { cdp, fetched, reset: () => responses.clear() };
}

describe("library pictures in the browser's cache", () => {
  it("shows a card again without the shell sending its picture again", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    const { cdp, fetched, reset } = await watchAssetFetches(page);
    await showAllFrames(page);
    for (const item of seeded) {
      await waitFor(async () => (await cardColour(page, item.id)) !== null, { message: `card ${item.id} drawn` });
    }
    for (const item of seeded) {
      assert.match((await cardOf(page, item.id).locator("img").getAttribute("src")) ?? "", /\/__nibbet\/asset\/.*\?v=/);
    }

    // The cards leave the page, their pictures are collected, and they come back.
    await page.locator(".nav-row", { hasText: "Settings" }).click();
    await waitFor(async () => (await page.locator(".nibbet-card").count()) === 0, { message: "cards gone" });
    await cdp.send("HeapProfiler.collectGarbage");
    reset();
    await showAllFrames(page);
    for (const item of seeded) {
      await waitFor(async () => (await cardColour(page, item.id)) !== null, { message: `card ${item.id} drawn again` });
    }
    // Give the confirmations of the last responses their moment to arrive.
    await waitFor(async () => fetched().length === 0, { message: "no thumbnail fetched from the shell again" });
    await closePage(page);
  });

  it("never shows a kept picture after the SVG's files are rendered again", async () => {
    // Imported by the desktop itself, which renders SVG files.
    const setupPage = await openPage(fixture.browser, fixture.app);
    const svgPath = join(fixture.app.files, "disc.svg");
    writeFileSync(svgPath, SVG);
    await waitForEvents(setupPage);
    await fixture.app.dropFiles([svgPath]);
    const svg = await waitFor(
      async () => (await fixture.app.invoke("list_nibbet_page", ALL)).items.find((i) => i.mimeType === SVG_MIME),
      { message: "the SVG imported" },
    );
    await closePage(setupPage);

    // The browser gets a thumbnail unlike the rendering, and a preview the
    // renderer will not accept: opening the item renders both again.
    const thumbnail = join(fixture.app.library, svg.thumbnailPath);
    replaceFile(thumbnail, solid(RED));
    replaceFile(join(fixture.app.library, svg.previewPath), Buffer.from("not a picture"));

    const page = await openPage(fixture.browser, fixture.app);
    await showAllFrames(page);
    await waitForColour(page, svg.id, RED, "the kept thumbnail shown");
    const keptUrl = await cardOf(page, svg.id).locator("img").getAttribute("src");

    await cardOf(page, svg.id).locator("button").first().click();
    const dialog = page.getByRole("dialog", { name: /^Focused Frame preview: / });
    await dialog.waitFor();
    const [render] = await waitForCalls(page, "ensure_svg_preview");
    assert.ok(render.args.maxEdge <= 1600, `edge ${render.args.maxEdge}`);
    // The broken preview may fail to show first, and the viewer asks for a repair.
    const picture = dialog.locator("img.svg-picture");
    await waitFor(
      async () =>
        /\?render=\d+$/.test((await picture.getAttribute("src", { timeout: 1000 })) ?? "") &&
        (await picture.evaluate((img) => img.complete && img.naturalWidth > 0)),
      { message: "rendition shown" },
    );
    await dialog.getByRole("button", { name: "Close focused preview" }).click();
    await dialog.waitFor({ state: "hidden" });

    // The card asks under a new URL and shows the new rendering.
    await waitForColour(page, svg.id, YELLOW, "the rendered thumbnail shown");
    assert.notEqual(await cardOf(page, svg.id).locator("img").getAttribute("src"), keptUrl);

    // Rewritten while no page looked (another run, say): the next page load
    // shows the file as it is, though the browser still holds the last one.
    replaceFile(thumbnail, solid(BLUE));
    await page.reload();
    await page.waitForFunction(() => window.__nibbetStore !== undefined);
    await showAllFrames(page);
    await waitForColour(page, svg.id, BLUE, "the file as it is after a reload");
    await closePage(page);
  });
});
