// What a first-time user meets in the window's frame, against the real native
// side: counts of one before their nouns, a long folder name in the sidebar,
// and the notice of a batch of failed imports.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import {
  closePage,
  openPage,
  screenshot,
  seedImages,
  storeRun,
  waitFor,
  waitForStore,
  withDesktopAndBrowser,
} from "./harness.mjs";

const fixture = withDesktopAndBrowser();

const settled = (page) => waitForStore(page, (s) => !s.state.library.loading && !s.state.refreshing, undefined, { message: "the lists loaded" });

describe("first use of the shell", () => {
  // First, while the library holds one folder and one picture.
  it("writes a count of one before its noun in the singular, everywhere", async () => {
    const frames = (await fixture.app.invoke("load_library_snapshot", { limit: 60 })).frames;
    assert.equal(frames.length, 1, "a new library holds its default folder only");
    await seedImages(fixture.app, 1, { prefix: "single" });
    const page = await openPage(fixture.browser, fixture.app);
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
    const long = await fixture.app.invoke("create_frame", { parentId: null, name });
    await fixture.app.invoke("create_frame", { parentId: long.id, name: "Nested under the long one" });
    await seedImages(fixture.app, 2, { frameId: long.id, prefix: "long" });
    const page = await openPage(fixture.browser, fixture.app);
    await settled(page);
    await storeRun(page, (s, id) => s.preferences.setExpanded(id, true), long.id);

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
      const path = join(fixture.app.files, `broken-download-with-a-long-name-${String(i).padStart(2, "0")}.png`);
      writeFileSync(path, `not a picture ${i}`);
      broken.push(path);
    }
    const page = await openPage(fixture.browser, fixture.app);
    await settled(page);
    await fixture.app.setDialogResult(broken);
    await storeRun(page, (s) => s.imports.importFromPicker());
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
    assert.equal(await notice.locator("details.import-failures").evaluate((d) => d.open), false);
    await storeRun(page, (s) => {
      for (const entry of [...s.state.importQueue]) s.imports.dismissImport(entry);
    });
    await notice.waitFor({ state: "detached" });
    await closePage(page);
  });

});
