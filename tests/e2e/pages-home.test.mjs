// The Vault home against the real native side and on the sample library:
// folder cards with their collages and subtree totals, recent rows of 3, 4,
// 3, … with weighted widths, densities and both themes.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  closePage,
  openPage,
  screenshot,
  seedImages,
  startDemoServer,
  storeRun,
  storeValue,
  waitFor,
  withDesktopAndBrowser,
} from "./harness.mjs";

const fixture = withDesktopAndBrowser();

const rowSizes = (page) => page.locator(".home-row").evaluateAll((rows) => rows.map((r) => r.children.length));

describe("Vault home", () => {
  it("shows four top-level folders, subtree totals, and rows of 3, 4, 3, …", async () => {
    const names = ["Alpha", "Beta", "Gamma", "Delta", "Epsilon"];
    const folders = [];
    for (const name of names) folders.push(await fixture.app.invoke("create_frame", { parentId: null, name }));
    const nested = await fixture.app.invoke("create_frame", { parentId: folders[1].id, name: "Beta inner" });
    await seedImages(fixture.app, 3, { frameId: folders[0].id, prefix: "home-a" });
    await seedImages(fixture.app, 4, { frameId: nested.id, prefix: "home-n", offset: 10 });
    await seedImages(fixture.app, 5, { prefix: "home-i", offset: 20 });

    const page = await openPage(fixture.browser, fixture.app, { viewport: { width: 1400, height: 900 } });
    const section = page.locator(".vault-home").getByRole("region", { name: "Nibbets" });
    await section.waitFor();
    await waitFor(async () => JSON.stringify(await rowSizes(page)) === "[3,4,3,2]", { message: "rows of 3, 4, 3, 2" });
    const cards = section.locator(".home-folder-card");
    assert.equal(await cards.count(), 4);

    // Newest first: the folders created last lead; nested folders never show.
    const labels = await cards.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
    assert.ok(labels.every((l) => !l.includes("Beta inner")));
    assert.equal(labels.length, 4);
    // A folder whose items all lie in a sub-folder: three placeholders, the subtree total.
    const beta = section.getByRole("button", { name: "Open Beta, 4 Frames" });
    await beta.waitFor();
    assert.equal(await beta.locator(".tone-placeholder").count(), 3);

    // The last row of three takes the weights of the first.
    const widths = await page
      .locator(".home-row")
      .nth(2)
      .locator(".nibbet-card")
      .evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
    const ratio = (a, b) => Math.round((a / b) * 100) / 100;
    assert.ok(Math.abs(ratio(widths[0], widths[1]) - ratio(1.25, 0.8)) < 0.08, `widths ${widths}`);

    await storeRun(page, (s) => s.preferences.setTheme("light"));
    await screenshot(page, "home-light");
    await storeRun(page, (s) => s.preferences.setTheme("dark"));
    await storeRun(page, (s) => s.preferences.setBrowsingMode({ density: "compact" }));
    await waitFor(
      async () => Math.round((await cards.first().boundingBox()).height) === 124,
      { message: "compact folder card" },
    );
    await screenshot(page, "home-dark-compact");
    await storeRun(page, (s) => s.preferences.setBrowsingMode({ density: "large" }));
    await waitFor(async () => Math.round((await cards.first().boundingBox()).height) === 176, { message: "large" });
    await storeRun(page, (s) => s.preferences.setBrowsingMode({ density: "comfortable" }));

    // The sort "largest" goes by direct items: the Inbox (5), then Alpha (3),
    // and only then Beta, whose 4 Frames all lie in its sub-folder.
    await storeRun(page, (s, _, op) => op.setSortMode(s, "largest"));
    await waitFor(
      async () => (await cards.nth(1).getAttribute("aria-label")) === "Open Alpha, 3 Frames",
      { message: "largest first" },
    );
    const order = await cards.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
    assert.equal(order[0], "Open Inbox, 5 Frames");
    assert.ok(order.indexOf("Open Beta, 4 Frames") > 1, order.join(" | "));

    await section.getByRole("button", { name: "Open Alpha, 3 Frames" }).click();
    assert.equal(await storeValue(page, (s) => s.state.selectedFrameId), folders[0].id);
    await storeRun(page, (s, _, op) => op.selectFolder(s, null));
    await page.getByRole("button", { name: /View all/ }).click();
    assert.equal(await storeValue(page, (s) => s.state.activeView), "frames");
    await closePage(page);
  });

  it("opens an item from a recent card and Shift-click selects it instead", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    const card = page.locator('.home-row .nibbet-card[data-variant="vault"]').first();
    await card.waitFor();
    const id = await card.getAttribute("data-nibbet-id");
    await card.locator("button").click({ modifiers: ["Shift"] });
    await waitFor(async () => (await card.getAttribute("data-selected")) === "true", { message: "selected" });
    assert.equal(await storeValue(page, (s) => s.state.openItem), null);
    await card.locator("button").click();
    await page.getByRole("dialog", { name: /^Focused Frame preview/ }).waitFor();
    assert.equal(await storeValue(page, (s) => s.state.openItem.id), id);
    await closePage(page);
  });
});

describe("Vault home in demo mode", () => {
  it("shows the sample folders and two rows of sample items", async () => {
    const demo = await startDemoServer();
    try {
      const page = await openPage(fixture.browser, fixture.app, { url: demo.url });
      const section = page.locator(".vault-home").getByRole("region", { name: "Nibbets" });
      await section.waitFor();
      await waitFor(async () => JSON.stringify(await rowSizes(page)) === "[3,4]", { message: "demo rows" });
      assert.equal(await section.locator(".home-folder-card").count(), 4);
      await page.getByRole("region", { name: "Recently added" }).getByText("Frames from across your Vault").waitFor();
      await screenshot(page, "home-demo");
      await closePage(page);
    } finally {
      await demo.stop();
    }
  });
});
