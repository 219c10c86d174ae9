// The application shell against the real native side: the folder-name modal,
// the folder tree, moving folders by drag, the narrow window, both themes.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  closePage,
  openPage,
  screenshot,
  seedImages,
  storeRun,
  storeValue,
  waitFor,
  waitForCalls,
  waitForStore,
  withDesktopAndBrowser,
} from "./harness.mjs";

const fixture = withDesktopAndBrowser();

const snapshotFrames = async () => (await fixture.app.invoke("load_library_snapshot", { limit: 1 })).frames;
const frameNamed = async (name) => (await snapshotFrames()).find((f) => f.name === name);
const row = (page, id) => page.locator(`.tree-row[data-frame-drag-id="${id}"]`);

// Each page starts with fresh local storage, so nested rows need their parent opened.
async function expand(page, id) {
  const chevron = row(page, id).locator(".tree-chevron");
  await chevron.waitFor();
  if ((await chevron.getAttribute("aria-expanded")) !== "true") await chevron.click();
}

async function createFolderThroughAddMenu(page, name) {
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await page.getByRole("menuitem", { name: /New Nibbet/ }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("Name").fill(name);
  await dialog.getByRole("button", { name: "Create" }).click();
  await dialog.waitFor({ state: "detached" });
  return waitFor(() => frameNamed(name), { message: `folder ${name}` });
}

async function dragBetween(page, from, to, { steps = 8 } = {}) {
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 8, a.y + a.height / 2 + 2, { steps: 2 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps });
  await page.mouse.up();
}

describe("folder-name modal and tree", () => {
  it("creates top-level and nested folders, refusing blank names and a 49th character", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await page.getByRole("menuitem", { name: /New Nibbet/ }).click();
    const dialog = page.getByRole("dialog");
    assert.equal(await dialog.getByRole("heading", { level: 2 }).textContent(), "New Nibbet");
    const field = dialog.getByLabel("Name");
    await waitFor(() => field.evaluate((el) => el === document.activeElement), { message: "name focused" });
    await field.fill("    ");
    assert.equal(await dialog.getByRole("button", { name: "Create" }).isDisabled(), true);
    await field.fill("");
    await field.pressSequentially("x".repeat(49));
    assert.equal((await field.inputValue()).length, 48);
    await screenshot(page, "views-folder-modal");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    // The Add menu closed with its choice.
    assert.equal(await page.getByRole("menuitem", { name: /Import Frames/ }).count(), 0);

    const parent = await createFolderThroughAddMenu(page, "Mood references");
    await waitForStore(page, (s, id) => s.state.selectedFrameId === id, parent.id);
    // The header shows the new folder once the refresh that follows its creation lands.
    const header = async () => [await page.locator(".page-title").textContent(), await page.locator(".page-subtitle").textContent()];
    await waitFor(async () => (await header()).join("|") === "Mood references|0 Frames", {
      message: "the new folder's header",
    });

    // With a folder selected the Add menu creates inside it, and the parent opens.
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await page.getByRole("menuitem", { name: /New Nibbet/ }).click();
    assert.equal(await page.getByRole("dialog").getByRole("heading").textContent(), "New nested Nibbet");
    await page.getByRole("dialog").getByLabel("Name").fill("Warm tones");
    await page.getByRole("dialog").getByLabel("Name").press("Enter");
    const child = await waitFor(() => frameNamed("Warm tones"), { message: "nested folder" });
    assert.equal(child.parentId, parent.id);
    await row(page, child.id).waitFor();
    const expanded = await storeValue(page, (s) => s.state.navigator.expandedIds);
    assert.ok(expanded.includes(parent.id));
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("nibbet-frame-navigator-v2")).expandedIds);
    assert.ok(stored.includes(parent.id));
    await closePage(page);
  });

  it("keeps Tab inside the dialog, closes on a backdrop press and gives focus back", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    const opener = page.locator(".folder-tree-header").getByRole("button", { name: "New Nibbet" });
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent);
    await opener.click();
    const dialog = page.getByRole("dialog", { name: "New Nibbet" });
    const field = dialog.getByLabel("Name");
    await waitFor(() => field.evaluate((el) => el === document.activeElement), { message: "name focused" });
    // With an empty name "Create" is disabled and left out: Close, Name, Cancel.
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(), "Close dialog");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(), "Cancel");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "Close dialog");
    await field.fill("Scratch");
    await dialog.getByRole("button", { name: "Create" }).focus();
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "Close dialog");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await opener.evaluate((el) => el === document.activeElement), true);

    await opener.click();
    await dialog.waitFor();
    await page.mouse.click(5, 795);
    await dialog.waitFor({ state: "detached" });
    assert.equal(page.callsOf("create_frame").length, 0);
    await closePage(page);
  });

  it("the chevron toggles a folder without selecting it; a row click selects; Back climbs", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    const parent = await frameNamed("Mood references");
    const child = await frameNamed("Warm tones");
    await row(page, parent.id).waitFor();
    await page.locator(".nav-row", { hasText: "Frames" }).click();
    await waitForStore(page, (s) => s.state.activeView === "frames");
    const chevron = row(page, parent.id).locator(".tree-chevron");
    const wasOpen = (await chevron.getAttribute("aria-expanded")) === "true";
    await chevron.click();
    assert.equal(await chevron.getAttribute("aria-expanded"), String(!wasOpen));
    assert.equal(await storeValue(page, (s) => [s.state.selectedFrameId, s.state.activeView].join()), ",frames");
    if (wasOpen) await chevron.click();
    // The indent of a nested row belongs to the row: a press there selects too.
    await row(page, child.id).click({ position: { x: 4, y: 17 } });
    await waitForStore(page, (s, id) => s.state.selectedFrameId === id, child.id);
    await page.getByRole("button", { name: "Back" }).click();
    await waitForStore(page, (s, id) => s.state.selectedFrameId === id, parent.id);
    await row(page, child.id).locator(".tree-row-button").click();
    await waitForStore(page, (s, id) => s.state.selectedFrameId === id, child.id);
    assert.equal(await page.locator('.nav-row[aria-current="page"]').textContent(), "Your Vault");
    await page.getByRole("button", { name: "Back" }).click();
    await waitForStore(page, (s, id) => s.state.selectedFrameId === id, parent.id);
    await page.getByRole("button", { name: "Back" }).click();
    await waitForStore(page, (s) => s.state.selectedFrameId === null);
    assert.equal(await page.getByRole("button", { name: "Forward" }).isDisabled(), true);
    await closePage(page);
  });
});

describe("moving folders by drag", () => {
  it("refuses a drop onto its own descendant or itself and changes nothing", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    const parent = await frameNamed("Mood references");
    const child = await frameNamed("Warm tones");
    await expand(page, parent.id);
    await row(page, child.id).waitFor();
    const before = JSON.stringify(await snapshotFrames());
    await dragBetween(page, row(page, parent.id), row(page, child.id));
    await page.getByText("A Nibbet cannot move inside itself or one of its nested Nibbets.").waitFor();
    assert.equal(page.callsOf("move_frame").length, 0);
    assert.equal(await page.locator('[data-drop-state="armed"]').count(), 0);
    await page.getByRole("button", { name: "Dismiss error" }).click();
    await dragBetween(page, row(page, parent.id), row(page, parent.id).locator(".tree-name"));
    await page.getByText("A Nibbet cannot move inside itself or one of its nested Nibbets.").waitFor();
    assert.equal(JSON.stringify(await snapshotFrames()), before);
    await closePage(page);
  });

  it("moves a folder inside another, then to the end of the top level on Your Vault", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    const target = await createFolderThroughAddMenuTop(page, "Posters");
    const child = await frameNamed("Warm tones");
    await expand(page, child.parentId);
    await row(page, child.id).waitFor();
    await dragBetween(page, row(page, child.id), row(page, target.id));
    await waitFor(async () => (await frameNamed("Warm tones")).parentId === target.id, { message: "moved inside" });
    const [move] = await waitForCalls(page, "move_frame", 1);
    assert.deepEqual(move.args, { id: child.id, parentId: target.id, position: 0 });
    await waitForStore(page, (s, id) => s.state.navigator.expandedIds.includes(id), target.id);
    await waitForStore(
      page,
      (s, id) => !s.state.refreshing && s.state.frames.some((f) => f.id === id && f.parentId !== null),
      child.id,
    );
    // Nested now: one step of indent, right below its new parent.
    await waitFor(async () => (await row(page, child.id).getAttribute("style"))?.includes("26px"), { message: "nested row" });
    await dragBetween(page, row(page, child.id), page.locator('[data-drop-target="frame-root"]'));
    await waitFor(async () => (await frameNamed("Warm tones")).parentId === null, { message: "moved to top" });
    const tops = (await snapshotFrames()).filter((f) => f.parentId === null);
    const moves = await waitForCalls(page, "move_frame", 2);
    assert.deepEqual(moves[1].args, { id: child.id, parentId: null, position: tops.length - 1 });
    await closePage(page);
  });

  it("the protected Inbox cannot be picked up but still accepts a folder", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    const inbox = await frameNamed("Inbox");
    const posters = await frameNamed("Posters");
    await row(page, inbox.id).waitFor();
    const a = await row(page, inbox.id).boundingBox();
    await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
    await page.mouse.down();
    await page.mouse.move(a.x + a.width / 2 + 40, a.y + a.height / 2 + 40, { steps: 4 });
    assert.equal(await page.evaluate(() => document.body.hasAttribute("data-drag-active")), false);
    await page.mouse.up();
    await dragBetween(page, row(page, posters.id), row(page, inbox.id));
    await waitFor(async () => (await frameNamed("Posters")).parentId === inbox.id, { message: "moved into Inbox" });
    await closePage(page);
  });
});

describe("item context menu against the native side", () => {
  it("copies the image, adds to a folder, trashes the selection, and closes on a scroll outside", async () => {
    const [a, b, c] = await seedImages(fixture.app, 3, { prefix: "menu" });
    const target = await frameNamed("Mood references");
    const page = await openPage(fixture.browser, fixture.app);
    await page.locator(".nav-row", { hasText: "Frames" }).click();
    const card = (id) => page.locator(`.nibbet-card[data-nibbet-id="${id}"]`);
    const menu = page.locator(".context-menu");
    const entry = (name) => menu.getByRole("menuitem", { name });
    await card(a.id).waitFor();

    await card(a.id).click({ button: "right" });
    await entry("Copy Image").click();
    await menu.waitFor({ state: "detached" });
    const png = await waitFor(() => fixture.app.clipboardPng(), { message: "clipboard image" });
    assert.equal(png.subarray(1, 4).toString("latin1"), "PNG");
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [8, 8]);

    await card(a.id).click({ button: "right" });
    await menu.getByRole("group", { name: "Add to Nibbet" }).getByRole("menuitem", { name: "Mood references" }).click();
    const [add] = await waitForCalls(page, "add_existing_nibbet_to_frame");
    assert.deepEqual(add.args, { existingNibbetId: a.id, frameId: target.id });
    await page.getByText("Added 1 to Mood references").waitFor();

    // On a selected card the menu acts on the whole selection.
    await storeRun(page, (s, ids, op) => op.replaceSelection(s, ids), [b.id, c.id]);
    await card(c.id).click({ button: "right" });
    assert.equal(await menu.locator(".context-menu-title").textContent(), "2 Frames");
    assert.equal(await menu.locator(".context-menu-subtitle").textContent(), "Selection");
    assert.equal(await entry("Copy Image").count(), 0);
    await entry("Move to Trash").click();
    const [del] = await waitForCalls(page, "delete_nibbets");
    assert.deepEqual([...del.args.ids].sort(), [b.id, c.id].sort());
    await waitForStore(page, (s, ids) => !s.state.library.items.some((i) => ids.includes(i.id)), [b.id, c.id]);

    await card(a.id).click({ button: "right" });
    await menu.waitFor();
    const box = await page.locator(".gallery-canvas").boundingBox();
    await page.mouse.move(box.x + box.width - 20, box.y + box.height - 20);
    await page.mouse.wheel(0, 120);
    await menu.waitFor({ state: "detached" });
    await closePage(page);
  });
});

async function createFolderThroughAddMenuTop(page, name) {
  // The tree header's button always creates at the top level.
  await page.locator(".folder-tree-header").getByRole("button", { name: "New Nibbet" }).click();
  const dialog = page.getByRole("dialog");
  assert.equal(await dialog.getByRole("heading").textContent(), "New Nibbet");
  await dialog.getByLabel("Name").fill(name);
  await dialog.getByRole("button", { name: "Create" }).click();
  await dialog.waitFor({ state: "detached" });
  return waitFor(() => frameNamed(name), { message: `folder ${name}` });
}

describe("layout of the shell", () => {
  it("narrows the sidebar and hides the search hint at 960 px; both themes render", async () => {
    const page = await openPage(fixture.browser, fixture.app, { viewport: { width: 960, height: 700 } });
    await page.locator(".sidebar").waitFor();
    assert.equal(Math.round((await page.locator(".sidebar").boundingBox()).width), 208);
    assert.equal(await page.locator(".search-hint").isVisible(), false);
    assert.equal(await page.getByRole("slider", { name: "Canvas zoom" }).isVisible(), false);
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.equal(Math.round((await page.locator(".sidebar").boundingBox()).width), 241);
    assert.equal(await page.locator(".search-hint").textContent(), "⌘ K");
    for (const theme of ["dark", "light"]) {
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
      const canvas = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--canvas").trim());
      assert.equal(canvas, theme === "dark" ? "#080a0a" : "#f4f7f2");
      await screenshot(page, `views-shell-${theme}`);
    }
    // A sideways swipe is cancelled for the whole window.
    const cancelled = await page.evaluate(() => {
      const e = new WheelEvent("wheel", { deltaX: 40, deltaY: 3, cancelable: true, bubbles: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(cancelled, true);
    await closePage(page);
  });
});
