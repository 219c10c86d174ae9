// What a first-time user meets with the keyboard and the overlays, against
// the real native side: Enter and Space after the arrows, the selection bar
// beside modal overlays, and notes and titles kept however the detail view
// closes.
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

const fixture = withDesktopAndBrowser({
  setup: async ({ app }) => {
    await seedImages(app, 30, { prefix: "keys" });
  },
});

const overlay = (page) => page.getByRole("dialog", { name: /^Focused Frame preview: / });
const bar = (page) => page.locator(".selection-bar");
const cardButton = (page, id) => page.locator(`.nibbet-card[data-nibbet-id="${id}"] .nibbet-card-button`);
const selected = (page) => storeValue(page, (s, _, op) => op.selectSelected(s.state).selectedIds);
const stored = async (id) => {
  for (let offset = 0; ; offset += 60) {
    const page = await fixture.app.invoke("list_nibbet_page", { offset, limit: 60 });
    const found = page.items.find((i) => i.id === id);
    if (found || !page.hasMore) return found;
  }
};

async function openFrames(page) {
  await page.locator(".nav-row", { hasText: "Frames" }).click();
  await waitForStore(page, (s) => s.state.activeView === "frames" && s.state.library.items.length >= 30 && !s.state.library.loading);
  await page.locator(".nibbet-card").first().waitFor();
  return storeValue(page, (s, _, op) => op.selectShownList(s.state).matchingIds);
}

describe("keyboard and overlays", () => {
  it("opens with Enter the item the arrows selected, the one Space previews", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    const ids = await openFrames(page);
    await cardButton(page, ids[0]).click({ modifiers: ["Shift"] });
    await waitFor(async () => (await selected(page))[0] === ids[0], { message: "the first card selected" });
    for (const want of [ids[1], ids[2]]) {
      await page.keyboard.press("ArrowRight");
      await waitFor(async () => JSON.stringify(await selected(page)) === JSON.stringify([want]), { message: `${want} selected` });
    }
    // The focus went along with the selection.
    await waitFor(() => cardButton(page, ids[2]).evaluate((el) => el === document.activeElement), { message: "focus on the selected card" });

    await page.keyboard.down("Space");
    await waitForStore(page, (s) => s.state.previewItem !== null, undefined, { message: "quick preview" });
    assert.equal(await storeValue(page, (s) => s.state.previewItem.id), ids[2]);
    await page.keyboard.up("Space");
    await waitForStore(page, (s) => s.state.previewItem === null, undefined, { message: "preview closed" });

    await page.keyboard.press("Enter");
    await waitForStore(page, (s) => s.state.openItem !== null, undefined, { message: "detail open" });
    assert.equal(await storeValue(page, (s) => s.state.openItem.id), ids[2]);
    await page.keyboard.press("Escape");
    await overlay(page).waitFor({ state: "detached" });

    // With the focus moved to another card by Tab, Enter still opens the selected one.
    await cardButton(page, ids[2]).focus();
    await page.keyboard.press("Tab");
    await waitFor(() => cardButton(page, ids[2]).evaluate((el) => el !== document.activeElement), { message: "focus moved on" });
    await page.keyboard.press("Enter");
    await waitForStore(page, (s) => s.state.openItem !== null, undefined, { message: "detail open again" });
    assert.equal(await storeValue(page, (s) => s.state.openItem.id), ids[2]);
    await page.keyboard.press("Escape");
    await overlay(page).waitFor({ state: "detached" });
    await closePage(page);
  });

  it("hides the selection bar behind every modal overlay and keeps arrowed cards clear of it", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    const ids = await openFrames(page);
    await cardButton(page, ids[0]).click({ modifiers: ["Shift"] });
    await bar(page).waitFor();
    const barBox = await bar(page).boundingBox();
    const reachable = () =>
      page.evaluate(
        ([x, y]) => !!document.elementFromPoint(x, y)?.closest(".selection-bar"),
        [barBox.x + barBox.width / 2, barBox.y + barBox.height / 2],
      );
    const tabReachesBar = async () => {
      for (let i = 0; i < 40; i += 1) {
        await page.keyboard.press("Tab");
        if (await page.evaluate(() => !!document.activeElement?.closest(".selection-bar"))) return true;
      }
      return false;
    };

    for (const [name, open, close] of [
      ["the detail view", () => page.keyboard.press("Enter"), () => page.keyboard.press("Escape")],
      ["the quick preview", () => page.keyboard.down("Space"), () => page.keyboard.up("Space")],
      ["the folder-name modal", () => page.keyboard.press("Control+n"), () => page.keyboard.press("Escape")],
    ]) {
      await open();
      await waitForStore(page, (s) => s.state.openItem !== null || s.state.previewItem !== null || s.state.folderModal !== null, undefined, {
        message: name,
      });
      await bar(page).waitFor({ state: "hidden" });
      assert.equal(await reachable(), false, `the selection bar is reachable over ${name}`);
      if (name !== "the quick preview") assert.equal(await tabReachesBar(), false, `Tab reaches the selection bar over ${name}`);
      await close();
      await waitForStore(page, (s) => s.state.openItem === null && s.state.previewItem === null && s.state.folderModal === null);
      await bar(page).waitFor({ state: "visible" });
      assert.equal(await reachable(), true, `the selection bar is back after ${name}`);
    }

    // Stepping down the list with the arrows: every selected card ends up in view, clear of the bar.
    await cardButton(page, ids[0]).click({ modifiers: ["Shift"] });
    await cardButton(page, ids[0]).click({ modifiers: ["Shift"] });
    await waitFor(async () => JSON.stringify(await selected(page)) === JSON.stringify([ids[0]]), { message: "one selected" });
    for (let i = 1; i <= 16; i += 1) {
      await page.keyboard.press("ArrowRight");
      await waitFor(async () => (await selected(page))[0] === ids[i], { message: `card ${i} selected` });
      await waitFor(
        () =>
          page.evaluate((id) => {
            const card = document.querySelector(`.nibbet-card[data-nibbet-id="${id}"]`).getBoundingClientRect();
            const view = document.querySelector(".gallery-canvas").getBoundingClientRect();
            const b = document.querySelector(".selection-bar").getBoundingClientRect();
            const underBar = b.left < card.right && b.right > card.left && card.bottom > b.top;
            return card.top >= view.top && card.bottom <= view.bottom && !underBar;
          }, ids[i]),
        { timeout: 5000, message: `card ${i} in view and clear of the selection bar` },
      );
    }
    await closePage(page);
  });

  it("saves a typed note and title however the detail view closes", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    const ids = await openFrames(page);
    const open = async (id) => {
      await cardButton(page, id).scrollIntoViewIfNeeded();
      await cardButton(page, id).click();
      await overlay(page).waitFor();
    };
    const backdrop = () => page.mouse.click(6, 794);
    const closeButton = () => overlay(page).getByRole("button", { name: "Close focused preview" }).click();
    const cases = [
      { id: ids[3], note: "typed, then Escape", close: () => page.keyboard.press("Escape") },
      { id: ids[4], note: "typed, then a press on the backdrop", close: backdrop },
      { id: ids[5], title: "Titled, then the backdrop", close: backdrop },
      { id: ids[6], note: "note and title together", title: "Titled, then the close button", close: closeButton },
      { id: ids[7], title: "Titled, then Escape from the notes", note: "last in the notes", close: () => page.keyboard.press("Escape") },
    ];
    for (const c of cases) {
      await open(c.id);
      const dialog = overlay(page);
      // The order of typing: a title first when the note is typed last.
      const typeNote = async () => {
        await dialog.locator("#v7-frame-notes").click();
        await page.keyboard.type(c.note);
      };
      const typeTitle = async () => {
        await dialog.getByRole("button", { name: "Edit Frame title" }).click();
        await dialog.getByLabel("Frame title").fill(c.title);
      };
      if (c.title && c.note && c.close !== closeButton) {
        await typeTitle();
        await typeNote();
      } else {
        if (c.note) await typeNote();
        if (c.title) await typeTitle();
      }
      await c.close();
      await dialog.waitFor({ state: "detached" });
      await waitFor(
        async () => {
          const item = await stored(c.id);
          return (!c.note || item.note === c.note) && (!c.title || item.title === c.title);
        },
        { message: `the typed text of ${JSON.stringify(c)} saved` },
      );
      // The page's copy follows the save as well.
      await waitForStore(
        page,
        (s, want) => {
          const item = s.state.library.items.find((i) => i.id === want.id);
          return (!want.note || item.note === want.note) && (!want.title || item.title === want.title);
        },
        { id: c.id, note: c.note, title: c.title },
      );
    }
    // Closing without typing sends nothing: the next save is the only one after it.
    const before = page.callsOf("update_nibbet").length;
    await open(ids[8]);
    await overlay(page).locator("#v7-frame-notes").click();
    await page.keyboard.press("Escape");
    await overlay(page).waitFor({ state: "detached" });
    await open(ids[9]);
    await overlay(page).locator("#v7-frame-notes").click();
    await page.keyboard.type("the only save");
    await page.keyboard.press("Escape");
    await waitFor(() => page.callsOf("update_nibbet").length > before, { message: "the last save" });
    assert.deepEqual(
      page.callsOf("update_nibbet").slice(before).map((c) => [c.args.id, c.args.note]),
      [[ids[9], "the only save"]],
    );
    await closePage(page);
  });

});
