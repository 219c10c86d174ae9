import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../../test/fakeBridge";
import { frame, item, page, snapshot } from "../../test/fixtures";
import { AppStoreProvider } from "../../state/hooks";
import { AppStore } from "../../state/store";
import { CoreOverlays } from "./CoreOverlays";
import { replaceSelection, setErrorNotice } from "../../state/actions";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let bridge: FakeBridge;
let root: Root;
let host: HTMLDivElement;

async function mount(): Promise<AppStore> {
  const store = new AppStore({ confirm: () => true, systemPrefersDark: () => false, watchSystemTheme: () => () => undefined });
  await store.loader.refreshLibrary();
  await store.loader.loadLibraryPage(null, true);
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => {
    root.render(
      <AppStoreProvider store={store}>
        <CoreOverlays />
      </AppStoreProvider>,
    );
  });
  return store;
}

const button = (name: string) =>
  [...host.querySelectorAll("button")].find((b) => b.textContent === name || b.getAttribute("aria-label") === name)!;

beforeEach(() => {
  bridge = new FakeBridge()
    .on("load_library_snapshot", () => snapshot({ frames: [frame("inbox", "Inbox"), frame("a", "Alpha")] }))
    .on("list_tags", () => ["Editorial"])
    .on("list_nibbet_page", () => page([item("n1"), item("n2"), item("n3")]));
  bridge.install();
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  FakeBridge.uninstall();
  vi.restoreAllMocks();
});

describe("selection bar", () => {
  it("shows the count, refuses a too long tag before any call, and closes its panel on Escape or a press outside", async () => {
    const store = await mount();
    expect(host.querySelector('[role="toolbar"]')).toBeNull();
    await act(async () => replaceSelection(store, ["n1", "n3"]));
    expect(host.querySelector('[aria-label="Frame selection actions"]')?.textContent).toContain("2 selected");

    await act(async () => button("Tag").click());
    const panel = host.querySelector('[aria-label="Tag selected Frames"]');
    const field = panel?.querySelector("input") as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect(field.placeholder).toBe("Editorial, motion, color…");
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set;
      setter?.call(field, "x".repeat(65));
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => (panel?.querySelector("form") as HTMLFormElement).requestSubmit());
    expect(host.querySelector('[role="alert"]')?.textContent).toBe("Tags can be up to 64 characters.");
    expect(bridge.callsOf("get_nibbet_tags")).toHaveLength(0);

    const outer = vi.fn();
    window.addEventListener("keydown", outer);
    await act(async () => field.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(host.querySelector('[aria-label="Tag selected Frames"]')).toBeNull();
    expect(outer).not.toHaveBeenCalled();
    window.removeEventListener("keydown", outer);

    await act(async () => button("Move to Nibbet").click());
    expect(host.querySelector('[aria-label="Move selected Frames"]')?.textContent).toContain("Alpha");
    await act(async () => document.body.dispatchEvent(new Event("pointerdown", { bubbles: true })));
    expect(host.querySelector('[aria-label="Move selected Frames"]')).toBeNull();
  });

  it("tags the selection with a suggestion and shows a failed move inside the panel", async () => {
    bridge.on("get_nibbet_tags", () => []).on("set_nibbet_tags", (args) => args?.tags);
    bridge.on("move_nibbet_to_frame", () => {
      throw "Frame was not found";
    });
    const store = await mount();
    await act(async () => replaceSelection(store, ["n1", "n2"]));
    await act(async () => button("Tag").click());
    await act(async () => button("Editorial").click());
    expect(bridge.callsOf("set_nibbet_tags").map((c) => c.args)).toEqual([
      { id: "n1", tags: ["Editorial"] },
      { id: "n2", tags: ["Editorial"] },
    ]);
    expect(host.querySelector('[aria-label="Tag selected Frames"]')).toBeNull();
    expect(store.state.tagStore).toMatchObject({ n1: ["Editorial"], n2: ["Editorial"] });

    await act(async () => button("Move to Nibbet").click());
    await act(async () => button("Alpha").click());
    const alert = host.querySelector('[aria-label="Move selected Frames"] [role="alert"]');
    expect(alert?.textContent).toBe("Frame was not found");
  });
});

describe("notice stack", () => {
  it("shows the error notice until dismissed", async () => {
    const store = await mount();
    await act(async () => setErrorNotice(store, "database error: locked"));
    expect(host.querySelector('[role="alert"]')?.textContent).toBe("database error: locked");
    await act(async () => button("Dismiss error").click());
    expect(store.state.errorNotice).toBeNull();
  });
});
