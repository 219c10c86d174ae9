import { describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../../test/fakeBridge";
import { item } from "../../test/fixtures";
import { testStore, withLibraryBridge } from "../../test/store";
import { openDetail, openPreview } from "../actions/overlays";

const status = (revision: string) => ({ ready: 1, empty: 0, pending: 0, failed: 0, revision });
const palette = (assetId: string) => ({ assetId, status: "ready", algorithmVersion: 1, colors: [], errorCode: null });

const fake = withLibraryBridge({
  answers: (bridge) =>
    bridge.on("get_palette_index_status", () => status("1"))
      .on("get_nibbet_palette", (args) => palette("asset-" + String(args?.id))),
});

// A call that should not be made shows at once: each command goes to the fake
// bridge, which records it, in the same turn as the event or focus behind it.
describe("the palette tracker", () => {
  it("runs the indexer while a library is open and follows its changes until it closes", async () => {
    const store = testStore();
    store.set({ assetRoot: "/lib" });
    await vi.waitFor(() => expect(store.state.paletteIndex).toEqual(status("1")));
    expect(fake.bridge.callsOf("start_palette_indexing")).toHaveLength(1);

    fake.bridge.on("get_palette_index_status", () => status("2"));
    fake.bridge.emit("palette-changed", []);
    await vi.waitFor(() => expect(store.state.paletteIndex?.revision).toBe("2"));

    store.set({ assetRoot: "" });
    const asked = fake.bridge.callsOf("get_palette_index_status").length;
    fake.bridge.emit("palette-changed", []);
    expect(fake.bridge.callsOf("get_palette_index_status")).toHaveLength(asked);
    expect(fake.bridge.callsOf("start_palette_indexing")).toHaveLength(1);
  });

  it("tells the indexer the shown item and folder once per change", () => {
    const store = testStore();
    store.set({ assetRoot: "/lib" });
    openDetail(store, item("n1"));
    store.set({ errorNotice: "unrelated" });
    store.set({ selectedFrameId: "f" });
    openPreview(store, item("n1"));
    expect(fake.bridge.callsOf("set_palette_priority").map((c) => c.args)).toEqual([
      { nibbetId: null, frameId: null },
      { nibbetId: "n1", frameId: null },
      { nibbetId: "n1", frameId: "f" },
    ]);
  });

  it("loads the shown item's palette, again on focus and for a change of its own asset", async () => {
    const store = testStore();
    store.set({ assetRoot: "/lib" });
    openDetail(store, item("n1"));
    await vi.waitFor(() => expect(store.state.itemPalette.palette).toEqual(palette("asset-n1")));
    fake.bridge.emit("palette-changed", ["asset-n9"]);
    fake.bridge.emit("palette-changed", ["asset-n1"]);
    store.palette.onWindowFocus();
    await vi.waitFor(() => expect(fake.bridge.callsOf("get_nibbet_palette")).toHaveLength(3));
  });

  it("shows a failed load and a failed retry as the palette's error, and asks again after a retry", async () => {
    const store = testStore();
    fake.bridge.on("get_nibbet_palette", () => {
      throw new Error("no such asset");
    });
    openDetail(store, item("n1"));
    await vi.waitFor(() => expect(store.state.itemPalette).toEqual({ nibbetId: "n1", palette: null, error: "no such asset" }));

    fake.bridge.on("retry_nibbet_palette", () => {
      throw new Error("worker busy");
    });
    await store.palette.retryItemPalette();
    expect(store.state.itemPalette.error).toBe("worker busy");

    fake.bridge.on("retry_nibbet_palette", () => null).on("get_nibbet_palette", () => palette("asset-n1"));
    await store.palette.retryItemPalette();
    expect(store.state.itemPalette).toEqual({ nibbetId: "n1", palette: palette("asset-n1"), error: null });
  });

  it("asks nothing for sample items", async () => {
    FakeBridge.uninstall();
    const store = testStore();
    openDetail(store, item("demo-nibbet-01"));
    await store.palette.retryItemPalette();
    store.palette.onWindowFocus();
    expect(fake.bridge.calls).toEqual([]);
    expect(store.state.itemPalette).toEqual({ nibbetId: "demo-nibbet-01", palette: null, error: null });
  });
});
