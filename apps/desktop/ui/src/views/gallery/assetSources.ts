// Where every picture of the interface comes from: the ordered sources of an
// item, and the fallback through the native side when a library file cannot
// be shown (inline data, or a repaired SVG rendition).

export interface AssetItem {
  id: string;
  assetId?: string | null;
  mimeType?: string | null;
  thumbnailPath?: string | null;
  previewPath?: string | null;
  originalPath?: string | null;
}

export interface AssetSource {
  url: string;
  relativePath?: string;
}

export type SourcePurpose = "gallery" | "detail";

export const SVG_MIME = "image/svg+xml";

/** Fallback cache bounds: data URLs of originals can be large. */
export const FALLBACK_MAX_ENTRIES = 32;
export const FALLBACK_MAX_CHARS = 25_165_824;
export const REPAIR_MAX_ENTRIES = 32;

/** A bounded map of relative path -> working URL text, oldest evicted first. */
export class FallbackCache {
  private entries = new Map<string, string>();
  private chars = 0;

  get(path: string): string | undefined {
    return this.entries.get(path);
  }

  has(path: string): boolean {
    return this.entries.has(path);
  }

  get size(): number {
    return this.entries.size;
  }

  get totalChars(): number {
    return this.chars;
  }

  set(path: string, text: string): void {
    if (this.entries.has(path)) return;
    // Too large to keep: used once by whoever asked, never cached, and no
    // reason to throw away everything that is cached to make room for it.
    if (text.length > FALLBACK_MAX_CHARS) return;
    for (const [oldest, value] of this.entries) {
      if (this.entries.size < FALLBACK_MAX_ENTRIES && this.chars + text.length <= FALLBACK_MAX_CHARS) break;
      this.entries.delete(oldest);
      this.chars -= value.length;
    }
    this.entries.set(path, text);
    this.chars += text.length;
  }

  clear(): void {
    this.entries.clear();
    this.chars = 0;
  }
}

/** The key under which an item's files are repaired and versioned: its asset, shared by every membership. */
export function assetKey(item: AssetItem): string {
  return item.assetId || item.id;
}

function newEpoch(): string {
  const bytes = new Uint8Array(6);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(36).padStart(2, "0")).join("");
}

/**
 * The version token in the URLs of each asset's files. The shell lets the
 * browser keep whatever a versioned URL answered, so a card that scrolls back
 * is neither fetched nor decoded again; in exchange the token must change
 * whenever the files may have been rewritten in place (an SVG item rendered
 * again under the same paths), and every picture of that asset then asks
 * under a new URL. Tokens start from one drawn for this page load: nothing
 * the page sees tells it about a rewrite made while it was not open.
 */
export interface VersionTokens {
  /** The token for the files of asset `key`. */
  of(key: string): string;
}

export class AssetVersions implements VersionTokens {
  private counts = new Map<string, number>();
  private listeners = new Set<() => void>();
  private tokens: VersionTokens;

  constructor(private readonly epoch: string = newEpoch()) {
    this.tokens = this.freeze();
  }

  of(key: string): string {
    return this.tokens.of(key);
  }

  /** The tokens as they stand: a new object after every rewrite, for whoever re-renders on a change. */
  get current(): VersionTokens {
    return this.tokens;
  }

  /** Files of `key` may have been rewritten. */
  bump(key: string): void {
    this.counts.set(key, (this.counts.get(key) ?? 0) + 1);
    this.tokens = this.freeze();
    for (const listener of [...this.listeners]) listener();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private freeze(): VersionTokens {
    const counts = new Map(this.counts);
    const epoch = this.epoch;
    return {
      of: (key) => {
        const count = counts.get(key);
        return count ? `${epoch}.${count}` : epoch;
      },
    };
  }
}

export interface SourceContext {
  /** Asset URL of a library path, with the asset's version when there is one; empty without an asset root. */
  urlOf: (relativePath: string, version?: string) => string;
  cache: FallbackCache;
  versions?: VersionTokens;
}

export function assetSources(item: AssetItem, purpose: SourcePurpose, ctx: SourceContext): AssetSource[] {
  const ordered =
    purpose === "gallery"
      ? [item.thumbnailPath, item.previewPath, item.originalPath]
      : [item.previewPath, item.thumbnailPath, item.originalPath];
  // The browser is never handed the SVG file itself.
  if (item.mimeType === SVG_MIME) ordered.pop();
  const version = ctx.versions?.of(assetKey(item));
  const seen = new Set<string>();
  const sources: AssetSource[] = [];
  for (const path of ordered) {
    if (!path || seen.has(path)) continue;
    seen.add(path);
    let source: AssetSource;
    if (path.startsWith("/demo")) source = { url: path };
    else {
      const cached = ctx.cache.get(path);
      source =
        cached !== undefined
          ? { url: cached }
          : { url: ctx.urlOf(path, version), relativePath: path };
    }
    if (source.url) sources.push(source);
  }
  return sources;
}

export interface FallbackDeps {
  /** Loaded items (page, trash and recent) in which SVG renditions are looked up. */
  loadedItems: () => Iterable<AssetItem>;
  assetDataUrl: (relativePath: string) => Promise<string>;
  ensureSvgPreview: (args: { id: string; maxEdge: number; requestId: string; repair: boolean }) => Promise<unknown>;
  assetUrl: (relativePath: string) => string;
  newRequestId: () => string;
}

/**
 * The fallback of every image element. Concurrent requests for one path
 * share one native call; a repair per asset is asked for once.
 */
export class AssetFallback {
  readonly cache = new FallbackCache();
  private inFlight = new Map<string, Promise<string | undefined>>();
  private repairs = new Map<string, Promise<void>>();

  constructor(private deps: FallbackDeps) {}

  setDeps(deps: FallbackDeps): void {
    this.deps = deps;
  }

  resolve(relativePath: string): Promise<string | undefined> {
    const lower = relativePath.toLowerCase();
    if (lower.endsWith(".svg") || relativePath.includes("svg-cache/")) return Promise.resolve(undefined);
    const cached = this.cache.get(relativePath);
    if (cached !== undefined) return Promise.resolve(cached);
    const pending = this.inFlight.get(relativePath);
    if (pending) return pending;
    const run = this.fetch(relativePath).then(
      (text) => {
        this.inFlight.delete(relativePath);
        if (!text) return undefined;
        this.cache.set(relativePath, text);
        return text;
      },
      () => {
        this.inFlight.delete(relativePath);
        return undefined;
      },
    );
    this.inFlight.set(relativePath, run);
    return run;
  }

  private async fetch(relativePath: string): Promise<string | undefined> {
    let svgItem: AssetItem | undefined;
    for (const item of this.deps.loadedItems()) {
      if (item.mimeType === SVG_MIME && (item.thumbnailPath === relativePath || item.previewPath === relativePath)) {
        svgItem = item;
        break;
      }
    }
    if (!svgItem) return await this.deps.assetDataUrl(relativePath);
    const key = assetKey(svgItem);
    let repair = this.repairs.get(key);
    if (!repair) {
      while (this.repairs.size >= REPAIR_MAX_ENTRIES) {
        const oldest = this.repairs.keys().next().value;
        if (oldest === undefined) break;
        this.repairs.delete(oldest);
      }
      // A failed repair stays remembered, so later fallbacks for this asset give nothing.
      repair = this.deps
        .ensureSvgPreview({ id: svgItem.id, maxEdge: 1600, requestId: this.deps.newRequestId(), repair: true })
        .then(() => undefined);
      repair.catch(() => undefined);
      this.repairs.set(key, repair);
    }
    await repair;
    const url = this.deps.assetUrl(relativePath);
    return url ? `${url}?repair=1` : undefined;
  }
}
