// The shell's token stays on the shell's own origin, and library pictures
// show only on the shell's page and only while they exist. Another server on
// 127.0.0.1 is the same site as the shell (ports do not count), so it gets
// every cookie of 127.0.0.1 and shares the browser's cache partition.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { describe, it } from "node:test";
import { cardOf, closePage, openPage, seedImages, waitFor, withDesktopAndBrowser } from "./harness.mjs";

let seeded;
const fixture = withDesktopAndBrowser({
  setup: async ({ app }) => {
    seeded = await seedImages(app, 2, { prefix: "token" });
  },
});

// A local server that keeps every request it gets; its page shows the image
// named in its query.
async function startOtherServer() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    const src = new URL(req.url, "http://x").searchParams.get("img");
    res.setHeader("Content-Type", "text/html");
    res.end(
      src
        ? `<!doctype html><img id="probe" src="${src.replace(/"/g, "&quot;")}">`
        : `<!doctype html><a id="back" href="/">a page of another server</a>`,
    );
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, seen, close: () => server.close() };
}

// Whether the picture at `src` draws on `page`, once it has settled either way.
function pictureShows(page, src) {
  return page.evaluate(
    (url) =>
      new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(img.naturalWidth > 0);
        img.onerror = () => resolve(false);
        img.src = url;
      }),
    src,
  );
}

async function firstCardSource(page, id) {
  await page.locator(".nav-row", { hasText: "Frames" }).click();
  const img = cardOf(page, id).locator("img");
  await waitFor(async () => img.evaluate((i) => i.complete && i.naturalWidth > 0).catch(() => false), {
    message: `card ${id} drawn`,
  });
  return new URL(await img.getAttribute("src"), page.url()).href;
}

describe("the shell's token and pictures", () => {
  it("never reach another server on 127.0.0.1, whatever the user opens there", async () => {
    const other = await startOtherServer();
    const { token } = fixture.app;
    const page = await openPage(fixture.browser, fixture.app);
    try {
      // Out of the address bar, and so out of history and referrers.
      await waitFor(async () => !page.url().includes("token="), { message: "the token left the address" });
      assert.deepEqual(await page.context().cookies(), []);
      const src = await firstCardSource(page, seeded[0].id);
      assert.ok(!src.includes(token), src);

      // The user opens the other server in the same browser: a page, a link
      // back, a page that shows the shell's picture by its exact address.
      await page.goto(`${other.origin}/`);
      await page.goto(`${other.origin}/?img=${encodeURIComponent(src)}`);
      const probe = page.locator("#probe");
      await waitFor(async () => probe.evaluate((i) => i.complete).catch(() => false), { message: "probe settled" });
      assert.equal(await probe.evaluate((i) => i.naturalWidth), 0, "the other page displayed a library picture");
      await page.goBack();
      await page.goBack();
      await waitFor(async () => page.url().startsWith(fixture.app.origin), { message: "back on the shell" });

      assert.ok(other.seen.length >= 2);
      for (const { url, headers } of other.seen) {
        const text = `${url} ${JSON.stringify(headers)}`;
        assert.ok(!text.includes(token), `the other server saw the token: ${text}`);
      }
    } finally {
      await closePage(page);
      other.close();
    }
  });

  it("shows no picture of an item deleted for good, not even from the browser's cache", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    try {
      const item = seeded[1];
      const src = await firstCardSource(page, item.id);
      assert.equal(await pictureShows(page, src), true);
      await fixture.app.invoke("delete_nibbets", { ids: [item.id], retentionDays: null });
      // Another page of the shell in the same browser shares its cache.
      const other = await page.context().newPage();
      await other.goto(`${fixture.app.origin}/__nibbet/bridge.js`);
      await waitFor(async () => !(await pictureShows(other, src)), { message: "the deleted picture gone" });
      await other.close();
      // A reload keeps the page working: the tab still has its token.
      await page.reload();
      await page.waitForFunction(() => window.__nibbetStore !== undefined);
      const kept = await firstCardSource(page, seeded[0].id);
      assert.equal(await pictureShows(page, kept), true);
    } finally {
      await closePage(page);
    }
  });
});
