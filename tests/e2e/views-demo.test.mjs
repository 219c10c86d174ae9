// The shell and the gallery in demo mode: the page served without the bridge.
import assert from "node:assert/strict";
import { it } from "node:test";
import {
  closePage,
  openPage,
  screenshot,
  startDemoServer,
  storeValue,
  waitFor,
  withDesktopAndBrowser,
} from "./harness.mjs";

const fixture = withDesktopAndBrowser({
  start: () => startDemoServer(),
});

it("shows the sample library with drawn window buttons; folders cannot be dragged; native entries are disabled", async () => {
  const page = await openPage(fixture.browser, null, { url: fixture.app.url, viewport: { width: 1400, height: 900 } });
  await page.locator(".window-buttons").waitFor();
  assert.equal(await page.locator(".tree-row").count(), 4);
  assert.equal(await page.locator(".nav-row", { hasText: "Frames" }).locator(".nav-count").textContent(), "286");
  await page.locator(".nav-row", { hasText: "Frames" }).click();
  await page.locator(".nibbet-card").first().waitFor();
  assert.equal(await page.locator(".page-subtitle").textContent(), "286 Frames across 14 Nibbets");
  // Sample pictures come straight from the page's own files, and nothing offers to load more.
  const src = await page.locator(".nibbet-card img").first().getAttribute("src");
  assert.match(src, /^\/demo/);
  await waitFor(() => page.locator(".nibbet-card img").first().evaluate((el) => el.complete && el.naturalWidth > 0), {
    message: "sample picture loaded",
  });
  assert.equal(await page.locator(".pagination-footer").count(), 0);
  await screenshot(page, "views-demo-frames");

  const row = page.locator(".tree-row").first();
  const b = await row.boundingBox();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2 + 30, b.y + b.height / 2 + 30, { steps: 4 });
  assert.equal(await page.evaluate(() => document.body.hasAttribute("data-drag-active")), false);
  await page.mouse.up();

  await page.locator(".nibbet-card").first().click({ button: "right" });
  const menu = page.locator(".context-menu");
  await menu.waitFor();
  assert.equal(await menu.getByRole("menuitem", { name: "Copy Image" }).isDisabled(), true);
  assert.equal(await menu.getByRole("menuitem", { name: "Reveal Original" }).isDisabled(), true);
  assert.equal(await menu.getByRole("menuitem", { name: "Open Source" }).count(), 1);
  // Adding a demo item to a folder moves it there.
  const first = await storeValue(page, (s, _, op) => op.selectLibrary(s.state).visibleItems[0].id);
  await menu.getByRole("group", { name: "Add to Nibbet" }).getByRole("menuitem", { name: "Motion" }).click();
  await waitFor(() => storeValue(page, (s, id) => s.state.demo.folderOverrides?.[id] === "demo-frame-motion" || s.state.selectedFrameId === "demo-frame-motion", first), {
    message: "demo move",
  });
  assert.equal(page.calls.length, 0);
  await closePage(page);
});
