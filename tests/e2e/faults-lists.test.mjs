// What a first-time user meets in the lists of the Frames page, against the
// real native side: typing a search over a long list, the colour form opened
// again, a new filter over a scrolled gallery, and the filter menus' entries.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  closePage,
  openPage,
  seedImages,
  storeValue,
  waitFor,
  waitForStore,
  withDesktopAndBrowser,
} from "./harness.mjs";

const fixture = withDesktopAndBrowser();

const settled = (page) => waitForStore(page, (s) => !s.state.library.loading && !s.state.refreshing, undefined, { message: "the lists loaded" });
const search = (page) => page.getByRole("searchbox", { name: "Search Frames, Nibbets, and tags" });
const canvasOf = (page) => page.locator(".gallery-canvas");

async function openFrames(page, atLeast) {
  await page.locator(".nav-row", { hasText: "Frames" }).click();
  await waitForStore(page, (s, n) => s.state.activeView === "frames" && s.state.library.items.length >= n && !s.state.library.loading, atLeast);
  await page.locator(".nibbet-card").first().waitFor();
}

describe("first use of the Frames page", () => {
  it("asks for no next page of the old list while a search is typed", async () => {
    await seedImages(fixture.app, 70, { prefix: "many" });
    const page = await openPage(fixture.browser, fixture.app);
    await openFrames(page, 60);
    assert.equal(await storeValue(page, (s) => s.state.library.hasMore), true);
    const from = page.callsOf("list_nibbet_page").length;
    await search(page).click();
    await page.keyboard.type("cat");
    await waitFor(() => page.callsOf("list_nibbet_page").slice(from).some((c) => c.args.filter?.query === "cat"), {
      message: "the page for the final text",
    });
    await settled(page);
    const sent = page.callsOf("list_nibbet_page").slice(from);
    assert.deepEqual(
      sent.filter((c) => c.args.offset !== 0).map((c) => [c.args.offset, c.args.filter?.query]),
      [],
      "a next page was asked for while the search changed",
    );
    assert.deepEqual([sent.at(-1).args.offset, sent.at(-1).args.filter.query], [0, "cat"]);

    // Back to the whole list: again only its first page, then the footer pages on.
    await search(page).fill("");
    await waitForStore(page, (s) => s.state.query === "" && s.state.library.items.length >= 60 && !s.state.library.loading);
    const later = page.callsOf("list_nibbet_page").slice(from).filter((c) => c.args.offset > 0);
    for (const call of later) assert.equal(call.args.filter?.query, undefined, "a next page of a search was asked for");
    await closePage(page);
  });

  it("opens the colour form on the set colour from its first frame, whatever was typed before", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    await openFrames(page, 60);
    const pill = page.locator(".color-control .filter-pill");
    const form = page.getByRole("dialog", { name: "Filter Nibbets by color" });
    // The fields as the form first appears in the document, before any effect could fix them up.
    const openAndWatch = async () => {
      await page.evaluate(() => {
        window.__firstFields = null;
        const observer = new MutationObserver(() => {
          const box = document.querySelector('[aria-label="Filter Nibbets by color"]');
          if (!box || window.__firstFields) return;
          const [hex, range] = [box.querySelector("input:not([type=range])"), box.querySelector("input[type=range]")];
          window.__firstFields = [hex.value, range.value];
          observer.disconnect();
        });
        observer.observe(document.body, { childList: true, subtree: true });
      });
      await pill.click();
      await form.waitFor();
      return page.evaluate(() => window.__firstFields);
    };

    assert.deepEqual(await openAndWatch(), ["#E66B54", "80"]);
    await form.getByLabel("HEX").fill("#abc");
    await form.getByRole("slider", { name: "Similarity tolerance" }).fill("30");
    await form.getByRole("button", { name: "Apply" }).click();
    await form.waitFor({ state: "detached" });
    await waitForStore(page, (s) => s.state.filter.color?.hex === "#AABBCC");

    assert.deepEqual(await openAndWatch(), ["#AABBCC", "30"]);
    // Text typed and left with Escape is not what the next opening shows.
    await form.getByLabel("HEX").fill("12");
    await form.getByRole("slider", { name: "Similarity tolerance" }).fill("150");
    await page.keyboard.press("Escape");
    await form.waitFor({ state: "detached" });
    assert.deepEqual(await openAndWatch(), ["#AABBCC", "30"]);
    // Nor is a refused text.
    await form.getByLabel("HEX").fill("ggg");
    await form.getByRole("button", { name: "Apply" }).click();
    await form.getByRole("alert").waitFor();
    await page.mouse.click(900, 20);
    await form.waitFor({ state: "detached" });
    assert.deepEqual(await openAndWatch(), ["#AABBCC", "30"]);
    assert.equal(await form.getByRole("alert").count(), 0);
    await form.getByRole("button", { name: "Clear" }).click();
    await waitForStore(page, (s) => s.state.filter.color === null);
    await closePage(page);
  });

  it("starts a new filter or search at the top of the gallery", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    await openFrames(page, 60);
    const canvas = canvasOf(page);
    const filterBarInView = () =>
      page.evaluate(() => {
        const bar = document.querySelector(".filter-bar").getBoundingClientRect();
        const view = document.querySelector(".gallery-canvas").getBoundingClientRect();
        return bar.top >= view.top && bar.bottom <= view.bottom;
      });
    const scrollDown = async () => {
      await canvas.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
      await waitFor(() => canvas.evaluate((el) => el.scrollTop > 400), { message: "scrolled down" });
      await settled(page);
      await canvas.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
      assert.equal(await filterBarInView(), false);
    };

    // "Find this color" from a card far down the list.
    await scrollDown();
    const cards = page.locator(".nibbet-card button");
    await cards.last().click();
    const overlay = page.getByRole("dialog", { name: /^Focused Frame preview: / });
    const swatch = overlay.locator(".detail-swatch").first();
    await swatch.waitFor({ timeout: 30_000 });
    await swatch.click();
    await overlay.getByRole("button", { name: "Find this color" }).click();
    await overlay.waitFor({ state: "detached" });
    await waitForStore(page, (s) => s.state.filter.color !== null && !s.state.library.loading);
    await waitFor(async () => (await canvas.evaluate((el) => el.scrollTop)) === 0, { message: "the colour results at the top" });
    assert.equal(await filterBarInView(), true);
    await page.locator('[data-v7-filter="all"]').click();
    await waitForStore(page, (s) => s.state.filter.color === null && s.state.library.items.length >= 60 && !s.state.library.loading);

    // A search typed over a scrolled list.
    await scrollDown();
    await search(page).fill("many-1");
    await waitFor(async () => (await canvas.evaluate((el) => el.scrollTop)) === 0, { message: "the search results at the top" });
    assert.equal(await filterBarInView(), true);
    await closePage(page);
  });

  it("fills the width of every filter and sort menu with its entries", async () => {
    await fixture.app.invoke("set_nibbet_tags", { id: (await storeFirstItem()).id, tags: ["a", "blue hour long tag"] });
    const page = await openPage(fixture.browser, fixture.app);
    await openFrames(page, 1);
    for (const [open, menuName] of [
      [() => page.locator('[data-v7-filter="nibbet"]').click(), "Filter Frames by image properties"],
      [() => page.locator('[data-v7-filter="source"]').click(), "Filter Frames by source"],
      [() => page.locator('[data-v7-filter="tags"]').click(), "Filter Frames by tags"],
      [() => page.getByRole("button", { name: /^Sort/ }).click(), "Sort Frames"],
    ]) {
      await open();
      const menu = page.getByRole("menu", { name: menuName });
      await menu.waitFor();
      const widths = await menu.evaluate((el) => {
        const style = getComputedStyle(el);
        const inner = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return {
          inner,
          items: [...el.querySelectorAll('[role^="menuitem"]')].map((i) => [i.textContent, i.getBoundingClientRect().width]),
        };
      });
      assert.ok(widths.items.length >= 2, `${menuName} has entries`);
      for (const [label, width] of widths.items) {
        assert.ok(Math.abs(width - widths.inner) < 1, `"${label}" in ${menuName} is ${width} px of ${widths.inner}`);
      }
      await page.keyboard.press("Escape");
      await menu.waitFor({ state: "detached" });
    }
    await closePage(page);
  });
});

async function storeFirstItem() {
  return (await fixture.app.invoke("list_nibbet_page", { limit: 1 })).items[0];
}