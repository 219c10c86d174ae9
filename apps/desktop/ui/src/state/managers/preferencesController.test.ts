import { beforeEach, describe, expect, it } from "vitest";
import { testStore } from "../../test/store";
import * as prefs from "../preferences";

beforeEach(() => {
  localStorage.clear();
  delete document.documentElement.dataset.theme;
});

describe("the preferences in the state", () => {
  it("starts from what was stored, normalised, and writes the normal form back", () => {
    localStorage.setItem(prefs.THEME_KEY, "dark");
    localStorage.setItem(prefs.DELETE_POLICY_KEY, "9000");
    localStorage.setItem(prefs.NAVIGATOR_KEY, JSON.stringify({ width: 10_000, expandedIds: ["a", "a", 3] }));
    const store = testStore();
    expect(store.state.theme).toBe("dark");
    expect(store.state.effectiveTheme).toBe("dark");
    expect(store.state.deletePolicy).toBe(prefs.normalizeDeletePolicy("9000"));
    expect(store.state.navigator.width).toBe(prefs.NAVIGATOR_MAX_WIDTH);
    expect(store.state.navigator.expandedIds).toEqual(["a"]);
    store.preferences.start();
    expect(prefs.readPreferences().navigator).toEqual(store.state.navigator);
    expect(localStorage.getItem(prefs.DELETE_POLICY_KEY)).toBe(store.state.deletePolicy);
    expect(document.documentElement.dataset.theme).toBe("dark");
    store.preferences.dispose();
  });

  it("keeps every change in the state and in storage, in its normal form", () => {
    const store = testStore();
    const p = store.preferences;
    p.setTheme("light");
    p.setDeletePolicy("7");
    p.setNavigator({ width: 1, includeDescendants: true });
    p.setExpanded("a", true);
    p.setExpanded("b", true);
    p.setExpanded("a", false);
    p.setBrowsingMode({ layout: "grid" });
    p.updateSettings({ reduceMotion: true });
    const stored = prefs.readPreferences();
    expect(stored).toMatchObject({
      theme: "light",
      deletePolicy: "7",
      navigator: { width: prefs.NAVIGATOR_MIN_WIDTH, includeDescendants: true, expandedIds: ["b"] },
      browsingMode: { layout: "grid" },
      settings: { reduceMotion: true },
    });
    expect(store.state).toMatchObject(stored);
    expect(document.documentElement.getAttribute("data-reduce-motion")).toBe("true");
  });

  it("follows the system's theme while set to follow it, until disposed", () => {
    let tell: (dark: boolean) => void = () => undefined;
    let watching = 0;
    const store = testStore({
      watchSystemTheme: (onChange) => {
        watching += 1;
        tell = onChange;
        return () => (watching -= 1);
      },
    });
    store.preferences.start();
    expect(watching).toBe(1);
    tell(true);
    expect(store.state.effectiveTheme).toBe("dark");
    expect(document.documentElement.dataset.theme).toBe("dark");
    store.preferences.setTheme("light");
    tell(false);
    tell(true);
    expect(store.state.effectiveTheme).toBe("light");
    store.preferences.dispose();
    expect(watching).toBe(0);
  });

  it("resets to the defaults but keeps the last browsed folder", () => {
    const store = testStore();
    prefs.writeRecentFrameId("f1");
    const p = store.preferences;
    p.setTheme("dark");
    p.setDeletePolicy("forever");
    p.setBrowsingMode({ layout: "grid", density: "compact" });
    p.setExpanded("a", true);
    p.updateSettings({ refreshOnFocus: false });
    p.resetToDefaults();
    const stored = prefs.readPreferences();
    expect(stored.recentFrameId).toBe("f1");
    localStorage.clear();
    const fresh = testStore().state;
    for (const s of [store.state, stored]) {
      expect(s).toMatchObject({
        theme: fresh.theme,
        deletePolicy: fresh.deletePolicy,
        browsingMode: fresh.browsingMode,
        navigator: fresh.navigator,
        settings: fresh.settings,
      });
    }
  });
});
