// The gallery, the Frames page's filters and colour search, the marquee, card
// drags and the context menu, against the real native side.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  closePage,
  launchBrowser,
  openPage,
  screenshot,
  seedImages,
  startDesktop,
  storeRun,
  storeValue,
  waitFor,
  waitForCalls,
  waitForStore,
} from "./harness.mjs";

let app;
let browser;
let folder;
let items;

before(async () => {
  app = await startDesktop();
  browser = await launchBrowser();
  folder = await app.invoke("create_frame", { parentId: null, name: "Posters" });
  items = await seedImages(app, 70);
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

const VIEWPORT = { width: 1400, height: 900 };

async function openFrames(page) {
  await page.locator(".nav-row", { hasText: "Frames" }).click();
  await waitForStore(page, (s) => s.state.activeView === "frames" && s.state.pageItems.length >= 60 && !s.state.loading);
  await page.locator(".nibbet-card").first().waitFor();
}

const visibleIds = (page) => storeValue(page, (s) => s.derived.matchingIds);
const card = (page, id) => page.locator(`.nibbet-card[data-nibbet-id="${id}"]`);
const height = async (loc) => Math.round((await loc.boundingBox()).height);
const lastPageCall = (page) => page.callsOf("list_nibbet_page").at(-1);

describe("gallery layouts", () => {
  it("deals masonry heights from the table, scales by density, and shows grid rows", async () => {
    const page = await openPage(browser, app, { viewport: VIEWPORT });
    await openFrames(page);
    const ids = await visibleIds(page);
    const heights = [];
    for (const id of ids.slice(0, 6)) heights.push(await height(card(page, id)));
    assert.deepEqual(heights, [285, 200, 232, 232, 236, 195]);
    assert.equal(await page.getByRole("list", { name: "70 Frames" }).getAttribute("data-layout"), "masonry");
    await screenshot(page, "views-gallery-masonry-comfortable");

    // A press on the zoom control's left end jumps to compact.
    const zoom = page.getByRole("slider", { name: "Canvas zoom" });
    const z = await zoom.boundingBox();
    await page.mouse.click(z.x + 2, z.y + z.height / 2);
    await waitForStore(page, (s) => s.state.browsingMode.density === "compact");
    assert.equal(await height(card(page, ids[0])), 222);
    await screenshot(page, "views-gallery-masonry-compact");
    await page.mouse.click(z.x + z.width - 2, z.y + z.height / 2);
    await waitForStore(page, (s) => s.state.browsingMode.density === "large");
    assert.equal(await height(card(page, ids[0])), 353);
    await screenshot(page, "views-gallery-masonry-large");

    await page.getByRole("button", { name: "Grid view" }).click();
    await waitForStore(page, (s) => s.state.browsingMode.layout === "grid");
    assert.equal(await height(card(page, ids[1])), 304);
    await zoom.focus();
    await page.keyboard.press("ArrowLeft");
    await waitForStore(page, (s) => s.state.browsingMode.density === "comfortable");
    assert.equal(await height(card(page, ids[3])), 240);
    await screenshot(page, "views-gallery-grid-comfortable");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("nibbet-browsing-mode-v1")));
    assert.deepEqual(stored, { layout: "grid", density: "comfortable" });

    // A stored "list" shows masonry with the masonry button pressed.
    await page.evaluate(() => localStorage.setItem("nibbet-browsing-mode-v1", '{"layout":"list","density":"comfortable"}'));
    await page.reload();
    await openFrames(page);
    assert.equal(await page.getByRole("button", { name: "Masonry view" }).getAttribute("aria-pressed"), "true");
    assert.equal(await page.getByRole("button", { name: "Grid view" }).getAttribute("aria-pressed"), "false");
    assert.equal(await page.locator(".gallery").getAttribute("data-layout"), "masonry");
    await closePage(page);
  });

  it("pages 60 at a time through the footer, which leaves after the last page", async () => {
    const page = await openPage(browser, app, { viewport: VIEWPORT });
    await openFrames(page);
    const footer = page.locator(".pagination-footer");
    assert.equal(await footer.locator(".pagination-progress").textContent(), "Showing 60 of 70 Frames");
    assert.equal(
      await footer.getByRole("button").getAttribute("aria-label"),
      "Load more Frames. Showing 60 of 70 Frames",
    );
    // The footer follows the cards, never lies over them.
    const lastCardBottom = await page
      .locator(".nibbet-card")
      .evaluateAll((els) => Math.max(...els.map((el) => el.getBoundingClientRect().bottom)));
    assert.ok((await footer.boundingBox()).y >= lastCardBottom);
    // Clicked where it stands: scrolling it into view would let the sentinel load the page first.
    await footer.getByRole("button", { name: /Load more Frames/ }).evaluate((el) => el.click());
    await waitForStore(page, (s) => s.derived.visibleItems.length === 70 && !s.state.loading);
    await footer.waitFor({ state: "detached" });
    assert.deepEqual(
      page.callsOf("list_nibbet_page").map((c) => c.args.offset).filter((o) => o > 0),
      [60],
    );
    await closePage(page);
  });

  it("flows masonry through CSS columns in a narrow window and hides the zoom at 960 px", async () => {
    const page = await openPage(browser, app, { viewport: { width: 1000, height: 800 } });
    await openFrames(page);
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
    await waitForStore(page, (s) => s.derived.visibleItems.length === 70 && !s.state.loading);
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

describe("selection gestures", () => {
  it("a marquee selects the cards it touches; a click on the empty canvas clears, Command-click keeps", async () => {
    const page = await openPage(browser, app, { viewport: VIEWPORT });
    await openFrames(page);
    const ids = await visibleIds(page);
    const canvas = await page.locator(".gallery-canvas").boundingBox();
    const first = await card(page, ids[0]).boundingBox();
    const second = await card(page, ids[1]).boundingBox();
    // From the canvas's left padding, beside the first card, across into the second column.
    await page.mouse.move(canvas.x + 10, first.y + 20);
    await page.mouse.down();
    await page.mouse.move(canvas.x + 14, first.y + 22);
    assert.equal(await page.evaluate(() => document.body.hasAttribute("data-marquee-active")), false);
    await page.mouse.move(second.x + 30, first.y + 60, { steps: 6 });
    await waitFor(() => page.evaluate(() => document.querySelector(".marquee-rect") !== null), { message: "rectangle" });
    await page.mouse.up();
    const selected = await storeValue(page, (s) => s.derived.selectedIds);
    assert.deepEqual(selected, [ids[0], ids[1]]);
    assert.equal(await card(page, ids[0]).getAttribute("data-selected"), "true");
    assert.equal(await page.locator(".page-subtitle").textContent(), "2 Frames selected");
    assert.equal(await page.evaluate(() => document.querySelector(".marquee-rect")), null);
    await screenshot(page, "views-gallery-marquee");

    await page.keyboard.down("Meta");
    await page.mouse.click(canvas.x + 10, first.y + 20);
    await page.keyboard.up("Meta");
    assert.deepEqual(await storeValue(page, (s) => s.derived.selectedIds), [ids[0], ids[1]]);
    await page.mouse.click(canvas.x + 10, first.y + 20);
    assert.deepEqual(await storeValue(page, (s) => s.derived.selectedIds), []);

    // Shift-click toggles one card.
    await card(page, ids[2]).click({ modifiers: ["Shift"] });
    assert.deepEqual(await storeValue(page, (s) => s.derived.selectedIds), [ids[2]]);
    assert.equal(
      await card(page, ids[2]).getByRole("button").getAttribute("aria-label"),
      `Selected: ${await storeValue(page, (s, id) => s.derived.visibleItems.find((i) => i.id === id).title?.trim() || "Untitled Frame", ids[2])}. Click to preview; Shift-click to deselect.`,
    );
    await closePage(page);
  });

  it("a marquee held at the canvas's bottom edge scrolls it and keeps extending the selection", async () => {
    const page = await openPage(browser, app, { viewport: VIEWPORT });
    await openFrames(page);
    const ids = await visibleIds(page);
    const canvasLoc = page.locator(".gallery-canvas");
    const canvas = await canvasLoc.boundingBox();
    const first = await card(page, ids[0]).boundingBox();
    // The first card of the first column that starts well below the visible part.
    let below = null;
    for (let i = 5; i < ids.length && !below; i += 5) {
      const b = await card(page, ids[i]).boundingBox();
      if (b.y > canvas.y + canvas.height + 300) below = ids[i];
    }
    assert.ok(below, "a card below the fold");
    await page.mouse.move(canvas.x + 10, first.y + 20);
    await page.mouse.down();
    await page.mouse.move(first.x + 30, canvas.y + canvas.height - 1, { steps: 6 });
    // No further moves: each frame scrolls and extends the rectangle on its own.
    await waitFor(() => storeValue(page, (s, id) => s.derived.selectedIds.includes(id), below), { message: "card below the fold selected" });
    assert.ok((await canvasLoc.evaluate((el) => el.scrollTop)) > 300);
    await page.mouse.up();
    const shown = await visibleIds(page);
    const selected = await storeValue(page, (s) => s.derived.selectedIds);
    // Only the first column, from its top card down, in screen order.
    const column = shown.filter((_, i) => i % 5 === 0);
    assert.deepEqual(selected, column.slice(0, selected.length));
    assert.ok(selected.includes(below));
    await closePage(page);
  });

  it("a 4 px wiggle opens the item; a 5 px drag onto a folder adds it there; onto Your Vault does nothing", async () => {
    const page = await openPage(browser, app, { viewport: VIEWPORT });
    await openFrames(page);
    const ids = await visibleIds(page);
    const b = await card(page, ids[0]).boundingBox();
    const cx = b.x + b.width / 2;
    const cy = b.y + b.height / 2;
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx + 4, cy);
    await page.mouse.up();
    await waitForStore(page, (s, id) => s.state.openItem?.id === id, ids[0]);
    await storeRun(page, (s) => s.closeDetail());

    const vault = page.locator('[data-drop-target="frame-root"]');
    let v = await vault.boundingBox();
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx + 5, cy);
    assert.equal(await page.evaluate(() => document.body.getAttribute("data-drag-active")), "true");
    await page.mouse.move(v.x + 20, v.y + v.height / 2, { steps: 5 });
    assert.equal(await vault.getAttribute("data-drop-state"), "armed");
    await page.mouse.up();
    assert.equal(await vault.getAttribute("data-drop-state"), "idle");
    assert.equal(await storeValue(page, (s) => s.state.openItem), null);
    assert.equal(page.callsOf("add_existing_nibbet_to_frame").length, 0);

    const target = page.locator(`.tree-row[data-drop-target="frame-tree:${folder.id}"]`);
    v = await target.boundingBox();
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx + 6, cy, { steps: 2 });
    await page.mouse.move(v.x + 30, v.y + v.height / 2, { steps: 5 });
    await page.locator(".drag-ghost").waitFor();
    await screenshot(page, "views-gallery-drag");
    await page.mouse.up();
    const [call] = await waitForCalls(page, "add_existing_nibbet_to_frame");
    assert.deepEqual(call.args, { existingNibbetId: ids[0], frameId: folder.id });
    assert.equal(await storeValue(page, (s) => s.state.openItem), null);
    await closePage(page);
  });

  it("the context menu stays 8 px inside the window and lists the folders", async () => {
    const page = await openPage(browser, app, { viewport: VIEWPORT });
    await openFrames(page);
    const ids = await visibleIds(page);
    await page.evaluate(
      ([id, x, y]) => {
        const el = document.querySelector(`.nibbet-card[data-nibbet-id="${id}"] button`);
        el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 2 }));
      },
      [ids[0], VIEWPORT.width - 3, VIEWPORT.height - 3],
    );
    const menu = page.locator(".context-menu");
    await waitFor(async () => (await menu.evaluate((el) => getComputedStyle(el).visibility)) === "visible", { message: "menu shown" });
    const m = await menu.boundingBox();
    assert.equal(Math.round(m.x + m.width), VIEWPORT.width - 8);
    assert.equal(Math.round(m.y + m.height), VIEWPORT.height - 8);
    for (const name of ["Open Preview", "Copy Image", "Reveal Original", "Move to Trash"]) {
      assert.equal(await menu.getByRole("menuitem", { name }).count(), 1, name);
    }
    assert.equal(await menu.getByRole("menuitem", { name: "Open Source" }).count(), 0);
    await menu.getByRole("group", { name: "Add to Nibbet" }).getByRole("menuitem", { name: "Posters" }).waitFor();
    await screenshot(page, "views-context-menu");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    await closePage(page);
  });
});

describe("filter bar and colour search", () => {
  it("combines a format with the PNG source choice and keeps the search text on All Frames", async () => {
    const page = await openPage(browser, app, { viewport: VIEWPORT });
    await openFrames(page);
    await page.locator('[data-v7-filter="source"]').click();
    await page.getByRole("menuitemradio", { name: "PNG images" }).click();
    assert.equal(await page.getByRole("menu", { name: "Filter Frames by source" }).count(), 0);
    await page.locator('[data-v7-filter="nibbet"]').click();
    await page.getByRole("menuitemradio", { name: "JPEG" }).click();
    assert.equal(await page.getByRole("menuitemradio", { name: "JPEG" }).getAttribute("aria-checked"), "true");
    assert.equal(await page.getByRole("menuitemradio", { name: "Any format" }).getAttribute("aria-checked"), "false");
    await waitFor(() => lastPageCall(page)?.args.filter?.mimeTypes?.length === 2, { message: "filtered page" });
    assert.deepEqual(lastPageCall(page).args.filter, { tags: [], mimeTypes: ["image/jpeg", "image/png"] });
    await page.keyboard.press("Escape");
    assert.equal(await page.getByRole("menu", { name: "Filter Frames by image properties" }).count(), 0);
    assert.equal(await page.locator('[data-v7-filter="all"]').getAttribute("aria-pressed"), "false");
    await screenshot(page, "views-filters");

    // Browsing a folder keeps the chosen format and source.
    await page.locator(".tree-row-button", { hasText: "Posters" }).click();
    await waitFor(() => lastPageCall(page)?.args.frameId === folder.id, { message: "folder page" });
    assert.deepEqual(lastPageCall(page).args.filter, { tags: [], mimeTypes: ["image/jpeg", "image/png"] });
    assert.equal(await page.locator('[data-v7-filter="nibbet"]').getAttribute("aria-pressed"), "true");
    assert.equal(await page.locator('[data-v7-filter="source"]').getAttribute("aria-pressed"), "true");

    await page.getByRole("searchbox", { name: "Search Frames, Nibbets, and tags" }).fill("seed");
    await page.locator('[data-v7-filter="all"]').click();
    assert.equal(await page.getByRole("searchbox", { name: "Search Frames, Nibbets, and tags" }).inputValue(), "seed");
    assert.equal(await page.locator('[data-v7-filter="all"]').getAttribute("aria-pressed"), "true");
    await waitFor(() => lastPageCall(page)?.args.filter?.query === "seed" && lastPageCall(page).args.filter.mimeTypes.length === 0, {
      message: "cleared filters",
    });
    await closePage(page);
  });

  it("normalises the hex, refuses bad input, and sends the tolerance including 0", async () => {
    const page = await openPage(browser, app, { viewport: VIEWPORT });
    await openFrames(page);
    const pill = page.locator(".color-control .filter-pill");
    await pill.click();
    const form = page.getByRole("dialog", { name: "Filter Nibbets by color" });
    const hex = form.getByLabel("HEX");
    assert.equal(await hex.inputValue(), "#E66B54");
    await hex.fill("#abcd");
    await form.getByRole("button", { name: "Apply" }).click();
    await form.getByRole("alert").filter({ hasText: "Enter a 3- or 6-digit HEX color." }).waitFor();
    assert.equal(await hex.getAttribute("aria-invalid"), "true");
    await hex.fill("ggg");
    await hex.press("Enter");
    assert.equal(await form.isVisible(), true);
    await hex.fill("#abc");
    await form.getByRole("slider", { name: "Similarity tolerance" }).fill("0");
    await screenshot(page, "views-color-form");
    await form.getByRole("button", { name: "Apply" }).click();
    await form.waitFor({ state: "detached" });
    await waitFor(() => lastPageCall(page)?.args.filter?.color, { message: "colour page" });
    assert.deepEqual(lastPageCall(page).args.filter.color, { hex: "#AABBCC", tolerance: 0 });
    assert.equal((await pill.textContent()).trim(), "#AABBCC");
    await waitForStore(page, (s) => !s.state.loading);
    const total = await storeValue(page, (s) => s.state.pageTotal);
    assert.equal(await page.locator(".result-count").textContent(), `${total.toLocaleString("en-US")} results`);

    // Reopening starts from the set colour; Escape closes without applying and refocuses the pill.
    await pill.click();
    assert.equal(await form.getByLabel("HEX").inputValue(), "#AABBCC");
    await form.getByLabel("HEX").fill("aabbcc");
    await form.getByRole("slider", { name: "Similarity tolerance" }).fill("120");
    await page.keyboard.press("Escape");
    await form.waitFor({ state: "detached" });
    assert.equal(await pill.evaluate((el) => el === document.activeElement), true);
    assert.deepEqual(await storeValue(page, (s) => s.state.filter.color), { hex: "#AABBCC", tolerance: 0 });

    // With a colour set the Vault home gives way to the Frames page of all items.
    await page.locator(".nav-row", { hasText: "Your Vault" }).click();
    await waitForStore(page, (s) => s.derived.pageChoice === "frames");
    await pill.click();
    await form.getByRole("button", { name: "Clear" }).click();
    await waitForStore(page, (s) => s.state.filter.color === null && s.derived.pageChoice === "vault-home");
    await closePage(page);
  });
});

describe("sort menu", () => {
  it("marks the current order and reorders the server's pages by the chosen one", async () => {
    const page = await openPage(browser, app, { viewport: VIEWPORT });
    await openFrames(page);
    await page.getByRole("button", { name: "Sort", exact: true }).click();
    const menu = page.getByRole("menu", { name: "Sort Frames" });
    const entries = menu.getByRole("menuitemradio");
    assert.deepEqual(await entries.allTextContents(), ["Newest", "Oldest", "Name", "Largest"]);
    assert.equal(await menu.getByRole("menuitemradio", { name: "Newest" }).getAttribute("aria-checked"), "true");
    await menu.getByRole("menuitemradio", { name: "Oldest" }).click();
    await menu.waitFor({ state: "detached" });
    await waitFor(() => lastPageCall(page)?.args.sortMode === "oldest", { message: "oldest page" });
    await waitForStore(page, (s, id) => !s.state.loading && s.derived.visibleItems[0]?.id === id, items[0].id);
    assert.equal(await page.locator(".nibbet-card").first().getAttribute("data-nibbet-id"), items[0].id);
    await page.getByRole("button", { name: "Sort", exact: true }).click();
    assert.equal(await menu.getByRole("menuitemradio", { name: "Oldest" }).getAttribute("aria-checked"), "true");
    await closePage(page);
  });
});

describe("image loading", () => {
  it("walks a card from a missing thumbnail to the preview, and with both missing to the original", async () => {
    // Seeded items of the first page the gallery loads (the card drag above
    // added a newer item to a folder).
    const first = await app.invoke("list_nibbet_page", {
      frameId: null,
      includeDescendants: false,
      trashed: false,
      offset: 0,
      limit: 60,
      filter: null,
      sortMode: "newest",
    });
    const seeded = first.items.map((f) => items.find((i) => i.id === f.id)).filter(Boolean);
    const cases = [
      { item: seeded[0], missing: ["thumbnailPath"], shown: "previewPath" },
      { item: seeded[1], missing: ["thumbnailPath", "previewPath"], shown: "originalPath" },
    ];
    for (const { item, missing } of cases) {
      assert.ok(new Set([item.thumbnailPath, item.previewPath, item.originalPath]).size === 3);
      for (const key of missing) rmSync(join(app.library, item[key]));
    }
    const page = await openPage(browser, app, { viewport: VIEWPORT });
    await openFrames(page);
    for (const { item, missing, shown } of cases) {
      const img = card(page, item.id).locator("img");
      await waitFor(async () => decodeURIComponent((await img.getAttribute("src")) ?? "").endsWith(item[shown]), {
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
