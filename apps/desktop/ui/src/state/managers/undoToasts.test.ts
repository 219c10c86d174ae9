import { describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../../test/fakeBridge";
import { testStore, withLibraryBridge } from "../../test/store";
import type { UndoToast } from "../types";
import { UNDO_TOAST_MS } from "./undoToasts";

const fake = withLibraryBridge({ fakeTimers: true });

const trashed: UndoToast = { kind: "nibbets", ids: ["n1", "n2"], label: "2 Frames moved to Trash" };

describe("the undo toast", () => {
  it("hides after its time, counted again for a newer toast; dismiss hides at once", async () => {
    const store = testStore();
    store.undoToasts.show(trashed);
    await vi.advanceTimersByTimeAsync(UNDO_TOAST_MS - 1000);
    const folder: UndoToast = { kind: "frame", frameId: "f", label: "Alpha moved to Trash" };
    store.undoToasts.show(folder);
    await vi.advanceTimersByTimeAsync(UNDO_TOAST_MS - 1);
    expect(store.state.undo).toEqual(folder);
    await vi.advanceTimersByTimeAsync(1);
    expect(store.state.undo).toBeNull();

    store.undoToasts.show(trashed);
    store.undoToasts.dismiss();
    expect(store.state.undo).toBeNull();
  });

  it.each<{ toast: UndoToast; sent: { command: string; args: unknown }[] }>([
    { toast: trashed, sent: [{ command: "restore_nibbets", args: { ids: ["n1", "n2"] } }] },
    { toast: { kind: "frame", frameId: "f", label: "" }, sent: [{ command: "restore_frame", args: { id: "f" } }] },
    // An import linked known pictures: undoing deletes the links for good.
    {
      toast: { kind: "import-summary", ids: ["n9"], label: "" },
      sent: [{ command: "delete_nibbets", args: { ids: ["n9"], retentionDays: 0 } }],
    },
    { toast: { kind: "import-summary", ids: [], label: "" }, sent: [] },
  ])("undoes $toast.kind, refreshes and hides", async ({ toast, sent }) => {
    const store = testStore();
    store.undoToasts.show(toast);
    await store.undoToasts.undoLast();
    const undone = ["restore_nibbets", "restore_frame", "delete_nibbets"];
    expect(fake.bridge.calls.filter((c) => undone.includes(c.command))).toEqual(sent);
    expect(fake.bridge.callsOf("load_library_snapshot")).toHaveLength(1);
    expect(store.state.undo).toBeNull();
    expect(store.state.undoPending).toBe(false);
  });

  it("keeps the toast after a failed undo, says why, and takes no other toast or undo meanwhile", async () => {
    const store = testStore();
    let fail!: (error: Error) => void;
    fake.bridge.on("restore_nibbets", () => new Promise((_, reject) => (fail = reject)));
    store.undoToasts.show(trashed);
    const undo = store.undoToasts.undoLast();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.undoToasts.pending).toBe(true);
    expect(store.state.undoPending).toBe(true);
    store.undoToasts.show({ kind: "frame", frameId: "f", label: "other" });
    store.undoToasts.dismiss();
    await store.undoToasts.undoLast();
    expect(store.state.undo).toEqual(trashed);
    expect(fake.bridge.callsOf("restore_nibbets")).toHaveLength(1);

    fail(new Error("disk full"));
    await undo;
    expect(store.state.undo).toEqual(trashed);
    expect(store.state.undoPending).toBe(false);
    expect(store.state.errorNotice).toBe("disk full");
    expect(fake.bridge.callsOf("load_library_snapshot")).toHaveLength(1);
  });

  it("puts trashed sample items back without asking the native side", async () => {
    FakeBridge.uninstall();
    const store = testStore();
    store.set({ demo: { ...store.state.demo, marks: { "demo-nibbet-01": "trashed", "demo-nibbet-02": "purged" } } });
    store.undoToasts.show({ kind: "nibbets", ids: ["demo-nibbet-01", "demo-nibbet-02"], label: "" });
    await store.undoToasts.undoLast();
    expect(store.state.demo.marks).toEqual({ "demo-nibbet-02": "purged" });
    expect(store.state.undo).toBeNull();
    expect(fake.bridge.calls).toEqual([]);
  });
});
