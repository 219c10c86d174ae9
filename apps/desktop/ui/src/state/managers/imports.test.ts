import { describe, expect, it, vi } from "vitest";
import { DEMO_IMPORT_REFUSAL } from "../../api/demo";
import { FakeBridge } from "../../test/fakeBridge";
import { testStore, withLibraryBridge } from "../../test/store";
import { NO_FILE_PICKER } from "./imports";

const fake = withLibraryBridge();

const batchPaths = () =>
  fake.bridge.callsOf("import_image_batch").map((c) => (c.args?.items as { filePath: string }[]).map((i) => i.filePath));

describe("imports from the picker and from drops", () => {
  it.each<{ name: string; dialog: () => unknown; paths: string[][]; notice: string | null }>([
    { name: "the chosen files", dialog: () => ["/p/a.png", "/p/b.png"], paths: [["/p/a.png", "/p/b.png"]], notice: null },
    { name: "one file given as text", dialog: () => "/p/a.png", paths: [["/p/a.png"]], notice: null },
    // The page is served over loopback here: its "cancel" means there is no dialog.
    { name: "a cancelled dialog", dialog: () => null, paths: [], notice: NO_FILE_PICKER },
    {
      name: "a failed dialog",
      dialog: () => {
        throw new Error("portal gone");
      },
      paths: [],
      notice: "portal gone",
    },
  ])("imports $name", async ({ dialog, paths, notice }) => {
    const store = testStore();
    vi.spyOn(window.__NIBBET__!, "openDialog").mockImplementation(async () => dialog() as string[] | null);
    await store.imports.importFromPicker();
    expect(batchPaths()).toEqual(paths);
    expect(store.state.errorNotice).toBe(notice);
  });

  it("imports dropped files until disposed, and nothing for an empty drop", async () => {
    const store = testStore();
    store.imports.listenForDrops();
    await vi.waitFor(() => expect(fake.bridge.listeners.get("file-drop")?.size).toBe(1));
    fake.bridge.emit("file-drop", { paths: ["/p/a.png", 7] });
    fake.bridge.emit("file-drop", { paths: [] });
    await vi.waitFor(() => expect(batchPaths()).toEqual([["/p/a.png"]]));
    // Disposed before the bridge handed back its unlisten function: it is
    // called once it comes.
    store.imports.dispose();
    await vi.waitFor(() => expect(fake.bridge.listeners.get("file-drop")?.size).toBe(0));
  });

  it("refuses in the sample library", async () => {
    FakeBridge.uninstall();
    const store = testStore();
    await store.imports.importFromPicker();
    expect(store.state.errorNotice).toBe(DEMO_IMPORT_REFUSAL);
    store.set({ errorNotice: null });
    await store.imports.importPaths(["/p/a.png"]);
    expect(store.state.errorNotice).toBe(DEMO_IMPORT_REFUSAL);
    expect(fake.bridge.calls).toEqual([]);
  });

  it("dismisses one entry of the notice, then all of them", async () => {
    const store = testStore();
    fake.bridge.on("import_image_batch", () => {
      throw new Error("worker gone");
    });
    await store.imports.importPaths(["/p/a.png", "/p/b.png", "/p/c.png"]);
    const [a, b] = store.state.importQueue;
    expect(store.state.importQueue.map((e) => e.status)).toEqual(["failed", "failed", "failed"]);
    store.imports.dismissImport(a!);
    expect(store.state.importQueue.map((e) => e.id)).not.toContain(a!.id);
    expect(store.state.importQueue.map((e) => e.id)).toContain(b!.id);
    store.imports.dismissAllImports();
    expect(store.state.importQueue).toEqual([]);
  });
});
