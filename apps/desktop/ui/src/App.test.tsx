import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { selectAllMatching, selectFolder, setErrorNotice, toggleSelection } from "./state/actions";
import { AppStoreProvider } from "./state/hooks";
import { AppStore } from "./state/store";
import { items, page, snapshot } from "./test/fixtures";
import { testStore, withLibraryBridge } from "./test/store";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Counts the sidebar's renders; it renders as it does in the page.
const renders = vi.hoisted(() => ({ sidebar: 0 }));
vi.mock("./views/shell/Sidebar", async (importOriginal) => {
  const real = await importOriginal<typeof import("./views/shell/Sidebar")>();
  return {
    ...real,
    Sidebar: (props: Parameters<typeof real.Sidebar>[0]) => {
      renders.sidebar += 1;
      return real.Sidebar(props);
    },
  };
});

let root: Root;
let host: HTMLDivElement;

beforeEach(() => {
  localStorage.clear();
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const card = (id: string) => host.querySelector(`.nibbet-card[data-nibbet-id="${id}"]`);

describe("what a change of state re-renders", () => {
  // The sample library: every change is local. `shown` checks that the change
  // reached the page, so that a sidebar left alone is not a change lost.
  it.each<{ name: string; change: (store: AppStore) => unknown; shown: () => void; sidebar: "stays" | "renders" }>([
    {
      name: "selecting a card",
      change: (store) => toggleSelection(store, "demo-nibbet-01"),
      shown: () => expect(card("demo-nibbet-01")?.getAttribute("data-selected")).toBe("true"),
      sidebar: "stays",
    },
    {
      name: "selecting every card",
      change: (store) => selectAllMatching(store),
      shown: () => expect(host.querySelectorAll('.nibbet-card[data-selected="true"]').length).toBeGreaterThan(1),
      sidebar: "stays",
    },
    {
      name: "an error notice",
      change: (store) => setErrorNotice(store, "disk full"),
      shown: () => expect(host.textContent).toContain("disk full"),
      sidebar: "stays",
    },
    {
      name: "a denser gallery",
      change: (store) => store.preferences.setBrowsingMode({ density: "compact" }),
      shown: () => expect(host.querySelector('[data-density="compact"]')).not.toBeNull(),
      sidebar: "stays",
    },
    {
      name: "opening a folder",
      change: (store) => selectFolder(store, "demo-frame-ui"),
      shown: () => expect(host.querySelector('[data-frame-drag-id="demo-frame-ui"]')?.getAttribute("data-active")).toBe("true"),
      sidebar: "renders",
    },
  ])("$name: the sidebar $sidebar", async ({ change, shown, sidebar }) => {
    const store = new AppStore({ confirm: () => true, systemPrefersDark: () => false, watchSystemTheme: () => () => undefined });
    await act(async () => {
      root.render(
        <AppStoreProvider store={store}>
          <App />
        </AppStoreProvider>,
      );
    });
    expect(card("demo-nibbet-01")).not.toBeNull();
    const before = renders.sidebar;
    expect(before).toBeGreaterThan(0);

    await act(async () => {
      await change(store);
    });
    shown();
    if (sidebar === "stays") expect(renders.sidebar).toBe(before);
    else expect(renders.sidebar).toBeGreaterThan(before);
  });
});

describe("the Vault home's first paint", () => {
  withLibraryBridge({
    answers: (bridge) =>
      bridge
        .on("load_library_snapshot", () => snapshot({ nibbets: items(60), nibbetTotal: 200 }))
        .on("list_nibbet_page", () => page(items(60), { total: 200, hasMore: true })),
  });

  it("holds the rows that can meet the view; the other rows and the footer follow once it is painted", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", () => undefined);
    // Four rows of at least 243 px fill 800 px, and a fifth can show below one cut by the top.
    Object.defineProperty(window, "innerHeight", { value: 800, configurable: true });
    try {
      const store = testStore();
      await act(async () => {
        root.render(
          <AppStoreProvider store={store}>
            <App />
          </AppStoreProvider>,
        );
      });
      await vi.waitFor(() => expect(store.state.refreshing).toBe(false));
      const rows = () => host.querySelectorAll(".home-row").length;
      expect(rows()).toBe(5);
      expect(host.querySelectorAll(".home-row .nibbet-card")).toHaveLength(17);
      expect(host.querySelector(".pagination-footer")).toBeNull();
      // The list names every card placed, shown yet or not.
      expect(host.querySelector(".home-rows")?.getAttribute("aria-label")).toBe("60 Frames");

      act(() => frames.splice(0).forEach((run) => run(0)));
      await vi.waitFor(() => expect(rows()).toBe(18));
      expect(host.querySelectorAll(".home-row .nibbet-card")).toHaveLength(60);
      expect(host.querySelector(".pagination-footer")).not.toBeNull();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
