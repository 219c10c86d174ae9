// The state the application starts from, and what the store asks of the
// browser (replaced in tests).
import * as api from "../api/client";
import { INITIAL_FILTER_DRAFT } from "../api/filter";
import { initialPreferences } from "./managers/preferencesController";
import { emptyPagedList } from "./pagedList";
import * as prefs from "./preferences";
import * as sel from "./selection";
import type { LibraryState } from "./types";

export interface StoreDeps {
  confirm(message: string): boolean;
  systemPrefersDark(): boolean;
  watchSystemTheme(onChange: (dark: boolean) => void): () => void;
}

export const browserDeps: StoreDeps = {
  confirm: (message) => {
    try {
      return window.confirm(message);
    } catch {
      return false;
    }
  },
  systemPrefersDark: prefs.systemPrefersDark,
  watchSystemTheme: (onChange) => {
    try {
      const mq = window.matchMedia("(prefers-color-scheme: dark)");
      const handler = (e: MediaQueryListEvent) => onChange(e.matches);
      mq.addEventListener("change", handler);
      return () => mq.removeEventListener("change", handler);
    } catch {
      return () => undefined;
    }
  },
};

export function initialState(deps: StoreDeps): LibraryState {
  return {
    activeView: "home",
    selectedFrameId: null,
    assetRoot: "",
    defaultFrameId: null,
    frames: [],
    recentItems: [],
    frameCounts: {},
    revision: "",
    snapshotRevision: "",
    library: emptyPagedList(),
    trash: emptyPagedList(),
    trashedFrames: [],
    trashLoaded: false,
    trashFirstLoadRequested: false,
    trashSort: "newest",
    colorResultsChanged: false,
    paletteIndex: null,
    query: "",
    sortMode: "newest",
    sourceFilter: "all",
    filter: INITIAL_FILTER_DRAFT,
    knownTags: [],
    refreshing: false,
    errorNotice: null,
    openItem: null,
    previewItem: null,
    contextMenu: null,
    folderModal: null,
    demo: { marks: {}, folderOverrides: {}, titleOverrides: {} },
    selection: sel.clearedSelection(),
    tagStore: {},
    tagStatus: {},
    undo: null,
    undoPending: false,
    trashRowState: "idle",
    importQueue: [],
    integrationStatus: api.initialIntegrationStatus(),
    itemPalette: { nibbetId: null, palette: null, error: null },
    ...initialPreferences(deps),
  };
}

// The sample library shows nothing of a desktop library's lists.
export function clearedForDemo(s: LibraryState): Partial<LibraryState> {
  return {
    frames: [],
    library: { ...s.library, items: [], total: 0, hasMore: false },
    recentItems: [],
    frameCounts: {},
    trash: { ...s.trash, items: [], total: 0, hasMore: false },
    trashedFrames: [],
    assetRoot: "",
    defaultFrameId: null,
    errorNotice: null,
    trashLoaded: false,
    trashFirstLoadRequested: false,
  };
}
