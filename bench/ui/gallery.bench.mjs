// The gallery in the browser: the real page in Chromium against the real
// nibbet-desktop (loopback shell, started by the browser tests' harness) on a
// library of 20,000 items, beside a baseline page in the same browser, against
// the same desktop process, in the same run.
//
// The baseline is the straightforward implementation of the same screen: a
// static page on the same origin, with the same bridge script and the page's
// own stylesheet, that asks the same commands for the same records and builds
// plain DOM cards of the same shape (card, button, lazy image, title bar) in
// the same masonry columns, appending each new page imperatively and keeping
// every loaded card in the page. No React, no store. Its figures are what this
// machine, at this moment, needs for the work itself; the ratio ours /
// baseline is our page's overhead over it.
//
// Figures:
//  1. first card: from navigation start to the first card with its image
//     element in the DOM (a MutationObserver installed before any page
//     script), on the page the application opens with, and on to the end of
//     the frame that shows it (as for an append below): a page that lays
//     itself out before it puts the image in pays that in the first figure,
//     one that does it after pays it in the second. Beside it, our page's first
//     answered click: a Shift-click on the first card sent once it is painted
//     (again while nothing answers), to the card showing as selected, so that
//     a first card bought with a page that answers later shows;
//  2. appending a page of 60 through the gallery's "Load more" button, as the
//     loaded count grows to 5,000 on both pages and on to 20,000 on ours. Each
//     append starts scrolled to the footer, as a user who clicks it is, and
//     runs from the click to the frame that shows the new state: a
//     MutationObserver sees the footer's progress text name the new count
//     (both pages commit it with the new cards), a requestAnimationFrame
//     callback then runs before that frame's style, layout and paint, and a
//     message posted from it arrives once the frame is done; that arrival is
//     the end. The end does not wait for the new cards themselves: a windowed
//     gallery puts into the page only those near the viewport. The
//     list_nibbet_page request's responseEnd (resource timing) splits the
//     figure into the round trip to the native side and the part after the
//     reply (parse, render, commit, layout, paint), where the page's own cost
//     shows. The footer's automatic read-ahead is switched off in both pages
//     (its sentinel is hidden from its observer), so that the click is the only trigger;
//  3. scrolling the 5,000 loaded cards top to bottom, a fixed step every
//     animation frame: long tasks (PerformanceObserver "longtask");
//  4. scrolling down from the first page at a reader's pace, slower than a
//     fling, with the footer's read-ahead on, so that pages append while the
//     list moves and the pictures of the cards passed load: long tasks and
//     frames a second. The baseline page has the same read-ahead.
//
// Targets are printed, never enforced, as in the C++ benchmarks; the run fails
// only when a measurement could not be taken.
//
// Both pages' documents come through the same route in the browser context:
// the request goes on to the desktop, and the page is answered from there
// (ours with the desktop's own reply, the baseline with its static page), so
// neither pays for the route alone.
//
// Environment: NIBBET_DESKTOP_EXE (the harness's), NIBBET_UI_BENCH_SEED (the
// seeding program), NIBBET_UI_BENCH_ITEMS (20000), NIBBET_UI_BENCH_PASSES
// (growth passes per page, 2), NIBBET_UI_BENCH_ROUNDS (first-card rounds per
// page, 5), NIBBET_UI_BENCH_CASES (the cases to run, of first, append, scroll
// and appending, comma-separated; all of them), NIBBET_UI_BENCH_KEEP (a
// folder that keeps the seeded library between runs), NIBBET_UI_BENCH_TRACE
// (a folder: each pass of the scroll while pages append also writes a
// Chromium trace there, appending-<page>-<pass>.json, with the JavaScript
// sampled, for bench/ui/long-tasks.mjs to take apart; tracing costs time, so
// the figures of a traced run are not compared). For a quick look while
// working: NIBBET_UI_BENCH_PASSES=1 NIBBET_UI_BENCH_ROUNDS=3 and one case.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { closePage, launchBrowser, openPage, startDesktop, waitFor } from "../../tests/e2e/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const SEED_EXE = process.env.NIBBET_UI_BENCH_SEED ?? join(repo, "build/bench/bench/ui/nibbet-ui-bench-seed");
const ITEMS = Number(process.env.NIBBET_UI_BENCH_ITEMS ?? 20_000);
const PASSES = Math.max(1, Number(process.env.NIBBET_UI_BENCH_PASSES ?? 2));
const KEEP = process.env.NIBBET_UI_BENCH_KEEP;
const TRACE = process.env.NIBBET_UI_BENCH_TRACE;
// What a long task is made of: the main thread's tasks and their parts
// (script, style, layout, paint, decode, collection) and the script's samples.
const TRACE_CATEGORIES = [
  "devtools.timeline",
  "disabled-by-default-devtools.timeline",
  "disabled-by-default-devtools.timeline.frame",
  "toplevel",
  "blink",
  "blink.user_timing",
  "loading",
  "v8",
  "v8.execute",
  "disabled-by-default-v8.gc",
  "cppgc",
  "disabled-by-default-cppgc",
  "blink_gc",
  "disabled-by-default-blink_gc",
  "disabled-by-default-v8.cpu_profiler",
];
const PAGE = 60;
const LOADED_TARGET = 5_000;
// Ours goes on growing to this many (or the whole library when smaller).
const GROWN_TARGET = Math.min(20_000, ITEMS);
const CHECKPOINTS = [120, 500, 1_000, 2_500, 5_000, 10_000, 20_000];
// Appends at these loaded counts are held to the one at SMALL_LOADED.
const SMALL_LOADED = 500;
const GROWTH_BOUND = 1.5;
const FIRST_ROUNDS = Math.max(1, Number(process.env.NIBBET_UI_BENCH_ROUNDS ?? 5));
const ALL_CASES = ["first", "append", "scroll", "appending"];
const CASES = new Set((process.env.NIBBET_UI_BENCH_CASES ?? ALL_CASES.join(",")).split(",").map((c) => c.trim()).filter(Boolean));
for (const c of CASES) if (!ALL_CASES.includes(c)) throw new Error(`NIBBET_UI_BENCH_CASES: no case ${c} (${ALL_CASES.join(", ")})`);
// The whole list in this many animation frames (ten seconds at 60 Hz), an
// even step each frame: a long fling, held.
const SCROLL_FRAMES = 600;
// Scrolling while pages append: this many px a frame (about three viewports a
// second at 60 Hz, below a fling) for this many frames, from the first page.
const APPENDING_STEP = 40;
const APPENDING_FRAMES = 900;
const BASELINE_PATH = "/__bench/baseline";

// --- in the page -------------------------------------------------------------------

// Installed before any script of either page.
function benchInit() {
  const bench = { firstCard: null, firstPainted: null, invokes: [], readAhead: false, clicked: null, answered: null, answeredPainted: null };
  window.__bench = bench;
  // Calls `done` with the time the frame after this moment has ended.
  const afterFrame = (done) =>
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => done(performance.now());
      channel.port2.postMessage(0);
    });
  // The first answered click (case 1): when a click first reaches the page,
  // and when a card first shows as selected, and the end of that frame.
  document.addEventListener("click", () => (bench.clicked ??= performance.now()), true);
  const selected = new MutationObserver(() => {
    if (bench.answered !== null || !document.querySelector('.nibbet-card[data-selected="true"]')) return;
    bench.answered = performance.now();
    selected.disconnect();
    afterFrame((t) => (bench.answeredPainted = t));
  });
  selected.observe(document, { subtree: true, attributes: true, attributeFilter: ["data-selected"], childList: true });
  // The footer's read-ahead would load the next page as soon as the footer
  // is scrolled into view; the appends are clicks on "Load more" instead,
  // except while scrolling with the read-ahead on. Every other observer
  // (the pictures' pacing) works as it does for a user.
  const Observer = window.IntersectionObserver;
  const sentinel = (el) => el.classList?.contains("pagination-sentinel");
  window.IntersectionObserver = class extends Observer {
    constructor(callback, options) {
      super((entries, observer) => {
        const kept = entries.filter((e) => bench.readAhead || !sentinel(e.target));
        if (kept.length) callback(kept, observer);
      }, options);
    }
  };
  const seen = new MutationObserver(() => {
    if (bench.firstCard === null && document.querySelector(".nibbet-card img")) {
      bench.firstCard = performance.now();
      seen.disconnect();
      // The frame that shows it, as for an append.
      afterFrame((t) => (bench.firstPainted = t));
    }
  });
  seen.observe(document, { childList: true, subtree: true });
  // Resource timing of the page requests; an observer sees every entry even
  // after the timeline buffer is full.
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (e.name.includes("/__nibbet/invoke/list_nibbet_page")) {
        bench.invokes.push({ start: e.startTime, end: e.responseEnd });
      }
    }
  }).observe({ type: "resource" });
}

// One click of "Load more", scrolled to the footer first; resolves when the
// frame showing the new state is done. Runs in the page; the same code for
// both pages.
async function appendOnce(page) {
  const canvas = document.querySelector(".gallery-canvas");
  const button = document.querySelector(".pagination-button");
  if (!canvas || !button) throw new Error("no canvas or no Load more button");
  const shown = () => {
    const text = document.querySelector(".pagination-progress")?.textContent ?? "";
    const m = /Showing ([\d,]+)/.exec(text);
    return m ? Number(m[1].replace(/,/g, "")) : null;
  };
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  canvas.scrollTop = canvas.scrollHeight;
  // The scroll's own work (and the page's answer to it) is done before the
  // click, and so is any load still running.
  await frame();
  await frame();
  for (let i = 0; button.disabled; i++) {
    if (i > 6000) throw new Error("Load more stayed disabled");
    await frame();
  }
  const before = shown();
  if (before === null) throw new Error("no progress text in the footer");
  const want = before + page;
  return new Promise((resolveAppend, reject) => {
    const timer = setTimeout(() => {
      watch.disconnect();
      reject(new Error(`the footer still read ${shown()} a minute after Load more (button disabled: ${button.disabled})`));
    }, 60_000);
    let t0 = 0;
    const watch = new MutationObserver(() => {
      // The last page takes the footer away.
      const now = document.querySelector(".pagination-footer") ? shown() : Infinity;
      if (now === null || now < want) return;
      watch.disconnect();
      clearTimeout(timer);
      const committed = performance.now();
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolveAppend({ before, t0, committed, painted: performance.now() });
        channel.port2.postMessage(0);
      });
    });
    watch.observe(canvas, { childList: true, subtree: true, characterData: true });
    t0 = performance.now();
    button.click();
  });
}

// Scrolls the gallery's canvas top to bottom in `count` even steps, one each
// animation frame, stopping short of the footer's automatic load so that
// nothing is appended meanwhile.
async function scrollThrough(count) {
  const canvas = document.querySelector(".gallery-canvas");
  const tasks = [];
  const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries()));
  observer.observe({ type: "longtask" });
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  canvas.scrollTop = 0;
  await frame();
  await frame();
  const end = canvas.scrollHeight - canvas.clientHeight - 1600;
  const step = Math.max(1, Math.ceil(end / count));
  const t0 = performance.now();
  let frames = 0;
  let worstFrame = 0;
  let last = t0;
  while (canvas.scrollTop < end) {
    canvas.scrollTop = Math.min(end, canvas.scrollTop + step);
    await frame();
    const now = performance.now();
    worstFrame = Math.max(worstFrame, now - last);
    last = now;
    frames += 1;
  }
  const scrolled = canvas.scrollTop;
  // Long tasks are reported a little after they end.
  await new Promise((r) => setTimeout(r, 300));
  tasks.push(...observer.takeRecords());
  observer.disconnect();
  const durations = tasks.filter((t) => t.startTime >= t0).map((t) => t.duration);
  return {
    step,
    pixels: scrolled,
    frames,
    ms: last - t0,
    worstFrame,
    longTasks: durations.length,
    longest: durations.length ? Math.max(...durations) : 0,
  };
}

// Scrolls the gallery's canvas down from the top at `step` px a frame for
// `count` animation frames with the footer's read-ahead on, so that pages
// append while it moves, as they do for a user reading down the list. A step
// of a few viewports a second is slower than a fling: the pictures of the
// cards passed load.
async function scrollAppending({ step, count }) {
  const canvas = document.querySelector(".gallery-canvas");
  const shown = () => {
    const m = /Showing ([\d,]+)/.exec(document.querySelector(".pagination-progress")?.textContent ?? "");
    return m ? Number(m[1].replace(/,/g, "")) : null;
  };
  const tasks = [];
  const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries()));
  observer.observe({ type: "longtask" });
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  canvas.scrollTop = 0;
  await frame();
  await frame();
  const before = shown();
  window.__bench.readAhead = true;
  const t0 = performance.now();
  let last = t0;
  let worstFrame = 0;
  for (let i = 0; i < count; i++) {
    canvas.scrollTop += step;
    await frame();
    const now = performance.now();
    worstFrame = Math.max(worstFrame, now - last);
    last = now;
  }
  window.__bench.readAhead = false;
  const after = shown() ?? before;
  await new Promise((r) => setTimeout(r, 300));
  tasks.push(...observer.takeRecords());
  observer.disconnect();
  const durations = tasks.filter((t) => t.startTime >= t0).map((t) => t.duration);
  return {
    step,
    frames: count,
    ms: last - t0,
    worstFrame,
    longTasks: durations.length,
    longest: durations.length ? Math.max(...durations) : 0,
    over50: durations.filter((d) => d > 50).length,
    before,
    after,
  };
}

// The baseline page: plain DOM, the page's stylesheet and bridge script. The
// masonry deal and height table are the gallery's own (views/gallery/layout.ts).
function baselineHtml(stylesheet, pageArgs) {
  const script = `
"use strict";
const PAGE_ARGS = ${JSON.stringify(pageArgs)};
const COLUMNS = 5;
const HEIGHTS = [[285,195,240],[200,299,222],[232,221,267],[232,278,209],[236,214,270]];
const bridge = window.__NIBBET__;
const gallery = document.querySelector(".gallery");
const columns = [];
for (let c = 0; c < COLUMNS; c += 1) {
  const col = document.createElement("div");
  col.className = "gallery-column";
  gallery.appendChild(col);
  columns.push(col);
}
let assetRoot = "";
let folders = new Map();
let loaded = 0;
let total = 0;
const toneOf = (id) => {
  let tone = 0;
  for (let i = 0; i < id.length; i++) tone = (Math.imul(tone, 31) + id.charCodeAt(i)) >>> 0;
  return tone % 7;
};
function card(item, index) {
  const column = index % COLUMNS;
  const row = Math.floor(index / COLUMNS);
  const title = (item.title || "").trim() || "Untitled Frame";
  const folder = folders.get(item.frameId) || "Vault";
  const el = document.createElement("article");
  el.className = "nibbet-card";
  el.setAttribute("role", "listitem");
  el.dataset.nibbetId = item.id;
  el.dataset.tone = String(toneOf(item.id));
  el.setAttribute("aria-label", title + " in " + folder);
  el.style.height = HEIGHTS[column % 5][row % 3] + "px";
  const button = document.createElement("button");
  button.type = "button";
  button.className = "nibbet-card-button";
  const img = document.createElement("img");
  img.className = "nibbet-card-image";
  img.loading = "lazy";
  img.decoding = "async";
  img.alt = title;
  img.draggable = false;
  const root = assetRoot.endsWith("/") ? assetRoot.slice(0, -1) : assetRoot;
  img.src = bridge.assetUrl(root + "/" + item.thumbnailPath);
  const bar = document.createElement("span");
  bar.className = "nibbet-card-bar";
  const t = document.createElement("span");
  t.className = "nibbet-card-title";
  t.textContent = title;
  const f = document.createElement("span");
  f.className = "nibbet-card-folder";
  f.textContent = folder;
  bar.append(t, f);
  button.append(img, bar);
  el.append(button);
  columns[column].appendChild(el);
}
function append(items) {
  for (const item of items) card(item, loaded++);
  document.querySelector(".pagination-progress").textContent = "Showing " + loaded + " of " + total + " Frames";
}
let loading = false;
async function loadMore() {
  if (loading) return;
  loading = true;
  try {
    const page = await bridge.invoke("list_nibbet_page", { ...PAGE_ARGS, offset: loaded });
    total = page.total;
    append(page.items);
  } finally {
    loading = false;
  }
  // Watched afresh: a footer still in reach loads the next page too.
  readAhead.unobserve(sentinel);
  if (loaded < total) readAhead.observe(sentinel);
}
document.querySelector(".pagination-button").addEventListener("click", loadMore);
const sentinel = document.querySelector(".pagination-sentinel");
const readAhead = new IntersectionObserver((entries) => {
  if (entries.some((e) => e.isIntersecting)) loadMore();
}, { root: document.querySelector(".gallery-canvas"), rootMargin: "0px 0px 480px 0px" });
(async () => {
  const snapshot = await bridge.invoke("load_library_snapshot", { limit: ${PAGE} });
  assetRoot = snapshot.assetRoot || "";
  folders = new Map((snapshot.frames || []).map((f) => [f.id, f.name]));
  total = snapshot.nibbetTotal;
  append(snapshot.nibbets);
  readAhead.observe(sentinel);
})();
`;
  return `<!doctype html>
<html lang="en" data-theme="light">
<head>
<meta charset="UTF-8">
<title>Gallery baseline</title>
<link rel="stylesheet" href="${stylesheet}">
<script src="/__nibbet/bridge.js"></script>
<style>
html, body { height: 100%; margin: 0; } body { display: flex; flex-direction: column; }
/* The page's stylesheet positions cards from its layout model; the baseline
   keeps every card in the flow of its column instead. */
.gallery-column { display: flex; flex-direction: column; gap: 12px; }
.gallery-column > .nibbet-card { position: relative; flex: none; }
</style>
</head>
<body>
<div class="gallery-canvas">
<div class="gallery gallery-masonry" role="list" data-layout="masonry" style="--columns: 5"></div>
<div class="pagination-footer"><span class="pagination-progress"></span><button type="button" class="pagination-button">Load more</button><div class="pagination-sentinel"></div></div>
</div>
<script>${script}</script>
</body>
</html>`;
}

// --- in Node -----------------------------------------------------------------------

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v.length ? v[Math.floor(v.length / 2)] : NaN;
}

const ms = (x) => `${x.toFixed(1)} ms`;
const ratio = (ours, base) => `${(ours / Math.max(base, 1e-6)).toFixed(2)}x`;
const pad = (s, n) => String(s).padEnd(n);
const padl = (s, n) => String(s).padStart(n);

function run(exe, args, env) {
  return new Promise((resolveRun, reject) => {
    const child = spawn(exe, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolveRun(out) : reject(new Error(`${exe} failed (${code}): ${err}`))));
  });
}

async function seedLibrary() {
  const folder = KEEP ? resolve(KEEP) : mkdtempSync(join(tmpdir(), "nibbet-ui-bench-"));
  if (KEEP && existsSync(join(folder, "nibbet.db"))) return { folder, note: "kept from an earlier run" };
  mkdirSync(folder, { recursive: true });
  const started = Date.now();
  await run(SEED_EXE, [String(ITEMS)], { NIBBET_APP_DATA_DIR: folder, NO_COLOR: "1" });
  return { folder, note: `seeded in ${((Date.now() - started) / 1000).toFixed(1)} s` };
}

async function main() {
  const library = await seedLibrary();
  const app = await startDesktop({ library: library.folder });
  const browser = await launchBrowser();
  let failed = false;
  try {
    // The page's stylesheet, as the desktop serves it.
    const context = await browser.newContext();
    const home = await (await context.request.get(app.url)).text();
    await context.close();
    const stylesheet = /<link rel="stylesheet"[^>]*href="([^"]+)"/.exec(home)?.[1];
    if (!stylesheet) throw new Error("the page names no stylesheet");

    let pageArgs = null; // the page's own list_nibbet_page arguments, once seen
    const open = async (which) => {
      const prepare = async (ctx) => {
        await ctx.addInitScript(benchInit);
        // Commands in flight and the time of the last one, for waiting until
        // the page's own start-up loads are over.
        const quiet = { inFlight: 0, last: Date.now() };
        const isInvoke = (req) => new URL(req.url()).pathname.startsWith("/__nibbet/invoke/");
        ctx.on("request", (req) => {
          if (!isInvoke(req)) return;
          quiet.inFlight += 1;
          quiet.last = Date.now();
        });
        const done = (req) => {
          if (!isInvoke(req)) return;
          quiet.inFlight -= 1;
          quiet.last = Date.now();
        };
        ctx.on("requestfinished", done);
        ctx.on("requestfailed", done);
        ctx.quiet = quiet;
        if (which === "baseline") {
          // The static page on the same origin, answered once the desktop has
          // answered the page's own address, as ours is.
          await ctx.route((url) => url.origin === app.origin && url.pathname === BASELINE_PATH, async (route) => {
            await route.fetch({ url: app.url });
            await route.fulfill({ contentType: "text/html; charset=utf-8", body: baselineHtml(stylesheet, pageArgs) });
          });
        } else {
          await ctx.route((url) => url.origin === app.origin && url.pathname === "/", async (route) =>
            route.fulfill({ response: await route.fetch() }),
          );
        }
      };
      if (which === "ours") return openPage(browser, app, { prepare });
      // The token comes in the address, as in ours: the bridge script takes it from there.
      return openPage(browser, app, { prepare, exposeStore: false, url: `${app.origin}${BASELINE_PATH}?token=${app.token}` });
    };
    // No command in flight for a second: the page's debounced reloads (a
    // few hundred ms after a view change) have run.
    const settle = (page) =>
      waitFor(
        () => {
          const q = page.context().quiet;
          return q.inFlight === 0 && Date.now() - q.last > 1000;
        },
        { timeout: 30_000, interval: 50, message: "a quiet page" },
      );
    const firstCard = (page) =>
      waitFor(
        () => page.evaluate(() => (window.__bench.firstPainted === null ? null : { dom: window.__bench.firstCard, painted: window.__bench.firstPainted })),
        { timeout: 30_000, message: "the first card" },
      ).catch((error) => {
        throw new Error(`${error.message} on ${page.url()} (page errors: ${page.pageErrors.map(String).join("; ") || "none"})`);
      });
    // Ours on its Frames page, or the baseline, with the first page shown and
    // the start-up loads over.
    const openGallery = async (which) => {
      const page = await open(which);
      await firstCard(page);
      if (which === "ours") await page.evaluate(() => window.__nibbetOps.changeView(window.__nibbetStore, "frames"));
      await waitFor(
        () =>
          page.evaluate(
            (n) =>
              document.querySelectorAll(".gallery .nibbet-card").length > 0 &&
              document.querySelector(".pagination-progress")?.textContent.includes(`Showing ${n} `),
            PAGE,
          ),
        { timeout: 30_000, message: "the gallery's first page" },
      );
      await settle(page);
      return page;
    };

    console.log(`library: ${ITEMS.toLocaleString("en")} items (${library.note}); Chromium ${browser.version()}`);

    // Progress goes to standard error; the figures come together at the end.
    const progress = (text) => console.error(`  ... ${text}`);

    // The baseline asks for its pages with exactly the arguments ours sends;
    // this first page also warms the desktop's caches.
    {
      const page = await openGallery("ours");
      const call = page.callsOf("list_nibbet_page")[0];
      if (!call) throw new Error("the page never asked for a page of items");
      pageArgs = call.args;
      await closePage(page);
    }

    // The first card of ours answers a Shift-click (it shows as selected),
    // sent as soon as the card is painted and again every 250 ms while
    // nothing answers: a page whose cards show before its handlers are there
    // pays the wait here. Resolves with the times of the first click that
    // reached the page, and of the answer in the DOM and painted.
    const firstAnswer = async (page) => {
      const sent = Date.now();
      for (;;) {
        const at = await page.evaluate(() => {
          const box = document.querySelector(".nibbet-card .nibbet-card-button")?.getBoundingClientRect();
          return box ? { x: box.x + box.width / 2, y: box.y + box.height / 2 } : null;
        });
        if (!at) throw new Error("no card to click");
        await page.keyboard.down("Shift");
        await page.mouse.click(at.x, at.y);
        await page.keyboard.up("Shift");
        const t = await waitFor(
          () => page.evaluate(() => (window.__bench.answeredPainted === null ? null : { ...window.__bench })),
          { timeout: 250, interval: 10, message: "the answer" },
        ).catch(() => null);
        if (t) return { clicked: t.clicked, answered: t.answered, painted: t.answeredPainted };
        if (Date.now() - sent > 30_000) throw new Error("the first card answered no click for 30 s");
      }
    };

    // 1. First card, alternating the pages round by round.
    const first = { ours: [], baseline: [], oursPainted: [], baselinePainted: [], answered: [], answeredPainted: [] };
    if (CASES.has("first")) {
      progress("first card");
      for (let round = 0; round < FIRST_ROUNDS + 1; round += 1) {
        for (const which of ["ours", "baseline"]) {
          const page = await open(which);
          const t = await firstCard(page);
          const answer = which === "ours" ? await firstAnswer(page) : null;
          // Each page's first round warms the browser's caches.
          if (round > 0) {
            first[which].push(t.dom);
            first[`${which}Painted`].push(t.painted);
            if (answer) {
              first.answered.push(answer.answered);
              first.answeredPainted.push(answer.painted);
            }
          }
          await closePage(page);
        }
      }
    }

    // 2 and 3. Growth passes to 5,000 loaded, the scroll there, then ours on
    // to 20,000; the pages alternate.
    const appends = { ours: [], baseline: [] };
    const scrolls = { ours: [], baseline: [] };
    const growth = []; // seconds ours took from 5,000 to 20,000, per pass
    const growing = CASES.has("append") || CASES.has("scroll");
    for (let pass = 0; growing && pass < PASSES; pass += 1) {
      for (const which of ["ours", "baseline"]) {
        progress(`pass ${pass + 1} of ${PASSES}: ${which}, appending to ${LOADED_TARGET.toLocaleString("en")}`);
        const page = await openGallery(which);
        const grow = async (to) => {
          for (let loaded = PAGE; loaded < to; ) {
            const r = await page.evaluate(appendOnce, PAGE);
            const reply = await waitFor(
              () => page.evaluate((t0) => window.__bench.invokes.find((e) => e.start >= t0) ?? null, r.t0),
              { timeout: 5_000, message: "the page request's timing" },
            );
            loaded = r.before + PAGE;
            appends[which].push({
              after: loaded,
              total: r.painted - r.t0,
              afterReply: r.painted - reply.end,
              commitToPaint: r.painted - r.committed,
            });
          }
        };
        await grow(LOADED_TARGET);
        if (CASES.has("scroll") && pass === PASSES - 1) {
          progress(`${which}: scrolling`);
          scrolls[which].push(await page.evaluate(scrollThrough, SCROLL_FRAMES));
        }
        if (CASES.has("append") && which === "ours" && GROWN_TARGET > LOADED_TARGET) {
          progress(`pass ${pass + 1} of ${PASSES}: ours, appending to ${GROWN_TARGET.toLocaleString("en")}`);
          const started = Date.now();
          try {
            await grow(GROWN_TARGET);
            growth.push(`${((Date.now() - started) / 1000).toFixed(1)} s`);
          } catch (error) {
            // A page that cannot hold that many (its renderer crashes) is a figure too.
            const reached = Math.max(0, ...appends.ours.map((a) => a.after));
            growth.push(`failed at ${reached.toLocaleString("en")} loaded after ${((Date.now() - started) / 1000).toFixed(1)} s: ${String(error.message ?? error).split("\n")[0]}`);
            await closePage(page).catch(() => undefined);
            continue;
          }
        }
        await closePage(page);
      }
    }

    // 4. Scrolling down from the first page while the read-ahead appends
    // pages, on fresh pages, alternating.
    const appending = { ours: [], baseline: [] };
    for (let pass = 0; CASES.has("appending") && pass < PASSES; pass += 1) {
      for (const which of ["ours", "baseline"]) {
        progress(`pass ${pass + 1} of ${PASSES}: ${which}, scrolling while pages append`);
        const page = await openGallery(which);
        if (TRACE) {
          mkdirSync(TRACE, { recursive: true });
          await browser.startTracing(page, { path: join(TRACE, `appending-${which}-${pass + 1}.json`), categories: TRACE_CATEGORIES });
        }
        appending[which].push(await page.evaluate(scrollAppending, { step: APPENDING_STEP, count: APPENDING_FRAMES }));
        if (TRACE) await browser.stopTracing();
        await closePage(page);
      }
    }

    // --- the report ---
    const verdict = (ok) => (ok ? "met" : "MISSED");
    if (CASES.has("first")) {
      console.log("");
      console.log(`first card after page open (median of ${FIRST_ROUNDS}; target at most the baseline's time plus 100 ms)`);
      for (const [name, ours, base] of [
        ["in the DOM", first.ours, first.baseline],
        ["painted", first.oursPainted, first.baselinePainted],
      ]) {
        const o = median(ours);
        const b = median(base);
        console.log(
          `  ${pad(name, 11)} ours ${ms(o)}   baseline ${ms(b)}   ours/baseline ${ratio(o, b)}   ` +
            `ours - baseline ${ms(o - b)}   target ${verdict(o <= b + 100)}`,
        );
        console.log(`  ${pad("", 11)} rounds: ours ${ours.map((t) => t.toFixed(0)).join(" ")}; baseline ${base.map((t) => t.toFixed(0)).join(" ")} (ms)`);
      }
      // No target: a figure to hold beside the first card's, so that a page
      // that shows its cards sooner but answers later is seen.
      console.log(`  first answered click (ours; a Shift-click sent once the first card is painted, from navigation):`);
      for (const [name, values] of [
        ["in the DOM", first.answered],
        ["painted", first.answeredPainted],
      ]) {
        console.log(`  ${pad(name, 11)} ours ${ms(median(values))}   rounds ${values.map((t) => t.toFixed(0)).join(" ")} (ms)`);
      }
    }

    if (CASES.has("append")) {
      console.log("");
      console.log(
        `appending a page of ${PAGE} (scrolled to the footer, "Load more" to the painted frame; median of the last 3 appends ` +
          `up to each loaded count, ${PASSES} pass(es); the baseline grows to ${LOADED_TARGET.toLocaleString("en")}, ours to ` +
          `${GROWN_TARGET.toLocaleString("en")})`,
      );
      console.log(
        `  ${pad("loaded", 8)}${padl("ours total", 12)}${padl("base total", 12)}${padl("ratio", 8)}` +
          `${padl("ours after reply", 18)}${padl("base after reply", 18)}${padl("ratio", 8)}`,
      );
      const near = (list, count) => list.filter((a) => a.after <= count && a.after > count - 3 * PAGE);
      const at = {};
      for (const count of CHECKPOINTS.filter((c) => c <= GROWN_TARGET)) {
        const o = near(appends.ours, count);
        const b = near(appends.baseline, count);
        const ot = median(o.map((a) => a.total));
        const bt = median(b.map((a) => a.total));
        const oa = median(o.map((a) => a.afterReply));
        const ba = median(b.map((a) => a.afterReply));
        at[count] = { ours: ot, baseline: bt, oursAfterReply: oa };
        const cell = (x) => (Number.isNaN(x) ? "-" : ms(x));
        const rat = (x, y) => (Number.isNaN(x) || Number.isNaN(y) ? "-" : ratio(x, y));
        console.log(
          `  ${pad(count.toLocaleString("en"), 8)}${padl(cell(ot), 12)}${padl(cell(bt), 12)}${padl(rat(ot, bt), 8)}` +
            `${padl(cell(oa), 18)}${padl(cell(ba), 18)}${padl(rat(oa, ba), 8)}`,
        );
      }
      // Each page's own growth: an append with many loaded against one with few,
      // both in the same run.
      const small = at[SMALL_LOADED];
      const five = at[LOADED_TARGET];
      console.log(
        `  at ${LOADED_TARGET.toLocaleString("en")}: ours/baseline ${ratio(five.ours, five.baseline)}; ` +
          `baseline's own ${LOADED_TARGET.toLocaleString("en")}/${SMALL_LOADED} ${ratio(five.baseline, small.baseline)}`,
      );
      for (const count of [LOADED_TARGET, GROWN_TARGET].filter((c, i, all) => all.indexOf(c) === i)) {
        const o = at[count]?.ours ?? NaN;
        if (Number.isNaN(o)) {
          console.log(`  ours never reached ${count.toLocaleString("en")} loaded   target ${verdict(false)}`);
          continue;
        }
        console.log(
          `  ours at ${count.toLocaleString("en")} ${ms(o)} against ${ms(small.ours)} at ${SMALL_LOADED}: ` +
            `${ratio(o, small.ours)} (target at most ${GROWTH_BOUND.toFixed(2)}x; after the reply ` +
            `${ratio(at[count].oursAfterReply, small.oursAfterReply)}) target ${verdict(o <= GROWTH_BOUND * small.ours)}`,
        );
      }
      if (GROWN_TARGET > LOADED_TARGET) {
        console.log(
          `  growing ours from ${LOADED_TARGET.toLocaleString("en")} to ${GROWN_TARGET.toLocaleString("en")} took ` +
            `${growth.join(", ")} (per pass)`,
        );
      }
    }

    if (CASES.has("scroll")) {
      console.log("");
      console.log(
        `scrolling ${LOADED_TARGET.toLocaleString("en")} loaded cards in ${SCROLL_FRAMES} animation frames ` +
          `(${scrolls.ours[0].step} px a frame; target no long task over 50 ms)`,
      );
      const worst = (list) => ({
        longTasks: Math.max(...list.map((s) => s.longTasks)),
        longest: Math.max(...list.map((s) => s.longest)),
        worstFrame: Math.max(...list.map((s) => s.worstFrame)),
        frames: median(list.map((s) => s.frames)),
        ms: median(list.map((s) => s.ms)),
      });
      const so = worst(scrolls.ours);
      const sb = worst(scrolls.baseline);
      for (const [name, s] of [
        ["ours", so],
        ["baseline", sb],
      ]) {
        console.log(
          `  ${pad(name, 9)} long tasks ${padl(s.longTasks, 3)}   longest ${padl(ms(s.longest), 9)}   ` +
            `worst frame ${padl(ms(s.worstFrame), 9)}   ${s.frames} frames in ${(s.ms / 1000).toFixed(1)} s`,
        );
      }
      console.log(
        `  longest task ours/baseline ${sb.longest > 0 ? ratio(so.longest, sb.longest) : "n/a (baseline had none)"}   ` +
          `worst frame ours/baseline ${ratio(so.worstFrame, sb.worstFrame)}   target ${verdict(so.longest <= 50)}`,
      );
    }

    if (CASES.has("appending")) {
      console.log("");
      console.log(
        `scrolling down from the first page while the read-ahead appends pages: ${APPENDING_STEP} px a frame for ` +
          `${APPENDING_FRAMES} frames (target no long task over 50 ms)`,
      );
      for (const which of ["ours", "baseline"]) {
        for (const r of appending[which]) {
          console.log(
            `  ${pad(which, 9)} ${r.before} -> ${r.after} loaded   ${(r.frames / (r.ms / 1000)).toFixed(1)} frames/s   ` +
              `long tasks ${padl(r.longTasks, 3)} (${r.over50} over 50 ms)   longest ${padl(ms(r.longest), 9)}   ` +
              `worst frame ${padl(ms(r.worstFrame), 9)}`,
          );
        }
      }
      const appendingLongest = Math.max(...appending.ours.map((r) => r.longest));
      const appendedSome = appending.ours.every((r) => r.after > r.before);
      console.log(
        `  ours longest ${ms(appendingLongest)}${appendedSome ? "" : " (no page appended: the case did not run)"}   ` +
          `target ${verdict(appendedSome && appendingLongest <= 50)}`,
      );
    }
  } catch (error) {
    failed = true;
    console.error(`nibbet-bench-ui-gallery: ${error.stack ?? error}`);
    console.error(app.log.split("\n").slice(-20).join("\n"));
  } finally {
    await browser.close();
    await app.stop();
    if (!KEEP) rmSync(library.folder, { recursive: true, force: true });
  }
  process.exitCode = failed ? 1 : 0;
}

await main();
