// Preferences kept in the web view's local storage. Every reader checks what it
// finds and falls back to the default (storage missing, value missing, wrong
// form); no reader fails and no writer reports a failure.
import type { DefaultNibbet, DeletePolicy, Density, EffectiveTheme, Layout, ThemePreference } from "../api/types";
import { normalizeBindings, type ShortcutBindings } from "./bindings";

export const THEME_KEY = "nibbet-theme";
export const DELETE_POLICY_KEY = "nibbet-delete-policy";
export const NAVIGATOR_KEY = "nibbet-frame-navigator-v2";
export const BROWSING_MODE_KEY = "nibbet-browsing-mode-v1";
export const RECENT_FRAME_KEY = "nibbet-recent-frame-id";
export const SETTINGS_KEY = "nibbet.v7.settings";

function storage(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

export function readRaw(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeRaw(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // Storage refused (quota, privacy mode): the preference lives for this run only.
  }
}

function parseJson(text: string | null): { ok: true; value: unknown } | { ok: false } {
  if (text === null) return { ok: false };
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// --- theme -----------------------------------------------------------------

export function normalizeTheme(value: unknown): ThemePreference {
  return value === "light" || value === "dark" || value === "system" ? value : "system";
}

export function readTheme(): ThemePreference {
  return normalizeTheme(readRaw(THEME_KEY));
}

export function writeTheme(theme: ThemePreference): void {
  writeRaw(THEME_KEY, theme);
}

export function effectiveTheme(preference: ThemePreference, systemDark: boolean): EffectiveTheme {
  if (preference === "system") return systemDark ? "dark" : "light";
  return preference;
}

export function systemPrefersDark(): boolean {
  try {
    return window.matchMedia("(prefers-color-scheme: dark)").matches;
  } catch {
    return false;
  }
}

// The same as the page's boot script does before the first paint.
export function applyTheme(preference: ThemePreference, effective: EffectiveTheme): void {
  const root = document.documentElement;
  root.dataset.theme = effective;
  root.dataset.themePreference = preference;
  root.style.colorScheme = effective;
}

// --- delete policy ---------------------------------------------------------

export const DELETE_POLICIES: readonly DeletePolicy[] = ["forever", "7", "14", "24", "31"];

export function normalizeDeletePolicy(value: unknown): DeletePolicy {
  return DELETE_POLICIES.includes(value as DeletePolicy) ? (value as DeletePolicy) : "31";
}

export function readDeletePolicy(): DeletePolicy {
  return normalizeDeletePolicy(readRaw(DELETE_POLICY_KEY));
}

export function writeDeletePolicy(policy: DeletePolicy): void {
  writeRaw(DELETE_POLICY_KEY, policy);
}

// "forever" deletes for good (null); the others are days in the trash.
export function retentionDays(policy: DeletePolicy): number | null {
  return policy === "forever" ? null : Number(policy);
}

// --- navigator ---------------------------------------------------------------

export interface NavigatorState {
  collapsed: boolean;
  width: number;
  expandedIds: string[];
  pinnedIds: string[];
  includeDescendants: boolean;
}

export const NAVIGATOR_MIN_WIDTH = 220;
export const NAVIGATOR_MAX_WIDTH = 380;

export function defaultNavigatorState(): NavigatorState {
  return { collapsed: false, width: 240, expandedIds: [], pinnedIds: [], includeDescendants: false };
}

function textIds(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return [...new Set(value.filter((v): v is string => typeof v === "string"))];
}

export function normalizeNavigatorState(value: unknown): NavigatorState {
  if (!isObject(value)) return defaultNavigatorState();
  const width =
    typeof value.width === "number" && Number.isFinite(value.width)
      ? Math.min(NAVIGATOR_MAX_WIDTH, Math.max(NAVIGATOR_MIN_WIDTH, Math.round(value.width)))
      : 240;
  return {
    collapsed: value.collapsed === true,
    width,
    expandedIds: textIds(value.expandedIds),
    pinnedIds: textIds(value.pinnedIds),
    includeDescendants: value.includeDescendants === true,
  };
}

export function readNavigatorState(): NavigatorState {
  const parsed = parseJson(readRaw(NAVIGATOR_KEY));
  return parsed.ok ? normalizeNavigatorState(parsed.value) : defaultNavigatorState();
}

export function writeNavigatorState(state: NavigatorState): void {
  const normal = normalizeNavigatorState(state);
  writeRaw(
    NAVIGATOR_KEY,
    JSON.stringify({
      collapsed: normal.collapsed,
      width: normal.width,
      expandedIds: normal.expandedIds,
      pinnedIds: normal.pinnedIds,
      includeDescendants: normal.includeDescendants,
    }),
  );
}

// --- browsing mode -------------------------------------------------------------

export interface BrowsingMode {
  layout: Layout;
  density: Density;
}

export function defaultBrowsingMode(): BrowsingMode {
  return { layout: "masonry", density: "comfortable" };
}

export function normalizeBrowsingMode(value: unknown): BrowsingMode {
  if (!isObject(value)) return defaultBrowsingMode();
  const layout = value.layout;
  const density = value.density;
  return {
    layout: layout === "masonry" || layout === "grid" || layout === "list" ? layout : "masonry",
    density:
      density === "compact" || density === "comfortable" || density === "large"
        ? density
        : "comfortable",
  };
}

export function readBrowsingMode(): BrowsingMode {
  // A missing value counts as an empty object: each key then takes its default.
  const parsed = parseJson(readRaw(BROWSING_MODE_KEY) ?? "{}");
  return parsed.ok ? normalizeBrowsingMode(parsed.value) : defaultBrowsingMode();
}

export function writeBrowsingMode(mode: BrowsingMode): void {
  const normal = normalizeBrowsingMode(mode);
  writeRaw(BROWSING_MODE_KEY, JSON.stringify({ layout: normal.layout, density: normal.density }));
}

// --- last browsed folder ---------------------------------------------------------

export function readRecentFrameId(): string | null {
  const value = readRaw(RECENT_FRAME_KEY);
  return value === null || value === "" ? null : value;
}

export function writeRecentFrameId(id: string): void {
  writeRaw(RECENT_FRAME_KEY, id);
}

// --- settings ------------------------------------------------------------------

export interface Settings {
  defaultNibbet: DefaultNibbet;
  preventDuplicates: boolean;
  refreshOnFocus: boolean;
  captureConfirmations: boolean;
  reduceMotion: boolean;
  shortcuts: ShortcutBindings;
}

export function defaultSettings(): Settings {
  return {
    defaultNibbet: "ask",
    preventDuplicates: true,
    refreshOnFocus: true,
    captureConfirmations: true,
    reduceMotion: false,
    shortcuts: normalizeBindings(undefined),
  };
}

function bool(value: unknown, fallback: boolean): boolean {
  return typeof value === "boolean" ? value : fallback;
}

export function normalizeSettings(value: unknown): Settings {
  const d = defaultSettings();
  if (!isObject(value)) return d;
  const dn = value.defaultNibbet;
  return {
    defaultNibbet: dn === "ask" || dn === "inbox" || dn === "recent" ? dn : d.defaultNibbet,
    preventDuplicates: bool(value.preventDuplicates, d.preventDuplicates),
    refreshOnFocus: bool(value.refreshOnFocus, d.refreshOnFocus),
    captureConfirmations: bool(value.captureConfirmations, d.captureConfirmations),
    reduceMotion: bool(value.reduceMotion, d.reduceMotion),
    shortcuts: normalizeBindings(value.shortcuts),
  };
}

export function readSettings(): Settings {
  const parsed = parseJson(readRaw(SETTINGS_KEY));
  if (!parsed.ok || !isObject(parsed.value)) return defaultSettings();
  const envelope = parsed.value;
  if (envelope.version !== 1 || !("settings" in envelope)) return defaultSettings();
  return normalizeSettings(envelope.settings);
}

export function writeSettings(settings: Settings): void {
  const s = normalizeSettings(settings);
  const shortcuts: Record<string, unknown> = {};
  for (const [id, b] of Object.entries(s.shortcuts)) {
    shortcuts[id] = { code: b.code, mod: b.mod, shift: b.shift, alt: b.alt };
  }
  writeRaw(
    SETTINGS_KEY,
    JSON.stringify({
      version: 1,
      settings: {
        defaultNibbet: s.defaultNibbet,
        preventDuplicates: s.preventDuplicates,
        refreshOnFocus: s.refreshOnFocus,
        captureConfirmations: s.captureConfirmations,
        reduceMotion: s.reduceMotion,
        shortcuts,
      },
    }),
  );
}

// Merges changed keys into the current record and normalises the result.
export function mergeSettings(current: Settings, changes: Partial<Settings>): Settings {
  return normalizeSettings({ ...current, ...changes });
}

export function applyReduceMotion(reduceMotion: boolean): void {
  document.documentElement.setAttribute("data-reduce-motion", reduceMotion ? "true" : "false");
}

// --- everything at once ------------------------------------------------------------

export interface Preferences {
  theme: ThemePreference;
  deletePolicy: DeletePolicy;
  navigator: NavigatorState;
  browsingMode: BrowsingMode;
  recentFrameId: string | null;
  settings: Settings;
}

export function readPreferences(): Preferences {
  return {
    theme: readTheme(),
    deletePolicy: readDeletePolicy(),
    navigator: readNavigatorState(),
    browsingMode: readBrowsingMode(),
    recentFrameId: readRecentFrameId(),
    settings: readSettings(),
  };
}

// Written once at start, so a damaged value is replaced by its checked form.
export function writePreferences(p: Preferences): void {
  writeTheme(p.theme);
  writeDeletePolicy(p.deletePolicy);
  writeNavigatorState(p.navigator);
  writeBrowsingMode(p.browsingMode);
  writeSettings(p.settings);
}
