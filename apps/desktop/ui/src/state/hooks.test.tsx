import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeBridge } from "../test/fakeBridge";
import { frame, item, page, snapshot } from "../test/fixtures";
import type { Derived } from "./derive";
import { AppStoreProvider, useDerived } from "./hooks";
import type { ImportEntry } from "./importQueue";
import { AppStore } from "./store";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;

const failedImport = (id: string): ImportEntry => ({
  id,
  jobId: "job",
  name: id + ".png",
  path: "/pics/" + id + ".png",
  frameId: "inbox",
  frameName: "Inbox",
  status: "failed",
  error: "unsupported image",
});

beforeEach(() => {
  new FakeBridge()
    .on("load_library_snapshot", () => snapshot({ frames: [frame("inbox", "Inbox"), frame("a", "Alpha")] }))
    .on("list_tags", () => [])
    .on("list_nibbet_page", () => page([item("n1"), item("n2", { title: "Sky" }), item("n3")]))
    .install();
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  FakeBridge.uninstall();
});

describe("useDerived", () => {
  // Each case: what the component picks, a change of state that leaves that
  // pick as it was (though derive() builds it again), and one that moves it.
  it.each<{
    name: string;
    select: ((d: Derived) => unknown) | null;
    still: ((store: AppStore) => void) | null;
    move: (store: AppStore) => void;
  }>([
    {
      name: "a list re-renders when its items change, not when an unrelated field does",
      select: (d) => d.visibleItems,
      still: (store) => store.setErrorNotice("disk full"),
      move: (store) => store.set({ library: { ...store.state.library, items: store.state.library.items.slice(1) } }),
    },
    {
      name: "a record holding a list compares one level in",
      select: (d) => d.importNotice,
      still: (store) => store.set({ importQueue: [...store.state.importQueue] }),
      move: (store) => store.set({ importQueue: [...store.state.importQueue, failedImport("b")] }),
    },
    {
      name: "a number computed in the selector",
      select: (d) => d.selectedCount,
      still: (store) => store.setErrorNotice("disk full"),
      move: (store) => store.replaceSelection(["n1", "n3"]),
    },
    {
      name: "the whole record follows every change",
      select: null,
      still: null,
      move: (store) => store.setErrorNotice("disk full"),
    },
  ])("$name", async ({ select, still, move }) => {
    const store = new AppStore({ confirm: () => true, systemPrefersDark: () => false, watchSystemTheme: () => () => undefined });
    await store.refreshLibrary();
    await store.loadLibraryPage(null, true);
    store.set({ importQueue: [failedImport("a")] });
    const seen: unknown[] = [];
    // One hook call per component, so each case's probe keeps the rules of hooks.
    const Probe = select
      ? function SelectingProbe() {
          seen.push(useDerived(select));
          return null;
        }
      : function WholeProbe() {
          seen.push(useDerived());
          return null;
        };
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    await act(async () => {
      root.render(
        <AppStoreProvider store={store}>
          <Probe />
        </AppStoreProvider>,
      );
    });
    const pick = () => (select ? select(store.derived) : store.derived);
    expect(seen).toHaveLength(1);

    if (still) {
      await act(async () => still(store));
      expect(seen).toHaveLength(1);
    }
    await act(async () => move(store));
    expect(seen).toHaveLength(2);
    expect(seen[1]).toEqual(pick());
    if (select) expect(seen[1]).not.toEqual(seen[0]);
  });
});
