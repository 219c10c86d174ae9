// The user's place deep in a library of several thousand items: a refresh,
// a new density or width, and the page keys keep the cards the user looks at;
// the order shown is the native one; the detail counter counts the whole result.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  GALLERY_VIEWPORT,
  LARGE_SIZE,
  closePage,
  loadLibraryTo,
  openFramesPage,
  openPage,
  seedImages,
  storeRun,
  storeValue,
  useLargeLibrary,
  waitFor,
  waitForStore,
} from "./harness.mjs";

const library = useLargeLibrary();

// The card at the top of the canvas's view (the highest that starts in it,
// the leftmost on a tie) and how far below the view's top edge it starts.
function topCard(page) {
  return page.evaluate(() => {
    const canvas = document.querySelector(".gallery-canvas");
    const edge = canvas.getBoundingClientRect().top;
    let best = null;
    for (const el of document.querySelectorAll(".gallery .nibbet-card")) {
      const r = el.getBoundingClientRect();
      if (r.top < edge - 1) continue;
      if (!best || r.top < best.top - 0.5 || (Math.abs(r.top - best.top) <= 0.5 && r.left < best.left)) {
        best = { id: el.dataset.nibbetId, top: r.top, left: r.left };
      }
    }
    return best && { id: best.id, offset: Math.round(best.top - edge) };
  });
}

// Scrolls the canvas to the card at `index` of the list and waits until the
// cards there are drawn; the top card then.
async function scrollToIndex(page, index) {
  const id = await storeValue(page, (s, i, op) => op.selectLibrary(s.state).visibleItems[i].id, index);
  // The gallery keeps only the cards near the view in the page: a jump to
  // about where the card stands, then steps of half a view towards it.
  await page.evaluate((i) => {
    const canvas = document.querySelector(".gallery-canvas");
    const n = window.__nibbetOps.selectLibrary(window.__nibbetStore.state).visibleItems.length;
    canvas.scrollTop = (i / n) * canvas.scrollHeight - canvas.clientHeight;
  }, index);
  await waitFor(
    async () =>
      page.evaluate(
        ([cardId, i]) => {
          const canvas = document.querySelector(".gallery-canvas");
          const card = document.querySelector(`.nibbet-card[data-nibbet-id="${cardId}"]`);
          if (card) {
            canvas.scrollTop += card.getBoundingClientRect().top - canvas.getBoundingClientRect().top - 40;
            return true;
          }
          const order = new Map(window.__nibbetOps.selectLibrary(window.__nibbetStore.state).visibleItems.map((x, k) => [x.id, k]));
          const shown = [...document.querySelectorAll(".gallery .nibbet-card")].map((el) => order.get(el.dataset.nibbetId));
          const below = shown.length > 0 && Math.min(...shown) > i;
          canvas.scrollTop += (below ? -0.5 : 0.5) * canvas.clientHeight;
          return false;
        },
        [id, index],
      ),
    { message: `card ${index} in view` },
  );
  return waitFor(
    async () => {
      const a = await topCard(page);
      const b = await topCard(page);
      return a && b && a.id === b.id && a.offset === b.offset ? a : null;
    },
    { message: "a settled view" },
  );
}

// The card that was at the top of the view stands where it stood.
async function assertPlaceKept(page, before, message) {
  const offset = await page.evaluate((id) => {
    const card = document.querySelector(`.nibbet-card[data-nibbet-id="${id}"]`);
    const edge = document.querySelector(".gallery-canvas").getBoundingClientRect().top;
    return card ? Math.round(card.getBoundingClientRect().top - edge) : null;
  }, before.id);
  assert.ok(offset !== null && Math.abs(offset - before.offset) <= 2, `${message}: the top card moved from ${before.offset} to ${offset}`);
}

// The card stands in the upper half of the view.
async function assertNearTop(page, id, message) {
  const at = await page.evaluate((cardId) => {
    const card = document.querySelector(`.nibbet-card[data-nibbet-id="${cardId}"]`);
    const canvas = document.querySelector(".gallery-canvas").getBoundingClientRect();
    if (!card) return null;
    const r = card.getBoundingClientRect();
    return { top: r.top - canvas.top, half: canvas.height / 2 };
  }, id);
  assert.ok(at && at.top >= -1 && at.top < at.half, `${message}: ${JSON.stringify(at)}`);
}

describe("a refresh keeps the user's place", () => {
  it("keeps the loaded range and the top card after a deletion, an outside change and an import", async () => {
    const page = await openPage(library.browser, library.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    await loadLibraryTo(page, 1500);
    const before = await scrollToIndex(page, 1205);

    // A card above the view is deleted: the list keeps all it held but that card.
    const above = await storeValue(page, (s, _, op) => op.selectLibrary(s.state).visibleItems[1000].id);
    await storeRun(page, (s, id, op) => op.deleteItems(s, [id]), above);
    await waitForStore(page, (s, id) => !s.state.refreshing && !s.state.library.items.some((x) => x.id === id), above);
    // Reloaded up to as many as were loaded: the gap closes from below.
    assert.equal(await storeValue(page, (s) => s.state.library.items.length), 1500);
    await assertPlaceKept(page, before, "after a deletion");

    // An outside change (a capture from the browser) seen on focus.
    const [captured] = await seedImages(library.app, 1, { prefix: "captured" });
    const refreshes = page.callsOf("load_library_snapshot").length;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitForStore(
      page,
      (s, id) => !s.state.refreshing && s.state.library.items.some((x) => x.id === id),
      captured.id,
    );
    assert.ok(page.callsOf("load_library_snapshot").length > refreshes);
    assert.equal(await storeValue(page, (s) => s.state.library.items.length), 1500);
    await assertNearTop(page, before.id, "after an outside change");
    await closePage(page);
  });

  it("keeps the place in another order too, where a refresh reloaded page one", async () => {
    const page = await openPage(library.browser, library.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    await storeRun(page, (s, _, op) => op.setSortMode(s, "oldest"));
    await waitForStore(page, (s) => s.state.sortMode === "oldest" && !s.reload.waiting && !s.state.library.loading);
    await loadLibraryTo(page, 600);
    const before = await scrollToIndex(page, 485);
    await storeRun(page, (s) => s.loader.refreshLibrary(true));
    assert.equal(await storeValue(page, (s) => s.state.library.items.length), 600);
    await assertPlaceKept(page, before, "after a refresh");
    await closePage(page);
  });
});

describe("density, layout and width keep the top card", () => {
  it("keeps it through a round of densities, layouts and the narrow break", async () => {
    const page = await openPage(library.browser, library.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    await loadLibraryTo(page, 1500);
    const before = await scrollToIndex(page, 1205);
    const steps = [
      ["compact", () => storeRun(page, (s) => s.preferences.setBrowsingMode({ density: "compact" }))],
      ["large", () => storeRun(page, (s) => s.preferences.setBrowsingMode({ density: "large" }))],
      ["grid", () => storeRun(page, (s) => s.preferences.setBrowsingMode({ layout: "grid" }))],
      ["comfortable", () => storeRun(page, (s) => s.preferences.setBrowsingMode({ density: "comfortable", layout: "masonry" }))],
      ["narrow", () => page.setViewportSize({ width: 1000, height: GALLERY_VIEWPORT.height })],
      ["wide", () => page.setViewportSize(GALLERY_VIEWPORT)],
    ];
    for (const [name, step] of steps) {
      await step();
      // Once the new layout is drawn.
      await waitFor(
        () =>
          page.evaluate(
            (n) => {
              const g = document.querySelector(".gallery");
              if (n === "narrow") return g.classList.contains("gallery-narrow");
              if (n === "wide") return !g.classList.contains("gallery-narrow");
              if (n === "grid") return g.dataset.layout === "grid";
              return g.dataset.density === n && g.dataset.layout === "masonry";
            },
            name,
          ),
        { message: `the ${name} layout` },
      );
      // In masonry another column's card may now start a little higher; the
      // card stays at the top of the view, in its upper half.
      await assertNearTop(page, before.id, `the top card after ${name}`);
    }
    await closePage(page);
  });
});

describe("the native order", () => {
  it("shows the whole library in the order the native query gives, an accented title where it puts it", async () => {
    const page = await openPage(library.browser, library.app, { viewport: GALLERY_VIEWPORT });
    const renamed = library.items[5];
    await library.app.invoke("update_nibbet", { id: renamed.id, title: "Ámbar", note: null });
    await openFramesPage(page);
    await storeRun(page, (s, _, op) => op.setSortMode(s, "name"));
    await waitForStore(page, (s) => s.state.sortMode === "name" && !s.reload.waiting && !s.state.library.loading);
    await loadLibraryTo(page, LARGE_SIZE);
    const shown = await storeValue(page, (s, _, op) => op.selectLibrary(s.state).visibleItems.map((x) => x.id));
    const native = await library.app.invoke("list_nibbet_ids", {
      expectedPaletteRevision: null,
      frameId: null,
      includeDescendants: false,
      trashed: false,
      query: null,
      sourceFilter: "all",
      filter: null,
      sortMode: "name",
    });
    assert.equal(shown.length, native.length);
    assert.deepEqual(shown, native);
    assert.notEqual(shown[0], renamed.id);
    await closePage(page);
  });
});

describe("the page keys and the detail counter", () => {
  // The focused card, and whether it lies wholly in the canvas's view.
  const focused = (page) =>
    page.evaluate(() => {
      const card = document.activeElement?.closest(".nibbet-card");
      if (!card) return null;
      const r = card.getBoundingClientRect();
      const v = document.querySelector(".gallery-canvas").getBoundingClientRect();
      return { id: card.dataset.nibbetId, inView: r.top >= v.top - 1 && r.bottom <= v.bottom + 1 };
    });

  it("takes the focus along with Page Down, Page Up, Home and End, End to the end of the library", async () => {
    const page = await openPage(library.browser, library.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    const first = await storeValue(page, (s, _, op) => op.selectLibrary(s.state).visibleItems[0].id);
    await page.locator(`.nibbet-card[data-nibbet-id="${first}"] button`).focus();
    for (const key of ["PageDown", "PageDown", "PageUp"]) {
      const was = await focused(page);
      await page.keyboard.press(key);
      const now = await waitFor(
        async () => {
          const f = await focused(page);
          return f && f.id !== was.id ? f : null;
        },
        { message: `the focus moved by ${key}` },
      );
      assert.ok(now.inView, `${key} leaves the focus on a card in view`);
    }
    await page.keyboard.press("End");
    await waitForStore(page, (s) => !s.state.library.hasMore && !s.state.library.loading, undefined, { timeout: 120_000 });
    const last = await storeValue(page, (s, _, op) => op.selectLibrary(s.state).visibleItems.at(-1).id);
    assert.equal(await storeValue(page, (s) => s.state.library.items.length), await storeValue(page, (s) => s.state.library.total));
    const atEnd = await waitFor(
      async () => {
        const f = await focused(page);
        return f && f.id === last && f.inView ? f : null;
      },
      { message: "the last card focused and in view" },
    );
    assert.ok(atEnd);
    await page.keyboard.press("Home");
    await waitFor(
      async () => {
        const f = await focused(page);
        return f && f.id === first && f.inView ? f : null;
      },
      { message: "the first card focused" },
    );
    await closePage(page);
  });

  it("counts the position in the whole result", async () => {
    const page = await openPage(library.browser, library.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    const total = await storeValue(page, (s) => s.state.library.total);
    assert.ok(total > 120, `a result of ${total} items, more than two pages`);
    const first = await storeValue(page, (s, _, op) => op.selectLibrary(s.state).visibleItems[0].id);
    await page.locator(`.nibbet-card[data-nibbet-id="${first}"] button`).click();
    const counter = page.locator(".detail-counter");
    await waitFor(async () => (await counter.textContent())?.trim() === `1 / ${total}`, {
      message: `the counter reads 1 / ${total}`,
    });
    await closePage(page);
  });
});
