import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeBridge } from "../test/fakeBridge";
import * as api from "./client";
import { buildFilterArgument, filterKeyCount, INITIAL_FILTER_DRAFT } from "./filter";
import type { FilterDraft } from "./types";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  bridge.install();
});
afterEach(() => FakeBridge.uninstall());

describe("argument objects", () => {
  it("fills every default of a page request, in the native reader's order", async () => {
    await api.listNibbetPage({ trashed: true });
    const args = bridge.callsOf("list_nibbet_page")[0]?.args;
    expect(JSON.stringify(args)).toBe(
      '{"frameId":null,"includeDescendants":false,"trashed":true,"offset":0,"limit":60,"filter":null,"sortMode":"newest"}',
    );
  });

  it.each([
    { query: "   ", sent: null },
    { query: "  sky ", sent: "sky" },
    { query: undefined, sent: null },
  ])("sends the id query $query as $sent", async ({ query, sent }) => {
    await api.listNibbetIds(query === undefined ? {} : { query });
    const args = bridge.callsOf("list_nibbet_ids")[0]?.args;
    expect(args?.query).toBe(sent);
    expect(Object.keys(args ?? {})).toEqual([
      "expectedPaletteRevision",
      "frameId",
      "includeDescendants",
      "trashed",
      "query",
      "sourceFilter",
      "filter",
      "sortMode",
    ]);
  });

  it("never sends a demo id, also when it sits among real ones", async () => {
    await api.deleteNibbets(["real-1", "demo-nibbet-01", "real-2"], 31);
    await api.restoreNibbets(["demo-nibbet-02"]);
    expect(bridge.callsOf("delete_nibbets")[0]?.args).toEqual({ ids: ["real-1", "real-2"], retentionDays: 31 });
    expect(bridge.callsOf("restore_nibbets")[0]?.args).toEqual({ ids: [] });
    await expect(api.moveNibbetToFrame("demo-nibbet-01", "f")).rejects.toThrow();
    expect(bridge.callsOf("move_nibbet_to_frame")).toHaveLength(0);
  });

  it("passes the import channel as its reference and the items in declared order", async () => {
    await api.importImageBatch("job", [{ requestId: "r", frameId: null, filePath: "/a.png" }], () => undefined);
    expect(JSON.stringify(bridge.callsOf("import_image_batch")[0]?.args)).toBe(
      '{"jobId":"job","items":[{"requestId":"r","frameId":null,"filePath":"/a.png"}],"onEvent":{"__nibbetChannel":1}}',
    );
  });

  it("rejects with the native error unchanged", async () => {
    bridge.on("list_tags", () => {
      throw "database error: locked";
    });
    await expect(api.listTags()).rejects.toBe("database error: locked");
    expect(api.errorText("database error: locked")).toBe("database error: locked");
    expect(api.errorText(new Error("boom"))).toBe("boom");
  });
});

describe("asset URLs", () => {
  it.each([
    { root: "/lib", path: "thumbnails/a.png", suffix: "", url: "asset://localhost/" + encodeURIComponent("/lib/thumbnails/a.png") },
    { root: "/lib/", path: "previews/b.png", suffix: "?render=2", url: "asset://localhost/" + encodeURIComponent("/lib/previews/b.png") + "?render=2" },
    { root: "", path: "thumbnails/a.png", suffix: "", url: "" },
    { root: "", path: "/demo-raster/nibbet-01.png", suffix: "", url: "/demo-raster/nibbet-01.png" },
    { root: "/lib", path: null, suffix: "", url: "" },
  ])("$root + $path", ({ root, path, suffix, url }) => {
    expect(api.assetUrl(root, path, suffix)).toBe(url);
  });
});

describe("versioned asset URLs", () => {
  const plain = "asset://localhost/" + encodeURIComponent("/lib/thumbnails/a.png");
  it.each([
    { path: "thumbnails/a.png", version: "k3x9", url: plain + "?v=k3x9" },
    { path: "thumbnails/a.png", version: "k3x9.2", url: plain + "?v=k3x9.2" },
    { path: "thumbnails/a.png", version: "a b&c", url: plain + "?v=a%20b%26c" },
    { path: "thumbnails/a.png", version: undefined, url: plain },
    { path: "/demo-raster/nibbet-01.png", version: "k3x9", url: "/demo-raster/nibbet-01.png" },
    { path: null, version: "k3x9", url: "" },
  ])("$path with $version", ({ path, version, url }) => {
    expect(api.versionedAssetUrl("/lib", path, version)).toBe(url);
  });

  it("is empty without an asset root", () => {
    expect(api.versionedAssetUrl("", "thumbnails/a.png", "k3x9")).toBe("");
  });
});

describe("rewrites of library files", () => {
  it("tells of a preview-sized SVG rendition and of a copy once the call has succeeded", async () => {
    const told: string[] = [];
    const stop = api.onLibraryFilesRewritten((id) => told.push(id));
    bridge.on("ensure_svg_preview", (args) => {
      if (args?.repair) throw "render failed";
      return { relativePath: "previews/a.png", tier: 1600 };
    });
    const pending = api.ensureSvgPreview("s1", 1600, "r1");
    expect(told).toEqual([]);
    await pending;
    await expect(api.ensureSvgPreview("s2", 900, "r2", true)).rejects.toBe("render failed");
    // Larger renditions are files of their own, never the item's own.
    await api.ensureSvgPreview("s3", 1601, "r3");
    await api.copyNibbetImage("s4");
    // A failed call put nothing in place.
    expect(told).toEqual(["s1", "s4"]);
    stop();
    await api.ensureSvgPreview("s5", 640, "r5");
    expect(told).toEqual(["s1", "s4"]);
  });
});

describe("browser-integration status", () => {
  it.each([
    {
      reply: { ready: false, label: "Setup required" },
      status: { state: "unavailable", label: "Setup required", description: "Chrome can save selected images into Nibbet." },
    },
    {
      reply: { ready: true, label: "Ready", description: "All set" },
      status: { state: "ready", label: "Ready", description: "All set" },
    },
  ])("turns $reply into its record, after a checking state", async ({ reply, status }) => {
    bridge.on("native_host_status", () => reply);
    const seen: unknown[] = [];
    await api.checkIntegrationStatus((s) => seen.push(s));
    expect(seen).toEqual([{ state: "checking", label: "Checking…" }, status]);
  });

  it("shows a failed check as needing attention", async () => {
    bridge.on("native_host_status", () => {
      throw "host missing";
    });
    const result = await api.checkIntegrationStatus(() => undefined);
    expect(result).toEqual({ state: "error", label: "Needs attention", description: "host missing" });
  });

  it("asks nothing in demo mode", async () => {
    FakeBridge.uninstall();
    expect(api.initialIntegrationStatus()).toEqual(api.DEMO_INTEGRATION_STATUS);
    expect(await api.checkIntegrationStatus(() => undefined)).toEqual({
      state: "unavailable",
      label: "Desktop app required",
      description: "Native capture is unavailable in browser preview.",
    });
    expect(bridge.calls).toHaveLength(0);
  });
});

describe("filter argument", () => {
  const draft = (patch: Partial<FilterDraft>): FilterDraft => ({ ...INITIAL_FILTER_DRAFT, ...patch });

  it.each([
    { name: "initial draft", d: draft({}), q: "", s: "all", json: '{"tags":[],"mimeTypes":[]}' },
    {
      name: "png choice with image/png already there",
      d: draft({ mimeTypes: ["image/png"], sourceKind: "source" }),
      q: "",
      s: "png",
      json: '{"tags":[],"mimeTypes":["image/png"]}',
    },
    { name: "png choice adds the type", d: draft({ mimeTypes: ["image/gif"] }), q: "", s: "png", json: '{"tags":[],"mimeTypes":["image/gif","image/png"]}' },
    { name: "tags cleaned", d: draft({ tags: [" a ", "a", ""] }), q: " sky ", s: "local", json: '{"query":"sky","tags":["a"],"mimeTypes":[],"sourceKind":"local"}' },
    {
      name: "colour first, orientation last",
      d: draft({ color: { hex: "#E66B54", tolerance: 40 }, orientation: "portrait" }),
      q: "",
      s: "all",
      json: '{"color":{"hex":"#E66B54","tolerance":40},"tags":[],"mimeTypes":[],"orientation":"portrait"}',
    },
  ])("$name", ({ d, q, s, json }) => {
    expect(JSON.stringify(buildFilterArgument(d, q, s))).toBe(json);
  });

  it("counts only present keys and non-empty lists", () => {
    expect(filterKeyCount(buildFilterArgument(INITIAL_FILTER_DRAFT, "  ", "all"))).toBe(0);
    expect(filterKeyCount(buildFilterArgument(INITIAL_FILTER_DRAFT, "", "png"))).toBe(1);
    expect(filterKeyCount(buildFilterArgument(draft({ tags: ["x"] }), "q", "source"))).toBe(3);
  });
});
