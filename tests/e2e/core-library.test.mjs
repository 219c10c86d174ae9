// The library state against the real native side: start-up calls, debounced
// reloads, stale replies, paging, select-all, bulk delete with undo and the
// revision check on focus.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  WAIT_LIMIT,
  closePage,
  openPage,
  screenshot,
  seedImages,
  storeRun,
  storeValue,
  waitForCalls,
  waitForStore,
  withDesktopAndBrowser,
} from "./harness.mjs";

let alpha;
let beta;
let alphaTwoTitle;

const fixture = withDesktopAndBrowser({
  setup: async ({ app }) => {
    alpha = await app.invoke("create_frame", { parentId: null, name: "Alpha" });
    beta = await app.invoke("create_frame", { parentId: null, name: "Beta" });
    const seeded = [
      ...(await seedImages(app, 3, { frameId: alpha.id, prefix: "alpha" })),
      ...(await seedImages(app, 2, { frameId: beta.id, prefix: "beta" })),
    ];
    // More items than two pages hold, cheaply: further memberships of the same
    // five pictures in shelf folders.
    for (let shelf = 1; shelf <= 26; shelf += 1) {
      const folder = await app.invoke("create_frame", { parentId: null, name: `Shelf ${shelf}` });
      for (const item of seeded) {
        await app.invoke("add_existing_nibbet_to_frame", { existingNibbetId: item.id, frameId: folder.id });
      }
    }
    alphaTwoTitle = seeded[1].title;
  },
});

const idle = (page) => waitForStore(page, (s) => !s.state.library.loading && !s.state.refreshing, undefined, { message: "an idle library" });

describe("start-up", () => {
  it("loads the snapshot and tags at once, then page 0 of every folder after the debounce", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    try {
      const [pageCall] = await waitForCalls(page, "list_nibbet_page");
      const [snapshotCall] = page.callsOf("load_library_snapshot");
      assert.deepEqual(snapshotCall.args, { limit: 60 });
      assert.equal(page.callsOf("list_tags").length, 1);
      assert.equal(page.callsOf("native_host_status").length, 1);
      assert.deepEqual(pageCall.args, {
        frameId: null,
        includeDescendants: false,
        trashed: false,
        offset: 0,
        limit: 60,
        filter: { tags: [], mimeTypes: [] },
        sortMode: "newest",
      });
      assert.ok(page.calls.indexOf(pageCall) > page.calls.indexOf(snapshotCall), "the first page follows the snapshot");
      await idle(page);
      assert.equal(page.callsOf("list_nibbet_page").length, 1);
      assert.equal(page.callsOf("load_library_snapshot").length, 1);
      const state = await storeValue(page, (s) => ({
        loaded: s.state.library.items.length,
        total: s.state.library.total,
        hasMore: s.state.library.hasMore,
        folders: s.state.frames.length,
        counts: s.state.frameCounts,
      }));
      assert.deepEqual(
        { loaded: state.loaded, total: state.total, hasMore: state.hasMore, folders: state.folders },
        { loaded: 60, total: 135, hasMore: true, folders: 29 },
      );
      assert.equal(state.counts[alpha.id], 3);
      assert.deepEqual(page.pageErrors, []);
    } finally {
      await closePage(page);
    }
  });
});

describe("reloads", () => {
  it("asks once for three quick keystrokes, with the final text", async () => {
    // The page's timers run on a clock the test moves: the keystrokes are 30 ms
    // apart however long the page takes to draw each one on a busy machine.
    const page = await openPage(fixture.browser, fixture.app, { prepare: (context) => context.clock.install() });
    try {
      await waitForCalls(page, "list_nibbet_page");
      await idle(page);
      const before = page.callsOf("list_nibbet_page").length;
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      for (const text of ["a", "al", "alpha-2"]) {
        await storeRun(page, (s, t, op) => op.setQuery(s, t), text);
        await page.clock.runFor(30);
      }
      await page.clock.runFor(180);
      const calls = await waitForCalls(page, "list_nibbet_page", before + 1);
      await page.clock.resume();
      await idle(page);
      const sent = page.callsOf("list_nibbet_page").slice(before);
      assert.deepEqual(
        sent.map((c) => c.args.filter.query),
        ["alpha-2"],
      );
      assert.ok(calls.length >= before + 1);
      const titles = await storeValue(page, (s, _, op) => op.selectLibrary(s.state).visibleItems.map((n) => n.title));
      assert.equal(titles.length, 27, "alpha-2 in Alpha and in every shelf");
      assert.deepEqual([...new Set(titles)], [alphaTwoTitle]);
    } finally {
      await closePage(page);
    }
  });

  it("drops a page that answers after the user moved to another folder", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    try {
      await waitForCalls(page, "list_nibbet_page");
      await idle(page);
      // Hold Alpha's reply back until Beta's has been taken.
      let releaseAlpha;
      const alphaHeld = new Promise((r) => (releaseAlpha = r));
      let alphaRequest;
      await page.route("**/__nibbet/invoke/list_nibbet_page", async (route) => {
        const body = JSON.parse(route.request().postData() ?? "{}");
        const response = await route.fetch();
        if (body.frameId === alpha.id) {
          alphaRequest = route.request();
          await alphaHeld;
        }
        await route.fulfill({ response });
      });
      await storeRun(page, (s, ids, op) => {
        op.selectFolder(s, ids.alpha);
        op.selectFolder(s, ids.beta);
      }, { alpha: alpha.id, beta: beta.id });
      await waitForStore(page, (s) => !s.state.library.loading && s.state.library.items.length === 2);
      const alphaFinished = page.waitForEvent("requestfinished", (r) => r === alphaRequest);
      releaseAlpha();
      await alphaFinished;
      // Let the page's reply handling run before looking.
      await page.evaluate(() => new Promise((r) => setTimeout(() => setTimeout(r, 0), 0)));
      // Alpha's late reply must not replace Beta's items nor flip loading.
      const state = await storeValue(page, (s) => ({
        frames: [...new Set(s.state.library.items.map((n) => n.frameId))],
        selected: s.state.selectedFrameId,
        loading: s.state.library.loading,
      }));
      assert.deepEqual(state, { frames: [beta.id], selected: beta.id, loading: false });
      await page.unroute("**/__nibbet/invoke/list_nibbet_page");
    } finally {
      await closePage(page);
    }
  });

  it("reloads the library on focus when another process changed it", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    try {
      await waitForCalls(page, "list_nibbet_page");
      await idle(page);
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await waitForCalls(page, "get_library_revision");
      await idle(page);
      assert.equal(page.callsOf("load_library_snapshot").length, 1, "an unchanged revision reloads nothing");

      const added = await seedImages(fixture.app, 2, { frameId: alpha.id, prefix: "captured", offset: 500 });
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await waitForCalls(page, "load_library_snapshot", 2);
      await waitForStore(page, (s, id) => s.state.frameCounts[id] === 5, alpha.id);
      const recent = await storeValue(page, (s) => s.state.recentItems.map((n) => n.id));
      for (const item of added) assert.ok(recent.includes(item.id));
    } finally {
      await closePage(page);
    }
  });
});

describe("paging and selection", () => {
  it("pages 60 at a time, selects every match including unloaded ones, and undoes a bulk delete", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    try {
      await waitForCalls(page, "list_nibbet_page");
      await idle(page);
      const total = await storeValue(page, (s) => s.state.library.total);
      await storeRun(page, (s) => s.loader.loadMoreLibrary());
      await storeRun(page, (s) => s.loader.loadMoreLibrary());
      const offsets = page.callsOf("list_nibbet_page").map((c) => [c.args.offset, c.args.limit]);
      assert.deepEqual(offsets, [
        [0, 60],
        [60, 60],
        [120, 60],
      ]);
      const loaded = await storeValue(page, (s) => [s.state.library.items.length, s.state.library.hasMore]);
      assert.deepEqual(loaded, [total, false]);

      // Back to a first page only, then select all: the ids come from the native side.
      await storeRun(page, (s) => s.loader.loadLibraryPage(null, true));
      assert.equal(await storeValue(page, (s) => s.state.library.items.length), 60);
      await storeRun(page, (s, _, op) => op.selectAllMatching(s));
      const [idsCall] = await waitForCalls(page, "list_nibbet_ids");
      assert.deepEqual(idsCall.args, {
        expectedPaletteRevision: null,
        frameId: null,
        includeDescendants: false,
        trashed: false,
        query: null,
        sourceFilter: "all",
        filter: { tags: [], mimeTypes: [] },
        sortMode: "newest",
      });
      const bar = page.getByRole("toolbar", { name: "Frame selection actions" });
      await bar.getByText(`${total} selected`).waitFor();
      await screenshot(page, "core-selection-bar");

      await bar.getByRole("button", { name: "Trash", exact: true }).click();
      const [deleteCall] = await waitForCalls(page, "delete_nibbets");
      assert.equal(deleteCall.args.ids.length, total);
      assert.equal(deleteCall.args.retentionDays, 31);
      const toast = page.getByRole("region", { name: "Undoable action" });
      await toast.getByText(`${total} Frames moved to Trash`).waitFor();
      await waitForStore(page, (s) => s.state.library.total === 0 && !s.state.refreshing);
      assert.equal(await bar.count(), 0, "the selection is cleared");
      await screenshot(page, "core-undo-toast");

      await toast.getByRole("button", { name: "Undo", exact: true }).click();
      const [restoreCall] = await waitForCalls(page, "restore_nibbets");
      assert.deepEqual([...restoreCall.args.ids].sort(), [...deleteCall.args.ids].sort());
      await waitForStore(page, (s, n) => s.state.library.total === n && s.state.undo === null, total);

      // A toast left alone goes away by itself (its six seconds are kept on a
      // controlled clock in the store's own tests).
      const one = await storeValue(page, (s) => s.state.library.items[0].id);
      await storeRun(page, (s, id, op) => op.deleteItems(s, [id]), one);
      await toast.waitFor();
      await toast.waitFor({ state: "detached", timeout: 6000 + WAIT_LIMIT });
      await storeRun(page, (s, id, op) => op.restoreItem(s, id), one);
    } finally {
      await closePage(page);
    }
  });
});
