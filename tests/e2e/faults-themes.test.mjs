// What a first-time user sees of the shipped assets and the themes, against
// the real native side: the demo pictures, and contrast computed from the
// computed styles in both themes, with the destructive Empty Trash and the
// themed zoom range.
import assert from "node:assert/strict";
import { inflateSync } from "node:zlib";
import { before, describe, it } from "node:test";
import {
  closePage,
  openPage,
  screenshot,
  seedImages,
  storeRun,
  waitFor,
  waitForStore,
  withDesktopAndBrowser,
} from "./harness.mjs";

const fixture = withDesktopAndBrowser({
  setup: async ({ app }) => {
    await seedImages(app, 3, { prefix: "themes" });
  },
});

describe("shipped assets", () => {
  it("ships the demo pictures as opaque 8-bit RGB", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    const numbers = ["01", "02", "03", "04", "05", "06", "07", "08", "09", "10", "11", "12", "13", "14", "15", "16", "17", "18", "20"];
    const headers = await page.evaluate(async (list) => {
      const out = [];
      for (const n of list) {
        const res = await fetch(`/demo-raster/nibbet-${n}.png`);
        const bytes = new Uint8Array(await res.arrayBuffer());
        const view = new DataView(bytes.buffer);
        const chunks = [];
        for (let at = 8; at + 8 <= bytes.length; at += 12 + view.getUint32(at)) {
          chunks.push(String.fromCharCode(...bytes.subarray(at + 4, at + 8)));
        }
        out.push({ n, type: res.headers.get("content-type"), width: view.getUint32(16), depth: bytes[24], colour: bytes[25], chunks });
      }
      return out;
    }, numbers);
    assert.equal(headers.length, 19);
    for (const h of headers) {
      assert.match(h.type, /^image\/png/);
      assert.deepEqual([h.n, h.depth, h.colour], [h.n, 8, 2], `nibbet-${h.n}.png is not 8-bit RGB`);
      assert.ok(!h.chunks.includes("tRNS"), `nibbet-${h.n}.png carries transparency`);
      assert.ok(h.width >= 149 && h.width <= 320);
    }
    await closePage(page);
  });
});

// The darkest pixel of a screenshot (8-bit RGB or RGBA PNG) as relative
// luminance 0..1.
function darkestLuminance(png) {
  const chunks = [];
  let width = 0;
  let channels = 0;
  for (let at = 8; at < png.length; at += 12 + png.readUInt32BE(at)) {
    const type = png.toString("latin1", at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + png.readUInt32BE(at));
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      assert.equal(data[8], 8, "8-bit screenshot");
      channels = { 2: 3, 6: 4 }[data[9]];
    } else if (type === "IDAT") chunks.push(data);
  }
  const raw = inflateSync(Buffer.concat(chunks));
  const stride = width * channels;
  let prev = Buffer.alloc(stride);
  let min = 1;
  for (let y = 0; y * (stride + 1) < raw.length; y += 1) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i += 1) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      line[i] = (line[i] + [0, a, b, (a + b) >> 1, paeth][filter]) & 0xff;
    }
    for (let x = 0; x < width; x += 1) {
      const i = x * channels;
      min = Math.min(min, (0.2126 * line[i] + 0.7152 * line[i + 1] + 0.0722 * line[i + 2]) / 255);
    }
    prev = line;
  }
  return min;
}

// The contrast of an element's text against what lies behind it, from the
// computed styles: the backgrounds of it and its ancestors, composited.
function contrastOf(el) {
  const parse = (c) => {
    let m = /^rgba?\(([^)]+)\)$/.exec(c);
    if (m) {
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [p[0] / 255, p[1] / 255, p[2] / 255, p[3] ?? 1];
    }
    m = /^color\(srgb ([^)]+)\)$/.exec(c);
    if (m) {
      const p = m[1].split(/[\s/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p[3] ?? 1];
    }
    throw new Error(`unread colour ${c}`);
  };
  const over = (top, below) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat(1);
  };
  const layers = [];
  for (let node = el; node; node = node.parentElement) {
    const bg = parse(getComputedStyle(node).backgroundColor);
    if (bg[3] > 0) layers.push(bg);
    if (bg[3] >= 1) break;
  }
  let back = [1, 1, 1, 1];
  for (const layer of layers.reverse()) back = over(layer, back);
  const fore = over(parse(getComputedStyle(el).color), back);
  const lum = (c) =>
    0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
  function lin(v) {
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  }
  const [hi, lo] = [lum(fore), lum(back)].sort((a, b) => b - a);
  return (hi + 0.05) / (lo + 0.05);
}

async function contrasts(page, selector) {
  return page.locator(selector).evaluateAll(
    (els, source) => {
      const measure = new Function(`return (${source})`)();
      return els
        .filter((el) => el.getClientRects().length > 0)
        .map((el) => ({ text: el.textContent.trim() || el.className, ratio: measure(el) }));
    },
    contrastOf.toString(),
  );
}

describe("both themes", () => {
  let trashedFolder;
  before(async () => {
    const folder = await fixture.app.invoke("create_frame", { parentId: null, name: "Old boards" });
    trashedFolder = folder.id;
    await fixture.app.invoke("delete_frame", { id: folder.id, retentionDays: 30 });
    const [one] = (await fixture.app.invoke("list_nibbet_page", { limit: 1 })).items;
    await fixture.app.invoke("delete_nibbets", { ids: [one.id], retentionDays: 30 });
  });

  for (const theme of ["light", "dark"]) {
    it(`keeps text and marks at 4.5:1 in the ${theme} theme, with a destructive Empty Trash and a themed zoom range`, async () => {
      const page = await openPage(fixture.browser, fixture.app, {
        prepare: (context) => context.addInitScript((t) => localStorage.setItem("nibbet-theme", t), theme),
      });
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      const low = [];
      const check = async (where, selector) => {
        for (const { text, ratio } of await contrasts(page, selector)) {
          if (ratio < 4.5) low.push(`${where}: "${text}" ${ratio.toFixed(2)}:1`);
        }
      };

      // The Trash: both kinds of badge, and the confirmation of "Empty Trash".
      await storeRun(page, (s, _, op) => op.changeView(s, "trash"));
      await page.locator(`.trash-badge[data-kind="nibbet"]`).waitFor();
      await page.locator(`.trash-badge[data-kind="frame"]`).waitFor();
      assert.ok(trashedFolder);
      await screenshot(page, `faults-trash-badges-${theme}`);
      await check("trash", ".trash-badge, .page-subtitle, .nav-count, .nav-label");
      await page.getByRole("button", { name: "Empty Trash" }).click();
      const dialog = page.getByRole("dialog", { name: "Empty Trash?" });
      await dialog.waitFor();
      const confirm = dialog.locator(".trash-confirm");
      const look = await confirm.evaluate((el) => {
        const probe = document.createElement("span");
        document.body.append(probe);
        const tokens = {};
        for (const name of ["--danger", "--primary"]) {
          probe.style.backgroundColor = `var(${name})`;
          tokens[name] = getComputedStyle(probe).backgroundColor;
        }
        probe.remove();
        return { background: getComputedStyle(el).backgroundColor, tokens };
      });
      await check("confirmation", ".trash-confirm, .modal-text");
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });

      // The Frames page: counts, headings and the menus' check marks.
      await page.locator(".nav-row", { hasText: "Frames" }).click();
      await waitForStore(page, (s) => s.state.activeView === "frames" && !s.state.library.loading);
      await page.locator(".nibbet-card").first().waitFor();
      await check("frames", ".page-subtitle, .result-count, .tree-count, .nav-count, .filter-pill");
      await page.locator('[data-v7-filter="nibbet"]').click();
      await page.getByRole("menu", { name: "Filter Frames by image properties" }).waitFor();
      await check("filter menu", '.menu-check:not(:empty), .menu-heading, [role="menuitemradio"]');
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: /^Sort/ }).click();
      await page.getByRole("menu", { name: "Sort Frames" }).waitFor();
      await check("sort menu", ".menu-check:not(:empty)");
      await page.keyboard.press("Escape");
      assert.deepEqual(low, [], "text below 4.5:1");
      assert.equal(look.background, look.tokens["--danger"], "Empty Trash is confirmed with the danger colour");
      assert.notEqual(look.background, look.tokens["--primary"]);

      // The zoom range draws with the theme: no near-black track on the light canvas.
      if (theme === "light") {
        const zoom = page.getByRole("slider", { name: "Canvas zoom" });
        const shot = await zoom.screenshot();
        const darkest = darkestLuminance(await zoom.screenshot());
        assert.ok(darkest > 0.3, `the zoom range draws near-black (${darkest.toFixed(2)}) on the light canvas`);
      }
      await closePage(page);
    });
  }
});
