// The windowed gallery: cards stand where the browser's own columns and grid
// would put them, only those near the viewport are in the page, and the rubber
// band, the focus and the arrow keys reach the cards outside it; against the
// real native side.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  GALLERY_SIZE,
  GALLERY_VIEWPORT,
  cardOf,
  closePage,
  galleryIds,
  loadLibraryTo,
  openFramesPage,
  openPage,
  storeRun,
  storeValue,
  useGalleryLibrary,
  waitFor,
  waitForStore,
} from "./harness.mjs";

const gallery = useGalleryLibrary();

// The footer's button loads the next page; the rest follow as the store
// loads them.
async function loadAll(page) {
  await page.locator(".pagination-footer").getByRole("button", { name: /Load more Frames/ }).evaluate((el) => el.click());
  await loadLibraryTo(page, GALLERY_SIZE);
  await waitForStore(page, (s, n, op) => op.selectLibrary(s.state).visibleItems.length === n && !s.state.library.loading, GALLERY_SIZE);
}

// In the page: every item laid out by the style rules the gallery had when it
// kept every card in the page (CSS grid columns, CSS columns, grid rows), off
// screen at the gallery's width; then each card in the page against its
// reference box (both relative to their gallery), and the reference cards
// that meet the canvas's visible part against the cards in the page.
function compareWithReference(ids) {
  const HEIGHTS = [
    [285, 195, 240],
    [200, 299, 222],
    [232, 221, 267],
    [232, 278, 209],
    [236, 214, 270],
  ];
  const SCALE = { compact: 0.78, comfortable: 1, large: 1.24 };
  const ROW = { compact: 176, comfortable: 240, large: 304 };
  const g = document.querySelector(".gallery");
  const canvas = document.querySelector(".gallery-canvas");
  const { layout, density } = g.dataset;
  const columns = Number(getComputedStyle(g).getPropertyValue("--columns"));
  const narrow = g.classList.contains("gallery-narrow");
  const ref = document.createElement("div");
  ref.style.cssText = `position:absolute;left:0;top:0;visibility:hidden;width:${g.clientWidth}px`;
  const card = (i) => {
    const el = document.createElement("div");
    el.style.cssText = "box-sizing:border-box;border:1px solid;min-width:0";
    el.dataset.id = ids[i];
    if (layout === "masonry") el.style.height = `${Math.round(HEIGHTS[(i % columns) % 5][Math.floor(i / columns) % 3] * SCALE[density])}px`;
    return el;
  };
  if (layout === "grid") {
    ref.style.cssText += `;display:grid;grid-template-columns:repeat(${columns},minmax(0,1fr));gap:12px;grid-auto-rows:${ROW[density]}px`;
    ids.forEach((_, i) => ref.appendChild(card(i)));
  } else if (narrow) {
    ref.style.cssText += `;column-count:${columns};column-gap:12px`;
    for (let c = 0; c < columns; c++) {
      for (let i = c; i < ids.length; i += columns) {
        const el = card(i);
        el.style.cssText += ";width:100%;margin-bottom:12px;break-inside:avoid";
        ref.appendChild(el);
      }
    }
  } else {
    ref.style.cssText += `;display:grid;grid-template-columns:repeat(${columns},minmax(0,1fr));gap:12px;align-items:start`;
    for (let c = 0; c < columns; c++) {
      const col = document.createElement("div");
      col.style.cssText = "display:flex;flex-direction:column;gap:12px;min-width:0";
      for (let i = c; i < ids.length; i += columns) col.appendChild(card(i));
      ref.appendChild(col);
    }
  }
  document.body.appendChild(ref);
  const rel = (el, base) => {
    const r = el.getBoundingClientRect();
    return [r.left - base.left, r.top - base.top, r.width, r.height];
  };
  const rb = ref.getBoundingClientRect();
  const expected = new Map([...ref.querySelectorAll("[data-id]")].map((el) => [el.dataset.id, rel(el, rb)]));
  ref.remove();
  const gb = g.getBoundingClientRect();
  const view = canvas.getBoundingClientRect();
  const misplaced = [];
  const far = [];
  const inPage = new Set();
  for (const el of g.querySelectorAll(".nibbet-card")) {
    const id = el.dataset.nibbetId;
    inPage.add(id);
    const got = rel(el, gb);
    const want = expected.get(id);
    if (!want || got.some((v, k) => Math.abs(v - want[k]) > 0.5)) misplaced.push({ id, got, want });
    // More than two viewports away from the visible part.
    const r = el.getBoundingClientRect();
    if (r.bottom < view.top - 2 * view.height || r.top > view.bottom + 2 * view.height) far.push(id);
  }
  const missing = [...expected]
    .filter(([, [, top, , height]]) => gb.top + top <= view.bottom && gb.top + top + height >= view.top)
    .map(([id]) => id)
    .filter((id) => !inPage.has(id));
  return { misplaced, missing, far };
}

describe("the windowed gallery", () => {
  it("puts the cards where the browser's columns and grid would, at every layout and density, wide and narrow", async () => {
    for (const viewport of [GALLERY_VIEWPORT, { width: 1000, height: 800 }]) {
      const page = await openPage(gallery.browser, gallery.app, { viewport });
      await openFramesPage(page);
      await loadAll(page);
      const ids = await galleryIds(page);
      for (const layout of ["masonry", "grid"]) {
        for (const density of ["compact", "comfortable", "large"]) {
          await storeRun(page, (s, mode) => s.preferences.setBrowsingMode(mode), { layout, density });
          const where = `${layout} ${density} at ${viewport.width} px`;
          await waitFor(
            () => page.evaluate((w) => { const g = document.querySelector(".gallery"); return g?.dataset.layout === w.layout && g.dataset.density === w.density; }, { layout, density }),
            { message: where },
          );
          for (const at of ["top", "middle"]) {
            await page.locator(".gallery-canvas").evaluate((el, to) => {
              el.scrollTop = to === "top" ? 0 : (el.scrollHeight - el.clientHeight) / 2;
            }, at);
            // Scrolling moves the window on the next frames.
            const result = await waitFor(
              async () => {
                const r = await page.evaluate(compareWithReference, ids);
                return r.missing.length === 0 ? r : null;
              },
              { message: `every card meeting the viewport in the page (${where}, ${at})` },
            );
            assert.deepEqual(result.misplaced, [], `${where}, ${at}`);
            assert.deepEqual(result.far, [], `only the cards near the viewport are in the page (${where}, ${at})`);
          }
        }
      }
      await closePage(page);
    }
  });

  it("selects cards outside the page with the rubber band, keeps the focused card, and steps with the arrows across the window", async () => {
    const page = await openPage(gallery.browser, gallery.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    await loadAll(page);
    const ids = await galleryIds(page);
    const canvasLoc = page.locator(".gallery-canvas");
    const canvas = await canvasLoc.boundingBox();
    const bottom = () => canvasLoc.evaluate((el) => el.scrollTop >= el.scrollHeight - el.clientHeight - 1);

    // A card that stays near the viewport is the same element after a scroll.
    await cardOf(page, ids[0]).evaluate((el) => (el.dataset.mark = "kept"));
    await canvasLoc.evaluate((el) => el.scrollBy(0, 200));
    await waitFor(() => cardOf(page, ids[0]).evaluate((el) => el.dataset.mark === "kept"), { message: "the first card kept" });
    await canvasLoc.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await cardOf(page, ids.at(-1)).waitFor();
    await cardOf(page, ids[0]).waitFor({ state: "detached" });
    await canvasLoc.evaluate((el) => (el.scrollTop = 0));
    await cardOf(page, ids[0]).waitFor();

    // Down the first column to the bottom edge, held: the canvas scrolls to its
    // end and the top cards leave the page, still selected.
    const first = await cardOf(page, ids[0]).boundingBox();
    await page.mouse.move(canvas.x + 10, first.y + 20);
    await page.mouse.down();
    await page.mouse.move(first.x + 30, canvas.y + canvas.height - 1, { steps: 6 });
    const column = ids.filter((_, i) => i % 5 === 0);
    await waitFor(() => storeValue(page, (s, id, op) => op.selectSelected(s.state).selectedIds.includes(id), column.at(-1)), { message: "the column's last card selected" });
    await waitFor(bottom, { message: "scrolled to the end" });
    await page.mouse.up();
    assert.equal(await cardOf(page, ids[0]).count(), 0);
    assert.deepEqual(await storeValue(page, (s, _, op) => op.selectSelected(s.state).selectedIds), column);
    await storeRun(page, (s, _, op) => op.clearSelection(s));

    // The focused card stays in the page when scrolled far away, and the
    // arrow keys step from it to the next card, which comes into view focused.
    await canvasLoc.evaluate((el) => (el.scrollTop = 0));
    await cardOf(page, ids[0]).getByRole("button").click({ modifiers: ["Shift"] });
    await waitFor(() => cardOf(page, ids[0]).getByRole("button").evaluate((el) => el === document.activeElement), { message: "focus on the first card" });
    await canvasLoc.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await cardOf(page, ids.at(-1)).waitFor();
    assert.equal(await cardOf(page, ids[0]).getByRole("button").evaluate((el) => el === document.activeElement), true);
    await page.keyboard.press("ArrowRight");
    await waitFor(() => cardOf(page, ids[1]).getByRole("button").evaluate((el) => el === document.activeElement), { message: "focus on the next card" });
    assert.deepEqual(await storeValue(page, (s, _, op) => op.selectSelected(s.state).selectedIds), [ids[1]]);
    await waitFor(
      () =>
        page.evaluate((id) => {
          const card = document.querySelector(`.nibbet-card[data-nibbet-id="${id}"]`).getBoundingClientRect();
          const view = document.querySelector(".gallery-canvas").getBoundingClientRect();
          return card.top >= view.top && card.top < view.bottom;
        }, ids[1]),
      { message: "the next card scrolled into view" },
    );

    // The detail view hands the focus back to the card it opened from, even
    // after the canvas scrolled away meanwhile.
    await page.keyboard.press("Enter");
    await waitForStore(page, (s, id) => s.state.openItem?.id === id, ids[1]);
    await canvasLoc.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.keyboard.press("Escape");
    await waitForStore(page, (s) => s.state.openItem === null);
    await waitFor(() => cardOf(page, ids[1]).getByRole("button").evaluate((el) => el === document.activeElement), { message: "focus back on the card" });
    await closePage(page);
  });
});
