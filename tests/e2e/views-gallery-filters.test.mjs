// The Frames page's filter bar, its colour search and the sort menu, and the
// pages the native side is asked for; against the real native side.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  GALLERY_VIEWPORT,
  closePage,
  lastPageCall,
  openFramesPage,
  openPage,
  screenshot,
  storeValue,
  useGalleryLibrary,
  waitFor,
  waitForStore,
} from "./harness.mjs";

const gallery = useGalleryLibrary();

describe("filter bar and colour search", () => {
  it("combines a format with the PNG source choice and keeps the search text on All Frames", async () => {
    const page = await openPage(gallery.browser, gallery.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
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
    await waitFor(() => lastPageCall(page)?.args.frameId === gallery.folder.id, { message: "folder page" });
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
    const page = await openPage(gallery.browser, gallery.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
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
    await waitForStore(page, (s) => !s.state.library.loading);
    const total = await storeValue(page, (s) => s.state.library.total);
    assert.equal(await page.locator(".result-count").textContent(), `${total.toLocaleString("en-US")} results`);

    // Reopening starts from the set colour; Escape closes without applying and refocuses the pill.
    await pill.click();
    await waitFor(async () => (await form.getByLabel("HEX").inputValue()) === "#AABBCC", { message: "the set colour in the form" });
    await form.getByLabel("HEX").fill("aabbcc");
    await form.getByRole("slider", { name: "Similarity tolerance" }).fill("120");
    await page.keyboard.press("Escape");
    await form.waitFor({ state: "detached" });
    assert.equal(await pill.evaluate((el) => el === document.activeElement), true);
    assert.deepEqual(await storeValue(page, (s) => s.state.filter.color), { hex: "#AABBCC", tolerance: 0 });

    // With a colour set the Vault home gives way to the Frames page of all items.
    await page.locator(".nav-row", { hasText: "Your Vault" }).click();
    await waitForStore(page, (s, _, op) => op.selectPage(s.state) === "frames");
    await pill.click();
    await form.getByRole("button", { name: "Clear" }).click();
    await waitForStore(page, (s, _, op) => s.state.filter.color === null && op.selectPage(s.state) === "vault-home");
    await closePage(page);
  });
});

describe("sort menu", () => {
  it("marks the current order and reorders the server's pages by the chosen one", async () => {
    const page = await openPage(gallery.browser, gallery.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    await page.getByRole("button", { name: "Sort", exact: true }).click();
    const menu = page.getByRole("menu", { name: "Sort Frames" });
    const entries = menu.getByRole("menuitemradio");
    assert.deepEqual(await entries.allTextContents(), ["Newest", "Oldest", "Name", "Largest"]);
    assert.equal(await menu.getByRole("menuitemradio", { name: "Newest" }).getAttribute("aria-checked"), "true");
    await menu.getByRole("menuitemradio", { name: "Oldest" }).click();
    await menu.waitFor({ state: "detached" });
    await waitFor(() => lastPageCall(page)?.args.sortMode === "oldest", { message: "oldest page" });
    await waitForStore(page, (s, id, op) => !s.state.library.loading && op.selectLibrary(s.state).visibleItems[0]?.id === id, gallery.items[0].id);
    assert.equal(await page.locator(".nibbet-card").first().getAttribute("data-nibbet-id"), gallery.items[0].id);
    await page.getByRole("button", { name: "Sort", exact: true }).click();
    assert.equal(await menu.getByRole("menuitemradio", { name: "Oldest" }).getAttribute("aria-checked"), "true");
    await closePage(page);
  });
});

