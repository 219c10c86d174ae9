// The window's keyboard paths against the real native side: the shortcuts
// sheet, the fixed keys and their conditions, and typing in the search field.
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
  withDesktopAndBrowser,
} from "./harness.mjs";

let page;

const fixture = withDesktopAndBrowser({
  setup: async ({ app, browser }) => {
    await seedImages(app, 3, { prefix: "keys" });
    page = await openPage(browser, app);
    await page.locator(".nibbet-card").first().waitFor();
  },
  teardown: async () => {
    await closePage(page);
  },
});

const search = () => page.locator("#nibbet-global-search");
const focusedId = () => page.evaluate(() => document.activeElement?.id ?? "");

describe("keyboard shortcuts", () => {
  it("opens the sheet with ? and Mod+/, lists the bindings and closes on Escape", async () => {
    await page.locator("body").click({ position: { x: 700, y: 300 } });
    await page.keyboard.press("Shift+Slash");
    const sheet = page.getByRole("dialog", { name: "Keyboard shortcuts" });
    await sheet.waitFor();
    await sheet.getByText("Nibbet fluency").waitFor();
    await sheet.getByRole("heading", { name: "Keyboard Shortcuts" }).waitFor();
    const rows = await sheet.locator(".shortcuts-row").evaluateAll((els) =>
      els.map((e) => [e.querySelector("dt").textContent, e.querySelector("dd").textContent]),
    );
    assert.deepEqual(rows[0], ["Search Vault", "⌘ K"]);
    assert.deepEqual(rows[5], ["Quick Preview", "Space"]);
    assert.deepEqual(rows.at(-1), ["Clear selection / close", "Esc"]);
    assert.equal(rows.length, 12);
    await sheet.getByText("Press ? or ⌘ / to show this guide.").waitFor();
    await screenshot(page, "shortcuts-sheet");
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
    await page.keyboard.press("Control+Slash");
    await sheet.waitFor();
    await page.mouse.click(5, 5);
    await sheet.waitFor({ state: "detached" });
  });

  it("Mod+1/2/3 store the layout; Mod+Shift+F opens the image-properties filter menu", async () => {
    await page.keyboard.press("Control+3");
    await waitFor(() => storeValue(page, (s) => s.state.browsingMode.layout === "list"), { message: "list" });
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("nibbet-browsing-mode-v1"))).layout, "list");
    await page.keyboard.press("Control+2");
    await waitFor(() => storeValue(page, (s) => s.state.browsingMode.layout === "grid"), { message: "grid" });
    await page.keyboard.press("Control+1");
    await waitFor(() => storeValue(page, (s) => s.state.browsingMode.layout === "masonry"), { message: "masonry" });

    await page.keyboard.press("Control+Shift+F");
    await waitFor(() => storeValue(page, (s) => s.state.activeView === "frames"), { message: "frames view" });
    const pill = page.locator('[data-v7-filter="nibbet"]');
    await waitFor(async () => (await pill.getAttribute("aria-expanded")) === "true", { message: "menu open" });
    await page.keyboard.press("Escape");
    await storeRun(page, (s, _, op) => op.changeView(s, "home"));
  });

  it("typing in the search field never deletes items, and Mod+K there still focuses it", async () => {
    const card = page.locator(".nibbet-card button").first();
    await card.click({ modifiers: ["Shift"] });
    await waitFor(() => storeValue(page, (s, _, op) => op.selectSelected(s.state).selectedIds.length === 1), { message: "selected" });
    await search().click();
    await page.keyboard.type("ke");
    await page.keyboard.press("Backspace");
    assert.equal(await search().inputValue(), "k");
    assert.equal(page.callsOf("delete_nibbets").length, 0);
    await page.keyboard.press("Control+k");
    assert.equal(await focusedId(), "nibbet-global-search");
    await search().fill("");
    // Outside the field, Escape clears the selection and Enter opens the item.
    await page.locator("body").click({ position: { x: 700, y: 300 } });
    const id = await page.locator(".nibbet-card").first().getAttribute("data-nibbet-id");
    await page.locator(".nibbet-card button").first().click({ modifiers: ["Shift"] });
    await waitFor(() => storeValue(page, (s, _, op) => op.selectSelected(s.state).selectedIds.length === 1), { message: "selected again" });
    await page.keyboard.press("Enter");
    await waitFor(() => storeValue(page, (s) => s.state.openItem?.id), { message: "detail open" });
    assert.equal(await storeValue(page, (s) => s.state.openItem.id), id);
    await page.keyboard.press("Escape");
    await waitFor(() => storeValue(page, (s) => s.state.openItem === null), { message: "detail closed" });
    await page.keyboard.press("Escape");
    await waitFor(() => storeValue(page, (s, _, op) => op.selectSelected(s.state).selectedIds.length === 0), { message: "cleared" });
  });

  it("Mod+A selects every match, arrows step one selection, Mod+C copies it and Mod+I opens the picker", async () => {
    await page.locator("body").click({ position: { x: 700, y: 300 } });
    const selected = () => storeValue(page, (s, _, op) => op.selectSelected(s.state).selectedIds);
    const matching = await storeValue(page, (s, _, op) => op.selectShownList(s.state).matchingIds);
    assert.equal(matching.length, 3);
    await page.keyboard.press("Control+a");
    await waitFor(async () => (await selected()).length === 3, { message: "all selected" });
    await page.keyboard.press("Escape");
    await waitFor(async () => (await selected()).length === 0, { message: "cleared" });

    const [first, second] = matching;
    await page.locator(`.nibbet-card[data-nibbet-id="${first}"] button`).first().click({ modifiers: ["Shift"] });
    await waitFor(async () => (await selected())[0] === first, { message: "first selected" });
    // Stepping stops at the first match instead of wrapping round.
    for (const [key, want] of [
      ["ArrowRight", second],
      ["ArrowLeft", first],
      ["ArrowLeft", first],
    ]) {
      await page.keyboard.press(key);
      await waitFor(async () => JSON.stringify(await selected()) === JSON.stringify([want]), { message: `${key} to ${want}` });
    }

    await page.keyboard.press("Control+c");
    await waitFor(() => page.callsOf("copy_nibbet_image").length === 1, { message: "copy sent" });
    assert.deepEqual(page.callsOf("copy_nibbet_image")[0].args, { id: first });
    const png = await waitFor(() => fixture.app.clipboardPng(), { message: "clipboard image" });
    assert.equal(png.subarray(1, 4).toString("latin1"), "PNG");

    // The rebindable import key goes through the real picker and import.
    await fixture.app.setDialogResult([fixture.app.writePng("keys-import.png", 20, 14, 9)]);
    await page.keyboard.press("Control+i");
    await waitFor(() => page.callsOf("import_image_batch").length === 1, { message: "import started" });
    await waitFor(async () => (await page.locator(".nibbet-card").count()) === 4, { message: "imported card" });
    await storeRun(page, (s, _, op) => op.clearSelection(s));
  });

  it("Backspace moves the one selected item to the trash; Mod+N opens the folder-name modal", async () => {
    await page.locator(".nibbet-card button").first().click({ modifiers: ["Shift"] });
    const id = await storeValue(page, (s, _, op) => op.selectSelected(s.state).selectedIds[0]);
    await page.keyboard.press("Backspace");
    await waitFor(() => page.callsOf("delete_nibbets").length === 1, { message: "delete sent" });
    assert.deepEqual(page.callsOf("delete_nibbets")[0].args.ids, [id]);
    await page.keyboard.press("Control+n");
    const dialog = page.getByRole("dialog", { name: "New Nibbet" });
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  });
});
