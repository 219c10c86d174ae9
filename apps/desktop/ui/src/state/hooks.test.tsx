import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeBridge } from "../test/fakeBridge";
import { frame, item, page, snapshot } from "../test/fixtures";
import { replaceSelection, setErrorNotice } from "./actions";
import { selectFolders, selectImportNotice, selectLibrary, selectSelected } from "./derive";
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
  // Each case: what the component reads, a change of state that leaves it as
  // it was (though the selector may compute it again), and one that moves it.
  it.each<{
    name: string;
    // The component's one hook call, and the same read without React.
    useRead: () => unknown;
    read: (store: AppStore) => unknown;
    still: ((store: AppStore) => void) | null;
    move: (store: AppStore) => void;
  }>([
    {
      name: "a list re-renders when its items change, not when an unrelated field does",
      useRead: () => useDerived(selectLibrary, (v) => v.visibleItems),
      read: (store) => selectLibrary(store.state).visibleItems,
      still: (store) => setErrorNotice(store, "disk full"),
      move: (store) => store.set({ library: { ...store.state.library, items: store.state.library.items.slice(1) } }),
    },
    {
      name: "a record holding a list compares one level in",
      useRead: () => useDerived(selectImportNotice),
      read: (store) => selectImportNotice(store.state),
      still: (store) => store.set({ importQueue: [...store.state.importQueue] }),
      move: (store) => store.set({ importQueue: [...store.state.importQueue, failedImport("b")] }),
    },
    {
      name: "a number picked from a record",
      useRead: () => useDerived(selectSelected, (v) => v.selectedCount),
      read: (store) => selectSelected(store.state).selectedCount,
      still: (store) => setErrorNotice(store, "disk full"),
      move: (store) => replaceSelection(store, ["n1", "n3"]),
    },
    {
      name: "a whole record follows the parts it is computed from, not a selection",
      useRead: () => useDerived(selectFolders),
      read: (store) => selectFolders(store.state),
      still: (store) => replaceSelection(store, ["n1"]),
      move: (store) => store.set({ frames: [...store.state.frames, frame("b", "Beta")] }),
    },
  ])("$name", async ({ useRead, read, still, move }) => {
    const store = new AppStore({ confirm: () => true, systemPrefersDark: () => false, watchSystemTheme: () => () => undefined });
    await store.loader.refreshLibrary();
    await store.loader.loadLibraryPage(null, true);
    store.set({ importQueue: [failedImport("a")] });
    const seen: unknown[] = [];
    function Probe() {
      seen.push(useRead());
      return null;
    }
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
    expect(seen).toHaveLength(1);

    if (still) {
      await act(async () => still(store));
      expect(seen).toHaveLength(1);
    }
    await act(async () => move(store));
    expect(seen).toHaveLength(2);
    expect(seen[1]).toEqual(read(store));
    expect(seen[1]).not.toEqual(seen[0]);
  });
});
