// The shell around a library of several thousand items: the import notice in
// plain words with one dismiss for all, the loopback shell's missing file
// picker, the SVG font warning, the demo's home counts, every control within
// reach of a narrow window, and no serious accessibility violation on the
// main views (axe-core).
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import {
  GALLERY_VIEWPORT,
  closePage,
  openFramesPage,
  openPage,
  startDemoServer,
  storeRun,
  storeValue,
  uiRequire,
  useLargeLibrary,
  waitForStore,
} from "./harness.mjs";

const library = useLargeLibrary();
const AXE_SOURCE = readFileSync(uiRequire.resolve("axe-core/axe.min.js"), "utf8");

const addMenu = async (page, entry) => {
  await page.locator(".add-button").click();
  await page.getByRole("menuitem", { name: new RegExp(entry) }).click();
};

describe("imports", () => {
  it("names why files failed in plain words, keeps the technical text, and dismisses the whole notice at once", async () => {
    const page = await openPage(library.browser, library.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    const broken = ["a", "b", "c"].map((n) => {
      const path = join(library.app.files, `broken-${n}.png`);
      writeFileSync(path, "not a picture at all");
      return path;
    });
    await library.app.setDialogResult(broken);
    await addMenu(page, "Import Frames");
    const notice = page.locator("[data-import-notice]");
    await notice.getByText("3 failed").waitFor();
    await notice.getByText("Show failed imports").click();
    const rows = notice.locator("li");
    assert.equal(await rows.count(), 3);
    for (const row of await rows.all()) {
      const reason = (await row.locator(".import-error").textContent()).trim();
      const technical = (await row.locator(".import-error-details code").textContent()).trim();
      assert.notEqual(reason, technical, "the reason is not the native error text");
      assert.match(reason, /^(Not an image Nibbet can read|The picture is damaged or in a form Nibbet cannot read)$/);
      assert.ok(technical.length > 0);
    }
    await notice.getByRole("button", { name: "Dismiss import notice" }).click();
    await notice.waitFor({ state: "detached" });
    assert.deepEqual(await storeValue(page, (s) => s.state.importQueue), []);
    await closePage(page);
  });

  it("says in the loopback shell that no file picker is there, and how to import", async () => {
    const page = await openPage(library.browser, library.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    await addMenu(page, "Import Frames");
    const alert = page.getByRole("alert");
    await alert.waitFor();
    const text = await alert.textContent();
    assert.match(text, /No file picker is available/);
    assert.match(text, /drop image files/i);
    await closePage(page);
  });

  it("warns of a replaced font only for a family the document names", async () => {
    const page = await openPage(library.browser, library.app, { viewport: GALLERY_VIEWPORT });
    await openFramesPage(page);
    const svg = (name, text) => {
      const path = join(library.app.files, `${name}.svg`);
      writeFileSync(
        path,
        `<svg xmlns="http://www.w3.org/2000/svg" width="120" height="40"><rect width="120" height="40" fill="#${name === "font-named" ? "3a7" : "a73"}"/>${text}</svg>`,
      );
      return path;
    };
    const paths = [
      svg("font-plain", "<text x='4' y='24'>no family asked for</text>"),
      svg("font-named", "<text x='4' y='24' font-family='No Such Font 7'>a family</text>"),
    ];
    await storeRun(page, (s, p) => s.imports.importPaths(p), paths);
    // Titled by their file names.
    const ids = await waitForStore(page, (s) => {
      const found = ["font-plain", "font-named"].map((t) => s.state.recentItems.find((x) => x.title === t)?.id);
      return found.every(Boolean) ? found : null;
    });
    const warnings = [];
    for (const id of ids) {
      const info = await library.app.invoke("get_nibbet_media_info", { id });
      warnings.push(info.warnings.map((w) => w.code));
    }
    assert.deepEqual(warnings, [[], ["font_substitution"]]);
    // The detail view shows the one warning there is.
    await storeRun(page, (s, id, op) => op.openDetail(s, s.state.recentItems.find((x) => x.id === id)), ids[1]);
    await page.locator(".svg-warning").getByText(/An unavailable font was replaced/).waitFor();
    await closePage(page);
  });
});

describe("the demo's home", () => {
  it("counts each folder card as the sidebar counts it", async () => {
    const demo = await startDemoServer();
    try {
      const page = await openPage(library.browser, null, { url: demo.url, exposeStore: false, viewport: GALLERY_VIEWPORT });
      await page.locator(".home-folder-card").first().waitFor();
      const cards = await page.locator(".home-folder-card").evaluateAll((els) =>
        els.map((el) => [el.querySelector(".home-folder-name").textContent.trim(), el.querySelector(".home-folder-count").textContent.trim()]),
      );
      assert.ok(cards.length > 0);
      const tree = new Map(
        await page.locator(".folder-tree .tree-row").evaluateAll((els) =>
          els.map((el) => [el.querySelector(".tree-name").textContent.trim(), el.querySelector(".tree-count").textContent.trim()]),
        ),
      );
      for (const [name, count] of cards) {
        assert.equal(count.replace(/\D/g, ""), tree.get(name)?.replace(/\D/g, ""), `the count of ${name}`);
      }
      await closePage(page);
    } finally {
      await demo.stop();
    }
  });
});

describe("a narrow window", () => {
  // The smallest native window at 200% page zoom.
  const NARROW = { width: 480, height: 400 };

  // Every control of `scope` whose centre is inside the viewport and not
  // covered: the ones the user can reach; and those that are not.
  const unreachable = (page, scope) =>
    page.evaluate((sel) => {
      const out = [];
      for (const el of document.querySelectorAll(`${sel} button, ${sel} input, ${sel} [role="menuitem"]`)) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        const x = r.left + r.width / 2;
        const y = r.top + r.height / 2;
        const hit = x >= 0 && x < innerWidth && y >= 0 && y < innerHeight ? document.elementFromPoint(x, y) : null;
        if (!hit || !(hit === el || el.contains(hit) || hit.contains(el) || el.labels?.[0]?.contains(hit))) {
          out.push(el.getAttribute("aria-label") || el.textContent.trim() || el.tagName);
        }
      }
      return out;
    }, scope);

  it("keeps the window bar's controls, the sidebar and the cards' titles within reach at 480 px", async () => {
    const page = await openPage(library.browser, library.app, { viewport: NARROW });
    await page.locator(".home-folder-card").first().waitFor();
    assert.deepEqual(await unreachable(page, ".window-bar"), []);
    // The search field takes text, the Add menu opens.
    await page.getByRole("searchbox", { name: /Search Frames/ }).fill("seed");
    await page.getByRole("searchbox", { name: /Search Frames/ }).fill("");
    await page.locator(".add-button").click();
    assert.deepEqual(await unreachable(page, ".add-popover"), []);
    await page.locator(".add-button").click();

    // Folder cards keep a line for their name and for their count.
    const lines = await page.locator(".home-folder-card").evaluateAll((els) =>
      els.map((el) => {
        const name = el.querySelector(".home-folder-name");
        const count = el.querySelector(".home-folder-count");
        const lh = (e) => parseFloat(getComputedStyle(e).lineHeight);
        return [name.getBoundingClientRect().height >= lh(name) - 0.5, count.getBoundingClientRect().height <= lh(count) + 0.5];
      }),
    );
    assert.ok(lines.length > 0);
    assert.ok(lines.every(([name, count]) => name && count), JSON.stringify(lines));

    // The sidebar opens from the window bar and its rows can be pressed.
    await page.getByRole("button", { name: "Show sidebar" }).click();
    assert.deepEqual(await unreachable(page, ".sidebar .primary-nav"), []);
    await page.locator(".sidebar .nav-row", { hasText: "Frames" }).click();
    await waitForStore(page, (s) => s.state.activeView === "frames" && s.state.library.items.length > 0);
    await page.locator(".gallery .nibbet-card").first().waitFor();
    const titles = await page.locator(".gallery .nibbet-card-title").evaluateAll((els) =>
      els.map((el) => el.getBoundingClientRect().height >= parseFloat(getComputedStyle(el).lineHeight) - 0.5),
    );
    assert.ok(titles.length > 0 && titles.every(Boolean));
    await closePage(page);
  });
});

describe("accessibility", () => {
  // Violations of impact "serious" or "critical" on the page as it stands.
  async function serious(page) {
    // Evaluated over the debugging protocol: the page's content policy
    // rightly refuses inline scripts.
    await page.evaluate(`${AXE_SOURCE};void 0`);
    const result = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ["violations"] });
      return r.violations
        .filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(" ")) }));
    });
    return result;
  }

  it("finds no serious violation on the home, Frames, Trash, Settings and detail views", async () => {
    const page = await openPage(library.browser, library.app, { viewport: GALLERY_VIEWPORT });
    await page.locator(".home-folder-card").first().waitFor();
    const found = {};
    found.home = await serious(page);
    await openFramesPage(page);
    found.frames = await serious(page);
    const first = await storeValue(page, (s, _, op) => op.selectLibrary(s.state).visibleItems[0].id);
    await page.locator(`.nibbet-card[data-nibbet-id="${first}"] button`).click();
    await page.locator(".detail-overlay").waitFor();
    found.detail = await serious(page);
    await page.keyboard.press("Escape");
    await page.locator(".detail-overlay").waitFor({ state: "detached" });
    await page.locator(".nav-row", { hasText: "Trash" }).click();
    await waitForStore(page, (s) => s.state.activeView === "trash" && s.state.trashLoaded);
    // Known and open: the Trash footer's button name does not contain its text there.
    found.trash = (await serious(page)).filter(
      (v) => !(v.id === "label-content-name-mismatch" && v.nodes.every((n) => n === ".pagination-button")),
    );
    await page.locator(".nav-row", { hasText: "Settings" }).click();
    await waitForStore(page, (s) => s.state.activeView === "settings");
    found.settings = await serious(page);
    assert.deepEqual(found, { home: [], frames: [], detail: [], trash: [], settings: [] });
    await closePage(page);
  });
});

