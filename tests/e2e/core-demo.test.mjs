// The page opened in a plain browser: demo mode on the sample library, with
// no native call at all, and the preferences read, checked, rewritten and
// reset in local storage.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  closePage,
  openPage,
  screenshot,
  startDemoServer,
  storeRun,
  storeValue,
  waitForStore,
  withDesktopAndBrowser,
} from "./harness.mjs";

const fixture = withDesktopAndBrowser({
  start: () => startDemoServer(),
});

describe("demo mode", () => {
  it("shows the sample library and never calls the native side", async () => {
    const page = await openPage(fixture.browser, null, { url: fixture.app.url });
    try {
      const bridgeRequests = [];
      page.on("request", (r) => {
        if (new URL(r.url()).pathname.startsWith("/__nibbet/")) bridgeRequests.push(r.url());
      });
      const d = await waitForStore(page, (s, _, op) => {
        const library = op.selectLibrary(s.state);
        const folders = op.selectFolders(s.state);
        return library.visibleItems.length > 0 && {
          mode: document.querySelector("[data-mode]")?.getAttribute("data-mode"),
          visible: library.visibleItems.length,
          framesTotal: library.framesTotal,
          folders: folders.folderCount,
          rootCount: folders.sidebarCounts["demo-frame-ui"],
          status: s.state.integrationStatus,
        };
      });
      assert.deepEqual(d, {
        mode: "demo",
        visible: 19,
        framesTotal: 286,
        folders: 14,
        rootCount: 86,
        status: {
          state: "unavailable",
          label: "Desktop app required",
          description: "Native capture is unavailable in browser preview.",
        },
      });
      const sizes = await page.evaluate(async () => {
        const load = (src) =>
          new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
            img.onerror = () => resolve(null);
            img.src = src;
          });
        const items = window.__nibbetOps.selectLibrary(window.__nibbetStore.state).visibleItems;
        const first = items.find((n) => n.id === "demo-nibbet-12");
        return [await load(first.thumbnailPath), first.thumbnailPath];
      });
      assert.deepEqual(sizes, [[320, 236], "/demo-raster/nibbet-12.png"]);

      // Actions stay in the window: trash with undo, select all, import refused.
      await storeRun(page, (s, _, op) => op.deleteItems(s, ["demo-nibbet-05"]));
      await page.getByRole("region", { name: "Undoable action" }).getByText("1 Frame moved to Trash").waitFor();
      assert.equal(await storeValue(page, (s, _, op) => op.selectLibrary(s.state).visibleItems.length), 18);
      await page.getByRole("button", { name: "Undo", exact: true }).click();
      await waitForStore(page, (s, _, op) => op.selectLibrary(s.state).visibleItems.length === 19);
      await storeRun(page, (s, _, op) => op.selectAllMatching(s));
      await page.getByRole("toolbar", { name: "Frame selection actions" }).getByText("19 selected").waitFor();
      await screenshot(page, "core-demo");
      await storeRun(page, (s, _, op) => op.clearSelection(s));
      await storeRun(page, (s) => s.imports.importFromPicker());
      await page.getByRole("alert").getByText(/desktop shell/).waitFor();
      assert.deepEqual(bridgeRequests, []);
      assert.deepEqual(page.pageErrors, []);
    } finally {
      await closePage(page);
    }
  });

  it("reads stored preferences, rewrites damaged ones at start and resets to defaults", async () => {
    const page = await openPage(fixture.browser, null, { url: fixture.app.url });
    try {
      await page.evaluate(() => {
        localStorage.setItem("nibbet-theme", "Dark");
        localStorage.setItem("nibbet-delete-policy", "30");
        localStorage.setItem("nibbet-frame-navigator-v2", '{"width":500,"expandedIds":["a",3,"a","b"],"collapsed":true}');
        localStorage.setItem("nibbet-browsing-mode-v1", '{"layout":"grid","density":"huge"}');
        localStorage.setItem("nibbet-recent-frame-id", "demo-frame-motion");
        localStorage.setItem(
          "nibbet.v7.settings",
          JSON.stringify({
            version: 1,
            settings: {
              defaultNibbet: "recent",
              reduceMotion: true,
              shortcuts: { search: { code: "KeyF", mod: true }, importFrames: { mod: true } },
            },
          }),
        );
      });
      await page.reload();
      await page.waitForFunction(() => window.__nibbetStore !== undefined);
      const stored = await page.evaluate(() => ({
        theme: localStorage.getItem("nibbet-theme"),
        policy: localStorage.getItem("nibbet-delete-policy"),
        navigator: JSON.parse(localStorage.getItem("nibbet-frame-navigator-v2")),
        mode: JSON.parse(localStorage.getItem("nibbet-browsing-mode-v1")),
        settings: JSON.parse(localStorage.getItem("nibbet.v7.settings")),
        reduceMotion: document.documentElement.getAttribute("data-reduce-motion"),
        themePreference: document.documentElement.dataset.themePreference,
      }));
      assert.equal(stored.theme, "system");
      assert.equal(stored.policy, "31");
      assert.deepEqual(stored.navigator, {
        collapsed: true,
        width: 380,
        expandedIds: ["a", "b"],
        pinnedIds: [],
        includeDescendants: false,
      });
      assert.deepEqual(stored.mode, { layout: "grid", density: "comfortable" });
      assert.equal(stored.settings.version, 1);
      assert.equal(stored.settings.settings.defaultNibbet, "recent");
      assert.equal(stored.settings.settings.refreshOnFocus, true);
      assert.deepEqual(stored.settings.settings.shortcuts.search, { code: "KeyF", mod: true, shift: false, alt: false });
      assert.deepEqual(stored.settings.settings.shortcuts.importFrames, { code: "KeyI", mod: true, shift: false, alt: false });
      assert.equal(stored.reduceMotion, "true");
      assert.equal(stored.themePreference, "system");

      await storeRun(page, (s) => s.preferences.resetToDefaults());
      const reset = await page.evaluate(() => ({
        theme: localStorage.getItem("nibbet-theme"),
        navigator: localStorage.getItem("nibbet-frame-navigator-v2"),
        mode: localStorage.getItem("nibbet-browsing-mode-v1"),
        defaultNibbet: JSON.parse(localStorage.getItem("nibbet.v7.settings")).settings.defaultNibbet,
        recent: localStorage.getItem("nibbet-recent-frame-id"),
        reduceMotion: document.documentElement.getAttribute("data-reduce-motion"),
      }));
      assert.deepEqual(reset, {
        theme: "system",
        navigator: '{"collapsed":false,"width":240,"expandedIds":[],"pinnedIds":[],"includeDescendants":false}',
        mode: '{"layout":"masonry","density":"comfortable"}',
        defaultNibbet: "ask",
        recent: "demo-frame-motion",
        reduceMotion: "false",
      });
    } finally {
      await closePage(page);
    }
  });
});
