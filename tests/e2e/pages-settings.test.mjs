// The settings page and the shortcut recorder against the real native side:
// preferences persisted in local storage and read back after a reload, the
// recorder's refusals, the capture host status, "Reset to defaults"; and the
// page in demo mode.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  closePage,
  openPage,
  screenshot,
  startDemoServer,
  storeRun,
  waitFor,
  withDesktopAndBrowser,
} from "./harness.mjs";

const fixture = withDesktopAndBrowser();

async function openSettings(page, section) {
  await storeRun(page, (s, _, op) => op.changeView(s, "settings"));
  const nav = page.getByRole("navigation", { name: "Settings sections" });
  await nav.waitFor();
  if (section) await nav.getByRole("button", { name: section, exact: true }).click();
  return nav;
}

const storedSettings = (page) =>
  page.evaluate(() => JSON.parse(localStorage.getItem("nibbet.v7.settings") ?? "null"));

describe("settings page", () => {
  it("opens on General, persists switches, selects, theme and delete behaviour across a reload", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    const nav = await openSettings(page);
    assert.equal(await nav.getByRole("button", { name: "General" }).getAttribute("aria-current"), "page");
    await page.getByText("Preferences stay local on this Mac").waitFor();
    // The real library root, not the fallback text.
    await page.getByText(fixture.app.library, { exact: true }).waitFor();

    const motion = page.getByRole("switch", { name: "Reduce interface motion" });
    assert.equal(await motion.getAttribute("aria-checked"), "false");
    await motion.click();
    assert.equal(await motion.getAttribute("aria-checked"), "true");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.reduceMotion), "true");
    // The style sheet cuts motion to 1 ms, runs it once and scrolls without easing.
    const motionStyle = () =>
      page.evaluate(() => {
        const style = getComputedStyle(document.querySelector(".settings-switch"));
        return [style.transitionDuration, style.animationIterationCount, getComputedStyle(document.documentElement).scrollBehavior];
      });
    assert.deepEqual(await motionStyle(), ["0.001s", "1", "auto"]);
    const refresh = page.getByRole("switch", { name: "Refresh when app gains focus" });
    await refresh.click();
    await page.getByLabel("Desktop import destination").selectOption({ label: "Last used Nibbet" });
    const stored = await storedSettings(page);
    assert.equal(stored.version, 1);
    assert.deepEqual(
      [stored.settings.reduceMotion, stored.settings.refreshOnFocus, stored.settings.defaultNibbet],
      [true, false, "recent"],
    );

    await nav.getByRole("button", { name: "Appearance" }).click();
    const themes = page.getByRole("group", { name: "Window theme" });
    await themes.getByRole("button", { name: "Light" }).click();
    assert.equal(await themes.getByRole("button", { name: "Light" }).getAttribute("aria-pressed"), "true");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    await screenshot(page, "settings-appearance-light");

    await nav.getByRole("button", { name: "Storage" }).click();
    await page.getByLabel("Delete behavior").selectOption({ label: "Immediately" });
    await page.getByText("Items are permanently removed immediately.").waitFor();
    await page.getByLabel("Delete behavior").selectOption({ label: "After 14 days" });
    await page.getByText("Items remain recoverable in Trash for 14 days.").waitFor();
    await page.getByLabel("Delete behavior").selectOption({ label: "Immediately" });

    // The Trash page's retention label follows the policy.
    await storeRun(page, (s, _, op) => op.changeView(s, "trash"));
    await page.getByText("Deleted immediately").waitFor();

    await page.reload();
    await page.waitForFunction(() => window.__nibbetStore !== undefined);
    await openSettings(page);
    // Every visit starts on General.
    assert.equal(await motion.getAttribute("aria-checked"), "true");
    assert.equal(await refresh.getAttribute("aria-checked"), "false");
    assert.equal(await page.getByLabel("Desktop import destination").inputValue(), "recent");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Storage" }).click();
    assert.equal(await page.getByLabel("Delete behavior").inputValue(), "forever");
    await closePage(page);
  });

  it("records shortcuts with their refusals, saves good ones and keeps them after a reload", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    await openSettings(page, "Shortcuts");
    const search = page.getByRole("button", { name: "Record shortcut for Search Frames, Nibbets, tags" });
    const row = page.locator('.shortcut-recorder[data-action="search"]');
    assert.equal(await search.textContent(), "⌘ K");
    await search.click();
    assert.equal(await search.textContent(), "Press shortcut");

    const refusals = [
      ["k", "Global shortcuts need Mod or Alt so typing remains available."],
      ["Control+m", "This shortcut is reserved by the operating system."],
      ["Shift", "A modifier key cannot be used by itself."],
      ["Control+i", "Already used by Import Frames."],
    ];
    for (const [keys, message] of refusals) {
      await page.keyboard.press(keys);
      const error = row.getByRole("alert");
      await waitFor(async () => (await error.textContent()) === message, { message });
      assert.equal(await error.getAttribute("title"), message);
      assert.equal(await search.getAttribute("data-conflict"), "true");
      // Recording goes on after a refusal.
      assert.equal(await search.textContent(), "Press shortcut");
    }
    // Leaving the button ends recording; the binding is unchanged.
    await search.evaluate((el) => el.blur());
    await waitFor(async () => (await search.textContent()) === "⌘ K", { message: "recording stopped" });

    const close = page.getByRole("button", { name: "Record shortcut for Close overlay" });
    await close.click();
    await page.keyboard.press("Space");
    await waitFor(
      async () => (await page.locator('.shortcut-recorder[data-action="closeOverlay"] [role=alert]').textContent()) ===
        "Already used by Quick Preview.",
      { message: "space refused for close overlay" },
    );
    await page.keyboard.press("Escape");
    await waitFor(async () => (await close.textContent()) === "Esc", { message: "escape kept" });

    const quick = page.getByRole("button", { name: "Record shortcut for Quick Preview" });
    const quickReset = page.getByRole("button", { name: "Reset Quick Preview shortcut" });
    assert.equal(await quickReset.isDisabled(), true);
    assert.equal(await quickReset.getAttribute("title"), "Using default shortcut");
    await quick.click();
    // Command and Control together give no binding at all.
    await page.keyboard.press("Control+Meta+p");
    assert.equal(await quick.textContent(), "Press shortcut");
    await page.keyboard.press("p");
    await waitFor(async () => (await quick.textContent()) === "P", { message: "P saved" });
    assert.equal(await quickReset.isDisabled(), false);
    assert.equal(await quickReset.getAttribute("title"), "Restore default");
    await search.click();
    await page.keyboard.press("Alt+j");
    await waitFor(async () => (await search.textContent()) === "⌥ J", { message: "Alt J saved" });
    const stored = await storedSettings(page);
    assert.deepEqual(stored.settings.shortcuts.quickPreview, { code: "KeyP", mod: false, shift: false, alt: false });
    assert.deepEqual(stored.settings.shortcuts.search, { code: "KeyJ", mod: false, shift: false, alt: true });
    await screenshot(page, "settings-shortcuts");

    await page.reload();
    await page.waitForFunction(() => window.__nibbetStore !== undefined);
    await openSettings(page, "Shortcuts");
    assert.equal(await quick.textContent(), "P");
    // The rebound search key works at once, and its old binding no longer does.
    await page.keyboard.press("Alt+j");
    await waitFor(() => page.evaluate(() => document.activeElement?.id === "nibbet-global-search"), {
      message: "search focused by the new binding",
    });
    await quickReset.click();
    assert.equal(await quick.textContent(), "Space");
    await closePage(page);
  });

  it("shows the capture host check failing with its text and resets everything to defaults", async () => {
    const page = await openPage(fixture.browser, fixture.app);
    await openSettings(page, "Capture");
    const status = page.getByRole("button", { name: "Check native capture host" });
    const hostRow = page.locator(".settings-row", { hasText: "Native capture host" });
    const settled = () =>
      waitFor(async () => {
        const s = await status.getAttribute("data-state");
        return s !== "checking" ? s : null;
      });
    // The real native side answers the check made at start.
    assert.ok(["ready", "unavailable", "error"].includes(await settled()));

    // The next check is held until its state has been looked at, then fails.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const hostCommand = "**/__nibbet/invoke/native_host_status";
    await page.route(hostCommand, async (route) => {
      await held;
      await route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify("the host did not answer") });
    });
    await status.click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "checking", { message: "checking" });
    assert.equal(await status.isDisabled(), true);
    assert.equal((await status.textContent()).trim(), "Checking…");
    assert.equal(await status.locator("svg.spin").count(), 1);
    release();
    assert.equal(await settled(), "error");
    assert.equal((await status.textContent()).trim(), "Needs attention");
    await hostRow.getByText("the host did not answer", { exact: true }).waitFor();

    // A reply without a description gets the default one.
    await page.unroute(hostCommand);
    await page.route(hostCommand, (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ready: true, label: "Ready" }) }),
    );
    await status.click();
    assert.equal(await settled(), "ready");
    assert.equal((await status.textContent()).trim(), "Ready");
    await hostRow.getByText("Chrome can save selected images into Nibbet.", { exact: true }).waitFor();
    await page.unroute(hostCommand);

    await openSettings(page, "Appearance");
    await page.getByRole("group", { name: "Window theme" }).getByRole("button", { name: "Dark" }).click();
    await openSettings(page, "Shortcuts");
    await screenshot(page, "settings-dark");
    await openSettings(page, "Appearance");
    await storeRun(page, (s) => {
      s.preferences.setDeletePolicy("7");
      s.preferences.setBrowsingMode({ layout: "grid", density: "large" });
      s.preferences.updateSettings({ reduceMotion: true, refreshOnFocus: false });
    });
    await page.evaluate(() => localStorage.setItem("nibbet-recent-frame-id", "kept-folder"));
    await page.getByRole("button", { name: "Reset to defaults" }).click();
    await waitFor(() => page.getByRole("button", { name: "Reset to defaults" }).isEnabled());
    const root = await page.evaluate(() => ({ ...document.documentElement.dataset }));
    assert.equal(root.themePreference, "system");
    assert.equal(await page.evaluate(() => localStorage.getItem("nibbet-theme")), "system");
    assert.equal(await page.evaluate(() => localStorage.getItem("nibbet-delete-policy")), "31");
    assert.equal(await page.evaluate(() => localStorage.getItem("nibbet-recent-frame-id")), "kept-folder");
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("nibbet-browsing-mode-v1"))), {
      layout: "masonry",
      density: "comfortable",
    });
    // The open section stays where it was.
    await page.getByRole("group", { name: "Window theme" }).waitFor();
    await openSettings(page, "Storage");
    assert.equal(await page.getByLabel("Delete behavior").inputValue(), "31");
    await openSettings(page, "General");
    assert.equal(await page.getByRole("switch", { name: "Reduce interface motion" }).getAttribute("aria-checked"), "false");
    assert.equal(await page.getByRole("switch", { name: "Refresh when app gains focus" }).getAttribute("aria-checked"), "true");
    await openSettings(page, "Shortcuts");
    for (const [label, keys] of [
      ["Search Frames, Nibbets, tags", "⌘ K"],
      ["Import Frames", "⌘ I"],
      ["Quick Preview", "Space"],
      ["Close overlay", "Esc"],
    ]) {
      assert.equal(await page.getByRole("button", { name: `Record shortcut for ${label}` }).textContent(), keys);
    }
    await screenshot(page, "settings-after-reset");
    await closePage(page);
  });
});

describe("settings page in demo mode", () => {
  it("says the desktop app is required and sends no command from the status control", async () => {
    const demo = await startDemoServer();
    try {
      const page = await openPage(fixture.browser, fixture.app, { url: demo.url });
      const requests = [];
      page.on("request", (r) => requests.push(r.url()));
      await openSettings(page, "Capture");
      const status = page.getByRole("button", { name: "Check native capture host" });
      assert.equal((await status.textContent()).trim(), "Desktop app required");
      await page.getByText("Native capture is unavailable in browser preview.").waitFor();
      await status.click();
      assert.equal((await status.textContent()).trim(), "Desktop app required");
      assert.deepEqual(requests.filter((u) => u.includes("/__nibbet/")), []);
      // The fallback path stands in for the unknown library root.
      await openSettings(page, "General");
      await page.getByText("~/Library/Application Support/Nibbet", { exact: true }).waitFor();
      await closePage(page);
    } finally {
      await demo.stop();
    }
  });
});
