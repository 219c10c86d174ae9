// Browser tests of the whole application: the real nibbet-desktop through its
// loopback shell on a temporary library, driven by Debian's Chromium through
// playwright-core. Also a demo-mode start: the built page served by a small
// static server, without the desktop bridge.
//
//   const app = await startDesktop();           // one per test file
//   const browser = await launchBrowser();
//   const page = await openPage(browser, app);  // page.calls: the commands it invoked
//   await app.invoke("create_frame", { parentId: null, name: "Moodboard" });
//   await app.stop(); await browser.close();
//
// Environment (set by the ctest entries): NIBBET_DESKTOP_EXE, NIBBET_UI_DIST,
// NIBBET_UI_PACKAGES (the build's copy of the front end, whose node_modules
// holds playwright-core and axe-core), NIBBET_E2E_ARTEFACTS (screenshots),
// CHROMIUM (default /usr/bin/chromium).
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve, sep } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { paintPng } from "../../apps/desktop/ui/scripts/png.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const UI_PACKAGES = resolve(process.env.NIBBET_UI_PACKAGES ?? join(repo, "build/dev/apps/desktop/ui/web"));
// Loads a package of the front end's install in the build folder.
export const uiRequire = createRequire(join(UI_PACKAGES, "package.json"));
const { chromium } = uiRequire("playwright-core");

export const DESKTOP_EXE = process.env.NIBBET_DESKTOP_EXE ?? join(repo, "build/dev/bin/nibbet-desktop");
export const UI_DIST = process.env.NIBBET_UI_DIST ?? join(repo, "build/dev/apps/desktop/ui/dist");
export const ARTEFACTS = process.env.NIBBET_E2E_ARTEFACTS ?? join(repo, "build/dev/artefacts");
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";

// --- waiting -------------------------------------------------------------------

// How long a wait may take before it counts as a hang. Only a bound for a
// broken build: every wait ends as soon as its condition holds, so the bound
// is wide enough for a machine several times slower and busy with other work.
export const WAIT_LIMIT = 30_000;

// Polls `check` until it returns a truthy value (which is returned), or fails
// with `message` after `timeout` ms. No fixed sleeps anywhere else.
export async function waitFor(check, { timeout = WAIT_LIMIT, interval = 25, message = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${message}${last ? `: ${last.message ?? last}` : ""}`);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

// --- the desktop process ---------------------------------------------------------

// One HTTP request to the desktop's loopback shell with the token; its status
// and body bytes.
export function httpCall(origin, token, method, path, body) {
  const url = new URL(path, origin);
  const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
  return new Promise((resolvePromise, reject) => {
    const req = httpRequest(
      {
        host: url.hostname,
        port: url.port,
        path: url.pathname + url.search,
        method,
        // A connection of its own per call: the shell closes a kept-alive
        // connection after a second idle, and a call sent on it at that moment
        // fails as a hang-up (a browser retries such a request; Node does not).
        agent: false,
        headers: {
          "X-Nibbet-Token": token,
          ...(data ? { "Content-Type": "application/json", "Content-Length": data.length } : {}),
        },
      },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolvePromise({ status: res.statusCode, body: Buffer.concat(chunks) }));
        res.on("error", reject);
      },
    );
    req.on("error", reject);
    if (data) req.write(data);
    req.end();
  });
}

// Starts nibbet-desktop on a new temporary library with the test hooks on;
// `library` names an existing library folder instead, which stop() leaves.
export async function startDesktop({ env = {}, library: existing } = {}) {
  const root = mkdtempSync(join(tmpdir(), "nibbet-e2e-"));
  const library = existing ?? join(root, "library");
  const files = join(root, "files");
  if (!existing) mkdirSync(library);
  mkdirSync(files);
  const token = randomBytes(24).toString("hex");
  const child = spawn(DESKTOP_EXE, [], {
    env: {
      ...process.env,
      NIBBET_SHELL: "loopback",
      NIBBET_SHELL_PORT: "0",
      NIBBET_SHELL_TOKEN: token,
      NIBBET_SHELL_TEST_HOOKS: "1",
      NIBBET_APP_DATA_DIR: library,
      NO_COLOR: "1",
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  const exited = new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
  let ended = false;
  void exited.then(() => (ended = true));

  const url = await waitFor(
    () => {
      if (ended) throw new Error(`nibbet-desktop ended before listening:\n${log}`);
      return /loopback shell listening url="(http:\/\/127\.0\.0\.1:\d+\/\?token=[^"]+)"/.exec(log)?.[1];
    },
    { timeout: 2 * WAIT_LIMIT, message: "the loopback shell" },
  );
  const origin = new URL(url).origin;

  const app = {
    url,
    origin,
    token,
    library,
    files,
    get log() {
      return log;
    },
    // A command straight over HTTP, for seeding and checking; rejects with the
    // native error string.
    async invoke(command, args = {}) {
      const res = await httpCall(origin, token, "POST", `/__nibbet/invoke/${encodeURIComponent(command)}`, args);
      const text = res.body.toString("utf8");
      const value = text === "" ? null : JSON.parse(text);
      if (res.status !== 200) throw new Error(typeof value === "string" ? value : `status ${res.status}`);
      return value;
    },
    // The next open-dialog result: a list of paths, or null for a cancel.
    async setDialogResult(paths) {
      const res = await httpCall(origin, token, "POST", "/__nibbet/test/dialog", paths);
      if (res.status >= 300) throw new Error(`dialog hook answered ${res.status}`);
    },
    async dropFiles(paths) {
      const res = await httpCall(origin, token, "POST", "/__nibbet/test/drop", paths);
      if (res.status >= 300) throw new Error(`drop hook answered ${res.status}`);
    },
    // The last clipboard image as PNG bytes, or null when none was set.
    async clipboardPng() {
      const res = await httpCall(origin, token, "GET", "/__nibbet/test/clipboard");
      return res.status === 200 ? res.body : null;
    },
    // Writes a small PNG fixture into the test's file folder; its path.
    writePng(name, width = 24, height = 16, seed = 1) {
      const path = join(files, name);
      writeFileSync(path, fixturePng(width, height, seed));
      return path;
    },
    async stop() {
      if (!ended) {
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
  return app;
}

// A distinct picture per seed (a number or a text): different bytes, so no
// two fixtures share an asset.
export function fixturePng(width, height, seed = 1) {
  let h = 2166136261;
  for (const ch of String(seed)) h = Math.imul(h ^ ch.charCodeAt(0), 16777619) >>> 0;
  const noise = (x, y, k) => {
    let v = Math.imul(h ^ Math.imul(x + 1, 374761393) ^ Math.imul(y + 1, 668265263) ^ k, 2246822519) >>> 0;
    v ^= v >>> 13;
    return Math.imul(v, 3266489917) >>> 24;
  };
  return paintPng(width, height, (x, y) => [noise(x, y, 1), noise(x, y, 2), noise(x, y, 3)]);
}

export const SEED_EXE = process.env.NIBBET_E2E_SEED ?? join(repo, "build/dev/tests/e2e/nibbet-e2e-seed");

// Puts `count` new pictures into the library from a second process (as the
// browser capture does); the new items, in order. Works while the desktop runs.
export async function seedImages(app, count, { frameId = null, prefix = "seed", offset = 0, shelves = 0 } = {}) {
  return seedLibrary(app.library, app.files, count, { frameId, prefix, offset, shelves });
}

// The same for a library folder with no desktop open on it: the pictures are
// written into `files` first. The seeding process makes the library if need be.
// `shelves`: every picture is also filed into that many new folders (the
// seeding process's --shelves), so count × (shelves + 1) items in all.
export async function seedLibrary(library, files, count, { frameId = null, prefix = "seed", offset = 0, shelves = 0 } = {}) {
  const items = [];
  if (shelves > 0 && count > 100) throw new Error("shelves are filled from one batch of at most 100 pictures");
  for (let start = 0; start < count; start += 100) {
    const paths = [];
    for (let i = start; i < Math.min(count, start + 100); i += 1) {
      const n = offset + i + 1;
      const path = join(files, `${prefix}-${n}.png`);
      writeFileSync(path, fixturePng(8, 8, `${prefix}-${n}`));
      paths.push(path);
    }
    const args = [...(frameId ? ["--frame", frameId] : []), ...(shelves > 0 ? ["--shelves", String(shelves)] : []), ...paths];
    const out = await new Promise((resolvePromise, reject) => {
      const child = spawn(SEED_EXE, args, {
        env: { ...process.env, NIBBET_APP_DATA_DIR: library, NO_COLOR: "1" },
        stdio: ["ignore", "pipe", "pipe"],
      });
      let stdout = "";
      let stderr = "";
      child.stdout.on("data", (d) => (stdout += d));
      child.stderr.on("data", (d) => (stderr += d));
      child.on("error", reject);
      child.on("exit", (code) =>
        code === 0 ? resolvePromise(stdout) : reject(new Error(`seeding failed (${code}): ${stderr}`)),
      );
    });
    items.push(...JSON.parse(out));
  }
  return items;
}

// Whether this build answers `command` (some commands arrive later than others).
export async function commandAvailable(app, command, args = {}) {
  try {
    await app.invoke(command, args);
    return true;
  } catch (error) {
    return !/not available in this build/.test(String(error.message ?? error));
  }
}

// --- the browser -----------------------------------------------------------------------

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}

// Opens the application's page in a fresh context. `page.calls` lists every
// command the page invoked ({ command, args, at }), in the order sent.
// `exposeStore` hands the page's state store to the test as window.__nibbetStore,
// and its operations and selectors as window.__nibbetOps;
// `prepare(context)` runs before the page opens (init scripts, routes).
export async function openPage(
  browser,
  app,
  { exposeStore = true, viewport = { width: 1280, height: 800 }, url, prepare } = {},
) {
  const context = await browser.newContext({ viewport });
  if (prepare) await prepare(context);
  if (exposeStore) {
    await context.addInitScript(() => {
      window.__NIBBET_EXPOSE_STORE__ = true;
    });
  }
  const page = await context.newPage();
  const calls = [];
  page.on("request", (req) => {
    const path = new URL(req.url()).pathname;
    if (req.method() === "POST" && path.startsWith("/__nibbet/invoke/")) {
      let args = null;
      try {
        args = JSON.parse(req.postData() ?? "null");
      } catch {
        args = req.postData();
      }
      calls.push({ command: decodeURIComponent(path.slice("/__nibbet/invoke/".length)), args, at: Date.now() });
    }
  });
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  page.calls = calls;
  page.pageErrors = errors;
  page.callsOf = (command) => calls.filter((c) => c.command === command);
  await page.goto(url ?? app.url);
  if (exposeStore) await page.waitForFunction(() => window.__nibbetStore !== undefined);
  return page;
}

// Closes the page's context.
export async function closePage(page) {
  await page.context().close();
}

// Sets up a test file on one app and one browser, started before its first
// test and stopped after its last. The app is nibbet-desktop on a new library
// unless `start` starts another (the demo server, a desktop already running);
// `setup` runs once both are up, `teardown` before they stop. The returned
// object is filled before the file's first test runs: { app, browser }.
export function withDesktopAndBrowser({ start = () => startDesktop(), setup, teardown } = {}) {
  const fixture = {};
  before(async () => {
    fixture.app = await start();
    fixture.browser = await launchBrowser();
    await setup?.(fixture);
  });
  after(async () => {
    await teardown?.(fixture);
    await fixture.browser?.close();
    await fixture.app?.stop();
  });
  return fixture;
}

// Waits until the page has invoked `command` at least `count` times; the calls.
export async function waitForCalls(page, command, count = 1, timeout = WAIT_LIMIT) {
  return waitFor(
    () => {
      const found = page.callsOf(command);
      return found.length >= count ? found : null;
    },
    { timeout, message: `${count} call(s) of ${command}` },
  );
}

// The functions below run `fn(store, arg, op)` in the page: `store` is the
// page's state store, `op` the operations and selectors the views call, each
// taking the store or its state: `op.selectFolder(s, id)`,
// `op.selectSelected(s.state).selectedIds`; the managers are the store's own
// (`s.preferences.setTheme("dark")`).

// Reads a value of the page's store: `storeValue(page, s => s.state.query)`.
export async function storeValue(page, fn, arg) {
  return page.evaluate(
    ([source, a]) => {
      const f = new Function("store", "arg", "op", `return (${source})(store, arg, op);`);
      return f(window.__nibbetStore, a, window.__nibbetOps);
    },
    [fn.toString(), arg],
  );
}

// Runs an operation of the page's store (awaited in the page).
export async function storeRun(page, fn, arg) {
  return page.evaluate(
    async ([source, a]) => {
      const f = new Function("store", "arg", "op", `return (${source})(store, arg, op);`);
      return await f(window.__nibbetStore, a, window.__nibbetOps);
    },
    [fn.toString(), arg],
  );
}

// Loads library pages until `count` items are in the list. A call made while
// a load is in flight (the footer's read-ahead) or while a reload waits adds
// nothing; the next change of state is waited for then, since asking again at
// once would spin without ever letting that load's reply in.
export async function loadLibraryTo(page, count) {
  await storeRun(
    page,
    async (s, n) => {
      const changed = () =>
        new Promise((resolve) => {
          const stop = s.subscribe(() => {
            stop();
            resolve();
          });
        });
      while (s.state.library.items.length < n && s.state.library.hasMore) {
        const before = s.state.library.items.length;
        if (!s.state.library.loading) await s.loader.loadMoreLibrary("user");
        if (s.state.library.items.length === before) await changed();
      }
    },
    count,
  );
}

// Waits until `fn(store)` in the page is truthy; its value.
export async function waitForStore(page, fn, arg, { timeout = WAIT_LIMIT, message } = {}) {
  return waitFor(() => storeValue(page, fn, arg), { timeout, message: message ?? fn.toString() });
}

// Waits until the page's event stream is open. A drop reaches the page only
// as an event, and one raised before the stream opens reaches no one.
export async function waitForEvents(page) {
  await page.evaluate(async () => {
    const unlisten = await window.__NIBBET__.listen("file-drop", () => undefined);
    unlisten();
  });
}

export async function screenshot(page, name) {
  mkdirSync(ARTEFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTEFACTS, `${name}.png`), fullPage: false });
}

// --- the gallery's library, shared by the gallery's test files ---------------------------

export const GALLERY_VIEWPORT = { width: 1400, height: 900 };

export const GALLERY_SIZE = 70;

// Seeds the gallery's library once for every file that uses it (a ctest
// fixture runs this, see CMakeLists.txt): `library` gets GALLERY_SIZE pictures
// and items.json lists them. Importing pictures is the slow part of a gallery
// file's set-up, so the files copy this library instead of each seeding their own.
export async function makeGalleryTemplate(template, { pictures = GALLERY_SIZE, shelves = 0 } = {}) {
  rmSync(template, { recursive: true, force: true });
  const files = mkdtempSync(join(tmpdir(), "nibbet-e2e-files-"));
  try {
    mkdirSync(join(template, "library"), { recursive: true });
    const items = await seedLibrary(join(template, "library"), files, pictures, { shelves });
    writeFileSync(join(template, "items.json"), JSON.stringify(items));
  } finally {
    rmSync(files, { recursive: true, force: true });
  }
}

// Sets up a test file on one desktop and one browser: a library holding
// GALLERY_SIZE seeded pictures, more than one page, and the folder "Posters"
// (empty). It is a copy of the template named by NIBBET_E2E_GALLERY when that
// is set, else seeded here. The returned object is filled before the file's
// first test runs: { app, browser, folder, items } (items oldest first).
export function useGalleryLibrary({ template = process.env.NIBBET_E2E_GALLERY, pictures = GALLERY_SIZE, shelves = 0 } = {}) {
  let copy = null;
  const fixture = withDesktopAndBrowser({
    start: async () => {
      if (!template) return startDesktop();
      copy = mkdtempSync(join(tmpdir(), "nibbet-e2e-gallery-"));
      cpSync(join(template, "library"), join(copy, "library"), { recursive: true });
      return startDesktop({ library: join(copy, "library") });
    },
    setup: async (f) => {
      f.items = template
        ? JSON.parse(readFileSync(join(template, "items.json"), "utf8"))
        : await seedImages(f.app, pictures, { shelves });
      f.folder = await f.app.invoke("create_frame", { parentId: null, name: "Posters" });
    },
  });
  // After the desktop has stopped, which the hook above does.
  after(() => {
    if (copy) rmSync(copy, { recursive: true, force: true });
  });
  return fixture;
}

// The large library: several thousand items, seeded once per run like the
// gallery's (the ctest fixture e2e.large-template), for the tests of a user's
// place deep in a long list. Its 60 pictures stand in the Inbox and in each
// of 49 shelves, decoded once.
export const LARGE_PICTURES = 60;
export const LARGE_SHELVES = 49;
export const LARGE_SIZE = LARGE_PICTURES * (LARGE_SHELVES + 1);

export function useLargeLibrary() {
  return useGalleryLibrary({ template: process.env.NIBBET_E2E_LARGE, pictures: LARGE_PICTURES, shelves: LARGE_SHELVES });
}

// Opens the Frames page of all items and waits until its first page of cards
// has been loaded and drawn.
export async function openFramesPage(page) {
  await page.locator(".nav-row", { hasText: "Frames" }).click();
  await waitForStore(page, (s) => s.state.activeView === "frames" && s.state.library.items.length >= 60 && !s.state.library.loading);
  await page.locator(".nibbet-card").first().waitFor();
}

// The ids of the cards shown, in order.
export const galleryIds = (page) => storeValue(page, (s, _, op) => op.selectShownList(s.state).matchingIds);
export const cardOf = (page, id) => page.locator(`.nibbet-card[data-nibbet-id="${id}"]`);
export const lastPageCall = (page) => page.callsOf("list_nibbet_page").at(-1);

// --- demo mode: the built page without the bridge ----------------------------------------

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

export async function startDemoServer(dist = UI_DIST) {
  const root = resolve(dist);
  statSync(join(root, "index.html"));
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = normalize(join(root, path === "/" ? "index.html" : path));
    if (file !== root && !file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    let body;
    try {
      body = readFileSync(file);
    } catch {
      file = join(root, "index.html");
      body = readFileSync(file);
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    stop: () => new Promise((r) => server.close(() => r())),
  };
}
