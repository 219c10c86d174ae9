import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultBindings } from "./bindings";
import * as prefs from "./preferences";

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("reading stored preferences", () => {
  it.each([
    { key: prefs.THEME_KEY, stored: "Dark", read: prefs.readTheme, value: "system" },
    { key: prefs.THEME_KEY, stored: "dark", read: prefs.readTheme, value: "dark" },
    { key: prefs.DELETE_POLICY_KEY, stored: "30", read: prefs.readDeletePolicy, value: "31" },
    { key: prefs.DELETE_POLICY_KEY, stored: "forever", read: prefs.readDeletePolicy, value: "forever" },
  ])("$key holding $stored reads as $value", ({ key, stored, read, value }) => {
    localStorage.setItem(key, stored);
    expect(read()).toBe(value);
  });

  it.each([
    { stored: '{"width":500}', expect: { width: 380 } },
    { stored: '{"width":100}', expect: { width: 220 } },
    { stored: '{"width":"300"}', expect: { width: 240 } },
    { stored: '{"width":301.6}', expect: { width: 302 } },
    { stored: '{"expandedIds":["a",3,"a","b"],"pinnedIds":"x"}', expect: { expandedIds: ["a", "b"], pinnedIds: [] } },
    { stored: '{"collapsed":"true","includeDescendants":true}', expect: { collapsed: false, includeDescendants: true } },
    { stored: "not json", expect: {} },
    { stored: "[1,2]", expect: {} },
  ])("navigator $stored", ({ stored, expect: patch }) => {
    localStorage.setItem(prefs.NAVIGATOR_KEY, stored);
    expect(prefs.readNavigatorState()).toEqual({ ...prefs.defaultNavigatorState(), ...patch });
  });

  it.each([
    { stored: '{"layout":"grid","density":"huge"}', mode: { layout: "grid", density: "comfortable" } },
    { stored: '{"density":"large"}', mode: { layout: "masonry", density: "large" } },
    { stored: null, mode: { layout: "masonry", density: "comfortable" } },
    { stored: "{oops", mode: { layout: "masonry", density: "comfortable" } },
  ])("browsing mode $stored", ({ stored, mode }) => {
    if (stored !== null) localStorage.setItem(prefs.BROWSING_MODE_KEY, stored);
    expect(prefs.readBrowsingMode()).toEqual(mode);
  });

  it("takes all settings defaults for an envelope of another version or without settings", () => {
    for (const stored of ['{"version":2,"settings":{"refreshOnFocus":false}}', '{"version":1}', '"x"', "{"]) {
      localStorage.setItem(prefs.SETTINGS_KEY, stored);
      expect(prefs.readSettings()).toEqual(prefs.defaultSettings());
    }
  });

  it("checks each setting and each shortcut by itself", () => {
    localStorage.setItem(
      prefs.SETTINGS_KEY,
      JSON.stringify({
        version: 1,
        settings: {
          defaultNibbet: "recent",
          refreshOnFocus: false,
          reduceMotion: "yes",
          shortcuts: { search: { code: "f", mod: true, shift: true }, importFrames: { mod: true } },
        },
      }),
    );
    const s = prefs.readSettings();
    expect(s.defaultNibbet).toBe("recent");
    expect(s.refreshOnFocus).toBe(false);
    expect(s.reduceMotion).toBe(false);
    expect(s.shortcuts.search).toEqual({ code: "KeyF", mod: true, shift: true, alt: false });
    expect(s.shortcuts.importFrames).toEqual(defaultBindings().importFrames);
  });

  it("falls back to defaults when storage throws, and writing stays silent", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(prefs.readPreferences()).toEqual({
      theme: "system",
      deletePolicy: "31",
      navigator: prefs.defaultNavigatorState(),
      browsingMode: prefs.defaultBrowsingMode(),
      recentFrameId: null,
      settings: prefs.defaultSettings(),
    });
    expect(() => prefs.writePreferences(prefs.readPreferences())).not.toThrow();
  });
});

describe("writing at start", () => {
  it("replaces damaged values by their checked form", () => {
    localStorage.setItem(prefs.THEME_KEY, "Dark");
    localStorage.setItem(prefs.NAVIGATOR_KEY, '{"width":500,"expandedIds":["a","a"]}');
    localStorage.setItem(prefs.SETTINGS_KEY, '{"version":1,"settings":{"defaultNibbet":"inbox","extra":1}}');
    prefs.writePreferences(prefs.readPreferences());
    expect(localStorage.getItem(prefs.THEME_KEY)).toBe("system");
    expect(localStorage.getItem(prefs.NAVIGATOR_KEY)).toBe(
      '{"collapsed":false,"width":380,"expandedIds":["a"],"pinnedIds":[],"includeDescendants":false}',
    );
    expect(localStorage.getItem(prefs.BROWSING_MODE_KEY)).toBe('{"layout":"masonry","density":"comfortable"}');
    const envelope = JSON.parse(localStorage.getItem(prefs.SETTINGS_KEY) ?? "null");
    expect(Object.keys(envelope)).toEqual(["version", "settings"]);
    expect(Object.keys(envelope.settings)).toEqual([
      "defaultNibbet",
      "preventDuplicates",
      "refreshOnFocus",
      "captureConfirmations",
      "reduceMotion",
      "shortcuts",
    ]);
    expect(envelope.settings.defaultNibbet).toBe("inbox");
    expect(envelope.settings.shortcuts.search).toEqual({ code: "KeyK", mod: true, shift: false, alt: false });
  });
});
