// The user's preferences in the state: read at start, written back on every
// change, applied to the page, and the effective theme kept in step with the
// system's while the interface runs.
import type { DeletePolicy, ThemePreference } from "../../api/types";
import * as prefs from "../preferences";
import type { BrowsingMode, NavigatorState, Settings } from "../preferences";
import type { StoreDeps } from "../initialState";
import type { AppStore } from "../store";
import type { LibraryState } from "../types";

type PreferenceState = Pick<
  LibraryState,
  "theme" | "effectiveTheme" | "deletePolicy" | "navigator" | "browsingMode" | "recentFrameId" | "settings"
>;

export function initialPreferences(deps: StoreDeps): PreferenceState {
  const p = prefs.readPreferences();
  return {
    theme: p.theme,
    effectiveTheme: prefs.effectiveTheme(p.theme, deps.systemPrefersDark()),
    deletePolicy: p.deletePolicy,
    navigator: p.navigator,
    browsingMode: p.browsingMode,
    recentFrameId: p.recentFrameId,
    settings: p.settings,
  };
}

export class PreferencesController {
  private stopWatching: (() => void) | null = null;

  constructor(private readonly store: AppStore) {}

  // Writes back what was read (so that stored values are normalised), applies
  // it and follows the system theme until dispose().
  start(): void {
    const store = this.store;
    const s = store.state;
    prefs.writePreferences({
      theme: s.theme,
      deletePolicy: s.deletePolicy,
      navigator: s.navigator,
      browsingMode: s.browsingMode,
      recentFrameId: s.recentFrameId,
      settings: s.settings,
    });
    prefs.applyTheme(s.theme, s.effectiveTheme);
    prefs.applyReduceMotion(s.settings.reduceMotion);
    this.stopWatching = store.deps.watchSystemTheme((dark) => {
      const effective = prefs.effectiveTheme(store.state.theme, dark);
      if (effective !== store.state.effectiveTheme) {
        store.set({ effectiveTheme: effective });
        prefs.applyTheme(store.state.theme, effective);
      }
    });
  }

  dispose(): void {
    this.stopWatching?.();
    this.stopWatching = null;
  }

  setTheme(theme: ThemePreference): void {
    const effective = prefs.effectiveTheme(theme, this.store.deps.systemPrefersDark());
    this.store.set({ theme, effectiveTheme: effective });
    prefs.applyTheme(theme, effective);
    prefs.writeTheme(theme);
  }

  setDeletePolicy(policy: DeletePolicy): void {
    const normal = prefs.normalizeDeletePolicy(policy);
    this.store.set({ deletePolicy: normal });
    prefs.writeDeletePolicy(normal);
  }

  setNavigator(update: Partial<NavigatorState>): void {
    const navigator = prefs.normalizeNavigatorState({ ...this.store.state.navigator, ...update });
    this.store.set({ navigator });
    prefs.writeNavigatorState(navigator);
  }

  setExpanded(frameId: string, expanded: boolean): void {
    const ids = this.store.state.navigator.expandedIds.filter((id) => id !== frameId);
    this.setNavigator({ expandedIds: expanded ? [...ids, frameId] : ids });
  }

  setBrowsingMode(update: Partial<BrowsingMode>): void {
    const browsingMode = prefs.normalizeBrowsingMode({ ...this.store.state.browsingMode, ...update });
    this.store.set({ browsingMode });
    prefs.writeBrowsingMode(browsingMode);
  }

  updateSettings(changes: Partial<Settings>): void {
    const settings = prefs.mergeSettings(this.store.state.settings, changes);
    this.store.set({ settings });
    prefs.writeSettings(settings);
    prefs.applyReduceMotion(settings.reduceMotion);
  }

  // The settings page's "Reset to defaults"; the last browsed folder stays.
  resetToDefaults(): void {
    const settings = prefs.defaultSettings();
    prefs.writeSettings(settings);
    this.store.set({ settings });
    prefs.applyReduceMotion(settings.reduceMotion);
    this.setTheme("system");
    this.setDeletePolicy("31");
    this.setBrowsingMode({ layout: "masonry", density: "comfortable" });
    const navigator = prefs.defaultNavigatorState();
    this.store.set({ navigator });
    prefs.writeNavigatorState(navigator);
  }
}
