// What a first-time user meets in the library views, against the real native
// side: counts of one, a long folder name in the sidebar, a batch of failed
// imports, typing a search over a long list, the colour form reopened, a new
// filter over a scrolled gallery, and the width of the filter menus' entries.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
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
  waitForStore,
} from "./harness.mjs";

let app;
let browser;

before(async () => {
  app = await startDesktop();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

const settled = (page) => waitForStore(page, (s) => !s.state.loading && !s.state.refreshing, undefined, { message: "the lists loaded" });
const search = (page) => page.getByRole("searchbox", { name: "Search Frames, Nibbets, and tags" });
const canvasOf = (page) => page.locator(".gallery-canvas");

async function openFrames(page, atLeast) {
  await page.locator(".nav-row", { hasText: "Frames" }).click();
  await waitForStore(page, (s, n) => s.state.activeView === "frames" && s.state.pageItems.length >= n && !s.state.loading, atLeast);
  await page.locator(".nibbet-card").first().waitFor();
}

describe("first use of the library views", () => {
  // First, while the library holds one folder and one picture.
  it("writes a count of one before its noun in the singular, everywhere", async () => {
    const frames = (await app.invoke("load_library_snapshot", { limit: 60 })).frames;
    assert.equal(frames.length, 1, "a new library holds its default folder only");
    await seedImages(app, 1, { prefix: "single" });
    const page = await openPage(browser, app);
    await settled(page);
    const subtitle = page.locator(".page-subtitle");
    await waitFor(async () => (await subtitle.textContent()) === "1 Nibbet · 1 Frame", { message: "the Vault's subtitle" });
    await page.locator(".home-folders").getByText("1 Frame", { exact: true }).waitFor();
    assert.equal(await page.locator(".home-rows").getAttribute("aria-label"), "1 Frame");

    await page.locator(".nav-row", { hasText: "Frames" }).click();
    await waitFor(async () => (await subtitle.textContent()) === "1 Frame across 1 Nibbet", { message: "the Frames subtitle" });
    await waitFor(async () => (await page.locator(".result-count").textContent()) === "1 result", { message: "the result count" });
    assert.equal(await page.locator(".gallery").getAttribute("aria-label"), "1 Frame");

    await page.locator(".nibbet-card button").first().click({ modifiers: ["Shift"] });
    await waitFor(async () => (await subtitle.textContent()) === "1 Frame selected", { message: "the selection subtitle" });
    await closePage(page);
  });

  it("cuts a long folder name with an ellipsis and keeps every count in view", async () => {
    // 47 characters; the folder-name field takes 48.
    const name = "Reference boards for the spring campaign shoots";
    assert.equal(name.length, 47);
    const long = await app.invoke("create_frame", { parentId: null, name });
    await app.invoke("create_frame", { parentId: long.id, name: "Nested under the long one" });
    await seedImages(app, 2, { frameId: long.id, prefix: "long" });
    const page = await openPage(browser, app);
    await settled(page);
    await storeRun(page, (s, id) => s.setExpanded(id, true), long.id);

    for (const width of [1280, 960]) {
      await page.setViewportSize({ width, height: 800 });
      await page.locator(".tree-row").nth(2).waitFor();
      const layout = await page.locator(".sidebar").evaluate((sidebar) => {
        const edge = sidebar.getBoundingClientRect().left + sidebar.clientWidth;
        const rows = [...sidebar.querySelectorAll(".tree-row, .nav-row")].map((row) => {
          const count = row.querySelector(".tree-count, .nav-count");
          const name = row.querySelector(".tree-name, .nav-label");
          const box = count?.getBoundingClientRect();
          return {
            text: name.textContent,
            rowRight: row.getBoundingClientRect().right,
            countShown: !count || (box.width > 0 && box.right <= edge + 0.5),
            cut: name.scrollWidth > name.clientWidth,
            ellipsis: getComputedStyle(name).textOverflow,
          };
        });
        return { edge, sideways: sidebar.scrollWidth - sidebar.clientWidth, width: sidebar.offsetWidth, rows };
      });
      assert.equal(layout.width, width === 960 ? 208 : 241);
      assert.equal(layout.sideways, 0, `the sidebar scrolls sideways at ${width} px`);
      for (const row of layout.rows) {
        assert.ok(row.rowRight <= layout.edge + 0.5, `"${row.text}" runs past the sidebar at ${width} px`);
        assert.ok(row.countShown, `the count of "${row.text}" is out of view at ${width} px`);
      }
      const longRow = layout.rows.find((r) => r.text === name);
      assert.ok(longRow.cut, "the long name is cut");
      assert.equal(longRow.ellipsis, "ellipsis");
      const countText = await page.locator(".tree-row", { hasText: name }).locator(".tree-count").textContent();
      assert.equal(countText, "2");
      await screenshot(page, `faults-long-folder-name-${width}`);
    }
    await closePage(page);
  });

  it("keeps the notice of 40 failed imports inside the window, its list scrolling and foldable", async () => {
    const broken = [];
    for (let i = 1; i <= 40; i += 1) {
      const path = join(app.files, `broken-download-with-a-long-name-${String(i).padStart(2, "0")}.png`);
      writeFileSync(path, `not a picture ${i}`);
      broken.push(path);
    }
    const page = await openPage(browser, app);
    await settled(page);
    await app.setDialogResult(broken);
    await storeRun(page, (s) => s.importFromPicker());
    const notice = page.locator("[data-import-notice]");
    await notice.getByText("Import complete · 40 failed").waitFor();
    const toggle = notice.getByText("Show failed imports");
    await toggle.click();
    const entries = notice.locator("li");
    await waitFor(async () => (await entries.count()) === 40, { message: "40 failed entries" });

    for (const height of [800, 520]) {
      await page.setViewportSize({ width: 1280, height });
      const fit = await page.evaluate(() => {
        const notice = document.querySelector("[data-import-notice]").getBoundingClientRect();
        const summary = document.querySelector("[data-import-notice] summary").getBoundingClientRect();
        const list = document.querySelector("[data-import-notice] ul");
        const field = document.querySelector(".global-search").getBoundingClientRect();
        return {
          top: notice.top,
          bottom: notice.bottom,
          summaryTop: summary.top,
          summaryBottom: summary.bottom,
          fieldBottom: field.bottom,
          scrolls: list.scrollHeight > list.clientHeight,
          windowHeight: innerHeight,
        };
      });
      assert.ok(fit.top >= fit.fieldBottom, `the notice (top ${fit.top}) covers the search field at height ${height}`);
      assert.ok(fit.bottom <= fit.windowHeight, "the notice runs off the bottom");
      assert.ok(fit.summaryTop >= fit.fieldBottom && fit.summaryBottom <= fit.windowHeight, "the toggle is out of view");
      assert.ok(fit.scrolls, "the failure list scrolls inside the notice");
      if (height === 800) await screenshot(page, "faults-import-notice-40-failures");
    }
    // The last entry is reached by scrolling the list, and its buttons work.
    const last = entries.last();
    await last.scrollIntoViewIfNeeded();
    assert.match(await last.locator("strong").textContent(), /-40\.png$/);
    await last.getByRole("button", { name: "Dismiss" }).click();
    await waitFor(async () => (await entries.count()) === 39, { message: "one dismissed" });
    // Folded again by the same toggle.
    await toggle.click();
    await waitFor(async () => !(await notice.locator("ul").isVisible()), { message: "the list folded" });
    assert.equal(await notice.locator("details").evaluate((d) => d.open), false);
    await storeRun(page, (s) => {
      for (const entry of [...s.state.importQueue]) s.dismissImport(entry);
    });
    await notice.waitFor({ state: "detached" });
    await closePage(page);
  });

  it("asks for no next page of the old list while a search is typed", async () => {
    await seedImages(app, 70, { prefix: "many" });
    const page = await openPage(browser, app);
    await openFrames(page, 60);
    assert.equal(await storeValue(page, (s) => s.state.hasMore), true);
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
    await waitForStore(page, (s) => s.state.query === "" && s.state.pageItems.length >= 60 && !s.state.loading);
    await waitFor(() => page.callsOf("list_nibbet_page").slice(from).filter((c) => c.args.offset > 0).length <= 1, {
      message: "at most the footer's own next page",
    });
    const later = page.callsOf("list_nibbet_page").slice(from).filter((c) => c.args.offset > 0);
    for (const call of later) assert.equal(call.args.filter?.query, undefined, "a next page of a search was asked for");
    await closePage(page);
  });

  it("opens the colour form on the set colour from its first frame, whatever was typed before", async () => {
    const page = await openPage(browser, app);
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
    const page = await openPage(browser, app);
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
    await waitForStore(page, (s) => s.state.filter.color !== null && !s.state.loading);
    await waitFor(async () => (await canvas.evaluate((el) => el.scrollTop)) === 0, { message: "the colour results at the top" });
    assert.equal(await filterBarInView(), true);
    await page.locator('[data-v7-filter="all"]').click();
    await waitForStore(page, (s) => s.state.filter.color === null && s.state.pageItems.length >= 60 && !s.state.loading);

    // A search typed over a scrolled list.
    await scrollDown();
    await search(page).fill("many-1");
    await waitFor(async () => (await canvas.evaluate((el) => el.scrollTop)) === 0, { message: "the search results at the top" });
    assert.equal(await filterBarInView(), true);
    await closePage(page);
  });

  it("fills the width of every filter and sort menu with its entries", async () => {
    await app.invoke("set_nibbet_tags", { id: (await storeFirstItem()).id, tags: ["a", "blue hour long tag"] });
    const page = await openPage(browser, app);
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
  return (await app.invoke("list_nibbet_page", { limit: 1 })).items[0];
}
