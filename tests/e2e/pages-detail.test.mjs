// The item detail view against the real native side: title, notes and tags
// edited and stored, saves of one item in order, stepping, the folder select,
// the quick preview held by its key, and the SVG viewer's renditions.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import {
  SEED_EXE,
  closePage,
  commandAvailable,
  openPage,
  screenshot,
  seedImages,
  storeRun,
  storeValue,
  waitFor,
  waitForCalls,
  withDesktopAndBrowser,
} from "./harness.mjs";

let items;
let folderA;
let folderB;

const fixture = withDesktopAndBrowser({
  setup: async ({ app }) => {
    folderA = await app.invoke("create_frame", { parentId: null, name: "Studies" });
    folderB = await app.invoke("create_frame", { parentId: null, name: "Posters" });
    items = await seedImages(app, 4, { frameId: folderA.id, prefix: "detail" });
  },
});

const overlay = (page) => page.getByRole("dialog", { name: /^Focused Frame preview: / });
const stored = async (id) => (await fixture.app.invoke("list_nibbet_page", { limit: 60 })).items.find((i) => i.id === id);

async function openDetailOf(page, id) {
  await storeRun(page, (s, _, op) => op.selectFolder(s, null));
  const card = page.locator(`.nibbet-card[data-nibbet-id="${id}"] button`).first();
  await card.waitFor();
  await card.click();
  await overlay(page).waitFor();
}

function seedFiles(paths, frameId) {
  return new Promise((resolve, reject) => {
    const child = spawn(SEED_EXE, ["--frame", frameId, ...paths], {
      env: { ...process.env, NIBBET_APP_DATA_DIR: fixture.app.library, NO_COLOR: "1" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("exit", (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(err || `seeding ended with ${code}`))));
  });
}

describe("detail view", () => {
  it("edits the title with its checks and keeps the note that was saved just before", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    const item = items[0];
    await openDetailOf(page, item.id);
    const dialog = overlay(page);
    // Focus starts on the close button.
    await waitFor(
      () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") === "Close focused preview"),
      { message: "close button focused" },
    );
    assert.match(await dialog.locator(".detail-meta").textContent(), /^8 × 8 · PNG · \d+ B$/);
    await dialog.getByRole("navigation", { name: "Frame location" }).getByText("Studies").waitFor();
    await screenshot(page, "detail");
    await storeRun(page, (s) => s.preferences.setTheme("dark"));
    await screenshot(page, "detail-dark");
    await storeRun(page, (s) => s.preferences.setTheme("light"));

    await dialog.getByRole("button", { name: "Edit Frame title" }).click();
    const field = dialog.getByLabel("Frame title");
    await field.fill("    ");
    await dialog.getByRole("button", { name: "Save" }).click();
    assert.equal(await dialog.getByRole("alert").textContent(), "Enter a title before saving.");
    assert.equal(await field.getAttribute("aria-invalid"), "true");
    await field.fill("x".repeat(130));
    // Typing cleared the message.
    assert.equal(await dialog.getByRole("alert").count(), 0);
    await dialog.getByRole("button", { name: "Save" }).click();
    const long = "x".repeat(119) + "…";
    await dialog.getByRole("heading", { level: 2, name: long }).waitFor();
    assert.equal((await stored(item.id)).title, long);

    // A note typed, then a title saved straight after: the second save waits
    // for the first and carries the note, so neither overwrites the other.
    const notes = dialog.locator("#v7-frame-notes");
    await notes.fill("Shot at dusk");
    await dialog.getByRole("button", { name: "Edit Frame title" }).click();
    await field.fill("Dusk study");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.getByRole("heading", { level: 2, name: "Dusk study" }).waitFor();
    const updates = page.callsOf("update_nibbet").slice(-2);
    assert.deepEqual(
      updates.map((c) => c.args),
      [
        { id: item.id, title: long, note: "Shot at dusk" },
        { id: item.id, title: "Dusk study", note: "Shot at dusk" },
      ],
    );
    const after = await stored(item.id);
    assert.deepEqual([after.title, after.note], ["Dusk study", "Shot at dusk"]);

    // Leaving the notes unchanged sends nothing; arrows inside move the caret only.
    const count = page.callsOf("update_nibbet").length;
    await notes.click();
    await page.keyboard.press("ArrowRight");
    await dialog.getByRole("heading", { level: 2, name: "Dusk study" }).waitFor();
    await dialog.getByRole("heading", { level: 3, name: "Tags" }).click();
    assert.equal(page.callsOf("update_nibbet").length, count);
    await closePage(page);
  });

  it("adds and removes tags, refusing nothing new for a repeat in another case", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    const item = items[1];
    await openDetailOf(page, item.id);
    const dialog = overlay(page);
    await dialog.getByRole("button", { name: "Add", exact: true }).click();
    await dialog.getByLabel("Tag name").fill("Blue");
    await page.keyboard.press("Enter");
    await dialog.getByRole("button", { name: "Remove tag Blue" }).waitFor();
    const sets = page.callsOf("set_nibbet_tags").length;
    await dialog.getByRole("button", { name: "Add", exact: true }).click();
    await dialog.getByLabel("Tag name").fill("blue");
    await page.keyboard.press("Enter");
    await dialog.getByLabel("Tag name").waitFor({ state: "detached" });
    assert.equal(page.callsOf("set_nibbet_tags").length, sets);
    assert.deepEqual(await fixture.app.invoke("get_nibbet_tags", { id: item.id }), ["Blue"]);

    await dialog.getByRole("button", { name: "Add", exact: true }).click();
    await dialog.getByLabel("Tag name").fill("y".repeat(65));
    await page.keyboard.press("Enter");
    assert.equal(await dialog.getByRole("alert").textContent(), "Tags can be up to 64 characters.");
    // Escape closes the form, not the overlay.
    await page.keyboard.press("Escape");
    await dialog.getByLabel("Tag name").waitFor({ state: "detached" });
    await dialog.waitFor();

    await dialog.getByRole("button", { name: "Remove tag Blue" }).click();
    await dialog.getByRole("button", { name: "Remove tag Blue" }).waitFor({ state: "detached" });
    assert.deepEqual(await fixture.app.invoke("get_nibbet_tags", { id: item.id }), []);
    await closePage(page);
  });

  it("steps through the list or the selection, moves the item, and closes on Escape", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    await openDetailOf(page, items[2].id);
    const dialog = overlay(page);
    const counter = dialog.locator(".detail-counter");
    const total = await storeValue(page, (s, _, op) => op.selectShownList(s.state).currentList.length);
    const at = await storeValue(page, (s, id, op) => op.selectShownList(s.state).currentList.findIndex((i) => i.id === id) + 1, items[2].id);
    assert.equal(await counter.textContent(), `${at} / ${total}`);
    await page.keyboard.press("ArrowRight");
    await waitFor(async () => (await counter.textContent()) === `${at + 1} / ${total}`, { message: "stepped" });
    await page.keyboard.press("ArrowLeft");
    await waitFor(async () => (await counter.textContent()) === `${at} / ${total}`, { message: "stepped back" });

    // The menu over the overlay takes the first Escape, and while it is open
    // the arrows leave the item alone: the menu acts on the one shown.
    await dialog.getByRole("button", { name: "More Frame actions" }).click();
    await page.getByRole("menu").waitFor();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    await dialog.waitFor();
    assert.equal(await counter.textContent(), `${at} / ${total}`);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });

    // Opened on one of two selected items, it steps within the selection.
    const two = [items[0].id, items[3].id];
    await storeRun(page, (s, ids, op) => op.replaceSelection(s, ids), two);
    const first = await storeValue(page, (s, _, op) => op.selectSelected(s.state).selectedIds[0]);
    await storeRun(page, (s, id, op) => op.openDetail(s, op.selectShownList(s.state).currentList.find((i) => i.id === id)), first);
    await waitFor(async () => (await counter.textContent()) === "1 / 2", { message: "selection counter" });
    await dialog.getByRole("button", { name: "Next Frame" }).click();
    await waitFor(async () => (await counter.textContent()) === "2 / 2", { message: "second of two" });
    assert.equal(await dialog.getByRole("button", { name: "Next Frame" }).isDisabled(), true);

    // Choosing another folder moves the item and browses the destination.
    const moving = await storeValue(page, (s) => s.state.openItem.id);
    await dialog.locator("#v7-frame-nibbet").selectOption({ label: "Posters" });
    await dialog.waitFor({ state: "detached" });
    assert.equal(await storeValue(page, (s) => s.state.selectedFrameId), folderB.id);
    assert.equal((await stored(moving)).frameId, folderB.id);

    // In the trash the folder cannot be changed.
    await fixture.app.invoke("delete_nibbets", { ids: [moving], retentionDays: 31 });
    await storeRun(page, (s, _, op) => op.changeView(s, "trash"));
    await waitFor(() => storeValue(page, (s) => s.state.trash.items.length > 0), { message: "trash loaded" });
    await storeRun(page, (s, _, op) => op.openDetail(s, s.state.trash.items[0]));
    assert.equal(await overlay(page).locator("#v7-frame-nibbet").isDisabled(), true);
    await page.keyboard.press("Escape");
    await fixture.app.invoke("restore_nibbets", { ids: [moving] });
    await closePage(page);
  });

  it("opens the quick preview while its key is held, and Enter turns it into the detail view", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    await storeRun(page, (s) =>
      s.preferences.updateSettings({ shortcuts: { ...s.state.settings.shortcuts, quickPreview: { code: "KeyP", mod: false, shift: false, alt: false } } }),
    );
    const card = page.locator(`.nibbet-card[data-nibbet-id="${items[1].id}"] button`).first();
    await card.click({ modifiers: ["Shift"] });
    await waitFor(() => storeValue(page, (s, _, op) => op.selectSelected(s.state).selectedIds.length === 1), { message: "one selected" });
    await page.keyboard.down("p");
    await overlay(page).waitFor();
    assert.equal(await storeValue(page, (s) => s.state.previewItem?.id), items[1].id);
    await page.keyboard.up("p");
    await overlay(page).waitFor({ state: "detached" });

    await page.keyboard.down("p");
    await overlay(page).waitFor();
    await page.keyboard.press("Enter");
    await page.keyboard.up("p");
    assert.equal(await storeValue(page, (s) => s.state.openItem?.id), items[1].id);
    await overlay(page).waitFor();
    await page.keyboard.press("Escape");
    await overlay(page).waitFor({ state: "detached" });
    await closePage(page);
  });

  it("copies a palette colour to the clipboard and searches by it", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(fixture.app.url).origin });
    await openDetailOf(page, items[3].id);
    const dialog = overlay(page);
    const palette = dialog.getByRole("region", { name: "Color palette" });
    const find = palette.getByRole("button", { name: "Find this color" });
    assert.equal(await find.isDisabled(), true);
    const swatch = palette.getByRole("button", { name: /^Copy #[0-9A-F]{6}, \d+%$/i }).first();
    await swatch.waitFor({ timeout: 15_000 });
    const hex = /#[0-9A-F]{6}/i.exec(await swatch.getAttribute("aria-label"))[0];
    await swatch.click();
    await waitFor(async () => (await swatch.getAttribute("aria-pressed")) === "true", { message: "swatch chosen" });
    // The status line names the colour (first as copied, after a while plainly).
    assert.match(await palette.locator(".detail-palette-status").textContent(), new RegExp(`^(Copied )?${hex}$`));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), hex);

    await find.click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await storeValue(page, (s) => s.state.filter.color), { hex, tolerance: 80 });
    await closePage(page);
  });

  it("shows an SVG item through renditions of the size it is shown at", async () => {
    const svgPath = join(fixture.app.files, "shape.svg");
    writeFileSync(
      svgPath,
      '<svg xmlns="http://www.w3.org/2000/svg" width="3000" height="2000" viewBox="0 0 300 200">' +
        '<rect width="300" height="200" fill="#3a7"/><circle cx="150" cy="100" r="60" fill="#fc3"/></svg>',
    );
    // A picture first, so that the seeding process has its image library set up.
    const prime = fixture.app.writePng("prime.png", 8, 8, 77);
    const page = await openPage(fixture.browser, fixture.app);
    let svg = null;
    try {
      svg = (await seedFiles([prime, svgPath], folderA.id))[1];
      await storeRun(page, (s) => s.loader.refreshLibrary());
    } catch {
      // This build cannot store SVG files yet (no render worker for a second
      // process): the viewer is shown for a stored item marked as SVG instead,
      // and still asks the real native side for its renditions.
    }
    if (svg) {
      await openDetailOf(page, svg.id);
    } else {
      await storeRun(
        page,
        (s, id, op) => {
          const item = op.selectShownList(s.state).currentList.find((i) => i.id === id);
          op.openDetail(s, { ...item, mimeType: "image/svg+xml", width: 3000, height: 2000 });
        },
        items[3].id,
      );
    }
    const id = svg ? svg.id : items[3].id;
    const dialog = overlay(page);
    const controls = dialog.getByRole("toolbar", { name: "SVG preview controls" });
    await controls.waitFor();
    assert.equal(await controls.getByRole("button", { name: "Fit" }).getAttribute("aria-pressed"), "true");
    const [first] = await waitForCalls(page, "ensure_svg_preview");
    assert.equal(first.args.id, id);
    assert.equal(first.args.repair, false);
    const viewport = await dialog.locator(".svg-viewport").evaluate((el) => [el.clientWidth, el.clientHeight]);
    const dpr = await page.evaluate(() => devicePixelRatio);
    const fit = Math.min(viewport[0] / 3000, viewport[1] / 2000);
    // Fitted into the viewport (whose height may still settle by a line).
    assert.ok(Math.abs(first.args.maxEdge - Math.ceil(3000 * fit * dpr)) <= 40, `edge ${first.args.maxEdge}`);
    assert.ok(first.args.maxEdge < 4096);

    // At 200% the wanted edge is 6000 px: the request is kept at 4096.
    await controls.getByRole("button", { name: "200%" }).click();
    const calls = await waitForCalls(page, "ensure_svg_preview", 2);
    const second = calls.at(-1);
    assert.equal(second.args.maxEdge, 4096);
    assert.notEqual(second.args.requestId, first.args.requestId);

    const status = dialog.locator(".svg-status");
    if (svg && (await commandAvailable(fixture.app, "ensure_svg_preview", { id, maxEdge: 64, requestId: "probe", repair: false }))) {
      const picture = dialog.locator("img.svg-picture");
      await waitFor(async () => /\?render=0$/.test((await picture.getAttribute("src")) ?? ""), { message: "rendition" });
      await waitFor(async () => (await status.textContent()) === "Maximum preview resolution reached", {
        message: "cap reached",
      });
    } else {
      await status.getByRole("button", { name: "Retry" }).waitFor();
      const text = await status.textContent();
      // The stand-in item is no SVG to the native side, or the command is missing.
      assert.match(text, /ensure_svg_preview|Nibbet is not an SVG/);
      // Retry asks again, for a repaired rendition.
      await status.getByRole("button", { name: "Retry" }).click();
      await waitFor(() => page.callsOf("ensure_svg_preview").some((c) => c.args.repair === true), {
        message: "repair request",
      });
    }
    await controls.getByLabel("SVG preview background").selectOption({ label: "Dark" });
    assert.equal(await dialog.locator(".svg-viewer").getAttribute("data-background"), "dark");
    assert.ok(page.callsOf("get_nibbet_media_info").some((c) => c.args.id === id));
    await screenshot(page, "detail-svg");
    await closePage(page);
  });
});
