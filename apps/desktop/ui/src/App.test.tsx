import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { selectAllMatching, selectFolder, setErrorNotice, toggleSelection } from "./state/actions";
import { AppStoreProvider } from "./state/hooks";
import { AppStore } from "./state/store";
import { until } from "./test/until";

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
    // The sidebar mounts once the first screen is painted.
    await until(() => host.querySelector("#app-sidebar .nav-row") !== null, "the sidebar's mounting");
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
