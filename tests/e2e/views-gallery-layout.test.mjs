// The gallery's layouts: masonry and grid at each density, the narrow window,
// paging through the footer and its sentinel, and a card's image when library
// files are missing; against the real native side.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import {
  GALLERY_VIEWPORT,
  cardOf,
  closePage,
  galleryIds,
  openFramesPage,
  openPage,
  screenshot,
  storeValue,
  useGalleryLibrary,
  waitFor,
  waitForStore,
} from "./harness.mjs";

const gallery = useGalleryLibrary();

const height = async (loc) => Math.round((await loc.boundingBox()).height);

describe("gallery layouts", () => {
  it("deals masonry heights from the table, scales by density, and shows grid rows", async () => {
    const page = await openPage(gallery.browser, gallery.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    const ids = await galleryIds(page);
    const heights = [];
    for (const id of ids.slice(0, 6)) heights.push(await height(cardOf(page, id)));
    assert.deepEqual(heights, [285, 200, 232, 232, 236, 195]);
    assert.equal(await page.getByRole("list", { name: "70 Frames" }).getAttribute("data-layout"), "masonry");
    await screenshot(page, "views-gallery-masonry-comfortable");

    // A press on the zoom control's left end jumps to compact.
    const zoom = page.getByRole("slider", { name: "Canvas zoom" });
    const z = await zoom.boundingBox();
    await page.mouse.click(z.x + 2, z.y + z.height / 2);
    await waitForStore(page, (s) => s.state.browsingMode.density === "compact");
    assert.equal(await height(cardOf(page, ids[0])), 222);
    await screenshot(page, "views-gallery-masonry-compact");
    await page.mouse.click(z.x + z.width - 2, z.y + z.height / 2);
    await waitForStore(page, (s) => s.state.browsingMode.density === "large");
    assert.equal(await height(cardOf(page, ids[0])), 353);
    await screenshot(page, "views-gallery-masonry-large");

    await page.getByRole("button", { name: "Grid view" }).click();
    await waitForStore(page, (s) => s.state.browsingMode.layout === "grid");
    assert.equal(await height(cardOf(page, ids[1])), 304);
    await zoom.focus();
    await page.keyboard.press("ArrowLeft");
    await waitForStore(page, (s) => s.state.browsingMode.density === "comfortable");
    assert.equal(await height(cardOf(page, ids[3])), 240);
    await screenshot(page, "views-gallery-grid-comfortable");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("nibbet-browsing-mode-v1")));
    assert.deepEqual(stored, { layout: "grid", density: "comfortable" });

    // A stored "list" shows masonry with the masonry button pressed.
    await page.evaluate(() => localStorage.setItem("nibbet-browsing-mode-v1", '{"layout":"list","density":"comfortable"}'));
    await page.reload();
    await openFramesPage(page);
    assert.equal(await page.getByRole("button", { name: "Masonry view" }).getAttribute("aria-pressed"), "true");
    assert.equal(await page.getByRole("button", { name: "Grid view" }).getAttribute("aria-pressed"), "false");
    assert.equal(await page.locator(".gallery").getAttribute("data-layout"), "masonry");
    await closePage(page);
  });

  it("pages 60 at a time through the footer, which leaves after the last page", async () => {
    const page = await openPage(gallery.browser, gallery.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    const footer = page.locator(".pagination-footer");
    assert.equal(await footer.locator(".pagination-progress").textContent(), "Showing 60 of 70 Frames");
    assert.equal(
      await footer.getByRole("button").getAttribute("aria-label"),
      "Load more Frames. Showing 60 of 70 Frames",
    );
    // The footer follows the cards, never lies over them: those in the page,
    // and the gallery's whole height, which holds the cards outside it.
    const lastCardBottom = await page
      .locator(".nibbet-card")
      .evaluateAll((els) => Math.max(...els.map((el) => el.getBoundingClientRect().bottom)));
    assert.ok((await footer.boundingBox()).y >= lastCardBottom);
    const galleryBox = await page.locator(".gallery").boundingBox();
    assert.ok((await footer.boundingBox()).y >= galleryBox.y + galleryBox.height);
    // Clicked where it stands: scrolling it into view would let the sentinel load the page first.
    await footer.getByRole("button", { name: /Load more Frames/ }).evaluate((el) => el.click());
    await waitForStore(page, (s, _, op) => op.selectLibrary(s.state).visibleItems.length === 70 && !s.state.library.loading);
    await footer.waitFor({ state: "detached" });
    assert.deepEqual(
      page.callsOf("list_nibbet_page").map((c) => c.args.offset).filter((o) => o > 0),
      [60],
    );
    await closePage(page);
  });

  it("keeps the loaded pages when the start-up snapshot answers after them", async () => {
    // On a busy machine the library snapshot asked for at start-up can answer
    // after the Frames page and its next page: it must not put back its first page.
    let release;
    const held = new Promise((r) => (release = r));
    const page = await openPage(gallery.browser, gallery.app, {
      viewport: GALLERY_VIEWPORT,
      prepare: (context) =>
        context.route("**/__nibbet/invoke/load_library_snapshot", async (route) => {
          const response = await route.fetch();
          await held;
          await route.fulfill({ response });
        }),
    });
    await openFramesPage(page);
    // A press while the footer's read-ahead has a page in flight waits for
    // it; pressed again once nothing is in flight, as a user would.
    await waitFor(
      async () => {
        const [shown, loading] = await storeValue(page, (s, _, op) => [
          op.selectLibrary(s.state).visibleItems.length,
          s.state.library.loading,
        ]);
        if (shown === 70 && !loading) return true;
        if (!loading) {
          await page.locator(".pagination-footer").getByRole("button", { name: /Load more Frames/ }).evaluate((el) => el.click());
        }
        return false;
      },
      { interval: 250, message: "the next page of Frames loaded" },
    );
    release();
    await waitForStore(page, (s) => s.state.frames.length > 0 && !s.state.refreshing, undefined, { message: "the snapshot taken" });
    assert.deepEqual(
      await storeValue(page, (s, _, op) => [op.selectLibrary(s.state).visibleItems.length, s.state.library.hasMore]),
      [70, false],
    );
    // The page holds only the cards near the viewport: the 70th is there once scrolled to.
    const shown = await galleryIds(page);
    assert.equal(shown.length, 70);
    await page.locator(".gallery-canvas").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await cardOf(page, shown[69]).waitFor();
    assert.equal(await page.locator(".pagination-footer").count(), 0);
    await closePage(page);
  });

  it("flows masonry through CSS columns in a narrow window and hides the zoom at 960 px", async () => {
    const page = await openPage(gallery.browser, gallery.app, { viewport: { width: 1000, height: 800 } });
    await openFramesPage(page);
    assert.equal(await page.locator(".gallery").getAttribute("class"), "gallery gallery-masonry gallery-narrow");
    const boxes = await page.locator(".nibbet-card").evaluateAll((els) =>
      els.map((el) => {
        const r = el.getBoundingClientRect();
        return { x: Math.round(r.left), y: r.top, w: Math.round(r.width), h: r.height };
      }),
    );
    // Comfortable shows four columns of one width below 1080 px.
    const xs = [...new Set(boxes.map((b) => b.x))].sort((a, b) => a - b);
    assert.equal(xs.length, 4);
    assert.equal(new Set(boxes.map((b) => b.w)).size, 1);
    const canvas = await page.locator(".gallery-canvas").boundingBox();
    assert.equal(xs[0] - Math.round(canvas.x), 24);
    const firstColumn = boxes.filter((b) => b.x === xs[0]).sort((a, b) => a.y - b.y);
    assert.ok(firstColumn.length > 1);
    for (let i = 1; i < firstColumn.length; i += 1) {
      assert.equal(Math.round(firstColumn[i].y - (firstColumn[i - 1].y + firstColumn[i - 1].h)), 12);
    }
    assert.equal(await page.getByRole("slider", { name: "Canvas zoom" }).isVisible(), true);
    await screenshot(page, "views-gallery-masonry-narrow");
    // Scrolled to 200 px above the footer's sentinel, within its 480 px read-ahead,
    // the next page is asked for once.
    await page.locator(".gallery-canvas").evaluate((el) => {
      const sentinel = el.querySelector(".pagination-sentinel");
      const below = sentinel.getBoundingClientRect().top - el.getBoundingClientRect().bottom;
      el.scrollBy(0, below - 200);
    });
    await waitForStore(page, (s, _, op) => op.selectLibrary(s.state).visibleItems.length === 70 && !s.state.library.loading);
    await page.locator(".pagination-footer").waitFor({ state: "detached" });
    assert.deepEqual(
      page.callsOf("list_nibbet_page").map((c) => c.args.offset).filter((o) => o > 0),
      [60],
    );
    await page.setViewportSize({ width: 950, height: 800 });
    await page.getByRole("slider", { name: "Canvas zoom" }).waitFor({ state: "hidden" });
    await closePage(page);
  });
});

describe("image loading", () => {
  it("walks a card from a missing thumbnail to the preview, and with both missing to the original", async () => {
    // Seeded items of the first page the gallery loads.
    const first = await gallery.app.invoke("list_nibbet_page", {
      frameId: null,
      includeDescendants: false,
      trashed: false,
      offset: 0,
      limit: 60,
      filter: null,
      sortMode: "newest",
    });
    const seeded = first.items.map((f) => gallery.items.find((i) => i.id === f.id)).filter(Boolean);
    const cases = [
      { item: seeded[0], missing: ["thumbnailPath"], shown: "previewPath" },
      { item: seeded[1], missing: ["thumbnailPath", "previewPath"], shown: "originalPath" },
    ];
    for (const { item, missing } of cases) {
      assert.ok(new Set([item.thumbnailPath, item.previewPath, item.originalPath]).size === 3);
      for (const key of missing) rmSync(join(gallery.app.library, item[key]));
    }
    const page = await openPage(gallery.browser, gallery.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    for (const { item, missing, shown } of cases) {
      const img = cardOf(page, item.id).locator("img");
      // The file the URL names; its query carries the version.
      const file = async () => decodeURIComponent(((await img.getAttribute("src")) ?? "").split("?")[0]);
      await waitFor(async () => (await file()).endsWith(item[shown]), {
        message: `${shown} shown`,
      });
      await waitFor(() => img.evaluate((el) => el.complete && el.naturalWidth > 0), { message: `${shown} loaded` });
      // Each missing library file was asked for through the native side.
      for (const key of missing) {
        assert.ok(page.callsOf("asset_data_url").some((c) => c.args.relativePath === item[key]), key);
      }
    }
    await closePage(page);
  });
});
