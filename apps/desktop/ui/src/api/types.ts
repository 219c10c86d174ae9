// The records the native side sends and reads, as TypeScript types. Keys are
// the wire's camelCase keys; an absent value arrives as null.

export type Id = string;

export interface Frame {
  id: Id;
  parentId: Id | null;
  name: string;
  description: string | null;
  icon: string | null;
  sortOrder: number;
  createdAt: string;
  updatedAt: string;
}

export interface Nibbet {
  id: Id;
  assetId: Id | null;
  frameId: Id;
  title: string | null;
  description: string | null;
  note: string | null;
  sourceUrl: string | null;
  pageUrl: string | null;
  siteName: string | null;
  creatorName: string | null;
  originalPath: string;
  thumbnailPath: string | null;
  previewPath: string | null;
  mimeType: string | null;
  width: number | null;
  height: number | null;
  fileSize: number | null;
  sha256: string | null;
  perceptualHash: string | null;
  capturedFrom: string | null;
  capturedAt: string | null;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
  deleteAfter: string | null;
}

export interface LibrarySnapshot {
  defaultFrame: Frame;
  frames: Frame[];
  nibbets: Nibbet[];
  nibbetTotal: number;
  trashTotal: number;
  frameCounts: Record<Id, number>;
  revision: string;
  assetRoot: string;
}

export interface NibbetPage {
  items: Nibbet[];
  offset: number;
  limit: number;
  total: number;
  hasMore: boolean;
  revision: string;
  paletteRevision: string | null;
}

export interface PaletteColor {
  hex: string;
  r: number;
  g: number;
  b: number;
  l: number;
  a: number;
  labB: number;
  coverage: number;
}

export type PaletteStatus = "ready" | "empty" | "pending" | "processing" | "failed";

export interface NibbetPalette {
  assetId: Id;
  status: PaletteStatus;
  algorithmVersion: number;
  colors: PaletteColor[];
  errorCode: string | null;
}

export interface PaletteIndexStatus {
  ready: number;
  empty: number;
  pending: number;
  failed: number;
  revision: string;
}

export interface NativeHostStatus {
  ready: boolean;
  label: string;
  description?: string;
}

export interface RenderWarning {
  code: string;
  message: string;
}

export interface MediaInfo {
  kind: "vector" | "raster";
  width: number | null;
  height: number | null;
  warnings: RenderWarning[];
}

export interface SvgPreview {
  relativePath: string;
  tier: number;
}

export interface PurgeReport {
  nibbets: number;
  frames: number;
  assets: number;
  cleanup: { removed: number; deferred: number };
}

// One file of a batch import, keys in the order the native reader declares.
export interface ImportBatchItem {
  requestId: string;
  frameId: Id | null;
  filePath: string;
}

export type ImportOutcomeKind = "new" | "linked" | "skipped";

export interface ImportBatchResult {
  requestId: string;
  ok: boolean;
  nibbet: Nibbet | null;
  error: string | null;
  errorCode: string | null;
  existingNibbetId: Id | null;
  existingTrashed: boolean | null;
  outcome: ImportOutcomeKind | null;
}

export type ImportBatchEvent =
  | { event: "queued"; jobId: string; requestId: string }
  | { event: "preparing"; jobId: string; requestId: string }
  | { event: "complete"; jobId: string; requestId: string; nibbet: Nibbet; linked: boolean }
  | {
      event: "skipped";
      jobId: string;
      requestId: string;
      existingNibbetId: Id;
      existingTrashed: boolean;
    }
  | {
      event: "failed";
      jobId: string;
      requestId: string;
      error: string;
      errorCode: string | null;
      existingNibbetId: Id | null;
      existingTrashed: boolean | null;
    }
  | { event: "cancelled"; jobId: string; requestId: string }
  | {
      event: "finished";
      jobId: string;
      completed: number;
      linked: number;
      skipped: number;
      failed: number;
      cancelled: number;
    };

// --- What the interface itself holds -------------------------------------

export interface ColorFilter {
  hex: string;
  tolerance: number;
}

export type SourceKind = "all" | "source" | "local";
export type Orientation = "all" | "landscape" | "portrait" | "square";

// The filter bar's draft (the Frames page edits it through `applyFilter`).
export interface FilterDraft {
  color: ColorFilter | null;
  tags: string[];
  mimeTypes: string[];
  sourceKind: SourceKind | string;
  orientation: Orientation | string;
}

// The normalised filter as it is sent: keys in this order, absent ones left out.
export interface FilterArgument {
  color?: ColorFilter;
  query?: string;
  tags: string[];
  mimeTypes: string[];
  sourceKind?: string;
  orientation?: string;
}

export type SourceChoice = "all" | "source" | "local" | "png";
export type SortMode = "newest" | "oldest" | "name" | "largest";
export type TrashSort = "newest" | "oldest";
export type View = "home" | "frames" | "trash" | "settings";

export type ThemePreference = "system" | "light" | "dark";
export type EffectiveTheme = "light" | "dark";
export type DeletePolicy = "forever" | "7" | "14" | "24" | "31";
export type Layout = "masonry" | "grid" | "list";
export type Density = "compact" | "comfortable" | "large";
export type DefaultNibbet = "ask" | "inbox" | "recent";

// The browser-integration status the settings page shows.
export interface IntegrationStatus {
  state: "checking" | "ready" | "unavailable" | "error";
  label: string;
  description?: string;
}
