// Imports through the page against the real native side: by the open dialog
// and by a file drop, with the progress notice, its failure list with Retry
// and Dismiss, and the summary toast with its undo of linked pictures.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import {
  closePage,
  commandAvailable,
  openPage,
  screenshot,
  startDesktop,
  storeRun,
  storeValue,
  waitForCalls,
  waitForEvents,
  waitForStore,
  withDesktopAndBrowser,
} from "./harness.mjs";

const app = await startDesktop();
const importsAvailable = await commandAvailable(app, "import_image_batch", {
  jobId: "probe",
  items: [],
  onEvent: { __nibbetChannel: 1 },
});
let page;
let alpha;
let beta;

withDesktopAndBrowser({
  start: () => app,
  setup: async ({ app, browser }) => {
    alpha = await app.invoke("create_frame", { parentId: null, name: "Alpha" });
    beta = await app.invoke("create_frame", { parentId: null, name: "Beta" });
    page = await openPage(browser, app);
    await waitForCalls(page, "list_nibbet_page");
    await waitForStore(page, (s) => !s.state.library.loading && !s.state.refreshing);
    await waitForEvents(page);
    // Every notice text the state passes through, in order.
    await page.evaluate(() => {
      window.__noticeTexts = [];
      const store = window.__nibbetStore;
      const { selectImportNotice } = window.__nibbetOps;
      store.subscribe(() => {
        const text = selectImportNotice(store.state)?.text ?? null;
        if (window.__noticeTexts.at(-1) !== text) window.__noticeTexts.push(text);
      });
    });
  },
  teardown: async () => {
    if (page) await closePage(page);
  },
});

const noticeTexts = async () => (await page.evaluate(() => window.__noticeTexts.splice(0))).filter((t) => t !== null);
const lastBatch = () => page.callsOf("import_image_batch").at(-1).args;

describe("imports", { skip: importsAvailable ? false : "this build has no batch import yet" }, () => {
  it("imports the dialog's files into the browsed folder, with progress and a summary", async () => {
    const good = [app.writePng("dialog-1.png", 20, 12, 301), app.writePng("dialog-2.png", 14, 30, 302)];
    const broken = join(app.files, "broken.png");
    writeFileSync(broken, "not a picture at all");
    await storeRun(page, (s, id, op) => op.selectFolder(s, id), alpha.id);
    await waitForStore(page, (s) => !s.state.library.loading);
    await app.setDialogResult([...good, broken]);
    await storeRun(page, (s) => s.imports.importFromPicker());

    const batch = lastBatch();
    assert.match(batch.jobId, /^import-job-/);
    assert.deepEqual(
      batch.items.map((i) => [i.frameId, i.filePath]),
      [...good, broken].map((p) => [alpha.id, p]),
    );
    assert.ok(batch.items.every((i) => /^import-/.test(i.requestId)));
    assert.deepEqual(Object.keys(batch.onEvent), ["__nibbetChannel"]);

    const toast = page.getByRole("region", { name: "Undoable action" });
    await toast.getByText("2 imported · 1 failed").waitFor();
    const texts = await noticeTexts();
    assert.equal(texts[0], "Importing 3 Frames");
    assert.equal(texts.at(-1), "Import complete · 1 failed");
    const titles = await storeValue(page, (s) => s.state.library.items.slice(0, 2).map((n) => n.originalPath.length > 0 && n.frameId));
    assert.deepEqual(titles, [alpha.id, alpha.id]);
    assert.equal(await storeValue(page, (s, id) => s.state.frameCounts[id], alpha.id), 2);
    assert.equal(await toast.getByRole("button", { name: "Undo", exact: true }).count(), 0, "nothing linked, nothing to undo");

    const notice = page.locator("[data-import-notice]");
    await notice.getByText("Show failed imports").click();
    await notice.getByText("broken.png").waitFor();
    await screenshot(page, "core-import-failures");

    // Retry: the same request id under a new job, still failing.
    const failedId = batch.items[2].requestId;
    await notice.getByRole("button", { name: "Retry" }).click();
    await waitForCalls(page, "import_image_batch", 2);
    const retry = lastBatch();
    assert.deepEqual(retry.items, [{ requestId: failedId, frameId: alpha.id, filePath: broken }]);
    assert.notEqual(retry.jobId, batch.jobId);
    await toast.getByText("1 failed").waitFor();
    await waitForStore(page, (s) => s.state.importQueue.length === 1 && s.state.importQueue[0].status === "failed");

    await notice.getByRole("button", { name: "Dismiss", exact: true }).click();
    await notice.waitFor({ state: "detached" });
  });

  it("imports dropped files; a known picture is linked and its undo deletes it for good", async () => {
    await storeRun(page, (s, id, op) => op.selectFolder(s, id), beta.id);
    await waitForStore(page, (s) => !s.state.library.loading);
    // dialog-1.png's content is already in Alpha: dropping a copy links it.
    const copy = app.writePng("copy-of-dialog-1.png", 20, 12, 301);
    const fresh = app.writePng("dropped.png", 9, 9, 303);
    const calls = page.callsOf("import_image_batch").length;
    await app.dropFiles([copy, fresh]);
    await waitForCalls(page, "import_image_batch", calls + 1);
    assert.deepEqual(
      lastBatch().items.map((i) => i.frameId),
      [beta.id, beta.id],
    );
    const toast = page.getByRole("region", { name: "Undoable action" });
    await toast.getByText("1 imported · 1 already in your Vault — linked into Beta").waitFor();
    const linkedId = await storeValue(page, (s) => s.state.undo.ids[0]);
    assert.equal(await storeValue(page, (s) => s.state.library.items.length), 2);

    await toast.getByRole("button", { name: "Undo", exact: true }).click();
    const [undo] = await waitForCalls(page, "delete_nibbets");
    assert.deepEqual(undo.args, { ids: [linkedId], retentionDays: 0 });
    await waitForStore(page, (s) => s.state.undo === null && !s.state.refreshing);
    const trashed = await app.invoke("list_trashed_nibbets");
    assert.ok(!trashed.some((n) => n.id === linkedId), "removed for good, not into the trash");

    // The same file into the same folder again: skipped, nothing added.
    const before = await storeValue(page, (s) => s.state.library.items.length);
    await app.dropFiles([fresh]);
    await toast.getByText("1 skipped").waitFor();
    assert.equal(await storeValue(page, (s) => s.state.library.items.length), before);
    await waitForStore(page, (s) => s.state.importQueue.length === 0);
  });
});
