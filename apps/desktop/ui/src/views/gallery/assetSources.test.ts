// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { AssetFallback, FallbackCache, FALLBACK_MAX_CHARS, assetSources, type AssetItem } from "./assetSources";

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
