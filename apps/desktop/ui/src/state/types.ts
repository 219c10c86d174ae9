// The application root's state: the one record the store holds and the views
// read. Kept apart from the store so that what computes from it (derive.ts)
// needs no import of the store itself.
import type {
  DeletePolicy,
  EffectiveTheme,
  FilterDraft,
  Frame,
  IntegrationStatus,
  Nibbet,
  NibbetPalette,
  PaletteIndexStatus,
  SortMode,
  SourceChoice,
  ThemePreference,
  TrashSort,
  View,
} from "../api/types";
import type { ImportEntry } from "./importQueue";
import type { BrowsingMode, NavigatorState, Settings } from "./preferences";
import type { DemoState } from "./queries";
import type { Selection } from "./selection";

export type UndoToast =
  | { kind: "nibbets"; ids: string[]; label: string }
  | { kind: "frame"; frameId: string; label: string }
  | { kind: "import-summary"; ids: string[]; label: string };

export type TagLoadState = "loading" | "ready" | "error";
export type TrashRowState = "idle" | "armed" | "success";

export interface ContextMenuState {
  x: number;
  y: number;
  nibbetIds: string[];
}

export interface ItemPaletteState {
  nibbetId: string | null;
  palette: NibbetPalette | null;
  error: string | null;
}

// One list the library hands out page by page.
export interface PagedList {
  items: Nibbet[];
  total: number;
  hasMore: boolean;
  nextOffset: number;
  loading: boolean;
  // Set when a load failed or was dropped: the automatic load-more waits for
  // the user then, instead of asking again and again.
  autoLoadPaused: boolean;
  // The colour index revision the loaded pages were matched at.
  paletteRevision: string | null;
  // Moves on with every first page of a new query: a list of the same
  // generation is the same list reloaded or grown, where the gallery keeps
  // the user's place; a new one starts afresh.
  generation: number;
}

export interface LibraryState {
  activeView: View;
  selectedFrameId: string | null;
  assetRoot: string;
  defaultFrameId: string | null;
  frames: Frame[];
  recentItems: Nibbet[];
  frameCounts: Record<string, number>;
  revision: string;
  // The revision at which folders, counts and tags were last loaded.
  snapshotRevision: string;
  // The gallery's pages.
  library: PagedList;
  // The trash's pages, with the trashed folders that come with its first page.
  trash: PagedList;
  trashedFrames: Frame[];
  trashLoaded: boolean;
  trashFirstLoadRequested: boolean;
  trashSort: TrashSort;
  colorResultsChanged: boolean;
  paletteIndex: PaletteIndexStatus | null;
  query: string;
  sortMode: SortMode;
  sourceFilter: SourceChoice;
  filter: FilterDraft;
  knownTags: string[];
  refreshing: boolean;
  errorNotice: string | null;
  openItem: Nibbet | null;
  previewItem: Nibbet | null;
  contextMenu: ContextMenuState | null;
  folderModal: { parentId: string | null } | null;
  demo: DemoState;
  selection: Selection;
  tagStore: Record<string, string[]>;
  tagStatus: Record<string, TagLoadState>;
  undo: UndoToast | null;
  undoPending: boolean;
  trashRowState: TrashRowState;
  importQueue: ImportEntry[];
  integrationStatus: IntegrationStatus;
  itemPalette: ItemPaletteState;
  // Preferences
  theme: ThemePreference;
  effectiveTheme: EffectiveTheme;
  deletePolicy: DeletePolicy;
  navigator: NavigatorState;
  browsingMode: BrowsingMode;
  recentFrameId: string | null;
  settings: Settings;
}
