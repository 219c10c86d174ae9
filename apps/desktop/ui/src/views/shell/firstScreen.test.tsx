import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../../App";
import { changeView } from "../../state/actions";
import { AppStoreProvider } from "../../state/hooks";
import type { AppStore } from "../../state/store";
import { items, page, snapshot } from "../../test/fixtures";
import { testStore, withLibraryBridge } from "../../test/store";
import { until } from "../../test/until";
import { FIRST_SCREEN_WAIT_MS } from "./firstScreen";
import { firstScreenRows, HOME_DENSITY, recentRows } from "../home/homeModel";
import { MAX_LOADS, picturePacer, PicturePacerContext } from "../gallery/picturePacer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A library whose first page fills many more rows than a window shows.
const FIRST_PAGE = items(60);
const library = withLibraryBridge({
  answers: (b) =>
    b
      .on("load_library_snapshot", () => snapshot({ nibbets: FIRST_PAGE, nibbetTotal: 500 }))
      .on("list_nibbet_page", () => page(FIRST_PAGE, { total: 500, hasMore: true })),
});

let root: Root;
let host: HTMLDivElement;
// The page's animation frames, run when a test says the frame is painted.
let frames: FrameRequestCallback[];

function setVisibility(state: DocumentVisibilityState) {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
}

beforeEach(() => {
  frames = [];
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
  setVisibility("visible");
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.unstubAllGlobals();
  setVisibility("hidden");
});

const cards = () => host.querySelectorAll(".home-rows .nibbet-card").length;
const rows = () => host.querySelectorAll(".home-row").length;
const sidebarRows = () => host.querySelectorAll("#app-sidebar .nav-row").length;
const footer = () => host.querySelector(".pagination-footer");
const allRows = recentRows(FIRST_PAGE, false).length;
const rowsInView = firstScreenRows(window.innerHeight, HOME_DENSITY.comfortable.rowMin);

async function open(store: AppStore, pacer: ReturnType<typeof picturePacer> | null = null) {
  await act(async () => {
    root.render(
      <PicturePacerContext.Provider value={pacer}>
        <AppStoreProvider store={store}>
          <App />
        </AppStoreProvider>
      </PicturePacerContext.Provider>,
    );
  });
  await until(() => cards() > 0);
}

const paintFrame = () =>
  act(async () => {
    for (const callback of frames.splice(0)) callback(0);
  });

describe("the page's opening", () => {
  it("commits the cards in view first, and the rest of the shell once that frame is painted", async () => {
    expect(rowsInView).toBeLessThan(allRows);
    const store = testStore();
    await open(store);
    // The first screen: the rows the window shows, the sidebar's place kept empty.
    expect(rows()).toBe(rowsInView);
    expect(host.querySelector("#app-sidebar")).not.toBeNull();
    expect(sidebarRows()).toBe(0);
    expect(footer()).toBeNull();

    await paintFrame();
    await until(() => sidebarRows() > 0);
    expect(cards()).toBe(FIRST_PAGE.length);
    expect(footer()?.textContent).toContain("Showing 60 of 500");
  });

  it("starts the first screen's pictures as the cards commit, without laying the page out for them", async () => {
    // A pacer whose observers never report: only a picture started at once
    // shows; measuring where a card is counts as laying the page out.
    const measured: Element[] = [];
    const pacer = picturePacer({
      observe: () => ({ observe: () => undefined, unobserve: () => undefined }),
      inView: (el) => {
        measured.push(el);
        return true;
      },
    });
    await open(testStore(), pacer);
    expect(rows()).toBe(rowsInView);
    // The first cards' pictures are in the page with the cards, and load
    // once the frame that shows them is laid out, as lazy pictures in view do.
    const pictures = [...host.querySelectorAll(".home-rows .nibbet-card")].map((card) => card.querySelector("img")?.getAttribute("loading") ?? null);
    expect(pictures).toEqual(pictures.map((_, i) => (i < MAX_LOADS ? "lazy" : null)));
    expect(measured).toEqual([]);
  });

  it("shows every row at once on a later visit to the home view", async () => {
    const store = testStore();
    await open(store);
    await paintFrame();
    await until(() => sidebarRows() > 0);
    await act(async () => changeView(store, "frames"));
    expect(host.querySelector(".vault-home")).toBeNull();
    await act(async () => changeView(store, "home"));
    expect(cards()).toBe(FIRST_PAGE.length);
    expect(footer()).not.toBeNull();
  });

  it("shows the rest of the window in a while though the first load has not ended", async () => {
    const never = () => new Promise(() => {});
    library.bridge.on("load_library_snapshot", never).on("list_nibbet_page", never);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      await act(async () => {
        root.render(
          <AppStoreProvider store={testStore()}>
            <App />
          </AppStoreProvider>,
        );
      });
      expect(sidebarRows()).toBe(0);
      await act(async () => {
        vi.advanceTimersByTime(FIRST_SCREEN_WAIT_MS);
      });
      expect(sidebarRows()).toBeGreaterThan(0);
      expect(cards()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("opens in a window that paints no frames", async () => {
    setVisibility("hidden");
    const store = testStore();
    await open(store);
    await until(() => sidebarRows() > 0);
    expect(cards()).toBe(FIRST_PAGE.length);
    expect(frames).toHaveLength(0);
  });
});
