import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AppStoreProvider } from "../../state/hooks";
import { AppStore } from "../../state/store";
import { useContextMenu, type ContextMenuApi } from "./ContextMenu";
import { ContextMenuHost } from "./ContextMenuHost";
import { replaceSelection } from "../../state/actions";
import { selectLibrary, selectTrash } from "../../state/derive";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The sample library of the browser preview: no bridge, every action local.
describe("item context menu on the sample library", () => {
  let host: HTMLDivElement;
  let root: Root;
  let store: AppStore;
  let menu: ContextMenuApi;

  function Grab() {
    menu = useContextMenu();
    return null;
  }

  beforeEach(() => {
    localStorage.clear();
    store = new AppStore({ confirm: () => true, systemPrefersDark: () => false, watchSystemTheme: () => () => undefined });
    host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
    act(() =>
      root.render(
        <AppStoreProvider store={store}>
          <ContextMenuHost>
            <Grab />
          </ContextMenuHost>
        </AppStoreProvider>,
      ),
    );
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  const openFor = (ids: string[]) => {
    const item = selectLibrary(store.state).visibleItems.find((i) => i.id === ids[0])!;
    act(() => menu.open({ item, ids, x: 40, y: 40, layer: "base" }));
  };
  const chooseFolder = async (name: string) => {
    const entry = [...document.querySelectorAll<HTMLButtonElement>(".context-menu-folder")].find((b) => b.textContent === name)!;
    await act(async () => entry.click());
  };
  const folderOf = (id: string) => selectLibrary(store.state).visibleItems.find((i) => i.id === id)?.frameId;

  it.each([
    ["one item", ["demo-nibbet-01"]],
    ["a selection of three", ["demo-nibbet-01", "demo-nibbet-04", "demo-nibbet-07"]],
  ])("Add to Nibbet moves %s into the chosen folder and closes the menu", async (_, ids) => {
    act(() => replaceSelection(store, ids));
    openFor(ids);
    expect(document.querySelector(".context-menu-title")?.textContent).toBe(
      ids.length > 1 ? `${ids.length} Frames` : "Prism glass study",
    );
    await chooseFolder("Motion");
    expect(ids.map(folderOf)).toEqual(ids.map(() => "demo-frame-motion"));
    expect(document.querySelector(".context-menu")).toBeNull();
    expect(store.state.contextMenu).toBeNull();
  });

  it("Move to Trash marks the menu's items trashed", async () => {
    const ids = ["demo-nibbet-02", "demo-nibbet-03"];
    openFor(ids);
    const trash = [...document.querySelectorAll<HTMLButtonElement>(".context-menu .menu-item")].find((b) =>
      b.textContent?.includes("Move to Trash"),
    )!;
    await act(async () => trash.click());
    expect(selectTrash(store.state).items.map((i) => i.id).sort()).toEqual(ids);
  });
});
