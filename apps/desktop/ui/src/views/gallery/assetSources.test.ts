// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import {
  AssetFallback,
  AssetVersions,
  FallbackCache,
  FALLBACK_MAX_CHARS,
  assetSources,
  type AssetItem,
} from "./assetSources";

const ctx = (cache = new FallbackCache(), assetRoot = "/lib") => ({
  urlOf: (p: string) => (assetRoot ? `asset://x${assetRoot}/${p}` : ""),
  cache,
});

describe("asset sources", () => {
  const raster: AssetItem = { id: "n1", thumbnailPath: "t/1.png", previewPath: "p/1.png", originalPath: "o/1.jpg" };

  it("orders by purpose and maps paths to asset URLs", () => {
    expect(assetSources(raster, "gallery", ctx()).map((s) => s.url)).toEqual([
      "asset://x/lib/t/1.png",
      "asset://x/lib/p/1.png",
      "asset://x/lib/o/1.jpg",
    ]);
    expect(assetSources(raster, "detail", ctx()).map((s) => s.relativePath)).toEqual(["p/1.png", "t/1.png", "o/1.jpg"]);
  });

  it("never offers an SVG original, drops empty and repeated paths", () => {
    const svg = { id: "s", mimeType: "image/svg+xml", thumbnailPath: "t/s.png", previewPath: "t/s.png", originalPath: "o/s.svg" };
    expect(assetSources(svg, "gallery", ctx()).map((s) => s.relativePath)).toEqual(["t/s.png"]);
    expect(assetSources({ id: "e", thumbnailPath: "", previewPath: null }, "gallery", ctx())).toEqual([]);
  });

  it("uses demo paths as they are and cached fallbacks without a relative path", () => {
    const cache = new FallbackCache();
    cache.set("t/1.png", "data:image/png;base64,AAA");
    const demo = { id: "demo-nibbet-01", thumbnailPath: "/demo-raster/nibbet-01.png", originalPath: "/demo-raster/nibbet-01.png" };
    expect(assetSources(demo, "gallery", ctx(cache, ""))).toEqual([{ url: "/demo-raster/nibbet-01.png" }]);
    expect(assetSources(raster, "gallery", ctx(cache))[0]).toEqual({ url: "data:image/png;base64,AAA" });
    // Without an asset root library files have no URL at all.
    expect(assetSources(raster, "gallery", ctx(new FallbackCache(), ""))).toEqual([]);
  });
});

describe("asset versions", () => {
  const versioned = (versions: AssetVersions, cache = new FallbackCache()) => ({
    urlOf: (p: string, v?: string) => `asset://x/lib/${p}${v ? `?v=${v}` : ""}`,
    cache,
    versions,
  });
  const member = (id: string, assetId: string | null): AssetItem => ({
    id,
    assetId,
    mimeType: "image/svg+xml",
    thumbnailPath: `t/${assetId ?? id}.png`,
    previewPath: `p/${assetId ?? id}.png`,
  });
  const urls = (item: AssetItem, ctx: ReturnType<typeof versioned>) => assetSources(item, "gallery", ctx).map((s) => s.url);

  it("gives every file of an asset a new URL after a rewrite, for each of its memberships and no other asset", () => {
    const versions = new AssetVersions("e1");
    const ctx = versioned(versions);
    const [a1, a2, b, own] = [member("n1", "A"), member("n2", "A"), member("n3", "B"), member("n4", null)];
    expect(urls(a1, ctx)).toEqual(["asset://x/lib/t/A.png?v=e1", "asset://x/lib/p/A.png?v=e1"]);
    const before = [a1, a2, b, own].map((i) => urls(i, ctx));
    versions.bump("A");
    versions.bump("n4");
    const after = [a1, a2, b, own].map((i) => urls(i, ctx));
    expect(after[0]).toEqual(["asset://x/lib/t/A.png?v=e1.1", "asset://x/lib/p/A.png?v=e1.1"]);
    expect(after[1]).toEqual(after[0]);
    expect(after[2]).toEqual(before[2]);
    // A membership without an asset is keyed by its own id.
    expect(after[3]).not.toEqual(before[3]);
    versions.bump("A");
    expect(urls(a1, ctx)).not.toContain(after[0]?.[0]);
  });

  it("leaves demo paths and cached fallbacks as they are", () => {
    const versions = new AssetVersions("e1");
    const cache = new FallbackCache();
    cache.set("t/A.png", "asset://x/lib/t/A.png?repair=1");
    versions.bump("A");
    expect(assetSources(member("n1", "A"), "gallery", versioned(versions, cache))).toEqual([
      { url: "asset://x/lib/t/A.png?repair=1" },
      { url: "asset://x/lib/p/A.png?v=e1.1", relativePath: "p/A.png" },
    ]);
    const demo = { id: "demo-nibbet-01", thumbnailPath: "/demo-raster/nibbet-01.png" };
    expect(assetSources(demo, "gallery", versioned(versions)).map((s) => s.url)).toEqual(["/demo-raster/nibbet-01.png"]);
  });

  it("draws a token of its own for each page load and tells subscribers of each rewrite", () => {
    const [first, second] = [new AssetVersions(), new AssetVersions()];
    expect(first.of("A")).not.toBe(second.of("A"));
    const heard = vi.fn();
    const stop = first.subscribe(heard);
    const tokens = first.current;
    first.bump("A");
    expect(heard).toHaveBeenCalledTimes(1);
    // What was handed out before stays as it was; the current tokens are new.
    expect(first.current).not.toBe(tokens);
    expect(tokens.of("A")).not.toBe(first.current.of("A"));
    stop();
    first.bump("A");
    expect(heard).toHaveBeenCalledTimes(1);
  });
});

describe("fallback cache", () => {
  it("evicts the oldest at 32 entries and keeps the first text of a path", () => {
    const cache = new FallbackCache();
    for (let i = 1; i <= 33; i++) cache.set(`p${i}`, `data:${i}`);
    expect(cache.size).toBe(32);
    expect(cache.has("p1")).toBe(false);
    expect(cache.get("p33")).toBe("data:33");
    cache.set("p33", "other");
    expect(cache.get("p33")).toBe("data:33");
  });

  it("bounds the total text and never keeps a text larger than the bound", () => {
    const cache = new FallbackCache();
    const half = "x".repeat(FALLBACK_MAX_CHARS / 2);
    cache.set("a", half);
    cache.set("b", half);
    expect(cache.totalChars).toBe(FALLBACK_MAX_CHARS);
    cache.set("c", "y");
    expect([cache.has("a"), cache.has("b"), cache.has("c")]).toEqual([false, true, true]);
    cache.set("huge", "z".repeat(FALLBACK_MAX_CHARS + 1));
    expect(cache.has("huge")).toBe(false);
    // Refusing the oversized text leaves what was cached in place.
    expect([cache.has("b"), cache.has("c"), cache.totalChars]).toEqual([true, true, FALLBACK_MAX_CHARS / 2 + 1]);
  });
});

describe("fallback", () => {
  const svgItem = (id: string, assetId: string) => ({
    id,
    assetId,
    mimeType: "image/svg+xml",
    thumbnailPath: `svg/${assetId}-thumb.png`,
    previewPath: `svg/${assetId}-preview.png`,
  });

  function make(items: AssetItem[] = []) {
    const deps = {
      loadedItems: () => items,
      assetDataUrl: vi.fn(async (p: string) => `data:image/png;base64,${p}`),
      ensureSvgPreview: vi.fn(async () => ({ relativePath: "x", tier: 1600 })),
      assetUrl: (p: string) => `asset://x/lib/${p}`,
      newRequestId: () => "req",
    };
    return { fb: new AssetFallback(deps), deps };
  }

  it("shares one native call between concurrent requests and caches the result", async () => {
    const { fb, deps } = make();
    const [a, b] = await Promise.all([fb.resolve("t/1.png"), fb.resolve("t/1.png")]);
    expect(a).toBe("data:image/png;base64,t/1.png");
    expect(b).toBe(a);
    await fb.resolve("t/1.png");
    expect(deps.assetDataUrl).toHaveBeenCalledTimes(1);
  });

  it("asks for nothing for SVG files and the SVG cache", async () => {
    const { fb, deps } = make();
    expect(await fb.resolve("o/a.SVG")).toBeUndefined();
    expect(await fb.resolve("previews/svg-cache/a.png")).toBeUndefined();
    expect(deps.assetDataUrl).not.toHaveBeenCalled();
  });

  it("repairs an SVG asset once for two cards, and remembers a failed repair", async () => {
    const { fb, deps } = make([svgItem("n1", "A"), svgItem("n2", "A"), svgItem("n3", "B")]);
    const [t, p] = await Promise.all([fb.resolve("svg/A-thumb.png"), fb.resolve("svg/A-preview.png")]);
    expect(t).toBe("asset://x/lib/svg/A-thumb.png?repair=1");
    expect(p).toBe("asset://x/lib/svg/A-preview.png?repair=1");
    expect(deps.ensureSvgPreview).toHaveBeenCalledTimes(1);
    expect(deps.ensureSvgPreview).toHaveBeenCalledWith({ id: "n1", maxEdge: 1600, requestId: "req", repair: true });
    expect(deps.assetDataUrl).not.toHaveBeenCalled();

    deps.ensureSvgPreview.mockRejectedValueOnce(new Error("worker down"));
    expect(await fb.resolve("svg/B-thumb.png")).toBeUndefined();
    expect(await fb.resolve("svg/B-preview.png")).toBeUndefined();
    expect(deps.ensureSvgPreview).toHaveBeenCalledTimes(2);
  });

  it("hands an oversized data URL to the element that asked without caching it", async () => {
    const { fb, deps } = make();
    const huge = `data:image/png;base64,${"A".repeat(FALLBACK_MAX_CHARS)}`;
    deps.assetDataUrl.mockResolvedValue(huge);
    expect(await fb.resolve("o/big.png")).toBe(huge);
    expect(fb.cache.has("o/big.png")).toBe(false);
    expect(await fb.resolve("o/big.png")).toBe(huge);
    expect(deps.assetDataUrl).toHaveBeenCalledTimes(2);
  });

  it("gives nothing when the data URL call fails, and tries again later", async () => {
    const { fb, deps } = make();
    deps.assetDataUrl.mockRejectedValueOnce("file missing");
    expect(await fb.resolve("t/9.png")).toBeUndefined();
    expect(await fb.resolve("t/9.png")).toBe("data:image/png;base64,t/9.png");
  });
});
