// The boot script of index.html sends the first screen's reads before the
// interface's code runs; the interface takes each early reply exactly once.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as api from "./api/client";
import { AppStore } from "./state/store";
import { deferred, FakeBridge } from "./test/fakeBridge";
import { items, snapshot } from "./test/fixtures";

const html = readFileSync(resolve(__dirname, "../index.html"), "utf8");
const earlyScript = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]!).find((s) => s.includes("__NIBBET_EARLY__")) ?? "";

let bridge: FakeBridge;

function boot() {
  new Function(earlyScript)();
}

function makeStore(): AppStore {
  return new AppStore({ confirm: () => true, systemPrefersDark: () => false, watchSystemTheme: () => () => undefined });
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  bridge = new FakeBridge()
    .on("list_tags", () => ["early-tag"])
    .on("native_host_status", () => ({ ready: true, label: "Ready" }))
    .on("list_nibbet_page", () => ({ items: [], offset: 0, total: 0, hasMore: false, revision: "1" }))
    .on("get_library_revision", () => "1")
    .on("get_palette_index_status", () => ({ ready: 0, empty: 0, pending: 0, failed: 0, revision: "1" }));
  bridge.install();
});

afterEach(() => {
  FakeBridge.uninstall();
  delete window.__NIBBET_EARLY__;
  vi.useRealTimers();
});

describe("early requests", () => {
  it("are the store's own first reads, and its start takes their replies instead of asking again", async () => {
    // What a store started on a page without early requests asks first.
    const plain = new FakeBridge().on("load_library_snapshot", () => snapshot());
    plain.install();
    makeStore().start()();
    const reads = ["load_library_snapshot", "list_tags"];
    expect(plain.calls.filter((c) => reads.includes(c.command))).toHaveLength(2);

    const early = snapshot({ nibbets: items(3), nibbetTotal: 3, revision: "7" });
    bridge.on("load_library_snapshot", () => early);
    bridge.install();
    boot();
    expect(bridge.calls).toEqual(plain.calls.filter((c) => reads.includes(c.command)));
    bridge.calls = [];

    const store = makeStore();
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.callsOf("load_library_snapshot")).toEqual([]);
    expect(bridge.callsOf("list_tags")).toEqual([]);
    expect(store.state.library.items.map((i) => i.id)).toEqual(["n1", "n2", "n3"]);
    expect(store.state.knownTags).toEqual(["early-tag"]);
    expect(window.__NIBBET_EARLY__).toBeUndefined();

    // Used once: the next refresh asks the native side.
    await store.loader.refreshLibrary();
    expect(bridge.callsOf("load_library_snapshot")).toHaveLength(1);
    expect(bridge.callsOf("list_tags")).toHaveLength(1);
  });

  it("a failed early request is asked again when the interface asks", async () => {
    let first = true;
    bridge.on("load_library_snapshot", () => {
      if (first) {
        first = false;
        throw "the library is busy";
      }
      return snapshot({ nibbets: items(2), nibbetTotal: 2 });
    });
    boot();
    const store = makeStore();
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.callsOf("load_library_snapshot")).toHaveLength(2);
    expect(store.state.library.items.map((i) => i.id)).toEqual(["n1", "n2"]);
    expect(store.state.errorNotice).toBeNull();
  });

  it("answers only the same command with the same arguments, and waits for a reply still on its way", async () => {
    const pending = deferred<unknown>();
    bridge.on("load_library_snapshot", (args) => (args?.limit === 60 ? pending.promise : snapshot()));
    boot();
    await api.loadLibrarySnapshot(5);
    expect(bridge.callsOf("load_library_snapshot").map((c) => c.args)).toEqual([{ limit: 60 }, { limit: 5 }]);

    let got: unknown = null;
    void api.loadLibrarySnapshot().then((s) => (got = s));
    await vi.advanceTimersByTimeAsync(0);
    expect(got).toBeNull();
    pending.resolve(snapshot({ revision: "early" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(got).toMatchObject({ revision: "early" });
    expect(bridge.callsOf("load_library_snapshot")).toHaveLength(2);
  });

  it("sends nothing in the browser preview", () => {
    FakeBridge.uninstall();
    boot();
    expect(window.__NIBBET_EARLY__).toBeUndefined();
  });
});
