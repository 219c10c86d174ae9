// The one thin client between the interface and the native side: one function
// per command, each building the command's exact argument object (keys in the
// order the native reader lists them) and handing back the decoded reply or
// the native error unchanged. Callers decide what a failure becomes.
import { desktopBridge, type NibbetBridge, type OpenDialogOptions } from "../bridge";
import type {
  Frame,
  FilterArgument,
  Id,
  ImportBatchEvent,
  ImportBatchItem,
  ImportBatchResult,
  IntegrationStatus,
  LibrarySnapshot,
  MediaInfo,
  NativeHostStatus,
  Nibbet,
  NibbetPage,
  NibbetPalette,
  PaletteIndexStatus,
  PurgeReport,
  SortMode,
  SourceChoice,
  SvgPreview,
} from "./types";

export const PAGE_SIZE = 60;

// Tested at every use, never cached: the shell injects the bridge before any
// page script, and a page without it is the browser preview.
export function isDesktopMode(): boolean {
  return desktopBridge() !== undefined;
}

export function isDemoId(id: string | null | undefined): boolean {
  return typeof id === "string" && id.startsWith("demo-");
}

// What the interface shows for a rejected call: an error's message, else the
// value as text (the native side rejects with plain strings).
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return String(error);
  } catch {
    return "Unknown error";
  }
}

const DEMO_REFUSAL = "This needs the Nibbet desktop app";

function requireBridge(): NibbetBridge {
  const bridge = desktopBridge();
  if (!bridge) throw new Error(DEMO_REFUSAL);
  return bridge;
}

async function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  return requireBridge().invoke<T>(command, args);
}

// Demo records never reach the native side, whatever list they sit in.
function realIds(ids: readonly string[]): string[] {
  return ids.filter((id) => !isDemoId(id));
}

function realId(id: string): string {
  if (isDemoId(id)) throw new Error("Demo Frames stay in this window");
  return id;
}

// --- library reads ---------------------------------------------------------

export async function loadLibrarySnapshot(limit = PAGE_SIZE): Promise<LibrarySnapshot> {
  return invoke("load_library_snapshot", { limit });
}

export interface PageRequest {
  frameId?: Id | null;
  includeDescendants?: boolean;
  trashed?: boolean;
  offset?: number;
  limit?: number;
  filter?: FilterArgument | null;
  sortMode?: string;
}

export async function listNibbetPage(request: PageRequest = {}): Promise<NibbetPage> {
  const frameId = request.frameId ?? null;
  return invoke("list_nibbet_page", {
    frameId: frameId !== null && isDemoId(frameId) ? null : frameId,
    includeDescendants: request.includeDescendants ?? false,
    trashed: request.trashed ?? false,
    offset: request.offset ?? 0,
    limit: request.limit ?? PAGE_SIZE,
    filter: request.filter ?? null,
    sortMode: request.sortMode ?? "newest",
  });
}

export interface IdsRequest {
  expectedPaletteRevision?: string | null;
  frameId?: Id | null;
  includeDescendants?: boolean;
  trashed?: boolean;
  query?: string | null;
  sourceFilter?: SourceChoice | string;
  filter?: FilterArgument | null;
  sortMode?: SortMode | string;
}

export async function listNibbetIds(request: IdsRequest = {}): Promise<string[]> {
  const query = (request.query ?? "").trim();
  const frameId = request.frameId ?? null;
  return invoke("list_nibbet_ids", {
    expectedPaletteRevision: request.expectedPaletteRevision ?? null,
    frameId: frameId !== null && isDemoId(frameId) ? null : frameId,
    includeDescendants: request.includeDescendants ?? false,
    trashed: request.trashed ?? false,
    query: query === "" ? null : query,
    sourceFilter: request.sourceFilter ?? "all",
    filter: request.filter ?? null,
    sortMode: request.sortMode ?? "newest",
  });
}

export async function getLibraryRevision(): Promise<string> {
  return invoke("get_library_revision");
}

export async function listTags(): Promise<string[]> {
  return invoke("list_tags");
}

export async function listTrashedFrames(): Promise<Frame[]> {
  return invoke("list_trashed_frames");
}

// --- folders -----------------------------------------------------------------

export async function createFrame(parentId: Id | null, name: string): Promise<Frame> {
  return invoke("create_frame", { parentId: parentId === null ? null : realId(parentId), name });
}

export async function moveFrame(id: Id, parentId: Id | null, position: number): Promise<unknown> {
  return invoke("move_frame", {
    id: realId(id),
    parentId: parentId === null ? null : realId(parentId),
    position,
  });
}

export async function deleteFrame(id: Id, retentionDays: number): Promise<unknown> {
  return invoke("delete_frame", { id: realId(id), retentionDays });
}

export async function hardDeleteFrame(id: Id): Promise<unknown> {
  return invoke("hard_delete_frame", { id: realId(id) });
}

export async function restoreFrame(id: Id): Promise<unknown> {
  return invoke("restore_frame", { id: realId(id) });
}

/** How far a bulk command has come, as its native side reports it. */
export interface BulkProgress {
  done: number;
  total: number;
}

export type BulkProgressListener = (progress: BulkProgress) => void;

// The progress channel goes last and only when asked for, so that a call
// without one sends exactly what it did before.
function withProgress(args: Record<string, unknown>, onProgress?: BulkProgressListener) {
  if (!onProgress) return args;
  return { ...args, onProgress: requireBridge().channel<BulkProgress>(onProgress) };
}

export async function emptyTrash(onProgress?: BulkProgressListener): Promise<PurgeReport> {
  return onProgress ? invoke("empty_trash", withProgress({}, onProgress)) : invoke("empty_trash");
}

// --- items -------------------------------------------------------------------

export async function updateNibbet(id: Id, title: string | null, note: string | null): Promise<Nibbet> {
  return invoke("update_nibbet", { id: realId(id), title, note });
}

export async function getNibbetTags(id: Id): Promise<string[]> {
  return invoke("get_nibbet_tags", { id: realId(id) });
}

export async function setNibbetTags(id: Id, tags: string[]): Promise<string[]> {
  return invoke("set_nibbet_tags", { id: realId(id), tags });
}

export async function addExistingNibbetToFrame(existingNibbetId: Id, frameId: Id): Promise<unknown> {
  return invoke("add_existing_nibbet_to_frame", {
    existingNibbetId: realId(existingNibbetId),
    frameId: realId(frameId),
  });
}

export async function moveNibbetToFrame(id: Id, frameId: Id): Promise<unknown> {
  return invoke("move_nibbet_to_frame", { id: realId(id), frameId: realId(frameId) });
}

// `retentionDays` null deletes for good; demo ids are dropped from the list.
export async function deleteNibbets(
  ids: readonly Id[],
  retentionDays: number | null,
  onProgress?: BulkProgressListener,
): Promise<unknown> {
  return invoke("delete_nibbets", withProgress({ ids: realIds(ids), retentionDays }, onProgress));
}

export async function restoreNibbets(ids: readonly Id[], onProgress?: BulkProgressListener): Promise<unknown> {
  return invoke("restore_nibbets", withProgress({ ids: realIds(ids) }, onProgress));
}

export async function importImageBatch(
  jobId: string,
  items: readonly ImportBatchItem[],
  onEvent: (event: ImportBatchEvent) => void,
): Promise<ImportBatchResult[]> {
  const bridge = requireBridge();
  const channel = bridge.channel<ImportBatchEvent>(onEvent);
  return bridge.invoke("import_image_batch", {
    jobId,
    items: items.map((item) => ({
      requestId: item.requestId,
      frameId: item.frameId,
      filePath: item.filePath,
    })),
    onEvent: channel,
  });
}

export async function revealNibbetInFinder(id: Id): Promise<unknown> {
  return invoke("reveal_nibbet_in_finder", { id: realId(id) });
}

export async function revealVaultInFinder(): Promise<unknown> {
  return invoke("reveal_vault_in_finder");
}

export async function openNibbetSource(id: Id): Promise<unknown> {
  return invoke("open_nibbet_source", { id: realId(id) });
}

export async function copyNibbetImage(id: Id): Promise<unknown> {
  // Copying an SVG item ensures its preview-sized rendition first.
  return afterPossibleRewrite(id, invoke("copy_nibbet_image", { id: realId(id) }));
}

export async function nativeHostStatus(): Promise<NativeHostStatus> {
  return invoke("native_host_status");
}

export async function assetDataUrl(relativePath: string): Promise<string> {
  return invoke("asset_data_url", { relativePath });
}

// --- palettes and previews ---------------------------------------------------

export async function startPaletteIndexing(): Promise<unknown> {
  return invoke("start_palette_indexing");
}

export async function setPalettePriority(nibbetId: Id | null, frameId: Id | null): Promise<unknown> {
  return invoke("set_palette_priority", {
    nibbetId: nibbetId !== null && isDemoId(nibbetId) ? null : nibbetId,
    frameId: frameId !== null && isDemoId(frameId) ? null : frameId,
  });
}

export async function getNibbetPalette(id: Id): Promise<NibbetPalette> {
  return invoke("get_nibbet_palette", { id: realId(id) });
}

export async function getPaletteIndexStatus(): Promise<PaletteIndexStatus> {
  return invoke("get_palette_index_status");
}

export async function retryNibbetPalette(id: Id): Promise<unknown> {
  return invoke("retry_nibbet_palette", { id: realId(id) });
}

export async function getNibbetMediaInfo(id: Id): Promise<MediaInfo> {
  return invoke("get_nibbet_media_info", { id: realId(id) });
}

export async function ensureSvgPreview(
  id: Id,
  maxEdge: number,
  requestId: string,
  repair = false,
): Promise<SvgPreview> {
  const reply = invoke<SvgPreview>("ensure_svg_preview", { id: realId(id), maxEdge, requestId, repair });
  // Larger renditions get files of their own; this one is the item's own
  // thumbnail and preview, rendered again under the same paths.
  return maxEdge <= SVG_PREVIEW_EDGE ? afterPossibleRewrite(id, reply) : reply;
}

export async function cancelSvgPreview(requestId: string): Promise<unknown> {
  return invoke("cancel_svg_preview", { requestId });
}

// --- shell facilities ----------------------------------------------------------

// Resolves with an unlisten function; in demo mode nothing is listened to.
export async function listen(
  event: string,
  handler: (payload: unknown) => void,
): Promise<() => void> {
  const bridge = desktopBridge();
  if (!bridge) return () => undefined;
  return bridge.listen(event, (e) => handler(e.payload));
}

export const PALETTE_CHANGED_EVENT = "palette-changed";
export const FILE_DROP_EVENT = "file-drop";

// The loopback shell serves the page over plain HTTP to a browser; the
// native window serves it from its own scheme.
export function servedOverLoopback(): boolean {
  const protocol = window.location.protocol;
  return isDesktopMode() && (protocol === "http:" || protocol === "https:");
}

export async function openDialog(options: OpenDialogOptions): Promise<string[] | null> {
  return requireBridge().openDialog(options);
}

// The URL of a library file: asset root + "/" + relative path through the
// shell's asset protocol. Demo paths are served by the page itself.
export function assetUrl(
  assetRoot: string,
  relativePath: string | null | undefined,
  suffix = "",
): string {
  if (!relativePath) return "";
  if (relativePath.startsWith("/demo")) return relativePath;
  if (!assetRoot) return "";
  const bridge = desktopBridge();
  if (!bridge) return "";
  const root = assetRoot.endsWith("/") ? assetRoot.slice(0, -1) : assetRoot;
  return bridge.assetUrl(root + "/" + relativePath) + suffix;
}

// A library file's URL that names one state of the file: the shell lets the
// browser keep what it gets for it, so `version` must change whenever the
// file may have been rewritten. Without a version it is the plain asset URL,
// which the browser asks for every time.
export function versionedAssetUrl(
  assetRoot: string,
  relativePath: string | null | undefined,
  version: string | undefined,
): string {
  const url = assetUrl(assetRoot, relativePath);
  if (!url || !version || url === relativePath) return url;
  return url + (url.includes("?") ? "&" : "?") + "v=" + encodeURIComponent(version);
}

/** The largest edge the native side renders into an SVG item's own preview file. */
export const SVG_PREVIEW_EDGE = 1600;

type RewriteListener = (id: Id) => void;
const rewriteListeners = new Set<RewriteListener>();

// Told, once such a call has succeeded, of every command that may have
// rendered an item's library files again in place; whoever builds versioned
// URLs for them changes the version here. Not after a failure: the files
// move only once a rendering is whole (a caller that left a rendering others
// still wait for hears nothing, they do), and a new URL for a picture that
// just failed to show would count as a second failure of the same picture.
export function onLibraryFilesRewritten(listener: RewriteListener): () => void {
  rewriteListeners.add(listener);
  return () => {
    rewriteListeners.delete(listener);
  };
}

async function afterPossibleRewrite<T>(id: Id, call: Promise<T>): Promise<T> {
  const value = await call;
  for (const listener of [...rewriteListeners]) listener(id);
  return value;
}

export function svgRenderSuffix(attempt: number): string {
  return "?render=" + attempt;
}

export const SVG_REPAIR_SUFFIX = "?repair=1";

// The item's source opens through the native side for real items in the
// desktop app, else in a new browsing context with neither opener nor referrer.
export function openSource(item: Pick<Nibbet, "id" | "sourceUrl" | "pageUrl">): void {
  const url = item.sourceUrl || item.pageUrl;
  if (!url) return;
  if (isDesktopMode() && !isDemoId(item.id)) {
    void openNibbetSource(item.id).catch(() => undefined);
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

// --- browser integration status ----------------------------------------------

export const DEMO_INTEGRATION_STATUS: IntegrationStatus = {
  state: "unavailable",
  label: "Desktop app required",
  description: "Native capture is unavailable in browser preview.",
};

export const CHECKING_INTEGRATION_STATUS: IntegrationStatus = {
  state: "checking",
  label: "Checking…",
};

export function initialIntegrationStatus(): IntegrationStatus {
  return isDesktopMode() ? CHECKING_INTEGRATION_STATUS : DEMO_INTEGRATION_STATUS;
}

// Runs one check; `onChange` sees "checking" first, then the outcome.
export async function checkIntegrationStatus(
  onChange: (status: IntegrationStatus) => void,
): Promise<IntegrationStatus> {
  if (!isDesktopMode()) {
    onChange(DEMO_INTEGRATION_STATUS);
    return DEMO_INTEGRATION_STATUS;
  }
  onChange(CHECKING_INTEGRATION_STATUS);
  let status: IntegrationStatus;
  try {
    const reply = await nativeHostStatus();
    status = {
      state: reply.ready ? "ready" : "unavailable",
      label: reply.label,
      description: reply.description ?? "Chrome can save selected images into Nibbet.",
    };
  } catch (error) {
    status = { state: "error", label: "Needs attention", description: errorText(error) };
  }
  onChange(status);
  return status;
}
