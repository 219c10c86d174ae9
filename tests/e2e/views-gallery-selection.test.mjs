// Selecting and moving cards in the gallery: the marquee (also while it
// scrolls the canvas), clicks with modifiers, card drags onto folders and the
// context menu; against the real native side.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  GALLERY_VIEWPORT,
  cardOf,
  closePage,
  galleryIds,
  openFramesPage,
  openPage,
  screenshot,
  storeRun,
  storeValue,
  useGalleryLibrary,
  waitFor,
  waitForCalls,
  waitForStore,
} from "./harness.mjs";

const gallery = useGalleryLibrary();

describe("selection gestures", () => {
  it("a marquee selects the cards it touches; a click on the empty canvas clears, Command-click keeps", async () => {
    const page = await openPage(gallery.browser, gallery.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    const ids = await galleryIds(page);
    const canvas = await page.locator(".gallery-canvas").boundingBox();
    const first = await cardOf(page, ids[0]).boundingBox();
    const second = await cardOf(page, ids[1]).boundingBox();
    // From the canvas's left padding, beside the first card, across into the second column.
    await page.mouse.move(canvas.x + 10, first.y + 20);
    await page.mouse.down();
    await page.mouse.move(canvas.x + 14, first.y + 22);
    assert.equal(await page.evaluate(() => document.body.hasAttribute("data-marquee-active")), false);
    await page.mouse.move(second.x + 30, first.y + 60, { steps: 6 });
    await waitFor(() => page.evaluate(() => document.querySelector(".marquee-rect") !== null), { message: "rectangle" });
    await page.mouse.up();
    const selected = await storeValue(page, (s, _, op) => op.selectSelected(s.state).selectedIds);
    assert.deepEqual(selected, [ids[0], ids[1]]);
    assert.equal(await cardOf(page, ids[0]).getAttribute("data-selected"), "true");
    assert.equal(await page.locator(".page-subtitle").textContent(), "2 Frames selected");
    assert.equal(await page.evaluate(() => document.querySelector(".marquee-rect")), null);
    await screenshot(page, "views-gallery-marquee");

    await page.keyboard.down("Meta");
    await page.mouse.click(canvas.x + 10, first.y + 20);
    await page.keyboard.up("Meta");
    assert.deepEqual(await storeValue(page, (s, _, op) => op.selectSelected(s.state).selectedIds), [ids[0], ids[1]]);
    await page.mouse.click(canvas.x + 10, first.y + 20);
    assert.deepEqual(await storeValue(page, (s, _, op) => op.selectSelected(s.state).selectedIds), []);

    // Shift-click toggles one card.
    await cardOf(page, ids[2]).click({ modifiers: ["Shift"] });
    assert.deepEqual(await storeValue(page, (s, _, op) => op.selectSelected(s.state).selectedIds), [ids[2]]);
    assert.equal(
      await cardOf(page, ids[2]).getByRole("button").getAttribute("aria-label"),
      `Selected: ${await storeValue(
        page,
        (s, id, op) => {
          const item = op.selectLibrary(s.state).visibleItems.find((i) => i.id === id);
          return `${item.title?.trim() || "Untitled Frame"}, ${op.selectFolders(s.state).foldersById.get(item.frameId)?.name ?? "Vault"}`;
        },
        ids[2],
      )}. Click to preview; Shift-click to deselect.`,
    );
    await closePage(page);
  });

  it("a marquee held at the canvas's bottom edge scrolls it and keeps extending the selection", async () => {
    const page = await openPage(gallery.browser, gallery.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    const ids = await galleryIds(page);
    const canvasLoc = page.locator(".gallery-canvas");
    const canvas = await canvasLoc.boundingBox();
    const first = await cardOf(page, ids[0]).boundingBox();
    // The first card of the first column that starts well below the visible part.
    let below = null;
    for (let i = 5; i < ids.length && !below; i += 5) {
      const b = await cardOf(page, ids[i]).boundingBox();
      if (b.y > canvas.y + canvas.height + 300) below = ids[i];
    }
    assert.ok(below, "a card below the fold");
    await page.mouse.move(canvas.x + 10, first.y + 20);
    await page.mouse.down();
    await page.mouse.move(first.x + 30, canvas.y + canvas.height - 1, { steps: 6 });
    // No further moves: each frame scrolls and extends the rectangle on its own.
    await waitFor(() => storeValue(page, (s, id, op) => op.selectSelected(s.state).selectedIds.includes(id), below), { message: "card below the fold selected" });
    assert.ok((await canvasLoc.evaluate((el) => el.scrollTop)) > 300);
    await page.mouse.up();
    const shown = await galleryIds(page);
    const selected = await storeValue(page, (s, _, op) => op.selectSelected(s.state).selectedIds);
    // Only the first column, from its top card down, in screen order.
    const column = shown.filter((_, i) => i % 5 === 0);
    assert.deepEqual(selected, column.slice(0, selected.length));
    assert.ok(selected.includes(below));
    await closePage(page);
  });

  it("a 4 px wiggle opens the item; a 5 px drag onto a folder adds it there; onto Your Vault does nothing", async () => {
    const page = await openPage(gallery.browser, gallery.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    const ids = await galleryIds(page);
    const b = await cardOf(page, ids[0]).boundingBox();
    const cx = b.x + b.width / 2;
    const cy = b.y + b.height / 2;
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx + 4, cy);
    await page.mouse.up();
    await waitForStore(page, (s, id) => s.state.openItem?.id === id, ids[0]);
    await storeRun(page, (s, _, op) => op.closeDetail(s));

    const vault = page.locator('[data-drop-target="frame-root"]');
    let v = await vault.boundingBox();
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx + 5, cy);
    assert.equal(await page.evaluate(() => document.body.getAttribute("data-drag-active")), "true");
    await page.mouse.move(v.x + 20, v.y + v.height / 2, { steps: 5 });
    assert.equal(await vault.getAttribute("data-drop-state"), "armed");
    await page.mouse.up();
    assert.equal(await vault.getAttribute("data-drop-state"), "idle");
    assert.equal(await storeValue(page, (s) => s.state.openItem), null);
    assert.equal(page.callsOf("add_existing_nibbet_to_frame").length, 0);

    const target = page.locator(`.tree-row[data-drop-target="frame-tree:${gallery.folder.id}"]`);
    v = await target.boundingBox();
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx + 6, cy, { steps: 2 });
    await page.mouse.move(v.x + 30, v.y + v.height / 2, { steps: 5 });
    await page.locator(".drag-ghost").waitFor();
    await screenshot(page, "views-gallery-drag");
    await page.mouse.up();
    const [call] = await waitForCalls(page, "add_existing_nibbet_to_frame");
    assert.deepEqual(call.args, { existingNibbetId: ids[0], frameId: gallery.folder.id });
    assert.equal(await storeValue(page, (s) => s.state.openItem), null);
    await closePage(page);
  });

  it("the context menu stays 8 px inside the window and lists the folders", async () => {
    const page = await openPage(gallery.browser, gallery.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    const ids = await galleryIds(page);
    await page.evaluate(
      ([id, x, y]) => {
        const el = document.querySelector(`.nibbet-card[data-nibbet-id="${id}"] button`);
        el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 2 }));
      },
      [ids[0], GALLERY_VIEWPORT.width - 3, GALLERY_VIEWPORT.height - 3],
    );
    const menu = page.locator(".context-menu");
    await waitFor(async () => (await menu.evaluate((el) => getComputedStyle(el).visibility)) === "visible", { message: "menu shown" });
    const m = await menu.boundingBox();
    assert.equal(Math.round(m.x + m.width), GALLERY_VIEWPORT.width - 8);
    assert.equal(Math.round(m.y + m.height), GALLERY_VIEWPORT.height - 8);
    for (const name of ["Open Preview", "Copy Image", "Reveal Original", "Move to Trash"]) {
      assert.equal(await menu.getByRole("menuitem", { name }).count(), 1, name);
    }
    assert.equal(await menu.getByRole("menuitem", { name: "Open Source" }).count(), 0);
    await menu.getByRole("group", { name: "Add to Nibbet" }).getByRole("menuitem", { name: "Posters" }).waitFor();
    await screenshot(page, "views-context-menu");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    await closePage(page);
  });
});

