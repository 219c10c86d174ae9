// The Trash page against the real native side: one table of deleted items and
// folders, the type filter, restoring, and "Empty Trash", which counts and
// empties the whole trash whatever filter is set.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { closePage, openPage, screenshot, seedImages, storeRun, waitFor, withDesktopAndBrowser } from "./harness.mjs";

const fixture = withDesktopAndBrowser();

const trashedItems = async () => (await fixture.app.invoke("list_nibbet_page", { trashed: true, limit: 60 })).items;

async function openTrash(page) {
  await storeRun(page, (s, _, op) => op.changeView(s, "trash"));
  await page.getByRole("heading", { name: "Trash", level: 1 }).waitFor();
}

describe("trash page", () => {
  it("lists deleted Frames and Nibbets, filters by type and restores one entry", async () => {
    const items = await seedImages(fixture.app, 3, { prefix: "trash-a" });
    const folder = await fixture.app.invoke("create_frame", { parentId: null, name: "Old moods" });
    await fixture.app.invoke("delete_nibbets", { ids: [items[0].id, items[1].id], retentionDays: 31 });
    await fixture.app.invoke("delete_frame", { id: folder.id, retentionDays: 31 });

    const page = await openPage(fixture.browser, fixture.app);
    await openTrash(page);
    const table = page.getByRole("table", { name: "Deleted items" });
    await waitFor(async () => (await table.locator("tbody tr").count()) === 3, { message: "three rows" });
    await page.getByText("3 items · Permanently removed after 31 days").waitFor();
    const headers = await table.locator("thead th").allTextContents();
    assert.deepEqual(headers.slice(1), ["Name", "Type", "From", "Deleted", "Action"]);
    const folderRow = page.locator(`tr[data-entry-key="nibbet:${folder.id}"]`);
    await folderRow.getByText("Your Vault").waitFor();
    await folderRow.getByText("Nibbet", { exact: true }).waitFor();
    assert.match(await folderRow.locator("time").textContent(), /^Today, /);
    await screenshot(page, "trash");
    await storeRun(page, (s) => s.preferences.setTheme("dark"));
    await screenshot(page, "trash-dark");
    await storeRun(page, (s) => s.preferences.setTheme("light"));

    const types = page.getByRole("group", { name: "Filter Trash by item type" });
    await types.getByRole("button", { name: "Nibbets" }).click();
    assert.equal(await types.getByRole("button", { name: "Nibbets" }).getAttribute("aria-pressed"), "true");
    assert.equal(await table.locator("tbody tr").count(), 1);
    await page.getByText("1 item", { exact: true }).waitFor();
    await types.getByRole("button", { name: "Frames" }).click();
    assert.equal(await table.locator("tbody tr").count(), 2);
    await page.getByText("2 items", { exact: true }).waitFor();
    await types.getByRole("button", { name: "All items" }).click();

    // The sort menu: the folder was deleted last, so it leads "Newest first"
    // and closes "Oldest first", which the native side sorts.
    const keys = () => table.locator("tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.entryKey));
    const folderKey = `nibbet:${folder.id}`;
    assert.equal((await keys())[0], folderKey);
    const sortButton = page.getByRole("button", { name: "Deleted date" });
    await sortButton.click();
    const menu = page.getByRole("menu", { name: "Deleted date" });
    assert.equal(await menu.getByRole("menuitemradio", { name: "Newest first" }).getAttribute("aria-checked"), "true");
    await menu.getByRole("menuitemradio", { name: "Oldest first" }).click();
    await menu.waitFor({ state: "detached" });
    await waitFor(() => page.callsOf("list_nibbet_page").some((c) => c.args.sortMode === "deleted-oldest"), {
      message: "trash reloaded oldest first",
    });
    await waitFor(async () => (await keys()).at(-1) === folderKey, { message: "folder last" });
    assert.equal(page.callsOf("list_nibbet_page").at(-1).args.offset, 0);
    await sortButton.click();
    assert.equal(await menu.getByRole("menuitemradio", { name: "Oldest first" }).getAttribute("aria-checked"), "true");
    await menu.getByRole("menuitemradio", { name: "Newest first" }).click();
    await waitFor(async () => (await keys())[0] === folderKey, { message: "folder first again" });

    const row = page.locator(`tr[data-entry-key="frame:${items[0].id}"]`);
    const name = (await row.locator(".trash-name").textContent()).trim();
    await row.getByRole("button", { name: `Restore ${name}` }).click();
    await row.waitFor({ state: "detached" });
    // The row may leave before the native side has answered.
    await waitFor(async () => (await trashedItems()).map((i) => i.id).join() === items[1].id, {
      message: "only the other item left in the trash",
    });
    assert.equal(page.callsOf("restore_nibbets").at(-1).args.ids[0], items[0].id);
    await page.getByText("2 items · Permanently removed after 31 days").waitFor();
    await closePage(page);
  });

  it("empties the whole trash even while a search hides every entry", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    await openTrash(page);
    const button = page.getByRole("button", { name: "Empty Trash" });
    await waitFor(() => page.locator("tbody tr").count().then((n) => n === 2), { message: "two entries" });

    await storeRun(page, (s, _, op) => op.setQuery(s, "no entry is called this"));
    await waitFor(async () => (await page.locator("tbody tr").count()) === 0, { message: "search hides all" });
    // Whatever the filter shows, the trash still holds one item and one folder:
    // it is not called empty, and it can be emptied.
    await page.getByText("No matching items").waitFor();
    assert.equal(await page.getByText("Trash is empty").count(), 0);
    await waitFor(() => button.isEnabled(), { message: "Empty Trash enabled" });
    await button.click();
    const dialog = page.getByRole("dialog", { name: "Empty Trash?" });
    await dialog.waitFor();
    assert.equal(
      await dialog.locator(".modal-text").textContent(),
      "Permanently delete all 2 items? This cannot be undone.",
    );
    // Found by its class: its name turns to "Emptying…" while it runs.
    const confirm = dialog.locator(".trash-confirm");
    assert.equal((await confirm.textContent()).trim(), "Empty Trash");
    await waitFor(() => confirm.evaluate((el) => el === document.activeElement), { message: "confirm focused" });
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(page.callsOf("empty_trash").length, 0);

    // A failing empty is seen running, reported, and leaves the dialog open to try again.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route("**/__nibbet/invoke/empty_trash", async (route) => {
      await held;
      await route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify("the trash is busy") });
    });
    await button.click();
    await confirm.click();
    await waitFor(async () => (await confirm.textContent()).trim() === "Emptying…", { message: "emptying" });
    assert.equal(await confirm.isDisabled(), true);
    assert.equal(await dialog.getByRole("button", { name: "Cancel" }).isDisabled(), true);
    // Closing is ignored while it runs.
    await page.keyboard.press("Escape");
    await dialog.waitFor();
    release();
    await page.getByRole("alert").filter({ hasText: "the trash is busy" }).waitFor();
    await waitFor(() => confirm.isEnabled(), { message: "confirm enabled again" });
    assert.equal((await confirm.textContent()).trim(), "Empty Trash");
    assert.equal(await page.locator("tbody tr").count(), 0);
    assert.equal((await trashedItems()).length, 1);
    await page.unroute("**/__nibbet/invoke/empty_trash");

    await confirm.click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(page.callsOf("empty_trash").length, 2);
    assert.deepEqual(await trashedItems(), []);
    assert.deepEqual(await fixture.app.invoke("list_trashed_frames", {}), []);
    await storeRun(page, (s, _, op) => op.setQuery(s, ""));
    await page.getByText("Trash is empty").waitFor();
    await page.getByText("Deleted Frames and Nibbets will appear here.").waitFor();
    assert.equal(await button.isDisabled(), true);
    await closePage(page);
  });

  it("names a single item in the singular and keeps a failed thumbnail on its placeholder", async () => {
    const [item] = await seedImages(fixture.app, 1, { prefix: "trash-b", offset: 50 });
    await fixture.app.invoke("delete_nibbets", { ids: [item.id], retentionDays: 7 });
    const page = await openPage(fixture.browser, fixture.app);
    // Every picture request fails, the inline fallback too, so the row ends on its placeholder.
    await page.route("**/__nibbet/asset/**", (route) => route.abort());
    await page.route("**/__nibbet/invoke/asset_data_url", (route) => route.abort());
    await storeRun(page, (s) => s.preferences.setDeletePolicy("7"));
    await openTrash(page);
    await page.getByText("1 item · Permanently removed after 7 days").waitFor();
    const row = page.locator(`tr[data-entry-key="frame:${item.id}"]`);
    const name = (await row.locator(".trash-name").textContent()).trim();
    await row.getByRole("img", { name: `${name} preview unavailable` }).waitFor();
    await page.getByRole("button", { name: "Empty Trash" }).click();
    assert.equal(
      await page.getByRole("dialog", { name: "Empty Trash?" }).locator(".modal-text").textContent(),
      "Permanently delete all 1 item? This cannot be undone.",
    );
    await closePage(page);
  });
});
